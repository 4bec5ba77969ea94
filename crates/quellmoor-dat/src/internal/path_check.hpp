// Whether the path an update began on still names the file it opened.
//
// Another program may replace the archive at its path while an update
// holds it (a rename over it, as 'compact -o A --force' makes): the update's
// handle then reads and writes a file no path leads to, and a commit into
// it would report success for changes nobody can read. The commit asks
// this, under its lock, before its first write and again before its header.
// Files are told apart as the system names them: the device and the inode
// on POSIX systems, the volume serial number and the file index on Windows.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "platform/file.hpp"
#include "quellmoor_dat/error.hpp"
#include "quellmoor_dat/write_sink.hpp"

namespace quellmoor_dat {

using platform::FileIdentity;

class PathCheck {
 public:
  // The identity of `file`, opened from `path` by open_file_for_update;
  // PathError when the system cannot tell it.
  [[nodiscard]] static std::expected<PathCheck, DatError> of(const std::filesystem::path& path,
                                                             const UpdateFile& file);

  // Nothing while `path` names the file opened (not following a link, as
  // the open did not); PathError, saying the archive was replaced, when it
  // names another file or none.
  [[nodiscard]] std::expected<void, DatError> still_named() const;

 private:
  std::filesystem::path path_;
  FileIdentity opened_;
};

}  // namespace quellmoor_dat
