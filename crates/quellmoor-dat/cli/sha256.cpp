#include "sha256.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off: bcrypt.h needs windows.h first
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#else
#include <nettle/sha2.h>
#endif

#include <algorithm>
#include <cstdio>

namespace quellmoor_dat::cli {

#ifdef _WIN32

namespace {

std::string status_text(const char* call, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return std::string("SHA-256: ") + call + " failed with status " + code;
}

// The provider is opened once and shared: opening one costs far more than
// hashing a small file, and CNG lets many threads make hashes from one.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
  Provider() {
    status = ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  }
  ~Provider() {
    if (handle != nullptr) ::BCryptCloseAlgorithmProvider(handle, 0);
  }
};

}  // namespace

std::expected<Sha256Digest, std::string> sha256(std::span<const std::uint8_t> bytes) {
  static const Provider provider;
  if (!BCRYPT_SUCCESS(provider.status)) {
    return std::unexpected(status_text("BCryptOpenAlgorithmProvider", provider.status));
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  // CNG keeps the hash object itself when given no buffer for it.
  NTSTATUS status = ::BCryptCreateHash(provider.handle, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return std::unexpected(status_text("BCryptCreateHash", status));
  Sha256Digest digest{};
  const char* failed = nullptr;
  // BCryptHashData takes at most 4 GiB - 1 bytes a call.
  for (std::size_t done = 0; done < bytes.size() && failed == nullptr;) {
    const auto part = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    status = ::BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + done), part, 0);
    if (!BCRYPT_SUCCESS(status)) failed = "BCryptHashData";
    done += part;
  }
  if (failed == nullptr) {
    status = ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (!BCRYPT_SUCCESS(status)) failed = "BCryptFinishHash";
  }
  ::BCryptDestroyHash(hash);
  if (failed != nullptr) return std::unexpected(status_text(failed, status));
  return digest;
}

#else

std::expected<Sha256Digest, std::string> sha256(std::span<const std::uint8_t> bytes) {
  // Nettle's hash cannot fail: no allocation, no provider to load.
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), bytes.data());
  Sha256Digest digest{};
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

#endif

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace quellmoor_dat::cli
