// Work spread over threads, and the progress line long runs draw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Calls work(worker, i) for every i below `count`, on `threads` threads
// (worker numbers 0 to threads - 1), handing out indices in small batches
// in ascending order, so each worker meets its indices in ascending order;
// this thread draws `progress` meanwhile.
template <class Work>
void parallel_for(std::size_t count, unsigned threads, Progress& progress, Work&& work) {
  constexpr std::size_t kBatch = 64;
  std::atomic<std::size_t> next = 0;
  std::atomic<unsigned> running = threads;
  const auto worker = [&](unsigned w) {
    for (;;) {
      const std::size_t start = next.fetch_add(kBatch, std::memory_order_relaxed);
      if (start >= count) break;
      const std::size_t end = std::min(count, start + kBatch);
      for (std::size_t i = start; i < end; ++i) {
        work(w, i);
        progress.step();
      }
    }
    running.fetch_sub(1, std::memory_order_release);
  };
  {
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < threads; ++w) pool.emplace_back(worker, w);
    while (running.load(std::memory_order_acquire) > 0) {
      progress.draw();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  progress.finish();
}

}  // namespace quellmoor_dat::cli
