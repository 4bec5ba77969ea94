// Where bytes come from: the file and memory sources, the whole reads built
// on them (interrupted and short reads retried, the end and failures
// reported), and the archive's length on any kind of file.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "faulty_source.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

ByteVec counting(std::size_t n) {
  ByteVec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}

TEST(ByteSource, FileAndMemoryReadTheSameBytes) {
  const ByteVec data = counting(5000);
  writer::TempArchive file(data);
  auto from_file = open_file_source(file.path());
  ASSERT_TRUE(from_file.has_value());
  // The plain path other systems take, held to the same bytes here too.
  auto from_plain_file = open_plain_file_source(file.path());
  ASSERT_TRUE(from_plain_file.has_value());
  const std::unique_ptr<ByteSource> sources[] = {std::move(*from_file), std::move(*from_plain_file),
                                                 borrowed_memory_source(data),
                                                 owned_memory_source(data)};
  for (const auto& source : sources) {
    EXPECT_EQ(source->length(), 5000u);
    ByteVec head(3), tail(4000);
    ASSERT_TRUE(read_exact(*source, head, tail, 100).has_value());
    EXPECT_EQ(head, ByteVec(data.begin() + 100, data.begin() + 103));
    EXPECT_EQ(tail, ByteVec(data.begin() + 103, data.begin() + 4103));
    // Up to the end, then the end: a count, and UnexpectedEof for a whole read.
    ByteVec buffer(100);
    EXPECT_EQ(read_up_to(*source, buffer, 4950).value(), 50u);
    EXPECT_EQ(read_up_to(*source, buffer, 9000).value(), 0u);
    auto past = read_exact(*source, buffer, 4950);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), IoError::unexpected_eof_at(4950, 100));
  }
}

TEST(ByteSource, OpeningAMissingFileIsTheOsError) {
  auto source = open_file_source("/nonexistent-dir/x.dat");
  ASSERT_FALSE(source.has_value());
#ifndef _WIN32
  EXPECT_EQ(source.error().os_code, ENOENT);
#else
  EXPECT_EQ(source.error().os_code, 3);  // ERROR_PATH_NOT_FOUND
#endif
  EXPECT_EQ(source.error().kind, IoErrorKind::NotFound);
}

// A file's state is what a snapshot compares: it follows a write to the
// file. A file on a file system of this machine's own (here tmpfs) is
// stamped with this machine's clock, which lets a settled archive be looked
// at without reading its header; both ways of reading a file say so.
TEST(ByteSource, AFileSourceTellsItsFilesState) {
  const ByteVec data = counting(5000);
  writer::TempArchive file(data);
  auto source = open_file_source(file.path());
  ASSERT_TRUE(source.has_value());
  const auto before = (*source)->file_state();
  ASSERT_TRUE(before.has_value() && before->has_value());
  EXPECT_EQ((*before)->size, 5000u);
  std::ofstream(file.path(), std::ios::binary | std::ios::app) << 'x';
  const auto after = (*source)->file_state();
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->size, 5001u);
  EXPECT_NE(*before, *after);
  EXPECT_EQ(borrowed_memory_source(data)->file_state(), std::nullopt);

#ifdef __linux__
  const std::filesystem::path local = "/dev/shm/quellmoor-byte-source-state.dat";
  if (!(std::ofstream(local, std::ios::binary) << 'x')) GTEST_SKIP() << "no /dev/shm";
  for (auto* open : {&open_file_source, &open_plain_file_source}) {
    auto here = (*open)(local);
    ASSERT_TRUE(here.has_value());
    const auto state = (*here)->file_state();
    ASSERT_TRUE(state.has_value() && state->has_value());
    EXPECT_TRUE((*state)->stamped_here);
  }
  std::filesystem::remove(local);
#endif
}

