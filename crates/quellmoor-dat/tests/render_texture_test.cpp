// The render texture, read as a declared record: its layout, the frame each
// field adds on failure, the rewind, and the count's corner cases.
#include "quellmoor_dat/file_type/render_texture.hpp"

#include <gtest/gtest.h>

#include "archive_writer/sample_archive.hpp"
#include "record_test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using writer::encode_render_texture;

// The ids are unsorted and 0x06000002 comes twice, so sorting or dropping repeats would break the
// equality below. -1 and 0xFF put set bits through the whole of both middle fields.
const RenderTexture kRecord{0x15000007, -1, 0xFF, {0x06000002, 0x05000001, 0x06000002}};

TEST(RenderTexture, ReadsTheLayout) {
  struct Case {
    const char* name;
    ByteVec data;
    RenderTexture expected;
  };
  // Integers are little-endian: id at 0, the signed unknown at 4, the single byte at 8, the count
  // at 9, and ids from 13, four bytes each. The first row is spelled by hand because the others go
  // through the encoder, where a layout mistake shared with the parser would cancel out.
  const Case cases[] = {
      {"hand-written bytes",
       bytes({0x07, 0, 0, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0,  //
              0x01, 0, 0, 0x05, 0x02, 0,    0,    0x06}),
       {0x15000007, -1, 255, {0x05000001, 0x06000002}}},
      {"stored order, repeats kept", encode_render_texture(kRecord), kRecord},
      {"count 0 is an empty list", encode_render_texture({1, 0, 0, {}}), {1, 0, 0, {}}},
      {"bytes after the last id are ignored",
       followed_by(encode_render_texture(kRecord), bytes({0xDE, 0xAD, 0xBE, 0xEF, 0x01})), kRecord},
  };
  for (const Case& c : cases) {
    auto rt = RenderTexture::unpack(c.data);
    ASSERT_TRUE(rt.has_value()) << c.name << ": " << rt.error().debug();
    EXPECT_EQ(*rt, c.expected) << c.name;
  }
}

TEST(RenderTexture, EachFieldFailsInItsOwnFrame) {
  // 21 bytes: a 13-byte head and two ids at 13 and 17. Each variant below overwrites just the
  // count at offset 9, so the count disagrees with the two ids that follow it.
  const ByteVec good = encode_render_texture({0x15000001, 2, 3, {0x06000001, 0x06000002}});
  ByteVec count3 = good;
  set_u32_at(count3, 9, 3);
  ByteVec huge = good;
  // The largest positive count. At four bytes an id it would call for almost 8 GiB, so reserving
  // by the count alone hits the ceiling in parse_bounded before the short read is found.
  set_u32_at(huge, 9, 0x7FFFFFFF);
  ByteVec negative = good;
  // Read as a signed 32-bit count this is -1, which has its own message instead of a short read.
  set_u32_at(negative, 9, 0xFFFFFFFF);

  struct Case {
    const char* name;
    ByteVec data;
    const char* field;
    // Compared exactly with the line in the error's frame, so these numbers must follow the field
    // positions the parser reports.
    std::uint32_t line;
    std::string root;
  };
  const std::string short_read = "failed to fill whole buffer";
  // The cuts fall on field edges and inside fields: 8 bytes hold the id and the unknown but no
  // unknown_byte, while 12 bytes hold three of the count's four. A missing count and missing ids
  // both belong to `textures`.
  const Case cases[] = {
      {"empty", ByteVec{}, "id", 25, short_read},
      {"3 bytes", cut_to(good, 3), "id", 25, short_read},
      {"4 bytes", cut_to(good, 4), "unknown", 26, short_read},
      {"7 bytes", cut_to(good, 7), "unknown", 26, short_read},
      {"8 bytes", cut_to(good, 8), "unknown_byte", 27, short_read},
      {"12 bytes: count cut short", cut_to(good, 12), "textures", 29, short_read},
      {"count 3, two ids", count3, "textures", 29, short_read},
      {"count 2^31-1, two ids", huge, "textures", 29, short_read},
      {"negative count", negative, "textures", 29, "negative texture count -1 at 0x9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = parse_bounded([&] { return RenderTexture::unpack(c.data); });
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error().root_text(), c.root);
    // An assertion, not an expectation, since the next line indexes the first frame.
    ASSERT_EQ(rt.error().frames().size(), 1u);
    const ContextFrame& frame = rt.error().frames()[0];
    EXPECT_EQ(frame.message, std::string("While parsing field '") + c.field + "' in RenderTexture");
    ASSERT_TRUE(frame.location.has_value());
    EXPECT_EQ(frame.location->path, "crates/quellmoor-dat/src/file_type/render_texture");
    EXPECT_EQ(frame.location->line, c.line);
  }
}

TEST(RenderTexture, FailureRewindsToTheRecordStart) {
  const ByteVec prefix = bytes({0xAA, 0xBB, 0xCC});
  const ByteVec good = encode_render_texture(kRecord);

  ByteVec whole = followed_by(prefix, good);
  ByteCursor ok(whole);
  // Starting at 3 tells a rewind to the record's start apart from a rewind to the start of the
  // buffer.
  ok.set_position(prefix.size());
  ASSERT_TRUE(RenderTexture::read(ok).has_value());
  EXPECT_EQ(ok.position(), whole.size());

  // With the last byte gone, 27 of 28 remain: everything up to the third id reads well before the
  // failure, so the cursor has far to go back.
  ByteVec cut = cut_to(whole, whole.size() - 1);
  ByteCursor failing(cut);
  failing.set_position(prefix.size());
  ASSERT_FALSE(RenderTexture::read(failing).has_value());
  EXPECT_EQ(failing.position(), prefix.size());
}

}  // namespace
}  // namespace quellmoor_dat::test
