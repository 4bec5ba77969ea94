// read_file_data_into against read_file_data: on archives whose bytes do not
// back what the directory says, the two give the same bytes or the same
// error. The Python binding reads plain files through read_file_data_into,
// everything else through read_file_data, so a difference would show as two
// answers to one question.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <system_error>

#include "quellmoor_dat/internal/archive_open.hpp"
#include "quellmoor_dat/internal/byte_source.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

constexpr std::uint32_t kBlock = 64;  // 60 payload bytes a block
constexpr std::uint32_t kFileSize = 300;
constexpr std::uint64_t kFileSizeField = kHeaderOffset + 8;

// The outcome of a read as one comparable text: the bytes, or the error.
std::string outcome(const std::expected<Bytes, DatError>& got) {
  if (!got) return "error " + got.error().debug();
  return "bytes " + testing::PrintToString(to_vec(*got));
}

std::string outcome_into(const DatDatabase& db, std::uint32_t offset, std::uint32_t size) {
  Bytes buffer(size);
  const auto got = db.read_file_data_into(offset, buffer);
  if (!got) return "error " + got.error().debug();
  return "bytes " + testing::PrintToString(to_vec(buffer));
}

// An archive whose last bytes are one 300-byte chain across five blocks
// (the directory is empty: the reads name the chain themselves); returns the
// image and the chain's first block.
std::pair<ByteVec, std::uint32_t> one_file() {
  writer::ArchiveWriter w(kBlock);
  ByteVec data(kFileSize);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::uint32_t chain = w.store(data);
  return {w.image(), chain};
}

// A source over an image that shrinks to `shrunk_to` bytes once told to,
// a given number of reads later: as a file another program truncates
// mid-read. Its length stays the one measured when the archive was opened.
class ShrinkingSource final : public ByteSource {
 public:
  ShrinkingSource(ByteVec image, std::size_t shrunk_to)
      : image_(std::move(image)), full_(image_.size()), shrunk_to_(shrunk_to) {}

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool) const override {
    const std::size_t end = reads_++ < reads_before_ ? full_ : shrunk_to_;
    std::size_t delivered = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t at = position + delivered;
      if (at >= end) break;
      const std::size_t n = std::min<std::uint64_t>(parts[i].iov_len, end - at);
      std::copy_n(image_.data() + at, n, static_cast<std::uint8_t*>(parts[i].iov_base));
      delivered += n;
      if (n < parts[i].iov_len) break;
    }
    return delivered;
  }
  std::expected<std::uint64_t, int> length() const override { return full_; }
  std::expected<void, int> seek(std::uint64_t) override { return {}; }
  void will_need(std::uint64_t, std::uint64_t) const override {}
  // The file shrinks after `reads` more reads.
  void shrink_after(std::size_t reads) const { reads_before_ = reads_ + reads; }

 private:
  ByteVec image_;
  std::size_t full_;
  std::size_t shrunk_to_;
  mutable std::size_t reads_ = 0;
  mutable std::size_t reads_before_ = ~std::size_t{0};
};

// Both calls on one archive, for each (offset, size) the rows ask; reads
// start at the file's chain, inside it, and past the end.
void expect_agreement(const DatDatabase& db, std::uint32_t chain, const std::string& row) {
  const std::uint32_t length = static_cast<std::uint32_t>(db.file_length());
  const std::pair<std::uint32_t, std::uint32_t> reads[] = {
      {chain, kFileSize},    {chain, kFileSize + 1}, {chain, length}, {chain, length + 100},
      {chain + kBlock, 120}, {length - 10, 8},       {length - 4, 0}, {length, 4},
      {length + kBlock, 1},
  };
  for (const auto& [offset, size] : reads) {
    EXPECT_EQ(outcome_into(db, offset, size), outcome(db.read_file_data(offset, size)))
        << row << ": " << size << " bytes from " << offset;
  }
}

