// An ArchiveBuilder's sink over an OutputFile: the builder writes the new
// archive into the temporary file, which its owner then commits (flushed,
// renamed) or discards. The sink's own flush does nothing, because the
// file is flushed before its rename, the one moment that matters. The first
// write error is kept, to be reported in the platform layer's words.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "platform.hpp"
#include "quellmoor_dat/write_sink.hpp"

namespace quellmoor_dat::cli {

class OutputFileSink final : public WriteSink {
 public:
  explicit OutputFileSink(OutputFile& file) : file_(&file) {}

  std::expected<void, IoError> write_at(std::uint64_t offset,
                                        std::span<const std::uint8_t> bytes) override {
    auto done = file_->write_at(
        offset, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (done) return {};
    if (!error_) error_ = done.error();
    return std::unexpected(IoError{});
  }
  std::expected<void, IoError> flush() override { return {}; }

  [[nodiscard]] const std::optional<WriteError>& error() const { return error_; }

 private:
  OutputFile* file_;
  std::optional<WriteError> error_;
};

}  // namespace quellmoor_dat::cli
