// Search over the records of an archive, shared by `find` and the web
// server's /refs and search pages: which records hold a given id, or a
// string containing a given text.
//
// Every file of a kind the library parses is read and parsed; its fields are
// walked by the record's field table, so a new field is searched without a
// change here. A hit names the field by the same path the field positions
// use ("textures[2]", "entries[30].banned_patterns[0]"), so a page can light
// up its bytes. A record's own top-level "id" is not a reference to itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quellmoor_dat/lib.hpp"

namespace quellmoor_dat::cli {

struct SearchQuery {
  enum class Kind : std::uint8_t { refs, text };
  Kind kind = Kind::refs;
  std::uint32_t id = 0;  // refs: the id looked for, in any number field
  std::string text;      // text: a substring of a string field (bytes, case kept)
};

struct SearchHit {
  std::uint32_t file = 0;
  std::string field;  // the field's path
  std::string value;  // text: the whole string that matched; refs: empty
};

struct SearchResult {
  std::vector<SearchHit> hits;  // ascending by file, then in field order; at most `limit`
  std::size_t total_hits = 0;   // every hit, also those past the limit
  std::size_t searched = 0;     // records read and parsed
  std::size_t unreadable = 0;   // files of a parsed kind that did not read or parse
  std::vector<std::uint32_t> first_unreadable;  // the first few of them, ascending
};

// Searches every record of `dat` on `threads` threads (0: one per core).
[[nodiscard]] SearchResult search_records(const DatDatabase& dat, const SearchQuery& query,
                                          unsigned threads, std::size_t limit);

}  // namespace quellmoor_dat::cli

#include "json_out.hpp"

namespace quellmoor_dat::cli {

// {"query": {"refs": ID} or {"text": "..."}, "searched", "unreadable",
//  "first_unreadable": [ids], "total_hits", "hits": [{"file", "kind",
//  "field", "value"}]}: "kind" the record kind's key, "value" the matched
//  string (text searches only).
[[nodiscard]] Json search_json(const SearchQuery& query, const SearchResult& result);

}  // namespace quellmoor_dat::cli
