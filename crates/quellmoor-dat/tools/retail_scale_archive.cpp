#include "retail_scale_archive.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/lrs_encoder.hpp"
#include "archive_writer/sample_archive.hpp"
#include "quellmoor_dat/record_kinds.hpp"

namespace quellmoor_dat::tools {
namespace {

// splitmix64: small, fast, and the same sequence on every platform (the
// standard distributions are not), so a seed names one archive everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Log-uniform in [lo, hi]: as many files of 10-100 bytes as of 10-100 KB.
  std::uint32_t log_uniform(std::uint32_t lo, std::uint32_t hi) {
    const double v =
        std::exp(std::log(double(lo)) + unit() * (std::log(double(hi)) - std::log(double(lo))));
    return std::clamp(static_cast<std::uint32_t>(v), lo, hi);
  }

 private:
  std::uint64_t state_;
};

enum class Content { Structured, Binary, Text };

// One family of files: an id range, how many of the archive's files it has,
// how large they are and how often they are stored compressed.
struct Family {
  std::uint32_t first_id;
  double share;  // of all files
  std::uint32_t min_size, max_size;
  double compressed;  // probability
  Content content;
  std::optional<RecordKindId> record = std::nullopt;  // a family of records
  double huge = 0;                                    // probability of a 1-4 MB file instead
};

// Shaped loosely on a game client's portal archive: many small models and
// surfaces, textures from tiny to large, a few large sounds. Shares sum to 1.
constexpr Family kFamilies[] = {
    {0x01000001, 0.26, 40, 6000, 0.35, Content::Structured},                     // models
    {0x02000001, 0.05, 60, 6000, 0.35, Content::Structured},                     // setups
    {0x03000001, 0.05, 200, 16000, 0.35, Content::Structured},                   // animations
    {0x04000001, 0.03, 1024, 2048, 0.0, Content::Binary},                        // palettes
    {0x05000001, 0.09, 12, 64, 0.0, Content::Structured},                        // surface textures
    {0x06000001, 0.16, 200, 12000, 0.12, Content::Binary, std::nullopt, 0.001},  // textures
    {0x07000001, 0.01, 2000, 60000, 0.1, Content::Binary},                       // fonts
    {0x08000001, 0.09, 12, 200, 0.0, Content::Structured},                       // surfaces
    {0x0A000001, 0.006, 8000, 300000, 0.0, Content::Binary, std::nullopt, 0.02},  // sounds
    {0x0D000001, 0.08, 100, 16000, 0.35, Content::Structured},                    // environments
    {0x0E000001, 0.0003, 100, 100000, 0.5, Content::Structured},                  // tables
    {0x0E010001, 0.004, 0, 0, 0.5, Content::Structured, RecordKindId::QualityFilter},
    {0x0E020001, 0.004, 50, 4000, 0.3, Content::Structured},
    {0x0F000001, 0.02, 16, 1024, 0.0, Content::Structured},  // palette sets
    {0x10000001, 0.01, 200, 4000, 0.3, Content::Structured},
    {0x12000001, 0.03, 200, 8000, 0.3, Content::Structured},
    {0x13000001, 0.005, 1000, 30000, 0.5, Content::Structured},
    {0x15000001, 0.02, 0, 0, 0.2, Content::Structured, RecordKindId::RenderTexture},
    {0x22000001, 0.01, 500, 50000, 0.6, Content::Text},  // string tables
    {0x30000001, 0.1047, 30, 10000, 0.3, Content::Structured},
};
constexpr std::uint32_t kHugeMin = 1 << 20, kHugeMax = 4 << 20;

// The record kinds stored at one fixed id: the tables.
constexpr auto kTables = [] {
  std::array<RecordKindId,
             std::ranges::count_if(kKindInfos, [](const KindInfo& k) { return k.ids.is_single(); })>
      tables{};
  std::size_t n = 0;
  for (const KindInfo& kind : kKindInfos) {
    if (kind.ids.is_single()) tables[n++] = kind.id;
  }
  return tables;
}();

bool is_table_id(std::uint32_t id) {
  return std::ranges::any_of(kTables, [&](RecordKindId k) { return kind_info(k).ids.value == id; });
}

// The tables and at least one file of each family.
constexpr std::size_t kMinFiles = kTables.size() + std::size(kFamilies);

struct Planned {
  std::uint32_t id;
  std::uint32_t size;  // expanded size; 0 for records, which size themselves
  std::uint32_t family;
  bool compress;
  std::optional<RecordKindId> record;
  std::uint64_t seed;
};

// Shared building material for file contents: short fragments repeated with
// a skew, as records and meshes repeat their field patterns.
struct Material {
  std::vector<std::vector<std::uint8_t>> fragments;
  std::vector<std::string> words;

