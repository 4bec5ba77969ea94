/*
 * Turns a request's query into a JSON answer or a PageError, reading from one open of the archive.
 * Handlers first take a shared_ptr from Archive::current() and keep it until they return, because
 * the pointers given by db() and report() point into that object. Those that read the directory go
 * through db(), the map and the findings go through report(), and index uses both. Query
 * parameters are checked before rows are gathered, and row lists are cut to a page or to a fixed
 * cap. Concurrent requests share the current open under a mutex and its integrity report under a
 * once_flag.
 */
#include "site.hpp"

#include <algorithm>
#include <numeric>

#include "../common.hpp"
#include "../search.hpp"
#include "map_view.hpp"
#include "platform.hpp"
#include "quellmoor_dat/field_positions.hpp"
#include "quellmoor_dat/plain_text.hpp"
#include "quellmoor_dat/record_kinds.hpp"
#include "report_text.hpp"

namespace quellmoor_dat::cli::serve {
namespace {

// Caps the subtrees index lists, so that a badly damaged directory cannot swell the front page.
constexpr std::size_t kListedSubtrees = 50;

PageError bad_request(std::string message) { return {400, std::move(message)}; }

// ?page= and ?per=: which rows a paged answer holds.
struct Paging {
  std::size_t page = 0;
  std::size_t per = kPageSize;
  // Pages count from 0: page 2 at 100 a page starts at row 200. The limits set in paging() keep
  // the product at or below 2^30 * 1000, which needs a 64-bit size_t.
  [[nodiscard]] std::size_t first() const { return page * per; }
};

Answer<Paging> paging(const Query& q) {
  const auto page = number_param(q, "page", 0, 1u << 30);
  if (!page) return std::unexpected(page.error());
  const auto per = number_param(q, "per", kPageSize, kMaxPageSize);
  if (!per) return std::unexpected(per.error());
  // number_param accepts 0 as in range, so it is refused here; a page of no rows would never get
  // through a listing.
  if (*per == 0) return std::unexpected(bad_request("per must be at least 1"));
  return Paging{static_cast<std::size_t>(*page), static_cast<std::size_t>(*per)};
}

// `total` counts the rows of the whole listing, not those on this page, so a client can work out
// how many pages there are.
Json paging_json(const Paging& p, std::size_t total) {
  return {{"page", p.page}, {"per", p.per}, {"total", total}};
}

// `counts` names only the kinds that occurred, while `blocks` has an entry for each owner, even at
// zero. Both arrays are read by position, so their order must match kFindingKinds and BlockOwner.
Json verdict_json(const VerifyReport& r) {
  Json counts = Json::object();
  for (std::size_t k = 0; k < kFindingKinds.size(); ++k) {
    if (r.counts[k] > 0) counts[std::string(kFindingKinds[k])] = r.counts[k];
  }
  Json blocks = Json::object();
  for (std::size_t o = 0; o < kBlockOwnerCount; ++o) {
    blocks[std::string(owner_name(static_cast<BlockOwner>(o)))] = r.blocks[o];
  }
  return {{"sound", r.sound()}, {"damage", r.damage}, {"files", r.files},
          {"nodes", r.nodes},   {"blocks", blocks},   {"counts", counts}};
}

// Writes two lower-case digits a byte with nothing between them: 0x3F gives "3f".
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Where a finding shows on the map: its block, or, for one that points
// outside the archive (a link past the end), the first bytes its owner holds.
std::uint64_t place_on_map(const VerifyReport& r, const Finding& f) {
  // A finding without owners keeps its block even when that lies past the end, so the result is
  // not bound to be below r.length.
  if (f.block < r.length || f.owners.empty()) return f.block;
  for (const ByteSpan& s : r.spans) {
    if (s.holder == f.owners.front()) return s.start;
  }
  return 0;
}

// Compares two directory entries already matched by id. The offset is left out, so a file that
// merely moved within the archive does not count as changed; contents are not read.
bool same_entry(const DatFileEntry& a, const DatFileEntry& b) {
  return a.size == b.size && a.bit_flags == b.bit_flags && a.version == b.version &&
         a.timestamp == b.timestamp;
}

}  // namespace

Answer<std::uint64_t> number_param(const Query& q, const std::string& name, std::uint64_t fallback,
                                   std::uint64_t max) {
  const auto it = q.find(name);
  // An empty value, as in "?page=", counts as absent. The fallback is returned without a check
  // against `max`, which files() relies on for its out-of-range default.
  if (it == q.end() || it->second.empty()) return fallback;
  const auto n = parse_number(it->second, 0xFFFFFFFFu);
  if (!n || *n > max) {
    return std::unexpected(
        bad_request(name + " must be a number from 0 to " + std::to_string(max)));
  }
  return *n;
}

// identity_ is computed from path_, so path_ must stay declared before it. A failed open does not
// fail construction: dat_ stays empty and the reason is kept for db() to report.
OpenedArchive::OpenedArchive(std::string path)
    : path_(std::move(path)), identity_(identity_of(path_)) {
  OpenOptions options;
  options.salvage = true;
  auto opened = DatDatabase::open(path_from_utf8(path_), options);
  if (opened) {
    dat_.emplace(std::move(*opened));
  } else {
    open_error_ = plain_text(opened.error());
  }
}

// The pointer is into this object, so a caller must hold its shared_ptr for as long as it uses the
// database.
Answer<const DatDatabase*> OpenedArchive::db() const {
  if (!dat_) return std::unexpected(PageError{500, path_ + ": " + open_error_});
  return &*dat_;
}

Answer<const VerifyReport*> OpenedArchive::report() const {
  // Threads that arrive during the first check wait for it and then share its result. A failure is
  // kept as well and not retried on this object. The check works from the path and not from dat_,
  // so a report can exist even where db() gives an error.
  std::call_once(verified_, [this] {
    auto checked = verify_archive(path_from_utf8(path_));
    if (checked) {
      report_.emplace(std::move(*checked));
    } else {
      verify_error_ = plain_text(checked.error());
    }
  });
  if (!report_) return std::unexpected(PageError{500, path_ + ": " + verify_error_});
  return &*report_;
}

bool OpenedArchive::stale() const {
  // An open that failed is tried again: the path may hold an archive now.
  // The identity was taken before the open, so a file put in place while
  // it opened shows here, at the next request, rather than never.
  if (!dat_ || identity_of(path_) != identity_) return true;
  // Only ArchiveChanged makes the open stale; another error from this check leaves it in use.
  const auto unchanged = dat_->unchanged_since_open();
  return !unchanged && unchanged.error().is<DatError::ArchiveChanged>();
}

// Nothing is opened here; the first current() does that.
Archive::Archive(std::string path) : path_(std::move(path)) {}

std::shared_ptr<const OpenedArchive> Archive::current() const {
  const std::lock_guard lock(mutex_);
  // The open runs under the lock, so requests arriving together wait for one new open instead of
  // each making their own. Replacing opened_ does not disturb requests still reading the previous
  // one, as they hold their own reference. After a failed open stale() stays true, so each later
  // request tries again.
  if (!opened_ || opened_->stale()) opened_ = std::make_shared<const OpenedArchive>(path_);
  return opened_;
}

// The second archive is built in place because Archive holds a mutex and cannot be moved.
Site::Site(std::string archive, std::optional<std::string> other) : archive_(std::move(archive)) {
  if (other) other_.emplace(std::move(*other));
}

Answer<Json> Site::index(const Query&) const {
  const auto archive = archive_.current();
  // Without a report there is no page, but a failed db() further down only fills open_error, so
  // the header and verdict still show for an archive whose directory cannot be opened.
  const auto report = archive->report();
  if (!report) return std::unexpected(report.error());
  const VerifyReport& r = **report;
  Json doc = {{"archive", archive_.path()}, {"file_length", r.length}};
  doc["header"] = r.header_read ? header_json(r.header) : Json(nullptr);
  doc["verdict"] = verdict_json(r);
  const auto db = archive->db();
  doc["open_error"] = db ? Json(nullptr) : Json(db.error().message);
  if (db) {
    const DatDatabase& dat = **db;
    Json kinds = Json::array();
    std::map<std::uint32_t, std::pair<std::size_t, std::uint64_t>> per_kind;
    std::uint64_t stored = 0;
    for (const DatFileEntry& e : dat.files()) {
      // The top byte of an id is its kind: 0x0E00001E counts under 0x0E. A new key starts with
      // both tallies at zero, and the map keeps the rows in ascending kind order.
      auto& [count, bytes] = per_kind[e.id >> 24];
      ++count;
      bytes += e.size;
      stored += e.size;
    }
    for (const auto& [kind, tally] : per_kind) {
      Json row = {{"kind", kind}, {"files", tally.first}, {"bytes", tally.second}};
      // The record kinds stored under this kind byte, "" for none.
      std::string records;
      // More than one record kind may share a kind byte, so the keys are joined with commas.
      for (const KindInfo& info : kKindInfos) {
        if (info.ids.value >> 24 != kind) continue;
        records += (records.empty() ? "" : ", ") + std::string(info.key);
      }
      row["record"] = records.empty() ? Json(nullptr) : Json(records);
      kinds.push_back(std::move(row));
    }
    doc["files"] = dat.files().size();
    doc["stored_bytes"] = stored;
    doc["kinds"] = kinds;
    Json lost = Json::array();
    for (const LostSubtree& l : dat.lost_subtrees()) {
      if (lost.size() == kListedSubtrees) break;
      lost.push_back({{"node", l.node}, {"error", plain_text(l.error)}});
    }
    doc["lost_subtrees"] = lost;
  }
  // Only the path is shown; the second archive is not opened for this page.
  doc["other"] = other_ ? Json(other_->path()) : Json(nullptr);
  return doc;
}

Answer<Json> Site::files(const Query& q) const {
  const auto archive = archive_.current();
  const auto db = archive->db();
  if (!db) return std::unexpected(db.error());
  // 256 lies outside the accepted 0 to 255 and only stands for "no kind given". Whether to filter
  // is decided below by the parameter's presence, so this value never reaches the shift.
  const auto kind = number_param(q, "kind", 256, 255);
  if (!kind) return std::unexpected(kind.error());
  const auto from = number_param(q, "from", 0, 0xFFFFFFFFu);
  if (!from) return std::unexpected(from.error());
  const auto to = number_param(q, "to", 0xFFFFFFFFu, 0xFFFFFFFFu);
  if (!to) return std::unexpected(to.error());
  const auto pages = paging(q);
  if (!pages) return std::unexpected(pages.error());
  // Unlike the numbers, an empty "?sort=" is not taken as absent and gets a 400.
  const std::string sort = q.contains("sort") ? q.at("sort") : "id";
  if (sort != "id" && sort != "size" && sort != "offset") {
    return std::unexpected(bad_request("sort is one of id, size, offset"));
  }
  // Anything other than "desc" sorts ascending, without an error.
  const bool descending = q.contains("order") && q.at("order") == "desc";

  // The ids are sorted, so a kind and an id range are one stretch of the
  // directory, found by binary search: the first page costs the same in
  // any archive.
  std::uint64_t lo = *from;
  std::uint64_t hi = *to;
  if (q.contains("kind") && !q.at("kind").empty()) {
    // Kind 0x0E narrows the range to 0x0E000000 through 0x0EFFFFFF; a tighter `from` or `to` still
    // holds.
    lo = std::max<std::uint64_t>(lo, *kind << 24);
    hi = std::min<std::uint64_t>(hi, *kind << 24 | 0xFFFFFF);
  }
  const FileMap& files = (*db)->files();
  const auto by_id = [](const DatFileEntry& e, std::uint64_t id) { return e.id < id; };
  const DatFileEntry* first = std::lower_bound(files.begin(), files.end(), lo, by_id);
  // An id range that misses the kind leaves lo above hi and gives an empty stretch. The bounds are
  // 64-bit so that hi + 1 for 0xFFFFFFFF becomes 0x100000000 and does not wrap to 0, which would
  // lose every row.
  const DatFileEntry* last = lo > hi ? first : std::lower_bound(first, files.end(), hi + 1, by_id);
  const std::size_t total = static_cast<std::size_t>(last - first);
  const Paging& p = *pages;
  // Clamping makes a page past the end empty and not an error. With 250 rows at 100 a page, page 2
  // is rows 200 to 249 and page 5 has begin and end both at 250.
  const std::size_t begin = std::min(p.first(), total);
  const std::size_t end = std::min(begin + p.per, total);

  std::vector<const DatFileEntry*> rows;
  if (sort == "id") {
    for (std::size_t i = begin; i < end; ++i) {
      // Descending order counts back from the last entry, so neither direction needs a sort: of
      // 250 rows, i = 0 takes first + 249.
      rows.push_back(descending ? first + (total - 1 - i) : first + i);
    }
  } else {
    std::vector<const DatFileEntry*> all(total);
    // Fills the list with a pointer to each entry of the stretch, which works because the entries
    // lie next to each other in memory.
    std::iota(all.begin(), all.end(), first);
    const auto key = [&](const DatFileEntry* e) {
      return sort == "size" ? std::uint64_t{e->size} : std::uint64_t{e->offset};
    };
    const auto less = [&](const DatFileEntry* a, const DatFileEntry* b) {
      const auto ka = key(a);
      const auto kb = key(b);
      if (ka != kb) return descending ? ka > kb : ka < kb;
      // Ties go by ascending id in both directions. partial_sort is not stable, so without this,
      // entries of equal size could repeat or go missing between pages.
      return a->id < b->id;
    };
    // Orders only as far as the end of the requested page, so early pages of a large listing stay
    // cheap.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(end), all.end(), less);
    rows.assign(all.begin() + static_cast<std::ptrdiff_t>(begin),
                all.begin() + static_cast<std::ptrdiff_t>(end));
  }
  Json list = Json::array();
  for (const DatFileEntry* e : rows) {
    Json row = entry_json(*e);
    const auto record = kind_of_file(e->id);
    row["kind"] = record ? Json(kind_info(*record).key) : Json(nullptr);
    list.push_back(std::move(row));
  }
  Json filter = {
      {"kind", q.contains("kind") && !q.at("kind").empty() ? Json(*kind) : Json(nullptr)},
      {"from", *from},
      {"to", *to},
      {"sort", sort},
      {"order", descending ? "desc" : "asc"}};
  return Json{{"filter", filter}, {"paging", paging_json(p, total)}, {"files", list}};
}

Answer<Json> Site::file(std::uint32_t id, const Query& q) const {
  const auto archive = archive_.current();
  const auto db = archive->db();
  if (!db) return std::unexpected(db.error());
  const DatFileEntry* entry = (*db)->files().find(id);
  if (entry == nullptr) return std::unexpected(PageError{404, "no file " + id_text(id)});
  const auto at = number_param(q, "at", 0, 0xFFFFFFFFu);
  if (!at) return std::unexpected(at.error());
  Json doc = {{"entry", entry_json(*entry)},
              {"kind", nullptr},
              {"record", nullptr},
              {"positions", nullptr},
              {"error", nullptr}};
  const auto bytes = (*db)->get_file(id);
  // A file that is listed but cannot be read still gets an answer: its entry with the error beside
  // it. Only an id missing from the directory is a 404.
  if (!bytes) {
    doc["error"] = plain_text(bytes.error());
    doc["expanded_size"] = nullptr;
    doc["hex"] = nullptr;
    return doc;
  }
  if (const auto kind = kind_of_file(id)) {
    doc["kind"] = kind_info(*kind).key;
    if (const auto record = unpack_record(*kind, *bytes)) {
      doc["record"] = record_json(*record);
      Json positions = Json::array();
      // If the positions cannot be worked out, the list is empty; it stays null only when no
      // record was parsed.
      if (const auto placed = field_positions(*kind, *bytes)) {
        for (const FieldPosition& f : *placed) {
          positions.push_back({{"path", f.path},
                               {"kind", f.kind == FieldPosition::Kind::field  ? "field"
                                        : f.kind == FieldPosition::Kind::item ? "item"
                                                                              : "entry"},
                               {"offset", f.offset},
                               {"length", f.length}});
        }
      }
      doc["positions"] = positions;
    } else {
      doc["error"] = plain_text(record.error());
    }
  }
  doc["expanded_size"] = bytes->size();
  // The window starts on a row of 16 bytes: at=4100 in a 5000-byte file gives start 4096, end 5000
  // and length 904. An `at` past the end gives an empty window at the file's size. Offsets count
  // in the bytes get_file returned, the same ones the record was parsed from.
  const std::size_t start = std::min<std::size_t>(*at / 16 * 16, bytes->size());
  const std::size_t end = std::min(start + kHexWindow, bytes->size());
  doc["hex"] = {{"at", start},
                {"length", end - start},
                {"bytes", hex_bytes(std::span(bytes->data() + start, end - start))}};
  return doc;
}

// Needs only the report, so the map can be drawn for an archive that db() could not open.
Answer<Json> Site::map(const Query& q, bool with_cells) const {
  const auto archive = archive_.current();
  const auto report = archive->report();
  if (!report) return std::unexpected(report.error());
  return map_json(**report, q, with_cells);
}

Answer<Json> Site::verify(const Query& q) const {
  const auto archive = archive_.current();
  const auto report = archive->report();
  if (!report) return std::unexpected(report.error());
  const auto pages = paging(q);
  if (!pages) return std::unexpected(pages.error());
  const VerifyReport& r = **report;
  const std::size_t begin = std::min(pages->first(), r.findings.size());
  const std::size_t end = std::min(begin + pages->per, r.findings.size());
  Json findings = Json::array();
  for (std::size_t i = begin; i < end; ++i) {
    Json f = finding_json(r.findings[i]);
    // Added here because the place depends on the whole report, not on the finding alone.
    f["map"] = map_place(r, place_on_map(r, r.findings[i]));
    findings.push_back(std::move(f));
  }
  return Json{{"archive", archive_.path()},
              {"verdict", verdict_json(r)},
              {"listed_per_kind", VerifyReport::kListedFindings},
              {"paging", paging_json(*pages, r.findings.size())},
              {"findings", findings}};
}

namespace {

// One page of a search's hits, as /refs and /search show them.
Answer<Json> search_page(const DatDatabase& db, const SearchQuery& query, const Paging& pages) {
  // The search starts from the first hit each time, so it is asked for everything up to the page's
  // end and the earlier pages are dropped: page 2 at 100 asks for 300 and erases 200. The min
  // covers a search with fewer hits than the page's start. The paging total comes from total_hits,
  // as `hits` holds only what was asked for.
  SearchResult result = search_records(db, query, 0, pages.first() + pages.per);
  result.hits.erase(result.hits.begin(),
                    result.hits.begin() +
                        static_cast<std::ptrdiff_t>(std::min(pages.first(), result.hits.size())));
  Json doc = search_json(query, result);
  doc["paging"] = paging_json(pages, result.total_hits);
  return doc;
}

}  // namespace

Answer<Json> Site::refs(std::uint32_t id, const Query& q) const {
  const auto archive = archive_.current();
  const auto db = archive->db();
  if (!db) return std::unexpected(db.error());
  const auto pages = paging(q);
  if (!pages) return std::unexpected(pages.error());
  SearchQuery query;
  // The id is not looked up first, so references to a file the archive lacks can be searched for
  // too.
  query.id = id;
  return search_page(**db, query, *pages);
}

Answer<Json> Site::search(const Query& q) const {
  const auto archive = archive_.current();
  const auto db = archive->db();
  if (!db) return std::unexpected(db.error());
  const auto pages = paging(q);
  if (!pages) return std::unexpected(pages.error());
  SearchQuery query;
  query.kind = SearchQuery::Kind::text;
  query.text = q.contains("text") ? q.at("text") : "";
  if (query.text.empty()) return std::unexpected(bad_request("give a text to look for: ?text="));
  return search_page(**db, query, *pages);
}

Answer<Json> Site::diff(const Query& q) const {
  if (!other_) return std::unexpected(PageError{404, "no second archive was given to compare"});
  // The site's main archive is the old side and the second one the new. Both references are held
  // to the end, since the merge walks pointers into both directories.
  const auto old_archive = archive_.current();
  const auto new_archive = other_->current();
  const auto old_db = old_archive->db();
  if (!old_db) return std::unexpected(old_db.error());
  const auto new_db = new_archive->db();
  if (!new_db) return std::unexpected(new_db.error());
  const auto pages = paging(q);
  if (!pages) return std::unexpected(pages.error());

  const Json old_header = header_json((*old_db)->header());
  const Json new_header = header_json((*new_db)->header());
  Json header = Json::array();
  for (auto it = old_header.begin(); it != old_header.end(); ++it) {
    // Walks the old header's fields only and looks each up in the new one, which relies on
    // header_json giving both the same fields.
    if (new_header[it.key()] != *it) {
      header.push_back({{"field", it.key()}, {"old", *it}, {"new", new_header[it.key()]}});
    }
  }
  // One merge of the two sorted directories; only the page's lines are kept.
  Json changes = Json::array();
  std::size_t total = 0;
  std::size_t added = 0;
  std::size_t removed = 0;
  std::size_t changed = 0;
  const auto note = [&](const char* what, const DatFileEntry* o, const DatFileEntry* n) {
    if (total >= pages->first() && changes.size() < pages->per) {
      Json line = {{"change", what}, {"id", (n != nullptr ? n : o)->id}};
      if (o != nullptr) line["old"] = entry_json(*o);
      if (n != nullptr) line["new"] = entry_json(*n);
      changes.push_back(std::move(line));
    }
    ++total;
  };
  const FileMap& a = (*old_db)->files();
  const FileMap& b = (*new_db)->files();
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() || j != b.end()) {
    // The smaller id goes first, and a side that has run out yields to the other. Old ids 1, 3
    // against new ids 1, 4 pair up 1, then note 3 as removed and 4 as added. Both directories must
    // be in ascending id order.
    if (j == b.end() || (i != a.end() && i->id < j->id)) {
      note("removed", i++, nullptr);
      ++removed;
    } else if (i == a.end() || j->id < i->id) {
      note("added", nullptr, j++);
      ++added;
    } else {
      if (!same_entry(*i, *j)) {
        note("changed", i, j);
        ++changed;
      }
      ++i;
      ++j;
    }
  }
  return Json{{"old", archive_.path()},
              {"new", other_->path()},
              {"header", header},
              {"added", added},
              {"removed", removed},
              {"changed", changed},
              {"paging", paging_json(*pages, total)},
              {"changes", changes}};
}

Answer<std::vector<std::uint8_t>> Site::bytes(std::uint32_t id, bool raw) const {
  const auto archive = archive_.current();
  const auto db = archive->db();
  if (!db) return std::unexpected(db.error());
  const DatFileEntry* entry = (*db)->files().find(id);
  if (entry == nullptr) return std::unexpected(PageError{404, "no file " + id_text(id)});
  // Raw reads the entry's stored size at its offset; otherwise get_file gives the expanded bytes.
  // A read failure is a 500 here, as a download has no place to carry an error beside the data.
  auto read = raw ? (*db)->read_file_data(entry->offset, entry->size) : (*db)->get_file(id);
  if (!read) return std::unexpected(PageError{500, id_text(id) + ": " + plain_text(read.error())});
  return std::vector<std::uint8_t>(read->begin(), read->end());
}

}  // namespace quellmoor_dat::cli::serve
