// Micro-benchmarks of the reading layer: the line pass that finds records and their
// position fields (per core: run under `taskset -c 0`), the in-place conversions against
// parseDecimal, and the dispatch of many tiny tasks to the worker pool.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/fast_decimal.h"
#include "engine/map_scanner.h"
#include "engine/map_source.h"
#include "engine/number_parse.h"
#include "engine/worker_pool.h"
#include "splitmix.h"

namespace {

struct Random : sparsik::bench::SplitMix64 {
  Random() : SplitMix64(7) {}
};

// A .bim text of `records` records on 22 chromosomes, like the synthetic benchmark map.
std::string bimText(std::size_t records) {
  Random random;
  std::string text;
  std::uint64_t bp = 10000;
  double cm = 0;
  char line[128];
  for (std::size_t i = 0; i < records; ++i) {
    const std::size_t chromosome = 1 + i * 22 / records;
    bp += 1 + random.next() % 300;
    cm += static_cast<double>(random.next() % 1000) * 1e-6;
    const int n = std::snprintf(line, sizeof line, "%zu\trs%zu\t%.6f\t%llu\tA\tG\n", chromosome, i,
                                cm, static_cast<unsigned long long>(bp));
    text.append(line, static_cast<std::size_t>(n));
  }
  return text;
}

// A file holding `text`, removed when the object goes.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/sparsik-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    path = name;
    const ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// The survey's whole reading pass over a mapped plain file: records, positions, names.
void BM_ScanPlainFile(benchmark::State& state) {
  const std::string text = bimText(static_cast<std::size_t>(state.range(0)));
  const TempFile file(text);
  for (auto _ : state) {
    sparsik::MapSource source = sparsik::MapSource::open(file.path);
    sparsik::MapScanner scanner(source, 6, 3, 64);
    sparsik::BatchFacts facts;
    std::size_t records = 0;
    while (scanner.nextBatch(facts)) records += facts.count;
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanPlainFile)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Position fields as the map holds them.
std::string positionFields() {
  Random random;
  std::string fields;
  char token[32];
  for (int i = 0; i < 100000; ++i) {
    const int n = i % 2 == 0
                      ? std::snprintf(token, sizeof token, "%.6f ",
                                      static_cast<double>(random.next() % 300000000) * 1e-6)
                      : std::snprintf(token, sizeof token, "%llu ",
                                      static_cast<unsigned long long>(random.next() % 250000000));
    fields.append(token, static_cast<std::size_t>(n));
  }
  return fields;
}

void BM_ConvertInPlace(benchmark::State& state) {
  const std::string fields = positionFields();
  for (auto _ : state) {
    double sum = 0;
    for (const char* p = fields.data(); p < fields.data() + fields.size();) {
      sum += sparsik::parseTokenDecimal(p);
      while (*p != ' ') ++p;
      ++p;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fields.size()));
}
BENCHMARK(BM_ConvertInPlace);

void BM_ConvertWordAtATime(benchmark::State& state) {
  const std::string fields = positionFields() + std::string(64, ' ');
  const char* const end = fields.data() + fields.size();
  for (auto _ : state) {
    double sum = 0;
    for (const char* p = fields.data(); p < end - 64;) {
      sum += sparsik::parseTokenDecimal(p, end);
      while (*p != ' ') ++p;
      ++p;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (fields.size() - 64)));
}
BENCHMARK(BM_ConvertWordAtATime);

#if defined(__x86_64__) || defined(__i386__)
void BM_ConvertAvx2(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2");
    return;
  }
  const std::string fields = positionFields() + std::string(64, ' ');
  const char* const end = fields.data() + fields.size();
  for (auto _ : state) {
    double sum = 0;
    for (const char* p = fields.data(); p < end - 64;) {
      sum += sparsik::parseTokenDecimalAvx2(p, end);
      while (*p != ' ') ++p;
      ++p;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (fields.size() - 64)));
}
BENCHMARK(BM_ConvertAvx2);
#endif

void BM_ConvertParseDecimal(benchmark::State& state) {
  const std::string fields = positionFields();
  for (auto _ : state) {
    double sum = 0;
    for (const char* p = fields.data(); p < fields.data() + fields.size();) {
      const char* end = p;
      while (*end != ' ') ++end;
      sum += sparsik::parseDecimal(std::string_view(p, static_cast<std::size_t>(end - p)));
      p = end + 1;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fields.size()));
}
BENCHMARK(BM_ConvertParseDecimal);

// One parallel loop of `range(0)` tasks that do almost nothing: the cost of a dispatch.
void BM_DispatchTinyTasks(benchmark::State& state) {
  const auto tasks = static_cast<std::size_t>(state.range(0));
  std::vector<std::size_t> out(tasks);
  for (auto _ : state) {
    sparsik::runParallel(tasks, [&](std::size_t i) { out[i] = i; });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tasks));
}
BENCHMARK(BM_DispatchTinyTasks)->Arg(2)->Arg(16)->Arg(1024)->UseRealTime();

// The same loop of 16 tasks, each begun `range(0)` microseconds after the one before ended
// (spent busy, or asleep from 2000 on): what a loop costs when the workers have spun for a
// while, or have gone to sleep. Only the loop is timed.
void BM_DispatchSpacedLoops(benchmark::State& state) {
  const auto gap = std::chrono::microseconds(state.range(0));
  std::vector<std::size_t> out(16);
  for (auto _ : state) {
    if (gap >= std::chrono::microseconds(2000)) {
      std::this_thread::sleep_for(gap);
    } else {
      const auto until = std::chrono::steady_clock::now() + gap;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    const auto start = std::chrono::steady_clock::now();
    sparsik::runParallel(out.size(), [&](std::size_t i) { out[i] = i; });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DispatchSpacedLoops)->Arg(0)->Arg(200)->Arg(3000)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
