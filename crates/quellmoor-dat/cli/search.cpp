/*
 * Finds the fields of parsed records that match a number or a text, on several threads, and turns
 * the result into JSON. search_records gathers the ids of files with a known kind, then workers
 * parse them and send a Walker through the fields into their own WorkerFinds. Afterwards the finds
 * are merged, sorted by file and cut to the limit. That cut gives the lowest files only if each
 * worker takes its files in ascending order, since a worker too stops keeping hits at the limit.
 */
#include "search.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "parallel.hpp"
#include "quellmoor_dat/record_kinds.hpp"

namespace quellmoor_dat::cli {
namespace {

constexpr std::size_t kListedUnreadable = 10;

// What one worker found, its files in ascending order.
struct WorkerFinds {
  std::vector<SearchHit> hits;
  std::size_t total = 0;
  std::size_t searched = 0;
  std::vector<std::uint32_t> unreadable;
  std::size_t unreadable_count = 0;
};

// Goes through one record by recursion: record() visits the fields and builds their paths, value()
// picks a branch by the field's type at compile time, and hit() stores a match. The query and the
// finds are held by reference and must outlive it.
class Walker {
 public:
  Walker(const SearchQuery& query, std::uint32_t file, WorkerFinds& finds, std::size_t limit)
      : query_(query), file_(file), finds_(finds), limit_(limit) {}

  template <HasFields R>
  void record(const R& r, const std::string& prefix) {
    for_each_field<R>([&](const auto& f) {
      using V = typename std::remove_cvref_t<decltype(f)>::value_type;
      const std::string path = prefix + std::string(f.name);
      // Leaves the lambda, so just this field is skipped. Nested records come with a prefix such
      // as "entries[30]." and have their ids searched.
      if (prefix.empty() && f.name == "id") return;  // the record's own id
      value<V>(f.of(r), path);
    });
  }

 private:
  template <class V>
  void value(const V& v, const std::string& path) {
    if constexpr (NumberField<V>) {
      if (query_.kind == SearchQuery::Kind::refs && sizeof(V) == 4 &&
          static_cast<std::uint32_t>(v) == query_.id) {
        hit(path, {});
      }
    } else if constexpr (TextField<V>) {
      if (query_.kind == SearchQuery::Kind::text &&
          std::string_view(v).find(query_.text) != std::string_view::npos) {
        hit(path, v);
      }
    } else if constexpr (ListField<V>) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        value<typename V::value_type>(v[i], path + "[" + std::to_string(i) + "]");
      }
    } else {
      static_assert(MapField<V>);
      // Sorted keys give the hits one order, whatever order the map iterates in. A key can itself
      // be a hit, ahead of those in its value.
      std::vector<typename V::key_type> keys;
      keys.reserve(v.size());
      for (const auto& [key, item] : v) keys.push_back(key);
      std::sort(keys.begin(), keys.end());
      for (const auto& key : keys) {
        const std::string entry = path + "[" + std::to_string(key) + "]";
        if (query_.kind == SearchQuery::Kind::refs && sizeof(key) == 4 &&
            static_cast<std::uint32_t>(key) == query_.id) {
          hit(entry, {});
        }
        if constexpr (HasFields<typename V::mapped_type>) {
          record(v.at(key), entry + ".");
        } else {
          value<typename V::mapped_type>(v.at(key), entry + ".value");
        }
      }
    }
  }

  void hit(const std::string& path, const std::string& text) {
    ++finds_.total;
    if (finds_.hits.size() < limit_) finds_.hits.push_back({file_, path, text});
  }

  const SearchQuery& query_;
  std::uint32_t file_;
  WorkerFinds& finds_;
  std::size_t limit_;
};

}  // namespace

SearchResult search_records(const DatDatabase& dat, const SearchQuery& query, unsigned threads,
                            std::size_t limit) {
  std::vector<std::uint32_t> ids;
  for (const DatFileEntry& entry : dat.files()) {
    if (kind_of_file(entry.id)) ids.push_back(entry.id);
  }
  threads = thread_count(threads);
  // One slot per worker, made before the loop and not resized during it, so workers add their
  // finds without a lock.
  std::vector<WorkerFinds> workers(threads);
  ParallelOptions options{.threads = threads, .batch = 64};
  parallel_for_groups({{0, ids.size()}}, options, [&](unsigned w, std::size_t i) {
    WorkerFinds& finds = workers[w];
    const std::uint32_t id = ids[i];
    const auto bytes = dat.get_file(id);
    // Without bytes this is a default-built std::expected, which holds a value and tests as true,
    // so the check below must look at `bytes` as well.
    const auto record =
        bytes ? unpack_record(*kind_of_file(id), *bytes) : std::expected<AnyRecord, ParseError>();
    if (!bytes || !record) {
      ++finds.unreadable_count;
      if (finds.unreadable.size() < kListedUnreadable) finds.unreadable.push_back(id);
      return;
    }
    ++finds.searched;
    Walker walker(query, id, finds, limit);
    std::visit([&](const auto& r) { walker.record(r, ""); }, *record);
  });

  SearchResult result;
  for (WorkerFinds& finds : workers) {
    result.total_hits += finds.total;
    result.searched += finds.searched;
    result.unreadable += finds.unreadable_count;
    result.hits.insert(result.hits.end(), std::make_move_iterator(finds.hits.begin()),
                       std::make_move_iterator(finds.hits.end()));
    result.first_unreadable.insert(result.first_unreadable.end(), finds.unreadable.begin(),
                                   finds.unreadable.end());
  }
  // Each worker's hits are in order; stable by file keeps each record's
  // fields in their order.
  std::stable_sort(result.hits.begin(), result.hits.end(),
                   [](const SearchHit& a, const SearchHit& b) { return a.file < b.file; });
  // With a limit of 2, hits in files 5 and 9 from one worker and 3 and 7 from another sort to 3,
  // 5, 7, 9 and are cut to 3, 5; total_hits stays 4.
  if (result.hits.size() > limit) result.hits.resize(limit);
  std::sort(result.first_unreadable.begin(), result.first_unreadable.end());
  if (result.first_unreadable.size() > kListedUnreadable) {
    result.first_unreadable.resize(kListedUnreadable);
  }
  return result;
}

}  // namespace quellmoor_dat::cli

namespace quellmoor_dat::cli {

Json search_json(const SearchQuery& query, const SearchResult& result) {
  Json q = Json::object();
  if (query.kind == SearchQuery::Kind::refs) {
    q["refs"] = query.id;
  } else {
    q["text"] = query.text;
  }
  Json hits = Json::array();
  for (const SearchHit& h : result.hits) {
    // Each hit's file must have a kind, as it is dereferenced untested; search_records searches no
    // other ids.
    Json hit = {
        {"file", h.file}, {"kind", kind_info(*kind_of_file(h.file)).key}, {"field", h.field}};
    if (query.kind == SearchQuery::Kind::text) hit["value"] = h.value;
    hits.push_back(std::move(hit));
  }
  return {{"query", q},
          {"searched", result.searched},
          {"unreadable", result.unreadable},
          {"first_unreadable", result.first_unreadable},
          {"total_hits", result.total_hits},
          {"hits", hits}};
}

}  // namespace quellmoor_dat::cli
