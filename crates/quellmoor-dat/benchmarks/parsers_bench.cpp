// Each record parser's unpack on the sample archive's file of its kind. No
// floor: these are small records, measured to see that none of them costs
// more than its few hundred bytes deserve.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/sample_archive.hpp"
#include "bench_data.hpp"
#include "quellmoor_dat/file_type/bad_data.hpp"
#include "quellmoor_dat/file_type/name_filter_table.hpp"
#include "quellmoor_dat/file_type/quality_filter.hpp"
#include "quellmoor_dat/file_type/render_texture.hpp"
#include "quellmoor_dat/file_type/taboo_table.hpp"

namespace quellmoor_dat::bench {
namespace {

// The sample archive's bytes of file `id`.
Bytes sample_file(std::uint32_t id) {
  static const writer::TempArchive file(writer::build_sample_archive(), "bench-sample");
  static const DatDatabase db = [] {
    auto opened = DatDatabase::open(file.path());
    if (!opened) throw std::runtime_error("cannot open the sample archive");
    return std::move(*opened);
  }();
  auto bytes = db.get_file(id);
  if (!bytes) throw std::runtime_error("the sample archive lacks a file: " + bytes.error().debug());
  return std::move(*bytes);
}

template <class Record>
void unpack(benchmark::State& state, std::uint32_t id) {
  const Bytes bytes = sample_file(id);
  for (auto _ : state) {
    auto record = Record::unpack(bytes);
    if (!record) {
      state.SkipWithError(record.error().debug().c_str());
      return;
    }
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

const bool registered = [] {
  benchmark::RegisterBenchmark("unpack/RenderTexture",
                               [](benchmark::State& s) { unpack<RenderTexture>(s, 0x15000001); });
  benchmark::RegisterBenchmark("unpack/QualityFilter",
                               [](benchmark::State& s) { unpack<QualityFilter>(s, 0x0E010001); });
  benchmark::RegisterBenchmark("unpack/TabooTable",
                               [](benchmark::State& s) { unpack<TabooTable>(s, 0x0E00001E); });
  benchmark::RegisterBenchmark("unpack/NameFilterTable",
                               [](benchmark::State& s) { unpack<NameFilterTable>(s, 0x0E000020); });
  benchmark::RegisterBenchmark("unpack/BadData",
                               [](benchmark::State& s) { unpack<BadData>(s, 0x0E00001A); });
  return true;
}();

}  // namespace
}  // namespace quellmoor_dat::bench
