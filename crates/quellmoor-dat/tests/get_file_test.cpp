// Fetching files by id: stored and compressed files, absent ids, hostile
// entries, many threads at once, and reads that fail on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "faulty_source.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using writer::ArchiveWriter;

std::expected<DatDatabase, DatError> open_with_root(ArchiveWriter& w, std::uint32_t root) {
  w.set_root(root);
  return open_image(w.image());
}

TEST(GetFile, FetchesStoredAndCompressedFiles) {
  ArchiveWriter w(64);
  ByteVec text = text_bytes("the quick brown fox jumps over the lazy dog; the quick brown fox");
  ByteVec big(5000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 % 251);
  w.add_file(0x0E00001E, text);
  w.add_file(0x0E00001F, text, /*compress=*/true);
  w.add_file(0x06000001, big, /*compress=*/true);
  w.add_file(0x06000002, ByteVec{});
  w.build_directory();
  auto image = w.image();
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_TRUE(db->files().find(0x0E00001F)->is_compressed());
  EXPECT_FALSE(db->files().find(0x0E00001E)->is_compressed());
  for (auto [id, expected] : {std::pair{0x0E00001Eu, text}, std::pair{0x0E00001Fu, text},
                              std::pair{0x06000001u, big}, std::pair{0x06000002u, ByteVec{}}}) {
    auto got = db->get_file(id);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(to_vec(*got), expected) << std::hex << id;
  }
}

TEST(GetFile, AbsentIdIsNotFound) {
  ArchiveWriter w;
  auto db = open_with_root(w, 0);
  ASSERT_TRUE(db.has_value());
  auto got = db->get_file(0x0E00001E);
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(got.error().is<DatError::NotFound>());
  EXPECT_EQ(got.error().get_if<DatError::NotFound>()->id, 0x0E00001Eu);
  EXPECT_EQ(got.error().debug(), "NotFound(234881054)");
}

TEST(GetFile, CompressedEntriesWithOddStoredSizes) {
  ArchiveWriter w;
  // Fewer than 4 stored bytes come back as stored; declared 0 expands to nothing;
  // a declared 0xFFFFFFFF on a tiny stream yields what the stream holds.
  DatFileEntry three = {1, 0x1, w.store(bytes({0xAA, 0xBB, 0xCC})), 3, 0, 1};
  DatFileEntry zero = {1, 0x2, w.store(bytes({0, 0, 0, 0, 0xFF, 1, 2})), 7, 0, 1};
  DatFileEntry huge = {1, 0x3, w.store(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x61, 0x01, 0x0F})),
                       8, 0,   1};
  for (auto e : {three, zero, huge}) w.add_entry(e);
  w.build_directory();
  auto image = w.image();
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(to_vec(*db->get_file(0x1)), bytes({0xAA, 0xBB, 0xCC}));
  EXPECT_TRUE(db->get_file(0x2)->empty());
  EXPECT_EQ(to_vec(*db->get_file(0x3)), ByteVec(18, 0x61));
}

TEST(GetFile, HostileEntriesEndInCorruption) {
  ArchiveWriter w;
  w.add_entry({0, 0x1, 0xFFFFFFFC, 16, 0, 1});  // no room for a payload
  w.add_entry({0, 0x2, 0, 0xFFFFFFFF, 0, 1});   // larger than the file
  w.add_entry({1, 0x3, 0, 0xFFFFFFFF, 0, 1});   // the same, compressed
  w.build_directory();
  auto image = w.image();
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  for (std::uint32_t id : {1u, 2u, 3u}) {
    auto got = db->get_file(id);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_TRUE(got.error().is<DatError::Corruption>()) << got.error().debug();
  }
}