TEST(ReadInto, AgreesWithReadFileDataWhereTheBytesRunShort) {
  const auto [image, chain] = one_file();
  const std::uint32_t stated = get_u32_at(image, kFileSizeField);
  struct Row {
    const char* name;
    std::function<void(ByteVec&)> damage;
  };
  const Row rows[] = {
      {"undamaged", [](ByteVec&) {}},
      {"cut inside the file's last block",
       [&](ByteVec& i) { truncate_to(i, chain + 4 * kBlock + 20); }},
      {"cut inside its first block", [&](ByteVec& i) { truncate_to(i, chain + 10); }},
      {"cut at a block boundary", [&](ByteVec& i) { truncate_to(i, chain + 2 * kBlock); }},
      {"link past the end", [&](ByteVec& i) { set_u32_at(i, chain + kBlock, 0x7FFFFF00); }},
      {"header file_size 0", [](ByteVec& i) { set_u32_at(i, kFileSizeField, 0); }},
      {"header file_size too small",
       [&](ByteVec& i) { set_u32_at(i, kFileSizeField, chain + kBlock); }},
      {"header file_size too large",
       [&](ByteVec& i) { set_u32_at(i, kFileSizeField, stated * 4 + 1); }},
      {"header file_size too large, file cut",
       [&](ByteVec& i) {
         set_u32_at(i, kFileSizeField, stated * 4);
         truncate_to(i, chain + 3 * kBlock + 7);
       }},
  };
  for (const Row& row : rows) {
    ByteVec damaged = image;
    row.damage(damaged);
    auto db = open_image(damaged);
    ASSERT_TRUE(db.has_value()) << row.name << ": " << db.error().debug();
    expect_agreement(*db, chain, row.name);
  }
}

TEST(ReadInto, AgreesWithReadFileDataWhenTheFileShrinksMidRead) {
  const auto [image, chain] = one_file();
  for (const std::size_t shrunk_to :
       {std::size_t{0}, std::size_t{chain + 10}, std::size_t{chain + 2 * kBlock},
        std::size_t{chain + 4 * kBlock + 20}}) {
    for (const std::size_t later_reads : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
      const std::string row = "shrunk to " + std::to_string(shrunk_to) + " after " +
                              std::to_string(later_reads) + " reads";
      // One archive per call, each shrinking at the same read of its own.
      auto open = [&]() {
        auto source = std::make_unique<ShrinkingSource>(image, shrunk_to);
        const ShrinkingSource* s = source.get();
        return std::pair{open_archive(std::move(source)), s};
      };
      auto [plain, plain_source] = open();
      auto [into, into_source] = open();
      ASSERT_TRUE(plain.has_value() && into.has_value()) << row;
      plain_source->shrink_after(later_reads);
      into_source->shrink_after(later_reads);
      EXPECT_EQ(outcome_into(*into, chain, kFileSize),
                outcome(plain->read_file_data(chain, kFileSize)))
          << row;
    }
  }
}

TEST(ReadInto, AgreesWithReadFileDataOnAFileTruncatedAfterOpening) {
  const auto [image, chain] = one_file();
  const auto path = std::filesystem::temp_directory_path() /
                    ("read_into_test_" + std::to_string(std::random_device{}()) + ".dat");
  {
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
    std::fclose(f);
  }
  auto db = DatDatabase::open(path);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  for (const std::uint64_t size :
       {std::uint64_t{chain} + 4 * kBlock + 20, std::uint64_t{chain} + kBlock, std::uint64_t{0}}) {
    std::error_code error;
    std::filesystem::resize_file(path, size, error);
    if (error) {  // Windows refuses to shrink a file another handle has open
      std::filesystem::remove(path, error);
      GTEST_SKIP() << "cannot truncate an open file here: " << error.message();
    }
    EXPECT_EQ(outcome_into(*db, chain, kFileSize), outcome(db->read_file_data(chain, kFileSize)))
        << "truncated to " << size;
  }
  db = std::unexpected(DatError(DatError::Other{"closed"}));  // closes the file first
  std::error_code error;
  std::filesystem::remove(path, error);
}

}  // namespace
}  // namespace quellmoor_dat::test
