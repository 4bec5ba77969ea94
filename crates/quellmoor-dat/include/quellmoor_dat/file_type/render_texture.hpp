// RenderTexture: the texture files one render texture uses (ids 0x15xxxxxx).
// Layout, little-endian, fields back to back, bytes after the last id ignored:
//   0   u32          id            the file's own id
//   4   i32          unknown
//   8   u8           unknown_byte
//   9   i32          count         not aligned; not kept (it is textures.size())
//   13  u32 x count  textures      texture file ids, stored order, repeats kept
//
// Read as a declared record: a failing field's error gets the frame
// "While parsing field '<field>' in RenderTexture" pointing at this module and
// a line fixed for each field, and the cursor returns to the record's start. A
// negative count is an Assertion error at the count's offset, in that frame.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "../byte_cursor.hpp"
#include "../record_fields.hpp"

namespace quellmoor_dat {
struct RenderTexture {  // context frames name these fields (render_texture.cpp)
  std::uint32_t id = 0;
  std::int32_t unknown = 0;
  std::uint8_t unknown_byte = 0;
  // Preceded in the file by its i32 count.
  std::vector<std::uint32_t> textures;

  [[nodiscard]] static std::expected<RenderTexture, ParseError> unpack(
      std::span<const std::uint8_t> data);
  // The declared record read from the cursor's position.
  [[nodiscard]] static std::expected<RenderTexture, ParseError> read(ByteCursor& cursor);

  friend bool operator==(const RenderTexture&, const RenderTexture&) = default;
};

// The fields every layer shows and writes (record_fields.hpp).
constexpr auto fields(const RenderTexture*) {
  using R = RenderTexture;
  return Fields{"RenderTexture", field("id", &R::id), field("unknown", &R::unknown),
                field("unknown_byte", &R::unknown_byte), field("textures", &R::textures)};
}

// Where RenderTexture's context frames point.
inline constexpr std::string_view kRenderTextureSourcePath =
    "crates/quellmoor-dat/src/file_type/render_texture";

// The field reader of `textures`: an i32 count, then that many u32 ids. The
// record fixes little-endian, so the byte order and (empty) arguments that a
// field reader receives are not parameters here. Room is reserved only for
// as many ids as the remaining bytes can hold.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ParseError> parse_texture_ids(
    ByteCursor& reader);

}  // namespace quellmoor_dat
