#include "quellmoor_dat/file_type/render_texture.hpp"

#include <string>

#include "../record_reader.hpp"
#include "../try.hpp"

namespace quellmoor_dat {
namespace {

// The lines RenderTexture's context frames cite, one per field, after
// kRenderTextureSourcePath. They are fixed text of the report format, which
// names a failing field by them; they need not be lines of
// render_texture.hpp, and do not move when it changes.
constexpr std::uint32_t kIdLine = 25;
constexpr std::uint32_t kUnknownLine = 26;
constexpr std::uint32_t kUnknownByteLine = 27;
constexpr std::uint32_t kTexturesLine = 29;

}  // namespace

std::expected<std::vector<std::uint32_t>, ParseError> parse_texture_ids(ByteCursor& reader) {
  const std::uint64_t count_at = reader.position();
  QM_TRY_ASSIGN(const std::int32_t count, reader.read_i32());
  // A negative count has no meaning; taken as unsigned it would announce
  // billions of ids, so it is refused where it stands.
  if (count < 0) {
    return std::unexpected(
        ParseError::assertion("negative texture count " + std::to_string(count), count_at));
  }
  // A count the data cannot back must end in the short read, not in a huge
  // allocation: read_array reserves no more ids than the remaining bytes hold.
  return reader.read_array(static_cast<std::uint32_t>(count), 4, &ByteCursor::read_u32);
}

std::expected<RenderTexture, ParseError> RenderTexture::read(ByteCursor& cursor) {
  RecordReader record(cursor, "RenderTexture", kRenderTextureSourcePath);
  RenderTexture rt;
  QM_TRY_ASSIGN(rt.id, record.field("id", kIdLine, cursor.read_u32()));
  QM_TRY_ASSIGN(rt.unknown, record.field("unknown", kUnknownLine, cursor.read_i32()));
  QM_TRY_ASSIGN(rt.unknown_byte, record.field("unknown_byte", kUnknownByteLine, cursor.read_u8()));
  QM_TRY_ASSIGN(rt.textures, record.field("textures", kTexturesLine, parse_texture_ids(cursor)));
  return rt;
}

std::expected<RenderTexture, ParseError> RenderTexture::unpack(std::span<const std::uint8_t> data) {
  ByteCursor cursor(data);
  return read(cursor);
}

}  // namespace quellmoor_dat
