// Micro-benchmarks of the two inner loops of a run: the grid selection over one block's
// positions, and the conversion of position fields to doubles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/grid_selection.h"
#include "engine/number_parse.h"
#include "engine/selection.h"
#include "splitmix.h"

namespace {

// The same positions on every machine.
struct Random : sparsik::bench::SplitMix64 {
  Random() : SplitMix64(42) {}
};

constexpr std::size_t kBlockSize = 1000000;

// Rising positions with clustered gaps of mean `meanGap`, as in a dense genotyping array.
std::vector<double> risingPositions(double first, double meanGap) {
  Random random;
  std::vector<double> positions(kBlockSize);
  double p = first;
  for (double& x : positions) {
    x = p;
    p += 4.0 * meanGap * random.uniform() * random.uniform();
  }
  return positions;
}

// Times one selection over `positions` with grid step `step`.
void runSelection(benchmark::State& state, const std::vector<double>& positions, double step) {
  std::vector<std::uint8_t> keep(positions.size());
  std::uint32_t kept = 0;
  for (auto _ : state) {
    std::fill(keep.begin(), keep.end(), std::uint8_t{0});
    kept = sparsik::selectOnGrid(sparsik::PendingMarks{positions, keep}, step);
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(positions.size()));
  state.counters["kept"] = kept;
}

// A chromosome of 1,000,000 markers over 200 cM (the density of 20 million markers on the
// 22 autosomes), thinned at `range(0)` SNPs per cM times 1/1000.
void BM_SelectOnGridCentiMorgans(benchmark::State& state) {
  const std::vector<double> positions = risingPositions(0.01, 200.0 / kBlockSize);
  const double step = sparsik::gridStep(static_cast<double>(state.range(0)) / 1000.0, false);
  runSelection(state, positions, step);
}
BENCHMARK(BM_SelectOnGridCentiMorgans)->Arg(2400)->Arg(100000)->Arg(5000000);

// The same chromosome in base pairs (about 144 bp apart), at `range(0)` SNPs per 10^6 bp.
void BM_SelectOnGridBasePairs(benchmark::State& state) {
  const std::vector<double> positions = risingPositions(10583, 144.0);
  runSelection(state, positions, sparsik::gridStep(static_cast<double>(state.range(0)), true));
}
BENCHMARK(BM_SelectOnGridBasePairs)->Arg(1)->Arg(1000);

// One trial of a count search over a map of `range(0)` contigs of two markers each, 1 cM
// apart: the selection's dispatch of a million tiny blocks, as a draft assembly has them,
// at a density that keeps one marker a contig and at one that keeps both.
void BM_SelectAtDensityTinyBlocks(benchmark::State& state) {
  const auto contigs = static_cast<std::size_t>(state.range(0));
  sparsik::SurveyedMap map;
  map.chromosomeNames.push_back("ctg");
  for (std::size_t c = 0; c < contigs; ++c) {
    map.positions.push_back(0.001 * static_cast<double>(c % 1000));
    map.positions.push_back(map.positions.back() + 1.0);
    map.blocks.push_back({0, static_cast<std::uint32_t>(2 * c), 2});
  }
  map.taskStarts = sparsik::groupBlocksIntoTasks(map.blocks);
  const double density = state.range(1) == 1 ? 0.9 : 1.2;
  sparsik::Selection selection;
  for (auto _ : state) {
    selection = sparsik::selectAtDensity(map, density, std::move(selection));
    benchmark::DoNotOptimize(selection.countKept());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(contigs));
  state.counters["kept"] = selection.countKept();
}
BENCHMARK(BM_SelectAtDensityTinyBlocks)->Args({1000000, 1})->Args({1000000, 2});

// Position fields as a .bim holds them: cM with 6 decimals, or base pairs.
std::vector<std::string> positionTexts(bool basePairs) {
  Random random;
  std::vector<std::string> texts(4096);
  char buffer[32];
  for (std::string& text : texts) {
    const double u = random.uniform();
    auto result = basePairs ? std::to_chars(buffer, buffer + sizeof buffer,
                                            static_cast<std::int64_t>(10000 + u * 249000000))
                            : std::to_chars(buffer, buffer + sizeof buffer, u * 280.0,
                                            std::chars_format::fixed, 6);
    text.assign(buffer, result.ptr);
  }
  return texts;
}

void parseAll(benchmark::State& state, const std::vector<std::string>& texts) {
  for (auto _ : state) {
    double sum = 0;
    for (const std::string& text : texts) sum += sparsik::parseDecimal(text);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

void BM_ParseDecimalCentiMorgans(benchmark::State& state) {
  parseAll(state, positionTexts(false));
}
BENCHMARK(BM_ParseDecimalCentiMorgans);

void BM_ParseDecimalBasePairs(benchmark::State& state) {
  parseAll(state, positionTexts(true));
}
BENCHMARK(BM_ParseDecimalBasePairs);

// The same texts through from_chars, the standard library's conversion, for comparison.
void BM_FromCharsCentiMorgans(benchmark::State& state) {
  const std::vector<std::string> texts = positionTexts(false);
  for (auto _ : state) {
    double sum = 0;
    for (const std::string& text : texts) {
      double value = 0;
      std::from_chars(text.data(), text.data() + text.size(), value);
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_FromCharsCentiMorgans);

}  // namespace

BENCHMARK_MAIN();
