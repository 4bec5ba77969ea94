// The field tables and the checks that tie each layer to them: a table
// that misses a member of its struct, and a C struct that differs from its
// record's table, are refused at compile time. Each refusal is shown here
// on a small made-up record, as the predicate the library's static_asserts
// use turning false.
#include "quellmoor_dat/record_fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../bindings/c/record_structs.hpp"
#include "quellmoor_dat/record_kinds.hpp"

namespace quellmoor_dat {
namespace {

struct Item {
  std::uint32_t count = 0;
  std::string text;
};
constexpr auto fields(const Item*) {
  return Fields{"Item", field("count", &Item::count), field("text", &Item::text)};
}

struct Rec {
  std::uint32_t id = 0;
  std::vector<std::uint32_t> ids;
  std::unordered_map<std::uint32_t, Item> items;
  std::unordered_map<std::uint32_t, std::uint32_t> marks;
};
constexpr auto fields(const Rec*) {
  return Fields{"Rec", field("id", &Rec::id), field("ids", &Rec::ids), field("items", &Rec::items),
                field("marks", &Rec::marks)};
}

// A member the table leaves out.
struct Untabled {
  std::uint32_t id = 0;
  std::uint32_t forgotten = 0;
};
constexpr auto fields(const Untabled*) { return Fields{"Untabled", field("id", &Untabled::id)}; }

// A field of no known shape.
struct Odd {
  double ratio = 0;
};
constexpr auto fields(const Odd*) { return Fields{"Odd", field("ratio", &Odd::ratio)}; }

static_assert(well_formed_fields<Rec>());
static_assert(!well_formed_fields<Untabled>());
static_assert(!well_formed_fields<Odd>());
static_assert(field_count<Rec> == 4 && fields_of<Rec>.name == "Rec");

// Rec as the C header would declare it, and ways to get it wrong.
struct CItem {
  uint32_t key;
  uint32_t count;
  qdat_string text;
};
struct CItemList {
  const CItem* items;
  size_t count;
};
struct CMark {
  uint32_t key;
  uint32_t value;
};
struct CMarkList {
  const CMark* items;
  size_t count;
};
struct CRec {
  uint32_t id;
  qdat_u32_list ids;
  CItemList items;
  CMarkList marks;
};
static_assert(c_api::c_struct_matches<CRec, Rec>());

struct CRecShort {  // a field of the table missing
  uint32_t id;
  qdat_u32_list ids;
  CItemList items;
};
struct CRecLong {  // a member the table does not have
  uint32_t id;
  qdat_u32_list ids;
  CItemList items;
  CMarkList marks;
  uint32_t extra;
};
struct CRecRetyped {  // a list of the wrong items
  uint32_t id;
  qdat_string_list ids;
  CItemList items;
  CMarkList marks;
};
struct CRecNarrowed {  // a number of another width
  uint16_t id;
  qdat_u32_list ids;
  CItemList items;
  CMarkList marks;
};
struct CRecSwapped {  // two fields of different types in the other order
  qdat_u32_list ids;
  uint32_t id;
  CItemList items;
  CMarkList marks;
};
struct CItemNoKey {
  uint32_t count;
  qdat_string text;
};
struct CRecKeyless {  // a map's element without its key
  uint32_t id;
  qdat_u32_list ids;
  struct {
    const CItemNoKey* items;
    size_t count;
  } items;
  CMarkList marks;
};
struct CItemShort {
  uint32_t key;
  uint32_t count;
};
struct CRecItemShort {  // a map's element missing a field
  uint32_t id;
  qdat_u32_list ids;
  struct {
    const CItemShort* items;
    size_t count;
  } items;
  CMarkList marks;
};
static_assert(!c_api::c_struct_matches<CRecShort, Rec>());
static_assert(!c_api::c_struct_matches<CRecLong, Rec>());
static_assert(!c_api::c_struct_matches<CRecRetyped, Rec>());
static_assert(!c_api::c_struct_matches<CRecNarrowed, Rec>());
static_assert(!c_api::c_struct_matches<CRecSwapped, Rec>());
static_assert(!c_api::c_struct_matches<CRecKeyless, Rec>());
static_assert(!c_api::c_struct_matches<CRecItemShort, Rec>());

// What the C API's Holder is for a kind: the C struct, the record, the
// arrays built for it.
struct RecHolder : CRec {
  Rec record;
  std::vector<std::shared_ptr<const void>> arrays;
  template <class T>
  const std::vector<T>& keep(std::vector<T> built) {
    auto kept = std::make_shared<const std::vector<T>>(std::move(built));
    arrays.push_back(kept);
    return *kept;
  }
};

// The real tables: every kind's struct, and every struct its maps hold.
// A row's hand-written parts say what the row does: its key is its
// record's name in snake case, and its label is that name with the ids its
// selector takes ("0x15" a top byte, "0x0E01xxxx" the top 16 bits, else the
// one id), so that a label or key copied from another row fails here.
std::string snake_case(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::string selector_text(const IdSelector& ids) {
  char text[16];
  if (ids.mask == 0xFF000000u) {
    std::snprintf(text, sizeof text, "0x%02X", ids.value >> 24);
  } else if (ids.mask == 0xFFFF0000u) {
    std::snprintf(text, sizeof text, "0x%04Xxxxx", ids.value >> 16);
  } else if (ids.mask == 0xFFFFFFFFu) {
    std::snprintf(text, sizeof text, "0x%08X", ids.value);
  } else {
    return "a selector this test cannot name";
  }
  return text;
}

TEST(RecordFieldsTest, EachKindsKeyAndLabelSayWhatItsRowSelects) {
  for (const KindInfo& kind : kKindInfos) {
    EXPECT_EQ(kind.key, snake_case(kind.name));
    EXPECT_EQ(kind.label, std::string(kind.name) + "(" + selector_text(kind.ids) + ")");
  }
}

// The C fill code walks the table: a record with a map of structs, one of
// numbers and lists comes out member for member, maps in ascending key
// order, pointing into the record.
TEST(RecordFieldsTest, FillsACStructFromTheTable) {
  RecHolder h;
  // Inserted in ascending order, which the maps' own iteration reverses.
  h.record = {7, {3, 1}, {{4, {5, std::string("f\0ur", 4)}}, {9, {2, "nine"}}}, {{6, 0}, {8, 1}}};
  static_cast<CRec&>(h) = c_api::fill_c<CRec>(h, h.record);

  EXPECT_EQ(h.id, 7u);
  ASSERT_EQ(h.ids.count, 2u);
  EXPECT_EQ(h.ids.items, h.record.ids.data());
  ASSERT_EQ(h.items.count, 2u);
  EXPECT_EQ(h.items.items[0].key, 4u);
  EXPECT_EQ(h.items.items[0].count, 5u);
  EXPECT_EQ(std::string(h.items.items[0].text.data, h.items.items[0].text.size),
            std::string("f\0ur", 4));
  EXPECT_EQ(h.items.items[1].key, 9u);
  EXPECT_STREQ(h.items.items[1].text.data, "nine");
  ASSERT_EQ(h.marks.count, 2u);
  EXPECT_EQ(h.marks.items[0].key, 6u);
  EXPECT_EQ(h.marks.items[0].value, 0u);
  EXPECT_EQ(h.marks.items[1].key, 8u);
  EXPECT_EQ(h.marks.items[1].value, 1u);
}

}  // namespace
}  // namespace quellmoor_dat
