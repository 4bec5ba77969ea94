// Writes the seed corpora of the fuzz targets: make_seeds <dir> fills
// <dir>/<target>/ with inputs built by the archive writer: the sample
// archive in a few shapes, its files (as the record targets' seeds, and
// their stored compressed bytes as the decompress target's), hand-built
// directory nodes, and field lists for the field readers. Every run thus
// starts from well-formed inputs and from a few deliberately damaged ones.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/lrs_encoder.hpp"
#include "archive_writer/sample_archive.hpp"
#include "quellmoor_dat/internal/debug_text.hpp"
#include "quellmoor_dat/record_kinds.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quellmoor_dat;
using namespace quellmoor_dat::writer;
using Buffer = std::vector<std::uint8_t>;

class SeedSet {
 public:
  explicit SeedSet(fs::path root) : root_(std::move(root)) {}

  void add(const std::string& target, const std::string& name,
           std::span<const std::uint8_t> bytes) {
    const fs::path dir = root_ / target;
    fs::create_directories(dir);
    write_file(dir / name, bytes);
    ++written_[target];
  }

  void summary() const {
    for (const auto& [target, n] : written_) std::printf("%-20s %zu seeds\n", target.c_str(), n);
  }

 private:
  fs::path root_;
  std::map<std::string, std::size_t> written_;
};

// Archive images seed both targets that take one: archive and verify.
void archive_seeds(SeedSet& all) {
  struct Both {
    SeedSet& set;
    void add(const char*, const char* name, const Buffer& image) {
      set.add("archive", name, image);
      set.add("verify", name, image);
    }
  } seeds{all};
  seeds.add("archive", "sample", build_sample_archive());
  SampleOptions flat;
  flat.per_node = kNodeEntries;
  seeds.add("archive", "sample-one-node", build_sample_archive(flat));
  SampleOptions unreadable;
  unreadable.unreadable = {SampleKind::TabooTable};
  unreadable.per_node = 2;
  seeds.add("archive", "sample-unreadable-taboo", build_sample_archive(unreadable));
  {
    ArchiveWriter w(256);
    seeds.add("archive", "empty", w.image());
  }
  {
    // Small blocks, so that nodes and files span chains of several blocks.
    ArchiveWriter w(256);
    w.add_file(0x15000001, encode_render_texture(sample_render_texture()), true);
    w.add_file(0x0E00001A, encode_bad_data(0x0E00001A, sample_bad_data_pairs()));
    w.add_file(0x06000002, {});
    w.build_directory(1);
    Buffer image = w.image();
    seeds.add("archive", "small-blocks", image);
    // The root node linked to itself through its first branch.
    const std::uint32_t root = get_u32_at(image, kHeaderOffset + 32);
    Buffer looped = image;
    set_u32_at(looped, root + 4, root);
    seeds.add("archive", "node-links-itself", looped);
    Buffer truncated = image;
    truncate_to(truncated, image.size() - 300);
    seeds.add("archive", "truncated", truncated);
  }
  {
    // A hand-made node whose count claims more than 61 entries.
    ArchiveWriter w(512);
    NodeSpec node;
    node.entries.push_back(w.add_file(0x0E010001, encode_quality_filter(sample_quality_filter())));
    node.entry_count = 62;
    w.set_root(w.write_node(node));
    seeds.add("archive", "node-count-62", w.image());
  }
  // Recipes for the verify target's generated archives: 'G', a block size
  // (two bytes), a file count, each file's size and compression, the
  // entries per node, a free block or not, then (offset, value) pokes.
  all.add("verify", "generated-grid", Buffer{'G', 0xFB, 0x03, 3, 40, 1, 90, 0, 3, 0, 2, 0});
  all.add("verify", "generated-odd-blocks",
          Buffer{'G', 0x27, 0x01, 5, 9, 0, 200, 1, 1, 1, 0, 0, 2, 0, 1, 1});
  all.add("verify", "generated-poked",
          Buffer{'G', 0x00, 0x01, 4, 30, 0, 60, 1, 5, 0, 0, 1, 2, 0x10, 0x05, 0, 0x40, 7, 0});
}

// Each file of the sample archive: parsed files seed their record target,
// compressed ones also seed the decompress target with their stored bytes.
void piece_seeds(SeedSet& seeds) {
  const Buffer image = build_sample_archive();
  auto db = DatDatabase::open_memory_view(image);
  if (!db) {
    std::fprintf(stderr, "the sample archive does not open: %s\n", db.error().debug().c_str());
    std::exit(1);
  }
  for (const DatFileEntry& entry : db->files()) {
    // A record target is named by its kind's key.
    if (const auto kind = kind_of_file(entry.id)) {
      auto bytes = db->get_file(entry.id);
      if (bytes) seeds.add(std::string(kind_info(*kind).key), "sample-" + hex8(entry.id), *bytes);
    }
    if (entry.is_compressed()) {
      auto stored = db->read_file_data(entry.offset, entry.size);
      if (stored) seeds.add("decompress", "stored-" + hex8(entry.id), *stored);
    }
  }
}

