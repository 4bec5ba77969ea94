// Work over indices, spread on threads: the one helper the library (reading
// the directory side by side) and the tool (check-all, extract) share.
//
// Header only, and nothing of it is compiled into the library.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quellmoor_dat {

// Threads to use: `requested`, or one per core the machine reports for 0.
[[nodiscard]] inline unsigned thread_count(unsigned requested) {
  if (requested > 0) return requested;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// How parallel_for_groups hands out work.
struct ParallelOptions {
  // Threads, the calling one among them (0: one per core). Fewer run when
  // there are fewer groups and indices, or when the system gives no more.
  unsigned threads = 1;
  // Indices a worker takes at a time from a group.
  std::size_t batch = 1;
  // When set, the calling thread does none of the work: it calls `tick`
  // every `tick_every` and once the work is done (a progress line, say).
  std::function<void()> tick{};
  std::chrono::milliseconds tick_every{100};
};

// Calls work(worker, i) for every i of every group (a range [first, last)
// of indices), worker numbers below the threads that run. Each worker takes
// a group of its own while any is left, the largest first, then helps with
// the groups still in progress; a group's indices go out in ascending
// batches. So different groups run side by side, and with one group each
// worker meets its indices in ascending order.
//
// `work` returns void, or bool: false stops the rest (indices already taken
// still finish). Returns false when the work was stopped. An exception
// thrown by `work` stops the rest too, and is rethrown here once every
// thread has joined.
template <class Work>
bool parallel_for_groups(std::vector<std::pair<std::size_t, std::size_t>> groups,
                         const ParallelOptions& options, Work&& work) {
  // The largest first, groups of one size in the order given. (std::sort
  // with the position as the tie-break: libstdc++'s stable_sort draws a
  // deprecation warning from clang under C++23.)
  {
    std::vector<std::size_t> order(groups.size());
    for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
    const auto size = [&](std::size_t g) {
      return groups[g].second > groups[g].first ? groups[g].second - groups[g].first : 0;
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return size(a) != size(b) ? size(a) > size(b) : a < b;
    });
    std::vector<std::pair<std::size_t, std::size_t>> sorted;
    sorted.reserve(groups.size());
    for (const std::size_t g : order) sorted.push_back(groups[g]);
    groups = std::move(sorted);
  }
  std::size_t indices = 0;
  for (const auto& [first, last] : groups) indices += last > first ? last - first : 0;
  const std::size_t batch = std::max<std::size_t>(1, options.batch);

  std::vector<std::atomic<std::size_t>> next(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) next[g] = groups[g].first;
  std::atomic<std::size_t> next_group = 0;
  std::atomic<bool> stop = false;
  std::mutex mutex;
  std::exception_ptr failure;
  std::condition_variable all_done;
  unsigned running = 0;

  const auto drain = [&](unsigned w, std::size_t g) {
    const std::size_t last = groups[g].second;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t start = next[g].fetch_add(batch, std::memory_order_relaxed);
      if (start >= last) return;
      for (std::size_t i = start; i < std::min(last, start + batch); ++i) {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&, unsigned, std::size_t>>) {
          work(w, i);
        } else if (!work(w, i)) {
          stop = true;
        }
      }
    }
  };
  const auto worker = [&](unsigned w) noexcept {
    try {
      for (std::size_t g;
           (g = next_group.fetch_add(1, std::memory_order_relaxed)) < groups.size();) {
        drain(w, g);
      }
      for (std::size_t g = 0; g < groups.size(); ++g) drain(w, g);
    } catch (...) {
      stop = true;
      const std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
    }
    const std::lock_guard lock(mutex);
    if (--running == 0) all_done.notify_one();
  };

  const bool ticking = static_cast<bool>(options.tick);
  const std::size_t wanted =
      std::min<std::size_t>(thread_count(options.threads), std::max<std::size_t>(1, indices));
  {
    std::vector<std::jthread> pool;
    // The calling thread is worker 0 unless it ticks.
    const unsigned first = ticking ? 0 : 1;
    running = ticking ? 0 : 1;
    for (std::size_t w = first; w < wanted; ++w) {
      try {
        {
          const std::lock_guard lock(mutex);
          ++running;
        }
        pool.emplace_back(worker, static_cast<unsigned>(w));
      } catch (...) {
        // No more threads to be had: the ones there are do the work.
        const std::lock_guard lock(mutex);
        --running;
        break;
      }
    }
    if (!ticking) {
      worker(0);
    } else if (pool.empty()) {
      running = 1;
      worker(0);
    } else {
      std::unique_lock lock(mutex);
      while (!all_done.wait_for(lock, options.tick_every, [&] { return running == 0; })) {
        lock.unlock();
        options.tick();
        lock.lock();
      }
    }
  }  // joins the pool
  if (ticking) options.tick();
  if (failure) std::rethrow_exception(failure);
  return !stop;
}

// Every i below `count`, as one group.
template <class Work>
bool parallel_for(std::size_t count, const ParallelOptions& options, Work&& work) {
  return parallel_for_groups({{0, count}}, options, std::forward<Work>(work));
}

}  // namespace quellmoor_dat
