// The one-writer lock (write_sink.hpp), as the verbs that write an archive
// take it: put and rm through a transaction, pack and compact before they
// replace an existing archive with --force. --wait says how long each
// waits for another writer to let go; any other refusal is at once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "common.hpp"
#include "quellmoor_dat/write_sink.hpp"

namespace quellmoor_dat::cli {

// --wait SECONDS (0 to 86400; fractions allowed), if given: how long to
// wait for another writer's lock; a bad value is a usage error.
[[nodiscard]] std::expected<std::chrono::milliseconds, int> wait_option(const Verb& verb,
                                                                        const ParsedArgs& args);

// Whether `error` is the refusal of a second writer.
[[nodiscard]] bool is_writer_locked(const DatError& error);

// `attempt()`, tried again for up to `wait` while it fails because another
// writer holds the lock; any other result ends the wait at once.
template <class Attempt>
auto while_locked(std::chrono::milliseconds wait, Attempt attempt) -> decltype(attempt()) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto result = attempt();
    const auto now = std::chrono::steady_clock::now();
    if (result || !is_writer_locked(result.error()) || now >= deadline) return result;
    std::this_thread::sleep_for(
        std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// The writer lock of the archive at `path`, which a verb is about to
// replace whole, held until the result is dropped: so that no transaction
// is under way in it while it is replaced, nor begins before it is. Null
// when nothing there can be opened for update (no file, a link, a
// directory, a file this user may not write): no writer can hold the lock
// of such a name either. DatError when another writer holds it past `wait`.
// (On Windows the lock is only waited for, not held: a rename over a file
// that a writer holds open fails there.)
[[nodiscard]] std::expected<std::unique_ptr<UpdateFile>, DatError> lock_for_replace(
    const std::string& path, std::chrono::milliseconds wait);

}  // namespace quellmoor_dat::cli
