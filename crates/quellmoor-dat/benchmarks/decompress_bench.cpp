// Expansion of compressed files against zlib's inflate on the same data
// (compressed by zlib at level 6), against the previous expansion
// (lrs_baseline), and against a plain copy of the output, the floor;
// compression (what a writer pays for Storage::compressed) against zlib's
// deflate at level 6, with the sizes of the smallest stream the format
// allows (the optimal parse) and of the previous compressor as counters
// (optimal_ratio, baseline_ratio). Every figure is expanded bytes per second, in or out;
// the counter "ratio" is the stored size over the expanded. The corpus is
// real text, a real shared library and real gzip files, whole and cut into
// 4 KB pieces, and generated repeats whose back-references overlap their own
// output (distances below 8, and 8 to 15).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "archive_writer/lrs_encoder.hpp"
#include "bench_data.hpp"
#include "lrs_compress_baseline.hpp"
#include "lrs_decompress_baseline.hpp"
#include "lrs_optimal_parse.hpp"

namespace quellmoor_dat::bench {
namespace {

constexpr std::size_t kPiece = 4096;

struct Streams {
  std::vector<ByteVec> plain;  // the expanded bytes, piece by piece
  std::vector<ByteVec> lrs;    // the same, as the archive stores them
  std::vector<ByteVec> zlib;   // the same, zlib level 6
  std::uint64_t bytes = 0;
  std::size_t largest = 0;
};

const Streams& streams(const std::string& corpus_name, bool whole) {
  static std::map<std::pair<std::string, bool>, Streams> made;
  auto it = made.find({corpus_name, whole});
  if (it != made.end()) return it->second;

  const ByteVec& data = corpus(corpus_name);
  Streams s;
  s.plain = whole ? std::vector<ByteVec>{data} : cut(data, kPiece);
  for (const ByteVec& p : s.plain) {
    s.bytes += p.size();
    s.largest = std::max(s.largest, p.size());
    s.lrs.push_back(writer::lrs_compress(p));
    const Bytes back = decompress_lrs(s.lrs.back());
    const Bytes before = decompress_lrs_baseline(s.lrs.back());
    if (!std::equal(back.begin(), back.end(), p.begin(), p.end()) ||
        !std::equal(before.begin(), before.end(), p.begin(), p.end())) {
      throw std::logic_error("the encoder and decompress_lrs disagree on " + corpus_name);
    }
    uLongf len = compressBound(static_cast<uLong>(p.size()));
    ByteVec z(len);
    if (compress2(z.data(), &len, p.data(), static_cast<uLong>(p.size()), 6) != Z_OK) {
      throw std::runtime_error("zlib compress2 failed");
    }
    z.resize(len);
    s.zlib.push_back(std::move(z));
  }
  return made.emplace(std::pair{corpus_name, whole}, std::move(s)).first->second;
}

void report(benchmark::State& state, const Streams& s, const std::vector<ByteVec>& in) {
  std::uint64_t stored = 0;
  for (const ByteVec& x : in) stored += x.size();
  state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes) * state.iterations());
  state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(s.bytes);
}