void record_seeds(SeedSet& seeds) {
  RenderTexture negative = sample_render_texture();
  negative.textures.clear();
  Buffer bytes = encode_render_texture(negative);
  set_u32_at(bytes, 9, 0x80000000u);
  seeds.add("render_texture", "negative-count", bytes);

  seeds.add("taboo_table", "non-ascii-and-repeated-key",
            encode_taboo_table(0x0E00001E, {{1, {1, 1, {"x", "", "\u20AC"}}}, {1, {2, 2, {"y"}}}}));
  seeds.add("name_filter_table", "two-languages",
            encode_name_filter_table(0x0E000020, {{1, {2, 3, 4, 5, "-'", {"th", "ch", "ph"}}},
                                                  {2, {1, 1, 1, 1, "\u00E9", {"\U0001F600"}}}}));
  seeds.add("bad_data", "repeated-key", encode_bad_data(0x0E00001A, {{7, 1}, {7, 2}, {8, 0}}));
}

void decompress_seeds(SeedSet& seeds) {
  const std::vector<std::pair<std::string, Buffer>> raw = {
      {"overlap", {6, 0, 0, 0, 0x40, 0x61, 0x01, 0x03}},
      {"distance-beyond-output", {4, 0, 0, 0, 0x20, 0x61, 0x62, 0x0A, 0x00}},
      {"capped", {3, 0, 0, 0, 0x40, 0x61, 0x01, 0x0F}},
      {"distance-zero", {0x10, 0, 0, 0, 0x40, 0x61, 0x00, 0x00}},
      {"two-flag-bytes",
       {0x0A, 0, 0, 0, 0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x00, 0x69}},
      {"reference-before-output", {5, 0, 0, 0, 0x80, 0x01, 0x00, 0x61}},
      {"huge-declared", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x61, 0x62}},
      {"short", {1, 2, 3}},
  };
  for (const auto& [name, bytes] : raw) seeds.add("decompress", name, bytes);
  Buffer ramp;
  for (int i = 0; i < 3000; ++i) ramp.push_back(static_cast<std::uint8_t>(i * i >> 3));
  seeds.add("decompress", "ramp", lrs_compress(ramp));
}

// Inputs to compress: text that repeats, a run of one byte longer than a
// reference, bytes that never repeat, and the empty string.
void compress_seeds(SeedSet& seeds) {
  Buffer text;
  for (int i = 0; i < 60; ++i) {
    for (const char c : std::string("the quick brown fox ") + std::to_string(i)) text.push_back(c);
  }
  seeds.add("compress", "text", text);
  seeds.add("compress", "run", Buffer(5000, 0x41));
  Buffer noise;
  std::uint32_t x = 1;
  for (int i = 0; i < 3000; ++i)
    noise.push_back(static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24));
  seeds.add("compress", "noise", noise);
  seeds.add("compress", "empty", Buffer{});
  Buffer far;  // a match 4096 bytes back, one past the farthest reference
  for (int i = 0; i < 4096; ++i) far.push_back(static_cast<std::uint8_t>(i * 7));
  for (int i = 0; i < 32; ++i) far.push_back(static_cast<std::uint8_t>(i * 7));
  seeds.add("compress", "just-out-of-reach", far);
}

void field_reader_seeds(SeedSet& seeds) {
  // Selector byte % 3: 0 compressed u32, 1 .NET string, 2 UTF-16 string.
  Buffer u32s;
  for (std::uint32_t v : {0u, 0x7Fu, 0x80u, 0x3FFFu, 0x4000u, 0x01020304u, 0x3FFFFFFFu}) {
    put_u8(u32s, 0);
    put_compressed_u32(u32s, v);
  }
  seeds.add("field_readers", "compressed-u32", u32s);

  Buffer dotnet;
  for (const Buffer& s : {Buffer{}, Buffer{'a', 'b', 'c'}, Buffer{0x80, 0x81, 0x8D, 0xFF},
                          Buffer{0xEF, 0xBB, 0xBF, 0x41, 0xE2, 0x82, 0xAC, 0xC3},
                          Buffer{0xFF, 0xFE, 0x41, 0x00, 0x00, 0xD8},
                          Buffer{0xFE, 0xFF, 0x00, 0x41}, Buffer(200, 0x61)}) {
    put_u8(dotnet, 1);
    put_dotnet_bytes(dotnet, s);
  }
  seeds.add("field_readers", "dotnet", dotnet);
  seeds.add("field_readers", "dotnet-long-prefix", Buffer{1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x61});
  seeds.add("field_readers", "dotnet-six-byte-prefix",
            Buffer{1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

  Buffer unicode;
  for (const std::vector<char16_t>& units :
       {std::vector<char16_t>{}, {'H', 'i'}, {0xD800}, {0xD83D, 0xDE00, 0xDC00, 0x20AC}}) {
    put_u8(unicode, 2);
    put_unicode_units(unicode, units);
  }
  seeds.add("field_readers", "unicode", unicode);

  Buffer mixed;
  put_u8(mixed, 0);
  put_compressed_u32(mixed, 300);
  put_u8(mixed, 1);
  put_dotnet_string(mixed, "pattern");
  put_u8(mixed, 2);
  put_unicode_string(mixed, "th");
  seeds.add("field_readers", "mixed", mixed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output-dir>\n", argv[0]);
    return 2;
  }
  SeedSet seeds{fs::path(argv[1])};
  archive_seeds(seeds);
  piece_seeds(seeds);
  record_seeds(seeds);
  decompress_seeds(seeds);
  compress_seeds(seeds);
  field_reader_seeds(seeds);
  seeds.summary();
  return 0;
}
