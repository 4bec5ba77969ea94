// Each record parser's unpack on the sample archive's checked file of its
// kind. No floor: these are small records, measured to see that none of
// them costs more than its few hundred bytes deserve.
#include <benchmark/benchmark.h>

#include <string>
#include <type_traits>

#include "archive_writer/sample_archive.hpp"
#include "quellmoor_dat/record_kinds.hpp"

namespace quellmoor_dat::bench {
namespace {

template <class Record>
void unpack(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes =
      writer::sample_files(record_kind<Record>.id).front().bytes;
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
  for_each_record_kind([](const auto& kind) {
    using Record = typename std::remove_cvref_t<decltype(kind)>::Record;
    benchmark::RegisterBenchmark(("unpack/" + std::string(kind.name)).c_str(), unpack<Record>);
  });
  return true;
}();

}  // namespace
}  // namespace quellmoor_dat::bench