// Every whole read over every way a source may answer short of failing:
// the bytes are the same, whatever the plan.
TEST(ByteSource, InterruptedAndShortReadsChangeNothing) {
  const ByteVec data = counting(3000);
  struct Case {
    const char* name;
    ReadPlan plan;
  };
  const Case cases[] = {
      {"every other read interrupted",
       [](std::size_t i, bool) { return i % 2 == 0 ? ReadFault{EINTR} : pass(); }},
      {"one byte a read", [](std::size_t, bool) { return ReadFault{0, 1}; }},
      {"seven bytes a read, every third interrupted",
       [](std::size_t i, bool) { return i % 3 == 1 ? ReadFault{EINTR} : ReadFault{0, 7}; }},
      {"cached reads refused: read on anyway",
       [](std::size_t, bool cached_only) { return cached_only ? ReadFault{EAGAIN} : pass(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultySource source(borrowed_memory_source(data), c.plan);
    ByteVec head(4), tail(2000);
    ASSERT_TRUE(read_exact(source, head, tail, 10).has_value());
    EXPECT_EQ(head, ByteVec(data.begin() + 10, data.begin() + 14));
    EXPECT_EQ(tail, ByteVec(data.begin() + 14, data.begin() + 2014));

    ByteVec a(5), b(0), c2(300);
    iovec parts[] = {{a.data(), a.size()}, {b.data(), 0}, {c2.data(), c2.size()}};
    bool went_to_disk = false;
    EXPECT_EQ(fill(source, parts, 3, 2800, &went_to_disk).value(), 200u);  // the end, at 3000
    EXPECT_EQ(a, ByteVec(data.begin() + 2800, data.begin() + 2805));
    EXPECT_EQ(ByteVec(c2.begin(), c2.begin() + 195), ByteVec(data.begin() + 2805, data.end()));
  }
}

TEST(ByteSource, OnlyARefusedCachedReadSaysTheBytesWentToDisk) {
  const ByteVec data = counting(100);
  for (const bool refused : {false, true}) {
    FaultySource source(borrowed_memory_source(data), [&](std::size_t, bool cached_only) {
      return cached_only && refused ? ReadFault{EAGAIN} : pass();
    });
    ByteVec out(50);
    iovec part{out.data(), out.size()};
    bool went_to_disk = false;
    ASSERT_EQ(fill(source, &part, 1, 0, &went_to_disk).value(), 50u);
    EXPECT_EQ(went_to_disk, refused);
    EXPECT_EQ(out, ByteVec(data.begin(), data.begin() + 50));
  }
}

TEST(ByteSource, AFailedReadIsItsOsErrorWithTheCountBeforeIt) {
  const ByteVec data = counting(100);
  FaultySource source(borrowed_memory_source(data), [](std::size_t i, bool) {
    return i == 0 ? ReadFault{0, 30} : ReadFault{EIO};
  });
  ByteVec out(80);
  auto got = read_up_to(source, out, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, EIO);
  EXPECT_EQ(got.error().done, 30u);
  auto whole = read_exact(source, out, 0);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error(), os_error(EIO));
}

// A block device's status gives its size as 0; the archive's length must
// come from where the device ends. Needs root and a free loop device: the
// test is skipped where it cannot attach one.
#ifndef _WIN32  // loop devices (losetup) are Linux's
TEST(ByteSource, AnArchiveOnABlockDeviceHasTheDevicesLength) {
  writer::ArchiveWriter w(256);
  w.add_file(0x0E00001E, counting(3000));
  w.add_file(0x06000001, counting(700), /*compress=*/true);
  w.build_directory();
  ByteVec image = w.image();
  image.resize((image.size() + 511) / 512 * 512);  // a loop device holds whole sectors
  writer::TempArchive file(image, "loop");
  const ProcessResult attached =
      run_process("losetup --find --show --read-only " + file.path().string() + " 2>/dev/null");
  if (attached.exit_status != 0 || attached.out.empty()) {
    GTEST_SKIP() << "no loop device could be attached (root is needed)";
  }
  const std::string device = attached.out.substr(0, attached.out.find('\n'));
  struct Detach {
    std::string device;
    ~Detach() { run_process("losetup --detach " + device); }
  } detach{device};

  auto db = DatDatabase::open(device);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(db->file_length(), image.size());
  auto text = db->get_file(0x0E00001E);
  ASSERT_TRUE(text.has_value()) << text.error().debug();
  EXPECT_EQ(to_vec(*text), counting(3000));
}
#endif

}  // namespace
}  // namespace quellmoor_dat::test
