// The kinds table: which ids each row selects, the files it finds in an
// archive, and that each row's parser reads what the writer's part of the
// row encodes.
#include "quellmoor_dat/record_kinds.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>

#include "archive_writer/sample_archive.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

TEST(RecordKinds, EachIdBelongsToTheKindItsSelectorNames) {
  const struct {
    std::uint32_t id;
    std::optional<RecordKindId> kind;
  } cases[] = {
      {0x15000000, RecordKindId::RenderTexture},
      {0x15FFFFFF, RecordKindId::RenderTexture},
      {0x14FFFFFF, std::nullopt},
      {0x16000000, std::nullopt},
      {0x0E010000, RecordKindId::QualityFilter},
      {0x0E01FFFF, RecordKindId::QualityFilter},
      {0x0E020001, std::nullopt},  // shares the top byte, not the 16 bits
      {0x0E00001E, RecordKindId::TabooTable},
      {0x0E00001F, std::nullopt},
      {0x0E000020, RecordKindId::NameFilterTable},
      {0x0E00001A, RecordKindId::BadData},
      {0x0E00001B, std::nullopt},
      {0x0000001E, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of_file(c.id), c.kind) << std::hex << c.id;
  }
}

TEST(RecordKinds, FileIdsFindEachKindInAnArchive) {
  writer::SampleOptions options;
  options.omit = {RecordKindId::NameFilterTable};
  auto db = open_image(writer::build_sample_archive(options));
  ASSERT_TRUE(db) << db.error().debug();
  using Ids = std::vector<std::uint32_t>;
  const Ids expected[] = {
      {0x15000001, 0x15000002, 0x15000010},
      {0x0E010001, 0x0E010002, 0x0E010003},
      {0x0E00001E},
      {},
      {0x0E00001A},
  };
  static_assert(std::size(expected) == kRecordKindCount);
  for (const KindInfo& kind : kKindInfos) {
    EXPECT_EQ(file_ids(*db, kind.ids), expected[std::to_underlying(kind.id)]) << kind.name;
  }
}

// Every sample file of every kind, through the row's parser: the record of
// the row's type, and the writer's encoding of it reads back the same.
TEST(RecordKinds, EachRowReadsWhatItsEncoderWrites) {
  for_each_record_kind([](const auto& kind) {
    using Record = typename std::remove_cvref_t<decltype(kind)>::Record;
    for (const writer::SampleFile& file : writer::sample_files(kind.id)) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(file.id));
      EXPECT_TRUE(kind.ids.matches(file.id));
      auto any = unpack_record(kind.id, file.bytes);
      ASSERT_TRUE(any) << any.error().debug();
      ASSERT_EQ(any->index(), std::to_underlying(kind.id));
      const Record& record = std::get<Record>(*any);
      EXPECT_EQ(record.id, file.id);
      const auto again = Record::unpack(writer::encode_record(record));
      EXPECT_TRUE(again && *again == record);
    }
  });
}

TEST(RecordKinds, UnpackRecordPassesTheParsersErrorOn) {
  auto cut = unpack_record(RecordKindId::BadData, bytes({0x1A, 0, 0, 0x0E, 1}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), BadData::unpack(bytes({0x1A, 0, 0, 0x0E, 1})).error());
}

}  // namespace
}  // namespace quellmoor_dat::test
