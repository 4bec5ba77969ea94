// Where the archive is, and the archive's own encodings.
//
//   get_portal_dat_path   where the archive is, if anywhere;
//   decompress_lrs        the expansion of compressed files (decompress_lrs_into
//                         into a caller's buffer);
//   read_compressed_u32, read_dotnet_string: variable-length fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "byte_cursor.hpp"
#include "bytes.hpp"
#include "parse_error.hpp"

namespace quellmoor_dat {

// The environment variable that names the archive.
inline constexpr const char* kPortalDatEnvVar = "QUELLMOOR_PORTAL_DAT";

// The archive's path: $QUELLMOOR_PORTAL_DAT when something exists there (a
// value that is not valid UTF-8, on Windows not valid UTF-16, counts as
// unset), else "dats/portal.dat" two
// directories above the library's source directory when something exists
// there, else nothing. Opens nothing and never fails.
[[nodiscard]] std::optional<std::filesystem::path> get_portal_dat_path();
// The same with `source_dir` in place of the library's source directory:
// the second candidate is source_dir / "../../" / "dats/portal.dat".
[[nodiscard]] std::optional<std::filesystem::path> get_portal_dat_path(
    const std::filesystem::path& source_dir);

// The build-time source directory that get_portal_dat_path starts from.
[[nodiscard]] std::filesystem::path library_source_dir();

// True when something exists at `path`; false also when the test fails.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// Expands a compressed file: a u32 declared size, then the token stream.
// Never fails; a malformed stream ends the expansion with what it produced.
[[nodiscard]] Bytes decompress_lrs(std::span<const std::uint8_t> data);

// decompress_lrs(data).size(), found in one pass over the tokens with no
// output: the length depends on their kinds and counts alone.
[[nodiscard]] std::size_t lrs_expanded_size(std::span<const std::uint8_t> data);

// The room decompress_lrs_into needs to expand `data` in place: the most its
// expansion can hold (the declared size, bounded by 8 output bytes per
// stream byte) plus a margin that the decoder's wide stores write into.
[[nodiscard]] std::size_t decompress_lrs_capacity(std::span<const std::uint8_t> data);

// Expands `data` into `out` and returns how many bytes of it the expansion
// fills: decompress_lrs(data), cut to out.size(). Bytes of `out` past the
// returned size are left unspecified. Fastest when `out` holds
// decompress_lrs_capacity(data) bytes; with less room the expansion is made
// aside and copied. Never fails.
[[nodiscard]] std::size_t decompress_lrs_into(std::span<const std::uint8_t> data,
                                              std::span<std::uint8_t> out);

// A u32 of 1, 2 or 4 bytes whose first byte's top bits give the length.
[[nodiscard]] std::expected<std::uint32_t, ParseError> read_compressed_u32(ByteCursor& reader);

// A string with a 7-bit-group length prefix (.NET BinaryReader layout),
// decoded as windows-1252 unless a byte order mark says UTF-8 or UTF-16.
// Returned as UTF-8.
[[nodiscard]] std::expected<std::string, ParseError> read_dotnet_string(ByteCursor& reader);

}  // namespace quellmoor_dat
