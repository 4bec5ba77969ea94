// OrderedPrefetch: items 0..n-1 made on worker threads ahead of one caller,
// who takes them in order. pack reads and compresses the files it stores
// this way while the calling thread writes the archive.
//
//   OrderedPrefetch<Prepared> ahead(n, {.threads = 2}, [&](std::size_t i) { return prepare(i); },
//                                   [](const Prepared& p) { return p.bytes.size(); });
//   for (std::size_t i = 0; i < n; ++i) use(ahead.take());
//
// Workers take consecutive items a batch at a time and hand each batch over
// whole, so that many small items cost one hand-over, not one each. A batch
// ends at `batch` items, or sooner where the items' expected sizes
// (`expected`, when given) reach `batch_bytes`.
// Memory: made batches wait for the caller only while their sizes add up to
// less than `budget` bytes; a batch that does not fit waits until it is the
// next one taken (so a single item larger than the budget still passes),
// and a worker holds at most the one batch it is making. Dropping the
// prefetch early (an error, a signal) stops the workers after the batch
// they are making and joins them.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quellmoor_dat::cli {

struct PrefetchOptions {
  unsigned threads = 2;
  std::size_t batch = 64;              // items a worker makes and hands over at once, at most
  std::size_t batch_bytes = 1u << 20;  // of expected size, at most (but one item)
  std::size_t budget = 4u << 20;       // bytes of made items that may wait
  std::function<std::size_t(std::size_t)> expected;  // an item's expected size
};

template <class T>
class OrderedPrefetch {
 public:
  OrderedPrefetch(std::size_t count, const PrefetchOptions& options,
                  std::function<T(std::size_t)> make, std::function<std::size_t(const T&)> size_of)
      : count_(count),
        budget_(options.budget),
        make_(std::move(make)),
        size_of_(std::move(size_of)) {
    for (std::size_t i = 0, bytes = 0; i < count_; ++i) {
      const std::size_t size = options.expected ? options.expected(i) : 0;
      if (starts_.empty() || i - starts_.back() >= std::max<std::size_t>(options.batch, 1) ||
          (bytes > 0 && bytes + size > options.batch_bytes)) {
        starts_.push_back(i);
        bytes = 0;
      }
      bytes += size;
    }
    starts_.push_back(count_);
    for (unsigned t = 0; t < std::max(options.threads, 1u); ++t) {
      workers_.emplace_back([this] { work(); });
    }
  }
  OrderedPrefetch(const OrderedPrefetch&) = delete;
  OrderedPrefetch& operator=(const OrderedPrefetch&) = delete;
  ~OrderedPrefetch() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  // The next item, in index order; waits until its batch is made. Call it
  // at most `count` times.
  T take() {
    if (taken_in_batch_ == current_.items.size()) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return ready_.contains(next_take_); });
      current_ = std::move(ready_.extract(next_take_++).mapped());
      waiting_bytes_ -= current_.bytes;
      taken_in_batch_ = 0;
      lock.unlock();
      changed_.notify_all();
    }
    return std::move(current_.items[taken_in_batch_++]);
  }

 private:
  struct Batch {
    std::vector<T> items;
    std::size_t bytes = 0;
  };

  void work() {
    for (;;) {
      std::size_t b = 0;
      {
        const std::lock_guard lock(mutex_);
        if (stopped_ || next_make_ + 1 >= starts_.size()) return;
        b = next_make_++;
      }
      Batch made;
      for (std::size_t i = starts_[b]; i < starts_[b + 1]; ++i) {
        made.items.push_back(make_(i));
        made.bytes += size_of_(made.items.back());
      }
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return stopped_ || b == next_take_ || waiting_bytes_ + made.bytes <= budget_;
      });
      if (stopped_) return;
      waiting_bytes_ += made.bytes;
      ready_.emplace(b, std::move(made));
      lock.unlock();
      changed_.notify_all();
    }
  }

  const std::size_t count_;
  const std::size_t budget_;
  std::vector<std::size_t> starts_;  // each batch's first item, then count_
  const std::function<T(std::size_t)> make_;
  const std::function<std::size_t(const T&)> size_of_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Batch> ready_;  // made, not yet taken, by batch
  std::size_t next_make_ = 0, next_take_ = 0, waiting_bytes_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
  // The caller's side: the batch being taken from.
  Batch current_;
  std::size_t taken_in_batch_ = 0;
};

}  // namespace quellmoor_dat::cli
