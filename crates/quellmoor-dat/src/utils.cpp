#include "quellmoor_dat/utils.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/text_decode.hpp"
#include "internal/utf8.hpp"
#include "try.hpp"

#ifndef QUELLMOOR_DAT_SOURCE_DIR
#error "QUELLMOOR_DAT_SOURCE_DIR must name the library's source directory"
#endif

namespace quellmoor_dat {

namespace {

// $QUELLMOOR_PORTAL_DAT as a path; nothing when it is unset or its value is
// not Unicode text.
std::optional<std::filesystem::path> portal_dat_from_environment() {
#ifdef _WIN32
  // Windows keeps the environment in UTF-16, whatever the code page: read
  // the value so, and take any path it names.
  const std::string_view name = kPortalDatEnvVar;
  const std::wstring wide_name(name.begin(), name.end());
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr) return std::nullopt;
  const std::wstring_view text(value);
  const std::vector<std::uint16_t> units(text.begin(), text.end());
  if (!is_valid_utf16(units)) return std::nullopt;
  return std::filesystem::path(text);
#else
  const char* value = std::getenv(kPortalDatEnvVar);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::filesystem::path(value);
#endif
}

}  // namespace

std::filesystem::path library_source_dir() { return QUELLMOOR_DAT_SOURCE_DIR; }

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::optional<std::filesystem::path> get_portal_dat_path() {
  return get_portal_dat_path(library_source_dir());
}

std::optional<std::filesystem::path> get_portal_dat_path(const std::filesystem::path& source_dir) {
  if (auto candidate = portal_dat_from_environment(); candidate && path_exists(*candidate)) {
    return candidate;
  }
  // Joined, not normalised: the result names the same file either way.
  std::filesystem::path candidate = source_dir / "../../" / "dats/portal.dat";
  if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

std::expected<std::uint32_t, ParseError> read_compressed_u32(ByteCursor& reader) {
  QM_TRY_ASSIGN(const std::uint8_t b0, reader.read_u8());
  if ((b0 & 0x80) == 0) return b0;
  QM_TRY_ASSIGN(const std::uint8_t b1, reader.read_u8());
  const std::uint32_t high = std::uint32_t{b0 & 0x3Fu} << 8 | b1;
  if ((b0 & 0x40) == 0) return high;
  // The 4-byte form stores its two high bytes most significant first and
  // its low 16 bits little-endian: 0x12345678 is D2 34 78 56.
  QM_TRY_ASSIGN(const std::uint16_t low, reader.read_u16());
  return high << 16 | low;
}

std::expected<std::string, ParseError> read_dotnet_string(ByteCursor& reader) {
  // Five 7-bit groups reach bit 34, so the length needs 64 bits; a fifth
  // byte that still announces a sixth is malformed.
  std::uint64_t length = 0;
  unsigned shift = 0;
  for (;;) {
    QM_TRY_ASSIGN(const std::uint8_t b, reader.read_u8());
    length |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) break;
    shift += 7;
    if (shift == 35) {
      return std::unexpected(
          ParseError::assertion("invalid .NET BinaryReader string length", reader.position()));
    }
  }
  // One bounds-checked read: a length beyond the data is the short-read
  // error before anything is allocated for it.
  QM_TRY_ASSIGN(const std::span<const std::uint8_t> text, reader.read_bytes(length));
  return decode_text(text);
}

}  // namespace quellmoor_dat
