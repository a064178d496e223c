// The target-count search: a density at which thinning keeps a requested number of SNPs.
#pragma once

#include <cstdint>

#include "engine/selection.h"
#include "engine/surveyed_map.h"

namespace sparsik {

/// A pair of densities. For a bracket that was found, thinning at `lower` keeps at most the
/// target and at `upper` more than it.
struct DensityBracket {
  enum class Outcome {
    found,
    tooFewPositions,  ///< fewer SNPs have a position than the target
    noCrossing,       ///< no crossing within 100 steps of 0.5
  };
  Outcome outcome = Outcome::found;
  double lower = 0;
  double upper = 0;
  double lastTried = 0;  ///< the density of the last step taken
};

/// Steps the density from `start` by 0.5 (halving instead of going below 0), thinning `map`
/// at each, until the kept count crosses `targetCount`. The bracket is formed by `start` and
/// the density of the crossing step.
DensityBracket bracketDensity(const SurveyedMap& map, std::uint32_t targetCount, double start);

/// What the search found: on success the selection at the density found (the last midpoint
/// of the bisection, which keeps exactly the target unless the bisection ran out first).
struct SearchResult {
  DensityBracket::Outcome outcome = DensityBracket::Outcome::found;
  Selection selection;
};

/// Finds a density that keeps `targetCount` SNPs by a bracket search and a bisection of at
/// most 100 steps. The search starts at targetCount / totalLength, or at
/// `commandLineDensity` for a single chromosome (total length 0) or a negative total
/// length. Throws RunError for a target that is 0 or not below `totalSnps`.
SearchResult thinToCount(const SurveyedMap& map, std::uint32_t targetCount,
                         double commandLineDensity);

/// The same for the minimum-gap rule, searching the gap instead of the density: the kept
/// count falls as the gap grows, so the gap is doubled from `startGap` (1 when it is not
/// above 0) until it keeps at most the target, then bisected between the last gap that kept
/// more and the first that kept at most the target. Throws RunError as thinToCount does.
SearchResult thinToCountByGap(const SurveyedMap& map, std::uint32_t targetCount, double startGap);

}  // namespace sparsik
