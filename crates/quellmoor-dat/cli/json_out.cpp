#include "json_out.hpp"

#include <algorithm>
#include <map>
#include <variant>

namespace quellmoor_dat::cli {
namespace {

// A keyed table in ascending key order: the file's order is not kept.
template <class Map, class Body>
Json keyed(const Map& map, Body body) {
  std::vector<typename Map::key_type> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  Json out = Json::array();
  for (const auto& key : keys) {
    Json item = {{"key", key}};
    item.update(body(map.at(key)));
    out.push_back(std::move(item));
  }
  return out;
}

Json fields(const RenderTexture& r) {
  return {{"id", r.id},
          {"unknown", r.unknown},
          {"unknown_byte", r.unknown_byte},
          {"textures", r.textures}};
}

Json fields(const QualityFilter& r) {
  return {{"id", r.id},
          {"int_stat_filter", r.int_stat_filter},
          {"int64_stat_filter", r.int64_stat_filter},
          {"bool_stat_filter", r.bool_stat_filter},
          {"float_stat_filter", r.float_stat_filter},
          {"did_stat_filter", r.did_stat_filter},
          {"iid_stat_filter", r.iid_stat_filter},
          {"string_stat_filter", r.string_stat_filter},
          {"position_stat_filter", r.position_stat_filter},
          {"attribute_stat_filter", r.attribute_stat_filter},
          {"attribute_2nd_stat_filter", r.attribute_2nd_stat_filter},
          {"skill_stat_filter", r.skill_stat_filter}};
}

Json fields(const TabooTable& r) {
  return {{"id", r.id}, {"entries", keyed(r.entries, [](const TabooTableEntry& e) {
                           return Json{{"unknown1", e.unknown1},
                                       {"unknown2", e.unknown2},
                                       {"banned_patterns", e.banned_patterns}};
                         })}};
}

Json fields(const NameFilterTable& r) {
  return {{"id", r.id},
          {"language_data", keyed(r.language_data, [](const auto& l) {
             return Json{
                 {"maximum_same_characters_in_a_row", l.maximum_same_characters_in_a_row},
                 {"maximum_vowels_in_a_row", l.maximum_vowels_in_a_row},
                 {"first_n_characters_must_have_a_vowel", l.first_n_characters_must_have_a_vowel},
                 {"vowel_containing_substring_length", l.vowel_containing_substring_length},
                 {"extra_allowed_characters", l.extra_allowed_characters},
                 {"compound_letter_groups", l.compound_letter_groups}};
           })}};
}

Json fields(const BadData& r) {
  return {{"id", r.id},
          {"bad", keyed(r.bad, [](std::uint32_t value) { return Json{{"value", value}}; })}};
}

}  // namespace

Json entry_json(const DatFileEntry& e) {
  return {{"id", e.id},
          {"offset", e.offset},
          {"size", e.size},
          {"flags", e.bit_flags},
          {"compressed", e.is_compressed()},
          {"timestamp", e.timestamp},
          {"version", e.version}};
}

Json header_json(const DatHeader& h) {
  return {{"magic", h.magic},
          {"block_size", h.block_size},
          {"file_size", h.file_size},
          {"dataset", h.dataset},
          {"subset", h.subset},
          {"free_head", h.free_head},
          {"free_tail", h.free_tail},
          {"free_count", h.free_count},
          {"root_offset", h.root_offset},
          {"new_lru", h.new_lru},
          {"old_lru", h.old_lru},
          {"use_lru", h.use_lru},
          {"master_map_id", h.master_map_id},
          {"engine_version", h.engine_version},
          {"game_version", h.game_version},
          {"version_string", h.version_string},
          {"version_minor", h.version_minor}};
}

Json info_json(std::string_view path, std::uint64_t file_length, const DatHeader& header,
               const FileMap* files) {
  Json count = nullptr;
  Json kinds = nullptr;
  if (files != nullptr) {
    std::map<std::uint32_t, std::size_t> per_kind;
    for (const DatFileEntry& entry : *files) ++per_kind[entry.id >> 24];
    kinds = Json::array();
    for (const auto& [kind, n] : per_kind) kinds.push_back({{"kind", kind}, {"files", n}});
    count = files->size();
  }
  return {{"archive", path},
          {"file_length", file_length},
          {"header", header_json(header)},
          {"files", count},
          {"kinds", kinds}};
}

Json record_json(const AnyRecord& record) {
  return std::visit([](const auto& r) { return fields(r); }, record);
}

}  // namespace quellmoor_dat::cli
