// The record kinds the library parses, described once: one row per kind says
// which file ids hold it, what reports call it and which parser reads it.
//
//   kind              ids                 label
//   RenderTexture     0x15xxxxxx          RenderTexture(0x15)
//   QualityFilter     0x0E01xxxx          QualityFilter(0x0E01xxxx)
//   TabooTable        0x0E00001E          TabooTable(0x0E00001E)
//   NameFilterTable   0x0E000020          NameFilterTable(0x0E000020)
//   BadData           0x0E00001A          BadData(0x0E00001A)
//
// The row is a value whose type carries the record type, so code that walks
// the table (for_each_record_kind) gets each kind's record typed, while
// kKindInfos and RecordKindId serve code that picks a kind at run time.
//
// Why the library holds only this part of a kind. What the coverage checker
// demands of a record (its judge, its findings text and a record it
// accepts) and how tests build one (its encoder and the sample archive's
// files) belong to programs above the library: the checker next to its
// checks (kKindChecks in retail_coverage/checks.cpp), the test side next to
// the archive writer (encode_record in archive_writer/record_encoders.hpp,
// sample_files in archive_writer/sample_archive.hpp). Each attaches to a kind
// by the record type, so the library depends on neither, the shipped checker
// and tool link no test code, and a layer that lacks its part for a kind
// fails to compile where it walks this table.
//
// Adding a kind touches these six, each to say something only it can say; a
// layer that lacks its part fails to compile (Python's: its tests):
//   file_type/<kind>.hpp         the struct, its layout and its field table
//                                (record_fields.hpp)
//   src/file_type/<kind>.cpp     its parser; the library's build takes every
//                                file of the directory
//   record_kinds.hpp             the header's include, an enumerator and a
//                                row here
//   quellmoor_dat.h              the C struct(s), the unpack/free pair and the
//                                key in QDAT_RECORD_KINDS, by hand: checked
//                                against the field table and the kinds table
//                                (bindings/c/record_structs.hpp), which the C
//                                functions and fill code walk
//   bindings/python/quellmoor_dat/__init__.pyi
//                                the class's stub and its docstrings; the
//                                class itself is made at import from the
//                                binding's tables, its docstrings taken from
//                                here, and tests/test_fields.py holds the
//                                stub to the tables
//   retail_coverage/checks.cpp   its row of kKindChecks: its judge, its
//                                findings text and a record the judge
//                                accepts, which the sample archive stores
// A kind whose bytes follow its field table (fields back to back, no map,
// no text) needs no encoder of its own: encode_record writes it from the
// table. One laid out otherwise adds an encode_record overload
// (archive_writer/record_encoders.{hpp,cpp}); until then the template fails
// to compile. The tool's JSON and text, the block map's owners, names and
// colours (integrity.hpp, block_map.cpp), the C functions, the Python
// classes and unpack functions, the sample archive's file of the kind, its
// fuzz target (fuzz/targets.txt sizes it if the defaults do not suit) and
// its fuzz seeds walk the tables and need nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "file_type/bad_data.hpp"
#include "file_type/name_filter_table.hpp"
#include "file_type/quality_filter.hpp"
#include "file_type/render_texture.hpp"
#include "file_type/taboo_table.hpp"
#include "lib.hpp"
#include "record_fields.hpp"

namespace quellmoor_dat {

// The file ids that hold a kind: those whose bits under `mask` equal `value`.
struct IdSelector {
  std::uint32_t mask = 0;
  std::uint32_t value = 0;

  // Every id whose top byte is `byte`.
  [[nodiscard]] static constexpr IdSelector top_byte(std::uint8_t byte) {
    return {0xFF000000u, std::uint32_t{byte} << 24};
  }
  // Every id whose top 16 bits are `bits`.
  [[nodiscard]] static constexpr IdSelector top_16_bits(std::uint16_t bits) {
    return {0xFFFF0000u, std::uint32_t{bits} << 16};
  }
  // One fixed id.
  [[nodiscard]] static constexpr IdSelector single(std::uint32_t id) { return {0xFFFFFFFFu, id}; }

