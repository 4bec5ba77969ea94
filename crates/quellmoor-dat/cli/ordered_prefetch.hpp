// OrderedPrefetch: items 0..n-1 made on worker threads ahead of one caller,
// who takes them in order. pack reads and compresses the files it stores
// this way while its own thread writes the archive.
//
//   OrderedPrefetch<Prepared> ahead(n, 2, 16 << 20, [&](std::size_t i) { return prepare(i); },
//                                   [](const Prepared& p) { return p.bytes.size(); });
//   for (std::size_t i = 0; i < n; ++i) use(ahead.take());
//
// Memory: made items wait for the caller only while their sizes add up to
// less than `budget` bytes; an item that does not fit waits until it is the
// next one taken (so a single item larger than the budget still passes),
// and a worker holds at most the one item it is making. Dropping the
// prefetch early (an error, a signal) stops the workers after the items
// they are making and joins them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quellmoor_dat::cli {

template <class T>
class OrderedPrefetch {
 public:
  OrderedPrefetch(std::size_t count, unsigned threads, std::size_t budget,
                  std::function<T(std::size_t)> make, std::function<std::size_t(const T&)> size_of)
      : count_(count), budget_(budget), make_(std::move(make)), size_of_(std::move(size_of)) {
    for (unsigned t = 0; t < std::max(threads, 1u); ++t) workers_.emplace_back([this] { work(); });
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

  // The next item, in index order; waits until it is made. Call it at most
  // `count` times.
  T take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_.contains(next_take_); });
    auto node = ready_.extract(next_take_++);
    waiting_bytes_ -= size_of_(node.mapped());
    lock.unlock();
    changed_.notify_all();
    return std::move(node.mapped());
  }

 private:
  void work() {
    for (;;) {
      std::size_t i = 0;
      {
        const std::lock_guard lock(mutex_);
        if (stopped_ || next_make_ >= count_) return;
        i = next_make_++;
      }
      T item = make_(i);
      const std::size_t size = size_of_(item);
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return stopped_ || i == next_take_ || waiting_bytes_ + size <= budget_;
      });
      if (stopped_) return;
      waiting_bytes_ += size;
      ready_.emplace(i, std::move(item));
      lock.unlock();
      changed_.notify_all();
    }
  }

  const std::size_t count_;
  const std::size_t budget_;
  const std::function<T(std::size_t)> make_;
  const std::function<std::size_t(const T&)> size_of_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, T> ready_;  // made, not yet taken
  std::size_t next_make_ = 0, next_take_ = 0, waiting_bytes_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace quellmoor_dat::cli
