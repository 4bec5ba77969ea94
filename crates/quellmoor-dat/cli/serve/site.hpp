// What the web server shows: the data behind each page, as the JSON its
// `.json` twin serves and its HTML page renders. Nothing here writes.
//
// The archive is opened salvaging what a damaged directory still holds,
// and verified once on first need; both are then read from any number of
// request threads. Each request first looks whether the archive was
// updated since (or another file put at its path, or it did not open):
// then it is opened again and the request answered from it as it is now,
// with an error page only while it cannot be opened. Every answer is bounded: listings, findings,
// hits and diff lines are paged, a hex view shows one window of bytes.
// A request the archive cannot answer (a file that does not read, a header
// that did not) is a PageError, which the server shows as an error page
// for that request alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../json_out.hpp"
#include "../platform.hpp"
#include "quellmoor_dat/integrity.hpp"
#include "quellmoor_dat/lib.hpp"

namespace quellmoor_dat::cli::serve {

using Query = std::map<std::string, std::string>;

// A request that cannot be answered: its HTTP status and why.
struct PageError {
  int status = 500;
  std::string message;
};

template <class T>
using Answer = std::expected<T, PageError>;

inline constexpr std::size_t kPageSize = 100;      // listing rows, diff lines, hits
inline constexpr std::size_t kMaxPageSize = 1000;  // ?per= at most
inline constexpr std::size_t kHexWindow = 4096;    // bytes a file page shows at once

// The archive at a path as one open found it: what requests read, kept
// alive by each request that holds it while a later one opens it again.
class OpenedArchive {
 public:
  explicit OpenedArchive(std::string path);

  [[nodiscard]] const std::string& path() const { return path_; }
  // The open archive, or why it did not open.
  [[nodiscard]] Answer<const DatDatabase*> db() const;
  // The integrity report, computed on first call.
  [[nodiscard]] Answer<const VerifyReport*> report() const;
  // Whether this open no longer tells what the path holds.
  [[nodiscard]] bool stale() const;

 private:
  std::string path_;
  std::optional<FileIdentity> identity_;  // of the file at the path, before the open
  std::optional<DatDatabase> dat_;
  std::string open_error_;
  mutable std::once_flag verified_;
  mutable std::optional<VerifyReport> report_;
  mutable std::string verify_error_;
};

// One archive for the server's life: the latest open of its path.
class Archive {
 public:
  explicit Archive(std::string path);

  [[nodiscard]] const std::string& path() const { return path_; }
  // The open that answers a request: the last one, or a new one when the
  // last has gone stale.
  [[nodiscard]] std::shared_ptr<const OpenedArchive> current() const;

 private:
  std::string path_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const OpenedArchive> opened_;
};

class Site {
 public:
  Site(std::string archive, std::optional<std::string> other);

  [[nodiscard]] bool has_other() const { return other_.has_value(); }

  [[nodiscard]] Answer<Json> index(const Query& q) const;
  [[nodiscard]] Answer<Json> files(const Query& q) const;
  [[nodiscard]] Answer<Json> file(std::uint32_t id, const Query& q) const;
  // Without `with_cells`, the window and the legend alone (what the page
  // shows around the cells its script fetches).
  [[nodiscard]] Answer<Json> map(const Query& q, bool with_cells = true) const;
  [[nodiscard]] Answer<Json> verify(const Query& q) const;
  [[nodiscard]] Answer<Json> refs(std::uint32_t id, const Query& q) const;
  [[nodiscard]] Answer<Json> search(const Query& q) const;
  [[nodiscard]] Answer<Json> diff(const Query& q) const;
  // A file's bytes to download: as stored, or expanded.
  [[nodiscard]] Answer<std::vector<std::uint8_t>> bytes(std::uint32_t id, bool raw) const;

 private:
  Archive archive_;
  std::optional<Archive> other_;
};

// The query's number `name` (hex or decimal), `fallback` when absent; a
// malformed one is a 400.
[[nodiscard]] Answer<std::uint64_t> number_param(const Query& q, const std::string& name,
                                                 std::uint64_t fallback, std::uint64_t max);

}  // namespace quellmoor_dat::cli::serve
