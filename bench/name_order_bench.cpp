// Micro-benchmark of the byte-wise order of a draft assembly's contig names, which the
// console's statistics walk: a million names of the shapes assemblers give them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/name_list.h"
#include "report/kept_positions.h"

namespace {

constexpr std::size_t kNames = 1000000;

// kNames names from a printf pattern of one number, in file order (as numbered).
sparsik::NameList contigNames(const char* pattern) {
  sparsik::NameList names;
  char name[64];
  for (std::size_t i = 0; i < kNames; ++i) {
    const int size = std::snprintf(name, sizeof name, pattern, i);
    const auto bytes = static_cast<std::size_t>(size);
    const sparsik::NameList::Room room = names.extend(1, bytes, std::size_t{1} << 24);
    std::memcpy(room.bytes, name, bytes);
    room.ends[0] = room.first + bytes;
  }
  return names;
}

// Argument 0: on one thread; 1: on the process's workers, as a run sorts.
void byteWiseOrder(benchmark::State& state, const char* pattern) {
  const sparsik::NameList names = contigNames(pattern);
  const std::size_t handOffAt = state.range(0) == 0 ? 0 : sparsik::parallelNameRanges(kNames);
  for (auto _ : state) benchmark::DoNotOptimize(sparsik::byteWiseOrder(names, handOffAt));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNames));
}

BENCHMARK_CAPTURE(byteWiseOrder, ctg, "ctg%zu")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(byteWiseOrder, short_ctg, "c%zu")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(byteWiseOrder, scaffold_padded, "scaffold_%07zu")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(byteWiseOrder, genbank, "JAHKSE01%07zu.1")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(byteWiseOrder, long_prefix, "HiC_scaffold_of_assembly_v2_%zu")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
