// Work spread over threads, and the progress line long runs draw.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform.hpp"

namespace quellmoor_dat::cli {

// "VERB: N/M files" on standard error, redrawn in place, only when standard
// error is a terminal and the run has lasted a second. step() may be called
// from any thread; draw() only from one.
class Progress {
 public:
  Progress(std::string_view verb, std::size_t total)
      : verb_(verb), total_(total), enabled_(is_terminal(stderr)), start_(Clock::now()) {}

  void step() { done_.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] bool enabled() const { return enabled_; }

  void draw() {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) {
      return;
    }
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\r%s: %zu/%zu files", verb_.c_str(),
                 done_.load(std::memory_order_relaxed), total_);
    std::fflush(stderr);
  }

  // Clears the progress line, if one was drawn.
  void finish() const {
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::string verb_;
  std::size_t total_;
  std::atomic<std::size_t> done_ = 0;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_;
  Clock::time_point last_;
};

// Threads to use: `requested`, or every core the machine reports for 0.
[[nodiscard]] inline unsigned thread_count(unsigned requested) {
  if (requested > 0) return requested;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// Calls work(worker, i) for every i in `groups` (each a range [first,
// last) of indices), on `threads` threads (worker numbers 0 to threads - 1).
// Each worker takes a group of its own while any is left, the largest
// first, and then helps with the groups still in progress; a group's
// indices are handed out in small batches in ascending order. So work on
// different groups runs side by side (extract writes one directory per
// group, and a file system creates files in one directory one at a time),
// and with one group each worker meets its indices in ascending order.
// When `progress` draws, this thread draws it meanwhile, woken every 100 ms
// or as soon as the work is done; otherwise it is worker 0 itself, so a
// short run costs no waiting on top of its work.
template <class Work>
void parallel_for_groups(std::vector<std::pair<std::size_t, std::size_t>> groups, unsigned threads,
                         Progress& progress, Work&& work) {
  constexpr std::size_t kBatch = 64;
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    return a.second - a.first > b.second - b.first;
  });
  std::vector<std::atomic<std::size_t>> next(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) next[g] = groups[g].first;
  std::atomic<std::size_t> next_group = 0;
  std::mutex mutex;
  std::condition_variable all_done;
  unsigned running = threads;
  const auto drain = [&](unsigned w, std::size_t g) {
    const std::size_t last = groups[g].second;
    for (;;) {
      const std::size_t start = next[g].fetch_add(kBatch, std::memory_order_relaxed);
      if (start >= last) return;
      for (std::size_t i = start; i < std::min(last, start + kBatch); ++i) {
        work(w, i);
        progress.step();
      }
    }
  };
  const auto worker = [&](unsigned w) {
    for (std::size_t g; (g = next_group.fetch_add(1, std::memory_order_relaxed)) < groups.size();) {
      drain(w, g);
    }
    for (std::size_t g = 0; g < groups.size(); ++g) drain(w, g);
    const std::lock_guard lock(mutex);
    if (--running == 0) all_done.notify_one();
  };
  {
    std::vector<std::jthread> pool;
    if (!progress.enabled()) {
      for (unsigned w = 1; w < threads; ++w) pool.emplace_back(worker, w);
      worker(0);
    } else {
      for (unsigned w = 0; w < threads; ++w) pool.emplace_back(worker, w);
      std::unique_lock lock(mutex);
      while (
          !all_done.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) {
        lock.unlock();
        progress.draw();
        lock.lock();
      }
    }
  }
  progress.finish();
}

// Every i below `count`, as one group.
template <class Work>
void parallel_for(std::size_t count, unsigned threads, Progress& progress, Work&& work) {
  parallel_for_groups({{0, count}}, threads, progress, std::forward<Work>(work));
}

}  // namespace quellmoor_dat::cli
