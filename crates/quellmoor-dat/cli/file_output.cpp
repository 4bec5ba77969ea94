// Output files, whole or not at all, on any platform: what does not touch
// the system (writing a file whole, a batch of them flushed at once). The
// system's own calls are in file_output_posix.cpp and file_output_windows.cpp.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "file_output_errors.hpp"
#include "platform.hpp"

namespace quellmoor_dat::cli {

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::exchange(other.file_, kNoFile)),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      replace_(other.replace_),
      keep_(other.keep_),
      size_(other.size_) {}

OutputFile::~OutputFile() { discard(); }

std::expected<void, WriteError> write_file_whole(const std::string& path, std::string_view bytes,
                                                 bool replace, const std::string& keep) {
  const std::filesystem::path target = path_from_utf8(path);
  const std::u8string file_name = target.filename().u8string();
  const std::string name(file_name.begin(), file_name.end());
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(WriteError{path + " names no file", "names no file", false});
  }
  const std::u8string parent = target.parent_path().u8string();
  const auto dir = OutputDir::open(parent.empty() ? "." : std::string(parent.begin(), parent.end()),
                                   false, identity_of(keep));
  if (!dir) return std::unexpected(dir.error());
  auto file = dir->create(name, replace);
  if (!file) return std::unexpected(file.error());
  if (auto done = file->write(bytes); !done) return done;
  if (auto done = file->commit(); !done) return done;
  dir->sync();
  return {};
}

std::expected<void, WriteError> WriteBatch::add(std::size_t tag, OutputFile file,
                                                const OutputDir& dir) {
  if (auto closed = file.close_unflushed(); !closed) return closed;
  bytes_ += file.size_;
  files_.emplace_back(tag, std::move(file));
  if (std::find(dirs_.begin(), dirs_.end(), &dir) == dirs_.end()) dirs_.push_back(&dir);
  return {};
}

std::vector<WriteBatch::Renamed> WriteBatch::commit() {
  std::vector<Renamed> out;
  out.reserve(files_.size());
  // Test hook: QUELLMOOR_DAT_TEST_FLUSH_FAILS makes every flush fail, as a
  // disk that can no longer write would, so that process tests can see
  // that no file of the batch reached its final name.
  static const bool flush_fails = std::getenv("QUELLMOOR_DAT_TEST_FLUSH_FAILS") != nullptr;
  std::expected<void, WriteError> flushed;
  if (flush_fails) {
    flushed =
        std::unexpected(WriteError{"cannot flush to the disk: test failure", "test failure", true});
  } else {
    flushed = flush_file_systems(dirs_);
  }
  for (auto& [tag, file] : files_) {
    if (flushed) {
      out.push_back({tag, file.rename_into_place()});
    } else {
      out.push_back({tag, std::unexpected(flushed.error())});
    }
  }
  files_.clear();  // the files not renamed take their temporary files with them
  if (flushed) {
    for (const OutputDir* dir : dirs_) dir->sync();
  }
  dirs_.clear();
  bytes_ = 0;
  return out;
}

void WriteBatch::discard() {
  files_.clear();
  dirs_.clear();
  bytes_ = 0;
}

}  // namespace quellmoor_dat::cli
