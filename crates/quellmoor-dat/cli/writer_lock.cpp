#include "writer_lock.hpp"

#include <optional>

#include "platform.hpp"

namespace quellmoor_dat::cli {

std::expected<std::chrono::milliseconds, int> wait_option(const Verb& verb,
                                                          const ParsedArgs& args) {
  const auto text = args.option("--wait");
  if (!text) return std::chrono::milliseconds(0);
  // Whole seconds and up to three decimals, as sqlite3's .timeout in
  // seconds rather than milliseconds.
  const std::string_view t = *text;
  const auto dot = t.find('.');
  const auto whole = parse_number(t.substr(0, dot), 86400);
  std::optional<std::uint32_t> millis = 0;
  if (dot != std::string_view::npos) {
    std::string fraction(t.substr(dot + 1));
    millis = fraction.empty() || fraction.size() > 3 ? std::nullopt : parse_number(fraction, 999);
    if (millis) {
      for (std::size_t i = fraction.size(); i < 3; ++i) *millis *= 10;
    }
  }
  if (t.starts_with("0x") || !whole || !millis) {
    return std::unexpected(usage_error(
        verb.name, "--wait takes seconds from 0 to 86400 (2, 0.5), not " + arg_text(t), verb.help));
  }
  return std::chrono::milliseconds(std::uint64_t{*whole} * 1000 + *millis);
}

bool is_writer_locked(const DatError& error) {
  const auto* path_error = error.get_if<DatError::PathError>();
  return path_error != nullptr && path_error->source.message == kWriterLockedMessage;
}

std::expected<std::unique_ptr<UpdateFile>, DatError> lock_for_replace(
    const std::string& path, std::chrono::milliseconds wait) {
  auto held = while_locked(wait, [&] { return open_file_for_update(path_from_utf8(path)); });
#ifdef _WIN32
  // Held there, the lock (a handle that shares no writing) would make the
  // rename fail: it is let go at once. A writer that comes after is safe
  // all the same, since Windows refuses to rename over a file held so.
  if (held) return nullptr;
#else
  if (held) return std::move(*held);
#endif
  if (is_writer_locked(held.error())) return std::unexpected(std::move(held).error());
  return nullptr;
}

}  // namespace quellmoor_dat::cli
