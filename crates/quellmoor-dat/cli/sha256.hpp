// SHA-256, as the tool's manifests record it: through Nettle, or on Windows
// the system's own CNG; both give the same digests for the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace quellmoor_dat::cli {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `bytes`, or what the library said when it failed (only CNG
// can fail).
// Safe to call from many threads at once.
[[nodiscard]] std::expected<Sha256Digest, std::string> sha256(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal, two digits a byte, as sha256sum prints it.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace quellmoor_dat::cli
