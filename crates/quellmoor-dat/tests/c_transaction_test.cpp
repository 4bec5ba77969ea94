// The C interface's transaction handle from several threads: its lock runs
// the calls one at a time, so every put lands and the commit holds them all.
// (The C program in c_consumer/ covers the handle's single-threaded
// contract; C99 has no threads.)
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "quellmoor_dat/quellmoor_dat.h"
#include "write_support.hpp"

namespace quellmoor_dat::test {
namespace {

TEST(CTransaction, HandleTakesCallsFromManyThreads) {
  constexpr std::uint32_t kThreads = 4;
  constexpr std::uint32_t kPutsEach = 2000;
  const Image image = build_archive(256, {1, 2, 3}, [](auto) { return 10; });
  const writer::TempArchive file(image, "c-threads");
  const std::string path = file.path().string();

  qdat_transaction* tx = nullptr;
  ASSERT_EQ(qdat_transaction_begin(path.c_str(), &tx, nullptr), QDAT_OK);
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  std::atomic<std::uint32_t> ready = 0;  // all start together, to overlap
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (std::uint32_t i = 0; i < kPutsEach; ++i) {
        const std::uint32_t id = 0x06000100 + t * kPutsEach + i;
        qdat_put_options options = QDAT_PUT_OPTIONS_INIT;
        options.version = t;
        if (qdat_transaction_put(tx, id, &id, sizeof id, &options, nullptr) != QDAT_OK) {
          ++failures[t];
        }
        // Removals of files the archive holds race the puts: one wins, the
        // others are NotFound.
        if (i == 0) (void)qdat_transaction_remove(tx, 2, nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  ASSERT_EQ(qdat_transaction_commit(tx, nullptr), QDAT_OK);
  qdat_transaction_free(tx);

  qdat_archive* dat = nullptr;
  ASSERT_EQ(qdat_open(path.c_str(), &dat, nullptr), QDAT_OK);
  EXPECT_EQ(qdat_entry_count(dat), 2 + kThreads * kPutsEach);
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    const std::uint32_t id = 0x06000100 + t * kPutsEach + kPutsEach - 1;
    qdat_entry entry{};
    ASSERT_EQ(qdat_find_entry(dat, id, &entry, nullptr), QDAT_OK);
    EXPECT_EQ(entry.version, t);
  }
  qdat_close(dat);
}

}  // namespace
}  // namespace quellmoor_dat::test
