// A reader opened before an update never returns other bytes in silence:
// every read of a file's bytes through an archive opened from a file reads
// what the archive held when it was opened, or fails with ArchiveChanged.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "archive_writer/archive_writer.hpp"
#include "quellmoor_dat/integrity.hpp"
#include "quellmoor_dat/internal/archive_open.hpp"
#include "quellmoor_dat/internal/archive_snapshot.hpp"
#include "quellmoor_dat/internal/byte_source.hpp"
#include "quellmoor_dat/internal/verify_file.hpp"
#include "quellmoor_dat/plain_text.hpp"
#include "write_support.hpp"

namespace quellmoor_dat::test {
namespace {

std::vector<std::uint32_t> ids_to(std::uint32_t last) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 1; id <= last; ++id) ids.push_back(id);
  return ids;
}

// Id 50 is large: its chain takes several reads (block_io.hpp reads at most
// a few hundred blocks a call). The archive's free list starts empty.
constexpr std::uint32_t kLarge = 50;
Image sample_archive() {
  return build_archive(64, ids_to(100),
                       [](std::uint32_t id) { return id == kLarge ? 40000 : 300; });
}

void commit_put(const std::filesystem::path& path, std::uint32_t id, const Image& bytes) {
  auto tx = Transaction::begin(path);
  ASSERT_TRUE(tx.has_value()) << tx.error().debug();
  ASSERT_TRUE(tx->put({id, 0, 0, 0, bytes}));
  ASSERT_TRUE(tx->commit());
}

// Two commits: the first replaces the large file, freeing its chain; the
// second adds one as large, which takes the freed blocks in their order and
// so lays other bytes along the old chain's very links.
void two_commits(const std::filesystem::path& path) {
  commit_put(path, kLarge, file_bytes(kLarge, 10, 1));
  commit_put(path, 600, file_bytes(600, 40000, 2));
}

bool archive_changed(const DatError& e) { return e.is<DatError::ArchiveChanged>(); }

// Every way of reading a file's bytes, each failing with ArchiveChanged.
void expect_every_read_refused(const DatDatabase& db, std::uint32_t id) {
  const DatFileEntry entry = *db.files().find(id);
  auto file = db.get_file(id);
  ASSERT_FALSE(file.has_value()) << id;
  EXPECT_TRUE(archive_changed(file.error())) << file.error().debug();
  auto raw = db.read_file_data(entry.offset, entry.size);
  ASSERT_FALSE(raw.has_value()) << id;
  EXPECT_TRUE(archive_changed(raw.error())) << raw.error().debug();
  Image into(entry.size);
  auto read = db.read_file_data_into(entry.offset, into);
  ASSERT_FALSE(read.has_value()) << id;
  EXPECT_TRUE(archive_changed(read.error())) << read.error().debug();
  const std::uint32_t one[] = {id};
  auto batch = db.get_files(one);
  ASSERT_FALSE(batch.at(0).has_value()) << id;
  EXPECT_TRUE(archive_changed(batch[0].error())) << batch[0].error().debug();
}

TEST(ArchiveChanged, ReaderOpenedBeforeCommitsFailsAndNeverReadsOtherBytes) {
  const Image image = sample_archive();
  const Contents old = contents_of(image).value();
  const writer::TempArchive file(image, "changed-two-commits");
  auto before = DatDatabase::open(file.path());
  ASSERT_TRUE(before.has_value()) << before.error().debug();
  EXPECT_EQ(to_image(before->get_file(kLarge)), old.at(kLarge).bytes);
  // A batch gives what get_file gives for each, an id not held included.
  const std::uint32_t batch_ids[] = {1, kLarge, 600, 99};
  const auto batch = before->get_files(batch_ids);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(to_image(batch[0]), old.at(1).bytes);
  EXPECT_EQ(to_image(batch[1]), old.at(kLarge).bytes);
  EXPECT_TRUE(batch[2].error().is<DatError::NotFound>());
  EXPECT_EQ(to_image(batch[3]), old.at(99).bytes);

  // One commit already ends the snapshot's reads: the next commit may
  // reuse what it freed, at any moment, and a read could not tell.
  commit_put(file.path(), kLarge, file_bytes(kLarge, 10, 1));
  ASSERT_NO_FATAL_FAILURE(expect_every_read_refused(*before, kLarge));
  commit_put(file.path(), 600, file_bytes(600, 40000, 2));
  // Untouched files and the replaced one alike: the error, never the
  // bytes the second commit laid where the large file was.
  for (const std::uint32_t id : {1u, kLarge, 99u}) {
    ASSERT_NO_FATAL_FAILURE(expect_every_read_refused(*before, id));
  }
  EXPECT_EQ(plain_text(before->get_file(1).error()), "the archive was updated after it was opened");
  EXPECT_EQ(before->get_file(1).error().debug(), "ArchiveChanged");
  EXPECT_TRUE(before->get_file(600).error().is<DatError::NotFound>());  // its directory is kept
  const auto refused = before->get_files(batch_ids);
  EXPECT_TRUE(archive_changed(refused[0].error()) && archive_changed(refused[1].error()) &&
              refused[2].error().is<DatError::NotFound>() && archive_changed(refused[3].error()));

  // Reopened, it reads the archive as it is; an image in memory, taken
  // before, is never checked.
  auto after = DatDatabase::open(file.path());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(to_image(after->get_file(600)), file_bytes(600, 40000, 2));
  EXPECT_EQ(to_image(after->get_file(1)), old.at(1).bytes);
  auto memory = DatDatabase::open_memory(image);
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(to_image(memory->get_file(kLarge)), old.at(kLarge).bytes);
}