TEST(GetFile, ManyThreadsFetchFromOneArchive) {
  ArchiveWriter w(128);
  std::vector<ByteVec> contents;
  for (std::uint32_t i = 0; i < 200; ++i) {
    ByteVec data(37 * i + 1, static_cast<std::uint8_t>(i));
    w.add_file(0x06000000 + i, data, i % 3 == 0);
    contents.push_back(std::move(data));
  }
  w.build_directory();
  auto image = w.image();
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 200; ++i) {
        const std::uint32_t k = (i * 7 + t * 13) % 200;
        auto got = db->get_file(0x06000000 + k);
        if (!got || to_vec(*got) != contents[k]) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// What opening an archive and fetching every file it lists gives: the
// header, and each id's bytes or error, as text.
std::map<std::uint32_t, std::string> everything(const std::expected<DatDatabase, DatError>& db) {
  std::map<std::uint32_t, std::string> out;
  if (!db) return {{0, "open: " + db.error().debug()}};
  const DatHeader& h = db->header();
  out[0] = "header " + std::to_string(h.magic) + " " + std::to_string(h.block_size) + " " +
           std::to_string(h.root_offset) + " " + std::to_string(h.version_minor) + ", length " +
           std::to_string(db->file_length());
  for (const DatFileEntry& entry : db->files()) {
    auto bytes = db->get_file(entry.id);
    out[entry.id] = bytes ? testing::PrintToString(to_vec(*bytes)) : bytes.error().debug();
  }
  return out;
}

// The EIO a failed read ends in: Io, or BinRead with it at the root while
// the header is read.
bool is_eio(const std::string& text) {
  const std::string io = DatError(os_error(EIO)).debug();
  const std::string root = "Error: " + os_error(EIO).display() + "\n";
  return text.ends_with(io) ||
         (text.starts_with("open: BinRead(") && text.find(root) != std::string::npos);
}

ByteVec counting(std::size_t n) {
  ByteVec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return v;
}

// Stores `data` in blocks with a free block between each two, so that no
// link leads to the adjacent block; returns the first block.
std::uint32_t store_apart(ArchiveWriter& w, std::span<const std::uint8_t> data) {
  const std::size_t share = w.block_size() - 4;
  std::vector<std::uint32_t> blocks;
  for (std::size_t at = 0; at < data.size() || blocks.empty(); at += share) {
    blocks.push_back(w.allocate_block());
    (void)w.allocate_block();
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    link_block_to(w.bytes(), blocks[i], i + 1 < blocks.size() ? blocks[i + 1] : 0);
    const std::size_t from = i * share, n = std::min(share, data.size() - from);
    std::copy_n(data.begin() + from, n, w.bytes().begin() + blocks[i] + 4);
  }
  return blocks.front();
}

// Every way a chain is read: a directory of nodes that span many 64-byte
// blocks, a file longer than a run read in place, short files, compressed
// ones, and one whose blocks are never adjacent.
ByteVec many_shapes_archive() {
  ArchiveWriter w(64);
  w.add_file(0x06000001, counting(6000));
  w.add_file(0x06000002, counting(700), /*compress=*/true);
  w.add_file(0x0E00001E, counting(130));
  w.add_file(0x0E00001F, counting(0));
  const ByteVec apart = counting(500);
  w.add_entry({0, 0x06000003, store_apart(w, apart), 500, 0, 1});
  for (std::uint32_t i = 0; i < 6; ++i) w.add_file(0x15000000 + i, counting(40 + 90 * i), i % 2);
  w.build_directory(2);
  return w.image();
}

// The archive opened and read whole through a source that fails at one
// read, or at every read from one on. Each read index in turn: every result
// is what a sound source gives, or the EIO, never a crash or other bytes.
TEST(GetFile, AReadErrorAnywhereEndsInIoOrTheSameResult) {
  const ByteVec image = many_shapes_archive();
  const auto expected = everything(DatDatabase::open_memory_view(image));
  ASSERT_EQ(expected.count(0), 1u);
  ASSERT_EQ(expected.at(0).rfind("open: ", 0), std::string::npos) << expected.at(0);

  std::size_t reads = 0;
  {
    auto counted = std::make_unique<FaultySource>(borrowed_memory_source(image),
                                                  [](std::size_t, bool) { return pass(); });
    const FaultySource& source = *counted;
    auto db = open_archive(std::move(counted));
    EXPECT_EQ(everything(db), expected);
    reads = source.reads();
  }
  ASSERT_GT(reads, 20u);

  for (std::size_t n = 0; n < reads; ++n) {
    SCOPED_TRACE("read " + std::to_string(n));
    for (const bool from_then_on : {false, true}) {
      const auto got =
          everything(open_faulty(image, from_then_on ? fail_from(n, EIO) : fail_read(n, EIO)));
      std::size_t failed = 0;
      for (const auto& [id, text] : got) {
        const auto want = expected.find(id);
        if (want != expected.end() && want->second == text) continue;
        ++failed;
        EXPECT_TRUE(is_eio(text)) << std::hex << id << ": " << text;
      }
      // Once reads fail for good, something must have failed.
      if (from_then_on) {
        EXPECT_GT(failed, 0u);
      }
    }
  }
}

TEST(GetFile, InterruptedAndShortReadsChangeNothing) {
  const ByteVec image = many_shapes_archive();
  const auto expected = everything(DatDatabase::open_memory_view(image));
  const std::pair<const char*, ReadPlan> plans[] = {
      {"every read interrupted once",
       [](std::size_t i, bool) { return i % 2 == 0 ? ReadFault{EINTR} : pass(); }},
      {"at most 5 bytes a read", [](std::size_t, bool) { return ReadFault{0, 5}; }},
      {"1 to 700 bytes a read", [](std::size_t i, bool) { return ReadFault{0, 1 + i % 700}; }},
      {"nothing cached",
       [](std::size_t, bool cached) { return cached ? ReadFault{EAGAIN} : pass(); }},
  };
  for (const auto& [name, plan] : plans) {
    SCOPED_TRACE(name);
    EXPECT_EQ(everything(open_faulty(image, plan)), expected);
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
