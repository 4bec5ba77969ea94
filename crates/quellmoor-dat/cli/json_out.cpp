/*
 * Turns archive entries, headers, findings and decoded records into ordered JSON, where keys keep
 * the order in which they are inserted. Entries, headers and findings are spelled out by hand,
 * while records go through two templates that call each other: one walks a record's field table,
 * the other converts a field's value and returns to the first for structs held in maps. The header
 * also has a way back, and its reader takes the names and their order from the writer, so the two
 * must change together.
 */
#include "json_out.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace quellmoor_dat::cli {
namespace {

// Declared ahead because value_json calls it for structs inside maps, and it calls value_json for
// each field.
template <HasFields R>
Json record_fields_json(const R& record);

// A field's value: numbers and text as they are, lists as arrays, and a map
// as an array in ascending key order (the file's order is not kept), each
// element its "key" and then the fields of the struct it holds, or its
// "value" when it holds a number.
template <class V>
Json value_json(const V& value) {
  if constexpr (MapField<V>) {
    std::vector<typename V::key_type> keys;
    for (const auto& [key, item] : value) keys.push_back(key);
    // Sorting makes the output depend on the keys alone, not on the map's iteration order.
    std::sort(keys.begin(), keys.end());
    Json out = Json::array();
    for (const auto& key : keys) {
      Json element = {{"key", key}};
      if constexpr (HasFields<typename V::mapped_type>) {
        element.update(record_fields_json(value.at(key)));
      } else {
        element["value"] = value.at(key);
      }
      out.push_back(std::move(element));
    }
    return out;
  } else {
    // A field type outside these three groups stops the build here instead of being left to the
    // JSON library's implicit conversions.
    static_assert(NumberField<V> || TextField<V> || ListField<V>);
    return value;
  }
}

// Every field of the record by its table's name, in the table's order.
template <HasFields R>
Json record_fields_json(const R& record) {
  // Starting from an object makes a record without fields print as {} and not as null.
  Json out = Json::object();
  for_each_field<R>([&](const auto& f) { out[std::string(f.name)] = value_json(f.of(record)); });
  return out;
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

std::expected<DatHeader, std::string> header_from_json(const Json& doc) {
  // find() on a non-object returns end(), so without this test the error would be a misleading
  // "header has no magic".
  if (!doc.is_object()) return std::unexpected("header is not an object");
  DatHeader h;
  std::uint32_t* const fields[] = {
      &h.magic,     &h.block_size, &h.file_size,     &h.dataset,        &h.subset,
      &h.free_head, &h.free_tail,  &h.free_count,    &h.root_offset,    &h.new_lru,
      &h.old_lru,   &h.use_lru,    &h.master_map_id, &h.engine_version, &h.game_version};
  // header_json's names, in its order: the u32 fields, then version_string
  // and version_minor.
  const Json names = header_json(h);
  // Advances only for the plain u32 fields, so the pointers above must follow header_json's order
  // exactly; a mismatch would store values in the wrong members. The order of names in `doc`
  // doesn't matter, and extra names are ignored.
  std::size_t i = 0;
  for (const auto& [name, unused] : names.items()) {
    const auto it = doc.find(name);
    if (it == doc.end()) return std::unexpected("header has no " + name);
    if (name == "version_string") {
      if (!it->is_array() || it->size() != h.version_string.size()) {
        return std::unexpected("header's version_string is not 16 numbers");
      }
      for (std::size_t b = 0; b < h.version_string.size(); ++b) {
        const Json& v = (*it)[b];
        // Negative numbers, fractions and strings fail the first test. The range is checked at 64
        // bits, before narrowing, so 256 is refused and does not become 0.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFF) {
          return std::unexpected("header's version_string is not 16 numbers below 256");
        }
        h.version_string[b] = static_cast<std::uint8_t>(v.get<std::uint64_t>());
      }
      continue;
    }
    // Likewise 4294967296 is refused here, where the cast below would turn it into 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFF) {
      return std::unexpected("header's " + name + " is not a 32-bit number");
    }
    const auto value = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (name == "version_minor") {
      h.version_minor = value;
    } else {
      *fields[i++] = value;
    }
  }
  return h;
}

// Compares against header_json's spellings, so a key renamed there must be renamed here too, or it
// silently stops matching.
bool is_layout_field(std::string_view name) {
  return name == "file_size" || name == "free_head" || name == "free_tail" ||
         name == "free_count" || name == "root_offset";
}

Json info_json(std::string_view path, std::uint64_t file_length, const DatHeader& header,
               const FileMap* files) {
  Json count = nullptr;
  Json kinds = nullptr;
  if (files != nullptr) {
    std::map<std::uint32_t, std::size_t> per_kind;
    // The kind is the id's top byte: 0x0E00001E counts under 0x0E, printed as 14. The std::map
    // yields kinds in ascending order.
    for (const DatFileEntry& entry : *files) ++per_kind[entry.id >> 24];
    // A directory that was read but holds no files gives [] and a count of 0, distinct from the
    // nulls for no directory.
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

Json finding_json(const Finding& f) {
  Json owners = Json::array();
  for (const OwnerRef& o : f.owners) {
    Json owner = {{"kind", o.kind_name()}};
    // The same `id` member holds a file's id or a node's offset depending on the kind; other kinds
    // print no number.
    if (o.kind == OwnerRef::Kind::file) owner["id"] = o.id;
    if (o.kind == OwnerRef::Kind::node) owner["offset"] = o.id;
    owners.push_back(std::move(owner));
  }
  Json values = Json::object();
  // If a name occurs twice, the later value replaces the earlier one.
  for (const FindingValue& v : f.values) values[std::string(v.name)] = v.value;
  return {{"kind", f.kind},   {"damage", f.damage}, {"block", f.block},
          {"owners", owners}, {"values", values},   {"message", f.message}};
}

Json record_json(const AnyRecord& record) {
  return std::visit([](const auto& r) { return record_fields_json(r); }, record);
}

}  // namespace quellmoor_dat::cli