  [[nodiscard]] constexpr bool matches(std::uint32_t id) const { return (id & mask) == value; }
  // A table at one fixed id, rather than a family of files.
  [[nodiscard]] constexpr bool is_single() const { return mask == 0xFFFFFFFFu; }
};

// The kinds, in table order; also each row's index.
enum class RecordKindId : std::uint8_t {
  RenderTexture,
  QualityFilter,
  TabooTable,
  NameFilterTable,
  BadData,
};

// What a row says, whatever its record type.
struct KindInfo {
  RecordKindId id;
  // "TabooTable": the record's name, as report lines and messages start.
  std::string_view name;
  // "taboo_table": a stable lower-case name for scripts, file names and
  // fuzz targets.
  std::string_view key;
  // "TabooTable(0x0E00001E)": the name and its ids, the checker's table row.
  std::string_view label;
  IdSelector ids;
};

// A row: the info, and the record type whose unpack reads the kind's files.
// The kind's name is its record's, as the record's field table spells it.
template <class R>
struct RecordKind : KindInfo {
  static_assert(HasFields<R>, "a record kind's struct needs its field table (record_fields.hpp)");
  static_assert(well_formed_fields<R>(),
                "the field table must list every member of the struct, each of a known shape");
  using Record = R;

  constexpr RecordKind(RecordKindId kind, std::string_view kind_key, std::string_view kind_label,
                       IdSelector kind_ids)
      : KindInfo{kind, fields_of<R>.name, kind_key, kind_label, kind_ids} {}
};

// The table, in the order the checker runs and reports the kinds.
inline constexpr std::tuple kRecordKinds{
    RecordKind<RenderTexture>{RecordKindId::RenderTexture, "render_texture", "RenderTexture(0x15)",
                              IdSelector::top_byte(0x15)},
    RecordKind<QualityFilter>{RecordKindId::QualityFilter, "quality_filter",
                              "QualityFilter(0x0E01xxxx)", IdSelector::top_16_bits(0x0E01)},
    RecordKind<TabooTable>{RecordKindId::TabooTable, "taboo_table", "TabooTable(0x0E00001E)",
                           IdSelector::single(0x0E00001E)},
    RecordKind<NameFilterTable>{RecordKindId::NameFilterTable, "name_filter_table",
                                "NameFilterTable(0x0E000020)", IdSelector::single(0x0E000020)},
    RecordKind<BadData>{RecordKindId::BadData, "bad_data", "BadData(0x0E00001A)",
                        IdSelector::single(0x0E00001A)},
};

inline constexpr std::size_t kRecordKindCount =
    std::tuple_size_v<std::remove_cv_t<decltype(kRecordKinds)>>;

// Every row's info, indexed by RecordKindId.
inline constexpr std::array<KindInfo, kRecordKindCount> kKindInfos =
    std::apply([](const auto&... rows) { return std::array<KindInfo, sizeof...(rows)>{rows...}; },
               kRecordKinds);

static_assert(
    [] {
      for (std::size_t i = 0; i < kKindInfos.size(); ++i) {
        if (std::to_underlying(kKindInfos[i].id) != i) return false;
      }
      return true;
    }(),
    "the rows of kRecordKinds must stand in RecordKindId order");

// The row of a record type.
template <class R>
inline constexpr RecordKind<R> record_kind = std::get<RecordKind<R>>(kRecordKinds);

[[nodiscard]] constexpr const KindInfo& kind_info(RecordKindId kind) {
  return kKindInfos[std::to_underlying(kind)];
}

// Calls `f(row)` for every row, in table order, each row with its own type.
template <class F>
constexpr void for_each_record_kind(F&& f) {
  std::apply([&](const auto&... rows) { (f(rows), ...); }, kRecordKinds);
}

// Any kind's record; the alternative's index is its RecordKindId.
using AnyRecord = decltype(std::apply(
    [](const auto&... rows) {
      return std::variant<typename std::remove_cvref_t<decltype(rows)>::Record...>{};
    },
    kRecordKinds));

// The kind whose ids include `file_id`, if any.
[[nodiscard]] std::optional<RecordKindId> kind_of_file(std::uint32_t file_id);

// The ids `ids` selects among the files the directory lists, ascending.
[[nodiscard]] std::vector<std::uint32_t> file_ids(const DatDatabase& dat, const IdSelector& ids);

// `bytes` read by the parser of `kind`.
[[nodiscard]] std::expected<AnyRecord, ParseError> unpack_record(
    RecordKindId kind, std::span<const std::uint8_t> bytes);

}  // namespace quellmoor_dat
