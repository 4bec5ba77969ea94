#include "quellmoor_dat/record_kinds.hpp"

namespace quellmoor_dat {
namespace {

template <class Record>
std::expected<AnyRecord, ParseError> unpack_as(std::span<const std::uint8_t> bytes) {
  auto record = Record::unpack(bytes);
  if (!record) return std::unexpected(std::move(record).error());
  return AnyRecord(std::in_place_type<Record>, std::move(*record));
}

}  // namespace

std::optional<RecordKindId> kind_of_file(std::uint32_t file_id) {
  for (const KindInfo& kind : kKindInfos) {
    if (kind.ids.matches(file_id)) return kind.id;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> file_ids(const DatDatabase& dat, const IdSelector& ids) {
  // A table is one lookup; a family is a walk over the directory, which
  // files() gives in ascending id order.
  if (ids.is_single()) {
    if (dat.files().contains(ids.value)) return {ids.value};
    return {};
  }
  std::vector<std::uint32_t> out;
  for (const DatFileEntry& entry : dat.files()) {
    if (ids.matches(entry.id)) out.push_back(entry.id);
  }
  return out;
}

std::expected<AnyRecord, ParseError> unpack_record(RecordKindId kind,
                                                   std::span<const std::uint8_t> bytes) {
  // Each row's parser, indexed as kKindInfos is: by RecordKindId.
  static constexpr auto kUnpack = std::apply(
      [](const auto&... rows) {
        return std::array{&unpack_as<typename std::remove_cvref_t<decltype(rows)>::Record>...};
      },
      kRecordKinds);
  return kUnpack[std::to_underlying(kind)](bytes);
}

}  // namespace quellmoor_dat
