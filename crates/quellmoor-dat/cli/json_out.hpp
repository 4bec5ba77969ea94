// The JSON forms of what the tool prints, in one place so that every verb
// spells a field the same way. The names are part of the tool's interface
// (the README lists them): ids, offsets and sizes are JSON numbers.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quellmoor_dat/integrity.hpp"
#include "quellmoor_dat/lib.hpp"
#include "quellmoor_dat/record_kinds.hpp"

namespace quellmoor_dat::cli {

using Json = nlohmann::ordered_json;

// The version of the tool's JSON documents, in each as "format_version"
// (print_json adds it; ls adds it to each line): raised when a field changes
// its meaning or goes away, never for a field added.
inline constexpr int kJsonFormatVersion = 1;

// {"id", "offset", "size", "flags", "compressed", "timestamp", "version"}
[[nodiscard]] Json entry_json(const DatFileEntry& entry);
// Every header field by its name; version_string as 16 numbers.
[[nodiscard]] Json header_json(const DatHeader& header);
// The header that header_json gave `doc`: every field present, each a
// 32-bit number (version_string 16 numbers below 256); otherwise which
// field is missing or out of range.
[[nodiscard]] std::expected<DatHeader, std::string> header_from_json(const Json& doc);
// The header fields that say where the archive's parts lie (file_size, the
// free list, root_offset): a writer sets them from the layout it writes.
[[nodiscard]] bool is_layout_field(std::string_view name);
// {"archive", "file_length", "header", "files", "kinds": [{"kind", "files"}]};
// "files" and "kinds" are null without `files` (a directory that did not read).
[[nodiscard]] Json info_json(std::string_view path, std::uint64_t file_length,
                             const DatHeader& header, const FileMap* files);
// {"kind", "damage", "block", "owners", "values", "message"}: an owner is
// {"kind": "file", "id"}, {"kind": "node", "offset"}, {"kind": "free_list"}
// or {"kind": "header"}; "values" the numbers the message states, by name.
[[nodiscard]] Json finding_json(const Finding& finding);
// Every field of the record by its name; keyed tables as arrays in ascending
// key order, each element with its "key".
[[nodiscard]] Json record_json(const AnyRecord& record);

}  // namespace quellmoor_dat::cli
