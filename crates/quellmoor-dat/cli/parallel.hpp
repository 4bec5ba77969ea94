// Work spread over threads, and the progress line long runs draw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "quellmoor_dat/parallel.hpp"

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

// The library's parallel_for_groups, 64 indices to a batch, with `progress`
// stepped after each index and drawn by this thread meanwhile when it
// draws (otherwise this thread is worker 0, so a short run costs no waiting
// on top of its work).
template <class Work>
void parallel_for_groups(std::vector<std::pair<std::size_t, std::size_t>> groups, unsigned threads,
                         Progress& progress, Work&& work) {
  ParallelOptions options{.threads = threads, .batch = 64};
  if (progress.enabled()) options.tick = [&progress] { progress.draw(); };
  quellmoor_dat::parallel_for_groups(std::move(groups), options, [&](unsigned w, std::size_t i) {
    work(w, i);
    progress.step();
  });
  progress.finish();
}

// Every i below `count`, as one group.
template <class Work>
void parallel_for(std::size_t count, unsigned threads, Progress& progress, Work&& work) {
  parallel_for_groups({{0, count}}, threads, progress, std::forward<Work>(work));
}

}  // namespace quellmoor_dat::cli