// A file source that runs `hook` once, before the first read at or past
// `at` that comes after one there already: in the middle of a chain's read.
class HookedSource final : public ByteSource {
 public:
  explicit HookedSource(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {}

  // Gives the file's state as it was at the first look from then on: a
  // file system whose clock did not tick.
  void freeze_state() { freeze_ = true; }

  void arm(std::uint64_t at, std::function<void()> hook) {
    at_ = at;
    hook_ = std::move(hook);
    seen_ = 0;
  }

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool cached_only) const override {
    if (hook_ && position >= at_ && ++seen_ == 2) {
      auto hook = std::move(hook_);
      hook_ = nullptr;
      hook();
    }
    return inner_->read_at(parts, count, position, cached_only);
  }
  std::expected<std::uint64_t, int> length() const override { return inner_->length(); }
  std::expected<void, int> seek(std::uint64_t position) override { return inner_->seek(position); }
  std::expected<std::optional<quellmoor_dat::FileState>, int> file_state() const override {
    if (!freeze_) return inner_->file_state();
    if (!frozen_) frozen_ = inner_->file_state().value();
    return *frozen_;
  }

 private:
  std::unique_ptr<ByteSource> inner_;
  bool freeze_ = false;
  mutable std::optional<quellmoor_dat::FileState> frozen_;
  std::uint64_t at_ = 0;
  mutable std::function<void()> hook_;
  mutable int seen_ = 0;
};

std::expected<DatDatabase, DatError> open_hooked(const std::filesystem::path& path,
                                                 HookedSource** hooked, bool frozen = false) {
  auto inner = open_file_source(path);
  EXPECT_TRUE(inner.has_value());
  auto source = std::make_unique<HookedSource>(std::move(*inner));
  if (frozen) source->freeze_state();
  *hooked = source.get();
  return open_archive(std::move(source));
}

// Two commits land while the large file's chain is being read: its later
// blocks then hold the other file's bytes, linked as before, and the read
// must fail rather than return the mixture.
TEST(ArchiveChanged, CommitsDuringALongReadFailIt) {
  const Image image = sample_archive();
  const writer::TempArchive file(image, "changed-during-read");
  HookedSource* hooked = nullptr;
  auto db = open_hooked(file.path(), &hooked);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  const DatFileEntry entry = *db->files().find(kLarge);
  // By get_file, read_file_data, and get_files, which looks once after the
  // batch: at one small file read before the large one, and the large one.
  for (const int way : {0, 1, 2}) {
    SCOPED_TRACE(way);
    hooked->arm(entry.offset, [&] { two_commits(file.path()); });
    const std::uint32_t batch_ids[] = {1, kLarge};
    auto read = way == 0   ? db->get_file(kLarge)
                : way == 1 ? db->read_file_data(entry.offset, entry.size)
                           : db->get_files(batch_ids).at(1);
    ASSERT_FALSE(read.has_value()) << "the read returned bytes after two commits";
    EXPECT_TRUE(archive_changed(read.error())) << read.error().debug();
    writer::write_file(file.path(), image);  // as it was, for the next round's reader
    db = open_hooked(file.path(), &hooked);
    ASSERT_TRUE(db.has_value());
  }
}

// Either half of the look tells an update alone: the header when the file
// system's clock has not ticked since the open (its state frozen here), and
// the file's state when the header reads as it did (its time changed).
TEST(ArchiveChanged, EachHalfOfTheLookTellsAnUpdateAlone) {
  const Image image = sample_archive();
  for (const bool header_alone : {true, false}) {
    SCOPED_TRACE(header_alone ? "header alone" : "file state alone");
    const writer::TempArchive file(image, "changed-one-half");
    HookedSource* hooked = nullptr;
    auto db = open_hooked(file.path(), &hooked, header_alone);
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    if (header_alone) {
      two_commits(file.path());
    } else {
      const auto then = std::filesystem::last_write_time(file.path());
      std::filesystem::last_write_time(file.path(), then + std::chrono::seconds(5));
    }
    auto read = db->get_file(kLarge);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(archive_changed(read.error())) << read.error().debug();
  }
}

