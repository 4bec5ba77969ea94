// Field positions: every field, item and entry placed on the bytes it was
// read from, for every kind, from the parser's own reads.
#include "quellmoor_dat/field_positions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "archive_writer/record_encoders.hpp"
#include "archive_writer/sample_archive.hpp"

namespace quellmoor_dat {
namespace {

using Kind = FieldPosition::Kind;

// Goes from the last byte to the first, so the byte at the lowest offset ends up lowest: 1E 00 00
// 0E gives 0x0E00001E. A length of 0 gives 0. The range must lie inside `bytes`, which the caller
// asserts first.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes, const FieldPosition& p) {
  std::uint64_t v = 0;
  for (std::uint64_t i = p.length; i > 0; --i) v = v << 8 | bytes[p.offset + i - 1];
  return v;
}

// Every number the record holds, by the path the positions use.
template <HasFields R>
void numbers(const R& record, const std::string& prefix, std::map<std::string, std::uint64_t>& out);

// Recurses through lists and maps and hands records held in maps back to `numbers`, which is why
// that one is declared ahead. A value that is neither number, list nor map adds nothing.
template <class V>
void numbers_of(const V& v, const std::string& path, std::map<std::string, std::uint64_t>& out) {
  if constexpr (NumberField<V>) {
    // A negative value widens with its sign, so the mask cuts it back to the bytes stored: -1 in
    // two bytes becomes 0xFFFF. Eight-byte values take the all-ones mask because a shift by 64 is
    // undefined.
    out[path] =
        static_cast<std::uint64_t>(v) & (sizeof(V) == 8 ? ~0ull : (1ull << sizeof(V) * 8) - 1);
  } else if constexpr (ListField<V>) {
    for (std::size_t i = 0; i < v.size(); ++i)
      numbers_of(v[i], path + "[" + std::to_string(i) + "]", out);
  } else if constexpr (MapField<V>) {
    for (const auto& [key, item] : v) {
      const std::string entry = path + "[" + std::to_string(key) + "]";
      if constexpr (HasFields<typename V::mapped_type>) {
        numbers(item, entry + ".", out);
      } else {
        numbers_of(item, entry + ".value", out);
      }
    }
  }
}

template <HasFields R>
void numbers(const R& record, const std::string& prefix,
             std::map<std::string, std::uint64_t>& out) {
  for_each_field<R>(
      [&](const auto& f) { numbers_of(f.of(record), prefix + std::string(f.name), out); });
}

TEST(FieldPositions, EveryNumberOfEverySampleRecordSitsOnItsBytes) {
  for_each_record_kind([](const auto& row) {
    using R = typename std::remove_cvref_t<decltype(row)>::Record;
    for (const writer::SampleFile& file : writer::sample_files(row.id)) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(file.id));
      const auto record = R::unpack(file.bytes);
      ASSERT_TRUE(record.has_value());
      const auto placed = field_positions(row.id, file.bytes);
      ASSERT_TRUE(placed.has_value());
      std::map<std::string, std::uint64_t> expected;
      numbers(*record, "", expected);
      std::map<std::string, std::uint64_t> found;
      for (const FieldPosition& p : *placed) {
        ASSERT_LE(p.offset + p.length, file.bytes.size()) << p.path;
        // Positions whose path names no number are skipped. Where a path repeats, the later
        // position wins; a number without a position stays out of `found`, and the comparison
        // below reports it.
        if (expected.contains(p.path)) found[p.path] = little_endian(file.bytes, p);
      }
      EXPECT_EQ(found, expected);
      // The comparison of numbers says nothing about a field that holds none, such as an empty
      // list, so each top-level field must also have a position.
      for_each_field<R>([&](const auto& f) {
        EXPECT_TRUE(std::any_of(placed->begin(), placed->end(), [&](const FieldPosition& p) {
          return p.path == f.name;
        })) << f.name;
      });
    }
  });
}

// A taboo table whose key repeats, one entry with no patterns: each stored
// entry keeps its own place, and the lists' items theirs.
TEST(FieldPositions, TabooTableInStoredOrder) {
  const writer::TabooEntries entries = {{5, {16, 2, {"ab"}}}, {5, {17, 3, {}}}};
  const std::vector<std::uint8_t> bytes = writer::encode_taboo_table(0x0E00001E, entries);
  const auto placed = field_positions(RecordKindId::TabooTable, bytes);
  ASSERT_TRUE(placed.has_value());
  // The first entry runs from 6 to 23 and the second from 23 to 37, which makes 17 + 14 = 31 bytes
  // for the whole field. Bytes 16 to 19 belong to the first entry but to no field in it, and the
  // empty list still gets a place, at the end with length 0.
  const std::vector<FieldPosition> expected = {
      {Kind::field, "id", 0, 4},
      {Kind::field, "entries", 6, 31},
      {Kind::entry, "entries[5]", 6, 17},
      {Kind::field, "entries[5].unknown1", 10, 4},
      {Kind::field, "entries[5].unknown2", 14, 2},
      {Kind::field, "entries[5].banned_patterns", 20, 3},
      {Kind::item, "entries[5].banned_patterns[0]", 20, 3},
      {Kind::entry, "entries[5]", 23, 14},
      {Kind::field, "entries[5].unknown1", 27, 4},
      {Kind::field, "entries[5].unknown2", 31, 2},
      {Kind::field, "entries[5].banned_patterns", 37, 0},
  };
  EXPECT_EQ(*placed, expected);
}

// The expected error comes from calling the parser on the same bytes, so a change in its wording
// does not break this test.
TEST(FieldPositions, ARecordThatDoesNotParseGivesTheParsersError) {
  const std::vector<std::uint8_t> bytes = {0x01, 0x00, 0x00, 0x15, 0xFF};
  const auto placed = field_positions(RecordKindId::RenderTexture, bytes);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().debug(), RenderTexture::unpack(bytes).error().debug());
}

}  // namespace
}  // namespace quellmoor_dat
