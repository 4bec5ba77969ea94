// RenderTexture::unpack on any bytes. A record it returns must fit the
// input (13 fixed bytes and four per texture id) and read back unchanged
// from the writer's encoding of it.
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  return fuzz::unpack_and_round_trip<RenderTexture>(
      data, size, [](const RenderTexture& record, std::size_t bytes) {
        fuzz::require(13 + 4 * std::uint64_t{record.textures.size()} <= bytes,
                      "RenderTexture holds more ids than its bytes");
      });
}
