#include "quellmoor_dat/internal/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "../cli/ordered_prefetch.hpp"

namespace quellmoor_dat {
namespace {

using Groups = std::vector<std::pair<std::size_t, std::size_t>>;

struct Case {
  const char* name;
  Groups groups;
  ParallelOptions options;
};

// Every index of every group is worked exactly once, on a worker number
// below the threads asked for, however the work is cut and whoever ticks.
TEST(ParallelTest, WorksEveryIndexOnce) {
  const std::vector<Case> cases = {
      {"one thread", {{0, 1000}}, {.threads = 1}},
      {"threads", {{0, 1000}}, {.threads = 4, .batch = 7}},
      {"groups", {{0, 10}, {10, 500}, {500, 520}, {520, 1000}}, {.threads = 3, .batch = 64}},
      {"empty group", {{0, 0}, {0, 1000}}, {.threads = 2}},
      {"more threads than indices", {{0, 3}}, {.threads = 8}},
      {"ticking", {{0, 1000}}, {.threads = 2, .tick = [] {}}},
  };
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> seen(1000);
    std::atomic<unsigned> highest_worker = 0;
    const bool done = parallel_for_groups(c.groups, c.options, [&](unsigned w, std::size_t i) {
      seen[i].fetch_add(1);
      unsigned high = highest_worker.load();
      while (w > high && !highest_worker.compare_exchange_weak(high, w)) {}
    });
    EXPECT_TRUE(done) << c.name;
    std::size_t expected = 0;
    for (const auto& [first, last] : c.groups) expected += last - first;
    std::size_t worked = 0;
    for (const auto& s : seen) {
      EXPECT_LE(s.load(), 1) << c.name;
      worked += static_cast<std::size_t>(s.load());
    }
    EXPECT_EQ(worked, expected) << c.name;
    EXPECT_LT(highest_worker.load(), c.options.threads) << c.name;
  }
}

// One group on one thread meets its indices in ascending order.
TEST(ParallelTest, OneThreadKeepsOrder) {
  std::vector<std::size_t> order;
  (void)parallel_for(100, {.threads = 1, .batch = 8},
                     [&](unsigned, std::size_t i) { order.push_back(i); });
  ASSERT_EQ(order.size(), 100U);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

// Work that answers false stops the rest, and the call says so; work that
// throws stops the rest too, and the exception reaches the caller once every
// thread has joined.
TEST(ParallelTest, StopsOnFalseAndRethrows) {
  for (const unsigned threads : {1U, 3U}) {
    std::atomic<std::size_t> worked = 0;
    const bool done = parallel_for(100000, {.threads = threads}, [&](unsigned, std::size_t i) {
      ++worked;
      return i != 10;
    });
    EXPECT_FALSE(done) << threads;
    EXPECT_LT(worked.load(), 100000U) << threads;

    std::atomic<std::size_t> after = 0;
    EXPECT_THROW((void)parallel_for(100000, {.threads = threads},
                                    [&](unsigned, std::size_t i) {
                                      if (i == 10) throw std::runtime_error("no memory");
                                      ++after;
                                    }),
                 std::runtime_error)
        << threads;
    EXPECT_LT(after.load(), 100000U) << threads;
  }
}

// A caller that ticks does none of the work itself, and is ticked at least
// once, after the work is done.
TEST(ParallelTest, TickRunsOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::mutex mutex;
  bool caller_worked = false;
  int ticks = 0;
  std::atomic<std::size_t> worked = 0;
  ParallelOptions options{.threads = 2, .tick = [&] {
                            EXPECT_EQ(std::this_thread::get_id(), caller);
                            ++ticks;
                          }};
  (void)parallel_for(1000, options, [&](unsigned, std::size_t) {
    const std::lock_guard lock(mutex);
    if (std::this_thread::get_id() == caller) caller_worked = true;
    ++worked;
  });
  EXPECT_FALSE(caller_worked);
  EXPECT_GE(ticks, 1);
  EXPECT_EQ(worked.load(), 1000U);
}

// The tool's prefetch: items come in index order whatever thread made them
// and however long each took; what is made and not yet taken stays within
// the budget, plus a batch (of at most batch_bytes and one item) on each
// worker and on the taker; dropped early, it stops and joins.
TEST(OrderedPrefetchTest, InOrderWithinItsBudgetAndStopsWhenDropped) {
  constexpr std::size_t kItems = 600, kBudget = 4000, kThreads = 3, kLargest = 999;
  constexpr std::size_t kBatchBytes = 2000;
  const auto size = [](std::size_t i) { return (i * 37) % (kLargest + 1) + 1; };
  std::atomic<std::size_t> outstanding = 0, most = 0, made = 0;
  const auto make = [&](std::size_t i) {
    std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 200));
    std::vector<std::size_t> item(size(i) - 1, i);
    item.push_back(i);
    const std::size_t now = outstanding += item.size();
    for (std::size_t m = most; now > m && !most.compare_exchange_weak(m, now);) {}
    ++made;
    return item;
  };
  const auto size_of = [](const std::vector<std::size_t>& v) { return v.size(); };
  const cli::PrefetchOptions options{.threads = kThreads,
                                     .batch = 7,
                                     .batch_bytes = kBatchBytes,
                                     .budget = kBudget,
                                     .expected = size};
  {
    cli::OrderedPrefetch<std::vector<std::size_t>> ahead(kItems, options, make, size_of);
    for (std::size_t i = 0; i < kItems; ++i) {
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow taker
      const auto item = ahead.take();
      ASSERT_EQ(item.back(), i);
      outstanding -= item.size();
    }
  }
  EXPECT_LE(most.load(), kBudget + (kThreads + 1) * (kBatchBytes + kLargest + 1));
  made = 0;
  {
    cli::OrderedPrefetch<std::vector<std::size_t>> ahead(kItems, options, make, size_of);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(ahead.take().back(), i);
  }
  EXPECT_LT(made.load(), kItems);
}

}  // namespace
}  // namespace quellmoor_dat
