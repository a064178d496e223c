#include "search/target_search.h"

#include <cmath>
#include <string>

#include "engine/run_error.h"

namespace sparsik {
namespace {

constexpr double kDensityStep = 0.5;
constexpr int kMaxBracketSteps = 100;
constexpr int kMaxBisections = 100;
constexpr double kBisectionWidth = 1e-6;
constexpr int kMaxGapDoublings = 2100;  // from the smallest double above 0 to infinity
constexpr int kMaxGapBisections = 200;

// Thins at `density`, reusing the storage of `selection`; returns the kept count.
std::uint32_t trial(const SurveyedMap& map, double density, Selection& selection) {
  selection = selectAtDensity(map, density, std::move(selection));
  return selection.countKept();
}

// Thins with the minimum gap `gap`, likewise.
std::uint32_t gapTrial(const SurveyedMap& map, double gap, Selection& selection) {
  selection = selectWithMinGap(map, gap, std::move(selection));
  return selection.countKept();
}

void checkTarget(const SurveyedMap& map, std::uint32_t targetCount) {
  if (targetCount >= map.totalSnps || targetCount == 0) {
    throw RunError("The number of SNPs to keep must be between 0 and " +
                   std::to_string(map.totalSnps) + "!\n");
  }
}

}  // namespace

DensityBracket bracketDensity(const SurveyedMap& map, std::uint32_t targetCount, double start) {
  Selection selection;
  const std::uint32_t startCount = trial(map, start, selection);
  if (targetCount > map.totalSnps - map.missingCount) {
    return {DensityBracket::Outcome::tooFewPositions, 0, 0, start};
  }
  const bool downward = startCount > targetCount;
  const double step = downward ? -kDensityStep : kDensityStep;
  double d = start;
  for (int i = 0; i < kMaxBracketSteps; ++i) {
    d = d + step;
    if (d < 0) d = (d - step) * 0.5;
    const std::uint32_t n = trial(map, d, selection);
    if (downward ? n < targetCount : n > targetCount) {
      return downward ? DensityBracket{DensityBracket::Outcome::found, d, start, d}
                      : DensityBracket{DensityBracket::Outcome::found, start, d, d};
    }
  }
  return {DensityBracket::Outcome::noCrossing, 0, 0, d};
}

SearchResult thinToCount(const SurveyedMap& map, std::uint32_t targetCount,
                         double commandLineDensity) {
  checkTarget(map, targetCount);
  // A single chromosome has total length 0: the search starts from the command line's
  // density. Negative positions can make the total length negative; the search only moves
  // sensibly from a density of 0 or more, so it then starts there as well.
  double start = commandLineDensity;
  if (map.totalLength != 0) start = static_cast<double>(targetCount) / map.totalLength;
  if (std::signbit(start)) start = commandLineDensity;

  DensityBracket bracket = bracketDensity(map, targetCount, start);
  SearchResult result;
  result.outcome = bracket.outcome;
  if (bracket.outcome != DensityBracket::Outcome::found) return result;
  for (int i = 0; i < kMaxBisections; ++i) {
    const double mid = (bracket.lower + bracket.upper) * 0.5;
    const std::uint32_t n = trial(map, mid, result.selection);
    if (n == targetCount) break;
    // The width of the bracket just halved, before it is narrowed.
    if (bracket.upper - bracket.lower < kBisectionWidth) break;
    if (n > targetCount) {
      bracket.upper = mid;
    } else {
      bracket.lower = mid;
    }
  }
  return result;
}

SearchResult thinToCountByGap(const SurveyedMap& map, std::uint32_t targetCount, double startGap) {
  checkTarget(map, targetCount);
  SearchResult result;
  if (targetCount > map.totalSnps - map.missingCount) {
    result.outcome = DensityBracket::Outcome::tooFewPositions;
    return result;
  }
  // The smallest gap keeps the most; if even that keeps too few, no gap keeps the target.
  double lower = 0;
  std::uint32_t n = gapTrial(map, lower, result.selection);
  if (n <= targetCount) {
    if (n < targetCount) result.outcome = DensityBracket::Outcome::noCrossing;
    return result;
  }
  double upper = startGap > 0 ? startGap : 1;
  int doublings = 0;
  while ((n = gapTrial(map, upper, result.selection)) > targetCount) {
    lower = upper;
    upper *= 2;
    if (++doublings == kMaxGapDoublings || std::isinf(upper)) {
      result.outcome = DensityBracket::Outcome::noCrossing;
      return result;
    }
  }
  for (int i = 0; i < kMaxGapBisections && n != targetCount; ++i) {
    const double mid = lower + (upper - lower) * 0.5;
    if (!(mid > lower && mid < upper)) break;  // no gap lies between the two
    n = gapTrial(map, mid, result.selection);
    if (n > targetCount) {
      lower = mid;
    } else {
      upper = mid;
    }
  }
  // The selection of the last gap tried: the target, or the nearest count above it when no
  // gap keeps exactly the target.
  if (n < targetCount) (void)gapTrial(map, lower, result.selection);
  return result;
}

}  // namespace sparsik