template <Bytes (*kExpand)(std::span<const std::uint8_t>)>
void expand_lrs(benchmark::State& state, const std::string& name, bool whole) {
  const Streams& s = streams(name, whole);
  for (auto _ : state) {
    for (const ByteVec& stream : s.lrs) {
      Bytes out = kExpand(stream);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, s, s.lrs);
}

void expand_zlib(benchmark::State& state, const std::string& name, bool whole) {
  const Streams& s = streams(name, whole);
  // One stream state reset between pieces, and one output buffer: zlib at
  // its best, not paying for its set-up on every 4 KB piece.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit failed");
  ByteVec out(s.largest);
  for (auto _ : state) {
    for (const ByteVec& stream : s.zlib) {
      inflateReset(&z);
      z.next_in = const_cast<Bytef*>(stream.data());
      z.avail_in = static_cast<uInt>(stream.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) {
        state.SkipWithError("inflate did not finish");
        inflateEnd(&z);
        return;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  inflateEnd(&z);
  report(state, s, s.zlib);
}

void copy_output(benchmark::State& state, const std::string& name, bool whole) {
  const Streams& s = streams(name, whole);
  ByteVec out(s.largest);
  for (auto _ : state) {
    for (const ByteVec& piece : s.plain) {
      std::memcpy(out.data(), piece.data(), piece.size());
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  report(state, s, s.plain);
}

// The stored sizes of the optimal parse and of the previous compressor, over
// all pieces, worked out once (the optimal parse takes seconds). The
// optimal stream must read back as the input, and nothing may beat it.
struct Yardsticks {
  std::uint64_t optimal = 0;
  std::uint64_t baseline = 0;
};

const Yardsticks& yardsticks(const std::string& corpus_name, bool whole) {
  static std::map<std::pair<std::string, bool>, Yardsticks> made;
  auto it = made.find({corpus_name, whole});
  if (it != made.end()) return it->second;
  const Streams& s = streams(corpus_name, whole);
  Yardsticks y;
  for (std::size_t i = 0; i < s.plain.size(); ++i) {
    const ByteVec& p = s.plain[i];
    const ByteVec optimal = lrs_optimal_parse(p);
    const Bytes back = decompress_lrs(optimal);
    if (!std::equal(back.begin(), back.end(), p.begin(), p.end())) {
      throw std::logic_error("the optimal parse does not read back on " + corpus_name);
    }
    if (s.lrs[i].size() < optimal.size()) {
      throw std::logic_error("lrs_compress beat the optimal parse on " + corpus_name);
    }
    y.optimal += optimal.size();
    y.baseline += lrs_compress_baseline(p).size();
  }
  return made.emplace(std::pair{corpus_name, whole}, y).first->second;
}

void compress_lrs(benchmark::State& state, const std::string& name, bool whole) {
  const Streams& s = streams(name, whole);
  const Yardsticks& y = yardsticks(name, whole);
  for (auto _ : state) {
    for (const ByteVec& piece : s.plain) {
      ByteVec out = writer::lrs_compress(piece);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, s, s.lrs);
  const auto of_input = [&](std::uint64_t size) {
    return static_cast<double>(size) / static_cast<double>(s.bytes);
  };
  state.counters["optimal_ratio"] = of_input(y.optimal);
  state.counters["baseline_ratio"] = of_input(y.baseline);
}

void compress_zlib(benchmark::State& state, const std::string& name, bool whole) {
  const Streams& s = streams(name, whole);
  ByteVec out(compressBound(static_cast<uLong>(s.largest)));
  for (auto _ : state) {
    for (const ByteVec& piece : s.plain) {
      uLongf len = static_cast<uLongf>(out.size());
      if (compress2(out.data(), &len, piece.data(), static_cast<uLong>(piece.size()), 6) != Z_OK) {
        state.SkipWithError("compress2 failed");
        return;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, s, s.zlib);
}

const bool registered = [] {
  for (const char* name : {"text", "binary", "compressed", "repeats_below_8", "repeats_below_16"}) {
    for (bool whole : {true, false}) {
      const std::string base = std::string("decompress/") + name + (whole ? "/whole" : "/4k");
      const std::string n = name;
      benchmark::RegisterBenchmark((base + "/lrs").c_str(), [n, whole](benchmark::State& s) {
        expand_lrs<decompress_lrs>(s, n, whole);
      })->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/lrs_baseline").c_str(), [n,
                                                                      whole](benchmark::State& s) {
        expand_lrs<decompress_lrs_baseline>(s, n, whole);
      })->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/zlib").c_str(), [n, whole](benchmark::State& s) {
        expand_zlib(s, n, whole);
      })->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/memcpy").c_str(), [n, whole](benchmark::State& s) {
        copy_output(s, n, whole);
      })->Unit(benchmark::kMicrosecond);
      if (n.starts_with("repeats")) continue;  // made to exercise the expansion alone
      const std::string to = std::string("compress/") + name + (whole ? "/whole" : "/4k");
      benchmark::RegisterBenchmark((to + "/lrs").c_str(), [n, whole](benchmark::State& s) {
        compress_lrs(s, n, whole);
      })->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((to + "/zlib").c_str(), [n, whole](benchmark::State& s) {
        compress_zlib(s, n, whole);
      })->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace quellmoor_dat::bench
