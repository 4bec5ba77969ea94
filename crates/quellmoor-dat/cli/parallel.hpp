// Work spread over threads, and the progress line long runs draw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "progress_text.hpp"
#include "quellmoor_dat/internal/parallel.hpp"

namespace quellmoor_dat::cli {

// The progress line on standard error, redrawn in place, only when standard
// error is a terminal and the run has lasted a second. step() may be called
// from any thread; draw() only from one. With `each_index` the parallel
// loops below step it once for each index; without it, the verb steps it
// itself (extract, once its files are whole).
class Progress {
 public:
  Progress(std::string_view verb, std::size_t total_files, std::uint64_t total_bytes = 0,
           bool each_index = true)
      : verb_(verb),
        total_(total_files),
        total_bytes_(total_bytes),
        each_index_(each_index),
        enabled_(is_terminal(stderr)),
        start_(Clock::now()) {}

  void step(std::size_t files = 1, std::uint64_t bytes = 0) {
    done_.fetch_add(files, std::memory_order_relaxed);
    done_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  [[nodiscard]] bool enabled() const { return enabled_; }
  [[nodiscard]] bool each_index() const { return each_index_; }

  void draw() {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) {
      return;
    }
    last_ = now;
    shown_ = true;
    const std::string line =
        "\r" +
        progress_text(verb_, done_.load(std::memory_order_relaxed), total_,
                      done_bytes_.load(std::memory_order_relaxed), total_bytes_,
                      std::chrono::duration<double>(now - start_).count()) +
        "\033[K";
    std::fputs(line.c_str(), stderr);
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
  std::uint64_t total_bytes_;
  bool each_index_;
  std::atomic<std::size_t> done_ = 0;
  std::atomic<std::uint64_t> done_bytes_ = 0;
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
    if (progress.each_index()) progress.step();
  });
  progress.finish();
}

// Every i below `count`, as one group.
template <class Work>
void parallel_for(std::size_t count, unsigned threads, Progress& progress, Work&& work) {
  parallel_for_groups({{0, count}}, threads, progress, std::forward<Work>(work));
}

}  // namespace quellmoor_dat::cli