  explicit Material(Rng& rng) {
    for (int i = 0; i < 512; ++i) {
      std::vector<std::uint8_t> f(4 + rng.below(21));
      for (auto& b : f)
        b = static_cast<std::uint8_t>(rng.below(4) == 0 ? rng.next() : rng.below(16));
      fragments.push_back(std::move(f));
    }
    static constexpr const char* kSyllables[] = {"ka",  "ra",  "mo", "ren", "th",  "el",
                                                 "an",  "is",  "or", "qu",  "ell", "moor",
                                                 "ash", "var", "in", "o"};
    for (int i = 0; i < 2000; ++i) {
      std::string w;
      for (std::uint64_t n = 1 + rng.below(4); n > 0; --n) w += kSyllables[rng.below(16)];
      words.push_back(std::move(w));
    }
  }
};

void fill(std::vector<std::uint8_t>& out, std::size_t size, Content content, Rng& rng,
          const Material& m) {
  switch (content) {
    case Content::Structured:
      while (out.size() < size) {
        // Low indices far more often than high ones.
        const std::size_t i = std::min(rng.below(512), rng.below(512));
        out.insert(out.end(), m.fragments[i].begin(), m.fragments[i].end());
        if (rng.below(6) == 0) {
          for (std::uint64_t n = 1 + rng.below(6); n > 0; --n)
            out.push_back(static_cast<std::uint8_t>(rng.next()));
        }
      }
      break;
    case Content::Binary:
      // Mostly noise, with runs of flat colour and repeated rows.
      while (out.size() < size) {
        const std::uint64_t r = rng.next();
        if ((r & 7) == 0 && out.size() > 256) {
          const std::size_t back = 1 + (r >> 8) % 256;
          const std::size_t n = 16 + (r >> 20) % 64;
          for (std::size_t k = 0; k < n; ++k) out.push_back(out[out.size() - back]);
        } else if ((r & 7) == 1) {
          out.insert(out.end(), 16 + (r >> 8) % 48, static_cast<std::uint8_t>(r >> 32));
        } else {
          for (int k = 0; k < 8; ++k) {
            const std::uint64_t v = rng.next();
            for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
          }
        }
      }
      break;
    case Content::Text:
      while (out.size() < size) {
        const std::string& w = m.words[std::min(rng.below(2000), rng.below(2000))];
        out.insert(out.end(), w.begin(), w.end());
        out.push_back(rng.below(12) == 0 ? '\n' : ' ');
      }
      break;
  }
  out.resize(size);
}

class Generator {
 public:
  explicit Generator(const RetailScaleOptions& options) : rng_(options.seed), material_(rng_) {}

  RetailScaleSummary run(const std::filesystem::path& path, std::size_t files) {
    if (files < kMinFiles) {
      throw std::invalid_argument("a retail-scale archive needs at least " +
                                  std::to_string(kMinFiles) + " files");
    }
    plan(files);
    std::sort(plan_.begin(), plan_.end(),
              [](const Planned& a, const Planned& b) { return a.id < b.id; });
    summary_.files = plan_.size();

    // The directory's tree, each file stored when the tree reaches its
    // entry, streamed to the file as it grows.
    writer::FileSink file(path);
    writer::ArchiveWriter writer(1024, file);
    const writer::DirectoryShape shape = writer.write_tree(
        plan_.size(), kNodeEntries, [&](std::size_t i) { return store(writer, plan_[i]); });
    summary_.nodes = shape.nodes;
    summary_.depth = shape.depth;
    summary_.archive_bytes = writer.finish();
    file.close();
    return summary_;
  }

 private:
  void plan(std::size_t files) {
    // The tables first, then each family's share of the rest.
    for (const RecordKindId table : kTables) {
      plan_.push_back({kind_info(table).ids.value, 0, 10, rng_.below(2) == 0, table, rng_.next()});
    }
    const std::size_t rest = files - plan_.size();
    std::size_t assigned = 0;
    constexpr std::size_t kCount = std::size(kFamilies);
    for (std::uint32_t f = 0; f < kCount; ++f) {
      const Family& fam = kFamilies[f];
      const std::size_t left = kCount - f - 1;  // families after this one, one file each
      const std::size_t n =
          f + 1 == kCount
              ? rest - assigned
              : std::clamp<std::size_t>(static_cast<std::size_t>(fam.share * double(rest)), 1,
                                        rest - assigned - left);
      assigned += n;
      std::uint32_t id = fam.first_id;
      for (std::size_t i = 0; i < n; ++i) {
        // Sparse ids, as archives that lost files over the years have them.
        if (i > 0) id += 1 + static_cast<std::uint32_t>(rng_.below(3) == 0 ? rng_.below(8) : 0);
        while (is_table_id(id)) ++id;
        const bool huge = fam.huge > 0 && rng_.unit() < fam.huge;
        std::uint32_t size = fam.record ? 0
                             : huge     ? rng_.log_uniform(kHugeMin, kHugeMax)
                                        : rng_.log_uniform(fam.min_size, fam.max_size);
        const bool compress = rng_.unit() < fam.compressed;
        plan_.push_back({id, size, f, compress, fam.record, rng_.next()});
        if (fam.first_id >> 24 >= 5 && fam.first_id >> 24 <= 7) texture_ids_.push_back(id);
      }
    }
  }

