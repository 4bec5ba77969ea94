// The archive the verify tests damage: three files over several blocks, one
// compressed, in a tree of two-entry nodes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quellmoor_dat::test {

constexpr std::uint32_t kBlock = 256;
constexpr std::uint32_t kHeaderEnd = kHeaderOffset + kHeaderSize;

// `before` runs before the directory is written (and may write its
// own), `after` on the image.
struct Fixture {
  writer::ArchiveWriter w;
  std::vector<DatFileEntry> files;
  std::uint32_t mark = 0;  // the offset a case expects named
  ByteVec image;

  explicit Fixture(const std::function<void(Fixture&)>& before = {},
                   const std::function<void(Fixture&)>& after = {}, std::uint32_t block = kBlock)
      : w(block) {
    if (before_files) before_files(*this);
    files = {w.add_file(0x15000001, ByteVec(600, 0x15)),
             w.add_file(0x0E010001, bytes({1, 2, 3, 4, 5})),
             w.add_file(0x06000001, text_bytes(std::string(400, 'z')), true)};
    if (before) before(*this);
    if (w.header().root_offset == 0) w.build_directory(2);
    image = w.image();
    if (after) after(*this);
  }

  // Runs before the three files are stored (to move where blocks lie).
  static inline std::function<void(Fixture&)> before_files;
};

// Sets Fixture::before_files for one scope.
struct BeforeFiles {
  explicit BeforeFiles(std::function<void(Fixture&)> f) { Fixture::before_files = std::move(f); }
  ~BeforeFiles() { Fixture::before_files = nullptr; }
};

}  // namespace quellmoor_dat::test
