// One opened archive shared by several threads that fetch and parse at
// once: get_file is documented as safe without a lock, so every thread must
// see exactly what a single thread sees. The ThreadSanitizer build runs this
// test to catch data races that happen to give the right bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "archive_writer/sample_archive.hpp"
#include "quellmoor_dat/record_kinds.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using Parsed = std::optional<AnyRecord>;

// The record a file's bytes hold, by the kind its id names.
Parsed parse_by_kind(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  const auto kind = kind_of_file(id);
  if (!kind) return std::nullopt;
  auto record = unpack_record(*kind, bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

struct Fetched {
  std::uint32_t id;
  ByteVec bytes;
  Parsed record;
};

// Many threads fetch and parse every file of `db` at once.
void fetch_from_many_threads(const std::expected<DatDatabase, DatError>& db) {
  ASSERT_TRUE(db) << db.error().debug();

  std::vector<Fetched> expected;
  for (const DatFileEntry& entry : db->files()) {
    auto bytes = db->get_file(entry.id);
    ASSERT_TRUE(bytes) << entry.id;
    expected.push_back({entry.id, to_vec(*bytes), parse_by_kind(entry.id, *bytes)});
  }
  ASSERT_GE(expected.size(), 20u);
  const std::size_t parsed = std::count_if(expected.begin(), expected.end(),
                                           [](const Fetched& f) { return f.record.has_value(); });
  ASSERT_EQ(parsed, 9u) << "every record of the sample parses on one thread";

  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> mismatches{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Start together, so the fetches overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        // Each thread walks the files from its own starting point.
        for (std::size_t k = 0; k < expected.size(); ++k) {
          const Fetched& want = expected[(k + static_cast<std::size_t>(t) * 5) % expected.size()];
          auto bytes = db->get_file(want.id);
          if (!bytes || to_vec(*bytes) != want.bytes ||
              parse_by_kind(want.id, *bytes) != want.record) {
            mismatches.fetch_add(1);
          }
        }
        auto missing = db->get_file(0x0E00FFFF);
        if (missing || !missing.error().is<DatError::NotFound>()) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

writer::SampleOptions deep_tree() {
  writer::SampleOptions options;
  options.per_node = 2;  // a deep tree, so lookups and chains are not trivial
  return options;
}

TEST(ConcurrentFetch, ThreadsSharingOneArchiveFileSeeWhatOneThreadSees) {
  writer::TempArchive file(writer::build_sample_archive(deep_tree()));
  fetch_from_many_threads(DatDatabase::open(file.path()));
}

TEST(ConcurrentFetch, ThreadsSharingOneArchiveInMemorySeeWhatOneThreadSees) {
  const ByteVec image = writer::build_sample_archive(deep_tree());
  fetch_from_many_threads(DatDatabase::open_memory_view(image));
}

}  // namespace
}  // namespace quellmoor_dat::test
