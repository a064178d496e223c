// Times the genetic-map pieces of a run on a real map: loading the map, interpolating sorted
// base-pair positions spread over each of its chromosomes, and the minimum-gap rule on them.
//
//   genetic_map_bench MAP [RECORDS]      (RECORDS default 20000000, shared out by map length)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/gap_selection.h"
#include "engine/genetic_map.h"
#include "engine/run_error.h"
#include "splitmix.h"

namespace {

// Loads the map once, then for each chromosome draws a sorted batch of positions, converts it to
// cM and hands that result to the gap selection, so the second timing works on the first one's
// output. A single generator with a fixed seed runs through the chromosomes in order, so the same
// map and record count give the same positions. Drawing, sorting and allocating stay outside the
// clock readings. Times and counts add up over the chromosomes and are printed at the end.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `count` sorted positions over the span of `map` and 1% beyond each end.
std::vector<double> sortedPositions(const sparsik::MapChromosome& map, std::size_t count,
                                    sparsik::bench::SplitMix64& random) {
  // front() and back() need a chromosome with at least one point.
  const double first = map.basePairs.front();
  const double span = map.basePairs.back() - first;
  std::vector<double> positions(count);
  for (double& p : positions) {
    // With first = 5000000 and a span of 100000000, draws run from 4000000 up to 106000000. Where
    // the map begins near 0 the lower end can fall below 1, and max() lifts those draws to 1.
    p = std::max(1.0, std::floor(first - 0.01 * span + 1.02 * span * random.uniform()));
  }
  std::sort(positions.begin(), positions.end());
  return positions;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: genetic_map_bench MAP [RECORDS]\n");
    return 2;
  }
  const std::size_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000000;
  try {
    auto start = std::chrono::steady_clock::now();
    const sparsik::GeneticMap map = sparsik::GeneticMap::load(argv[1], {});
    const double loadSeconds = secondsSince(start);
    std::size_t points = 0;
    double totalSpan = 0;
    for (const sparsik::MapChromosome& c : map.chromosomes()) {
      points += c.basePairs.size();
      totalSpan += c.basePairs.back() - c.basePairs.front();
    }
    sparsik::bench::SplitMix64 random(42);
    double interpolateSeconds = 0, gapSeconds = 0;
    std::size_t done = 0, kept = 0;
    for (const sparsik::MapChromosome& c : map.chromosomes()) {
      // The cast rounds down: 100 records over spans of 1 and 2 give 33 and 66. The total can
      // therefore fall short of the request, which is why done is summed for the per-position
      // figure.
      const auto count = static_cast<std::size_t>(
          static_cast<double>(records) * (c.basePairs.back() - c.basePairs.front()) / totalSpan);
      const std::vector<double> bp = sortedPositions(c, count, random);
      std::vector<double> cM(count);
      std::vector<std::uint8_t> missing(count), keep(count, 0);
      start = std::chrono::steady_clock::now();
      sparsik::interpolate(&c, bp, cM, missing);
      interpolateSeconds += secondsSince(start);
      start = std::chrono::steady_clock::now();
      kept += sparsik::selectMinGap(cM, missing, keep, 0.1);
      gapSeconds += secondsSince(start);
      done += count;
    }
    std::printf("map: %zu chromosomes, %zu points, loaded in %.3f s\n", map.chromosomes().size(),
                points, loadSeconds);
    std::printf("interpolation of %zu sorted positions: %.3f s (%.1f ns a position)\n", done,
                interpolateSeconds, 1e9 * interpolateSeconds / static_cast<double>(done));
    std::printf("minimum gap 0.1 cM over them: %.3f s, %zu kept\n", gapSeconds, kept);
  } catch (const sparsik::RunError& error) {
    std::fputs(error.what(), stderr);
    return 1;
  }
  return 0;
}
