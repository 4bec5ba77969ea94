// The file sink: one writer at a time, refusals in the system's words, and
// what it writes lands where it says.
#include "quellmoor_dat/write_sink.hpp"

#include <gtest/gtest.h>
#include <unistd.h>  // getpid; MinGW-w64 has it too

#include <cstdio>
#include <filesystem>
#include <fstream>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "archive_writer/archive_writer.hpp"
#include "quellmoor_dat/transaction.hpp"
#include "write_support.hpp"

namespace quellmoor_dat::test {
namespace {

namespace fs = std::filesystem;

fs::path temp_path(const std::string& name) {
  return fs::temp_directory_path() / ("quellmoor-sink-" + std::to_string(::getpid()) + "-" + name);
}

TEST(WriteSink, SecondWriterIsRefusedAtOnce) {
  const Image image = build_archive(256, {1, 2, 3}, [](auto) { return 10; });
  const writer::TempArchive file(image, "locked");
  auto first = Transaction::begin(file.path());
  ASSERT_TRUE(first.has_value()) << first.error().debug();

  const auto second = Transaction::begin(file.path());
  ASSERT_FALSE(second.has_value());
  const auto* e = second.error().get_if<DatError::PathError>();
  ASSERT_NE(e, nullptr) << second.error().debug();
  EXPECT_EQ(e->source.message, kWriterLockedMessage);
  EXPECT_EQ(e->path, file.path().string());
  // Readers are never refused.
  EXPECT_TRUE(DatDatabase::open(file.path()).has_value());

#ifndef _WIN32
  // Another process meets the same lock.
  const pid_t child = ::fork();
  if (child == 0) {
    const auto other = open_file_for_update(file.path());
    ::_exit(!other && other.error().get_if<DatError::PathError>()->source.message ==
                          std::string(kWriterLockedMessage)
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif

  first->abort();  // the lock goes with the transaction
  EXPECT_TRUE(Transaction::begin(file.path()).has_value());
}

TEST(WriteSink, RefusalsSayWhy) {
  // A missing archive.
  const auto missing = Transaction::begin(temp_path("missing.dat"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().get_if<DatError::PathError>()->source.kind, IoErrorKind::NotFound);

  // A symbolic link is not written through.
  const Image image = build_archive(256, {1}, [](auto) { return 10; });
  const writer::TempArchive file(image, "link-target");
  const fs::path link = temp_path("link.dat");
  std::error_code ec;
  fs::create_symlink(file.path(), link, ec);
  if (!ec) {
    const auto through_link = open_file_for_update(link);
    ASSERT_FALSE(through_link.has_value());
    // Refused as a link, not taken for a file another writer renamed over.
    EXPECT_NE(through_link.error().get_if<DatError::PathError>()->source.message,
              kWriterLockedMessage);
    fs::remove(link);
  }

  // A new file never replaces one.
  EXPECT_FALSE(create_file_write_sink(file.path()).has_value());
}

TEST(WriteSink, ReadOnlyArchiveIsRefused) {
  const Image image = build_archive(256, {1}, [](auto) { return 10; });
  const writer::TempArchive file(image, "read-only");
  fs::permissions(file.path(), fs::perms::owner_read | fs::perms::group_read);
  // Root writes to read-only files, and so does Wine run by root.
  if (std::FILE* probe = std::fopen(file.path().string().c_str(), "r+b")) {
    std::fclose(probe);
    GTEST_SKIP() << "this user writes to read-only files";
  }
  const auto tx = Transaction::begin(file.path());
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().get_if<DatError::PathError>()->source.kind, IoErrorKind::PermissionDenied);
}

// A new archive built into a file reads back as the one built in memory.
TEST(WriteSink, CreatedFileHoldsWhatWasWritten) {
  const fs::path path = temp_path("created.dat");
  fs::remove(path);
  {
    auto sink = create_file_write_sink(path);
    ASSERT_TRUE(sink.has_value()) << sink.error().debug();
    auto b = ArchiveBuilder::start(**sink, {});
    ASSERT_TRUE(b.has_value());
    const Image bytes = file_bytes(4, 5000);
    ASSERT_TRUE(b->add({4, 0, 0, 0, bytes, Storage::compressed}));
    ASSERT_TRUE(b->finish());
    // A second writer cannot create or open it meanwhile.
    EXPECT_FALSE(open_file_for_update(path).has_value());
  }
  auto db = DatDatabase::open(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(to_image(db->get_file(4)), file_bytes(4, 5000));
  fs::remove(path);
}

}  // namespace
}  // namespace quellmoor_dat::test