// Two commits that land while the directory is read make the open read it
// again: it opens the archive as it is then.
TEST(ArchiveChanged, OpenOverlappingCommitsReadsAgain) {
  const Image image = sample_archive();
  const writer::TempArchive file(image, "changed-during-open");
  auto inner = open_file_source(file.path());
  ASSERT_TRUE(inner.has_value());
  auto source = std::make_unique<HookedSource>(std::move(*inner));
  source->arm(kHeaderOffset + kHeaderSize, [&] { two_commits(file.path()); });
  auto db = open_archive(std::move(source));
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_TRUE(db->files().contains(600));
  EXPECT_EQ(to_image(db->get_file(600)), file_bytes(600, 40000, 2));
  EXPECT_EQ(to_image(db->get_file(kLarge)), file_bytes(kLarge, 10, 1));
}

// Two commits that land while verify walks the archive give no verdict:
// its findings would be about neither archive. Undisturbed, the same walk
// finds the archive sound.
TEST(ArchiveChanged, VerifyOverlappingCommitsGivesNoVerdict) {
  const Image image = sample_archive();
  const writer::TempArchive file(image, "changed-during-verify");
  const std::uint32_t large_at = DatDatabase::open_memory(image)->files().find(kLarge)->offset;
  for (const bool commits : {false, true}) {
    SCOPED_TRACE(commits ? "commits during the walk" : "undisturbed");
    auto inner = open_file_source(file.path());
    ASSERT_TRUE(inner.has_value());
    HookedSource source(std::move(*inner));
    if (commits) source.arm(large_at, [&] { two_commits(file.path()); });
    auto report = verify_file(source);
    if (commits) {
      ASSERT_FALSE(report.has_value()) << "a verdict on a walk two commits overlapped";
      EXPECT_TRUE(archive_changed(report.error())) << report.error().debug();
    } else {
      ASSERT_TRUE(report.has_value()) << report.error().debug();
      EXPECT_TRUE(report->sound());
    }
  }
}

// A file of a file system the test drives: its bytes and its state are
// whatever the test last set.
class StagedFile final : public ByteSource {
 public:
  Image bytes = Image(kHeaderOffset + kHeaderSize, 0x11);
  quellmoor_dat::FileState state;

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool) const override {
    std::size_t done = 0;
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t k = 0; k < parts[i].iov_len && position + done < bytes.size(); ++k) {
        static_cast<std::uint8_t*>(parts[i].iov_base)[k] = bytes[position + done++];
      }
    }
    return done;
  }
  std::expected<std::uint64_t, int> length() const override { return bytes.size(); }
  std::expected<void, int> seek(std::uint64_t) override { return {}; }
  std::expected<std::optional<quellmoor_dat::FileState>, int> file_state() const override {
    return state;
  }
};

// The look leaves the header out only for a file last written well before
// the open, on a file system that stamps writes with this machine's clock;
// every other file is still looked at whole. Each row opens a snapshot at
// a fixed moment, then rewrites the header with the file's state as it was
// (a clock that did not tick) and tells whether the look saw it.
TEST(ArchiveChanged, OnlyASettledFileIsLookedAtWithoutItsHeader) {
  using std::chrono::seconds;
  const std::int64_t now_s = 1'800'000'000;
  const auto now =
      std::chrono::system_clock::time_point(seconds(now_s)) + std::chrono::milliseconds(500);
  const std::int64_t settled = ArchiveSnapshot::kSettled.count();
  struct Row {
    const char* name;
    bool stamped_here;
    std::int64_t modified_s;
    std::int64_t modified_ns;
    bool header_looked_at;
  };
  const Row rows[] = {
      {"written at the open", true, now_s, 400'000'000, true},
      {"written a second before", true, now_s - 1, 0, true},
      {"a nanosecond short of settled", true, now_s - settled, 1, true},
      {"settled to the second", true, now_s - settled, 0, false},
      {"written an hour before", true, now_s - 3600, 0, false},
      {"time ahead of the clock", true, now_s + 3600, 0, true},
      {"another machine's clock, an hour before", false, now_s - 3600, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StagedFile file;
    file.state = {7, 42, file.bytes.size(), row.modified_s, row.modified_ns, row.stamped_here};
    auto snapshot = ArchiveSnapshot::take(file, now);
    ASSERT_TRUE(snapshot.has_value() && snapshot->has_value());
    EXPECT_TRUE((*snapshot)->still_current(file).has_value());
    file.bytes[kHeaderOffset + 0x20] ^= 0xFF;  // root_offset
    const auto look = (*snapshot)->still_current(file);
    EXPECT_EQ(look.has_value(), !row.header_looked_at);
    if (!look) {
      EXPECT_TRUE(archive_changed(look.error())) << look.error().debug();
    }
    // Whatever the file's time, a write that moves it is seen.
    file.bytes[kHeaderOffset + 0x20] ^= 0xFF;
    ++file.state.modified_ns;
    const auto moved = (*snapshot)->still_current(file);
    ASSERT_FALSE(moved.has_value());
    EXPECT_TRUE(archive_changed(moved.error())) << moved.error().debug();
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