  // A family's first record is the sample archive's checked one; the rest
  // are made up, and the tables hold the sample's values.
  std::vector<std::uint8_t> record_contents(const Planned& p, RecordKindId kind, Rng& rng) {
    switch (kind) {
      case RecordKindId::RenderTexture: {
        RenderTexture rt = writer::sample_render_texture();
        if (p.id != kFamilies[p.family].first_id) {
          rt = RenderTexture{p.id,
                             static_cast<std::int32_t>(rng.below(5)) - 1,
                             static_cast<std::uint8_t>(rng.below(4)),
                             {}};
          for (std::uint64_t n = 1 + rng.below(6); n > 0; --n) {
            rt.textures.push_back(texture_ids_[rng.below(texture_ids_.size())]);
          }
        }
        return writer::encode_render_texture(rt);
      }
      case RecordKindId::QualityFilter: {
        QualityFilter qf = writer::sample_quality_filter();
        if (p.id != kFamilies[p.family].first_id) {
          qf = QualityFilter{};
          qf.id = p.id;
          for (auto* list : {&qf.int_stat_filter, &qf.bool_stat_filter, &qf.float_stat_filter,
                             &qf.did_stat_filter, &qf.skill_stat_filter}) {
            for (std::uint64_t n = rng.below(40); n > 0; --n)
              list->push_back(static_cast<std::uint32_t>(1 + rng.below(400)));
          }
          qf.int_stat_filter.push_back(1);
        }
        return writer::encode_quality_filter(qf);
      }
      case RecordKindId::TabooTable:
        return writer::encode_taboo_table(p.id, writer::sample_taboo_entries());
      case RecordKindId::NameFilterTable:
        return writer::encode_name_filter_table(p.id, writer::sample_name_filter_languages());
      case RecordKindId::BadData: {
        writer::BadDataPairs pairs = writer::sample_bad_data_pairs();
        for (std::uint32_t wcid = 3000; wcid < 3400;
             wcid += 1 + static_cast<std::uint32_t>(rng.below(5))) {
          pairs.emplace_back(wcid, 1);
        }
        return writer::encode_bad_data(p.id, pairs);
      }
    }
    throw std::invalid_argument("no generator for this record kind");
  }

  std::vector<std::uint8_t> contents(const Planned& p) {
    Rng rng(p.seed);
    if (p.record) return record_contents(p, *p.record, rng);
    // Files start with their own id, as most of the archive's records do.
    std::vector<std::uint8_t> out;
    out.reserve(p.size + 256);
    for (int i = 0; i < 4 && out.size() < p.size; ++i)
      out.push_back(static_cast<std::uint8_t>(p.id >> (8 * i)));
    fill(out, p.size, kFamilies[p.family].content, rng, material_);
    return out;
  }

  DatFileEntry store(writer::ArchiveWriter& writer, const Planned& p) {
    const std::vector<std::uint8_t> bytes = contents(p);
    const std::vector<std::uint8_t> stored = p.compress ? writer::lrs_compress(bytes) : bytes;
    DatFileEntry e;
    e.bit_flags = p.compress ? 1u : 0u;
    e.id = p.id;
    e.offset = writer.store(stored);
    e.size = static_cast<std::uint32_t>(stored.size());
    e.timestamp = 0x5F000000u + static_cast<std::uint32_t>(p.seed % 100000000);
    e.version = 1 + static_cast<std::uint32_t>(p.seed >> 60);
    summary_.compressed += p.compress ? 1 : 0;
    summary_.stored_bytes += stored.size();
    summary_.expanded_bytes += bytes.size();
    return e;
  }

  Rng rng_;
  Material material_;
  std::vector<Planned> plan_;
  std::vector<std::uint32_t> texture_ids_;
  RetailScaleSummary summary_;
};

}  // namespace

RetailScaleSummary write_retail_scale_archive(const std::filesystem::path& path,
                                              const RetailScaleOptions& options) {
  Generator generator(options);
  return generator.run(path, options.files);
}

}  // namespace quellmoor_dat::tools
