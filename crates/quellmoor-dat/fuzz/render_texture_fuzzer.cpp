// RenderTexture::unpack on any bytes. A record it returns must fit the
// input (13 fixed bytes and four per texture id) and read back unchanged
// from the writer's encoding of it.
#include "archive_writer/sample_archive.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  auto record = RenderTexture::unpack(fuzz::input_span(data, size));
  if (!record) return 0;
  fuzz::require(13 + 4 * std::uint64_t{record->textures.size()} <= size,
                "RenderTexture holds more ids than its bytes");
  auto again = RenderTexture::unpack(writer::encode_render_texture(*record));
  fuzz::require(again && *again == *record, "RenderTexture does not read back its own encoding");
  return 0;
}
