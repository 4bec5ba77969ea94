// make_retail_scale_archive OUT [--seed N] [--files N]
//
// Writes a retail-scale archive (see retail_scale_archive.hpp) to OUT and
// prints what it holds. Exit status 0 on success, 2 on a usage error, 1 when
// the archive cannot be written.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "retail_scale_archive.hpp"

namespace {

int usage() {
  // Returns the exit status for a usage error, so main can end with `return usage()`.
  std::fputs("usage: make_retail_scale_archive OUT [--seed N] [--files N]\n", stderr);
  return 2;
}

// Leaves `out` untouched on failure. Base 0 lets the prefix choose the radix: "0x10" gives 16,
// "010" gives 8.
bool parse_number(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // reject a good number.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  // Rejects overflow, text without digits, and trailing characters such as "12x".
  if (errno != 0 || end == text || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = nullptr;
  quellmoor_dat::tools::RetailScaleOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::uint64_t value = 0;
    // An option given last, without its value, fails this test and the next one, as it starts with
    // "-", and so ends in usage().
    if ((arg == "--seed" || arg == "--files") && i + 1 < argc) {
      if (!parse_number(argv[++i], value)) return usage();
      if (arg == "--seed")
        options.seed = value;
      else
        options.files = static_cast<std::size_t>(value);
    } else if (!arg.starts_with("-") && out == nullptr) {
      out = argv[i];
    } else {
      return usage();
    }
  }
  if (out == nullptr) return usage();

  try {
    const auto s = quellmoor_dat::tools::write_retail_scale_archive(out, options);
    std::printf(
        "%s: %zu files (%zu compressed), %zu directory nodes over %zu levels, "
        "%llu bytes stored (%llu expanded), archive %llu bytes\n",
        out, s.files, s.compressed, s.nodes, s.depth,
        static_cast<unsigned long long>(s.stored_bytes),
        static_cast<unsigned long long>(s.expanded_bytes),
        static_cast<unsigned long long>(s.archive_bytes));
  } catch (const std::exception& e) {
    // A file count below the generator's minimum also arrives here as an exception, giving status
    // 1 rather than 2.
    std::fprintf(stderr, "make_retail_scale_archive: %s\n", e.what());
    return 1;
  }
  return 0;
}
