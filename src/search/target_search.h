// The target-count search: a density at which a pass keeps a requested number of SNPs.
#pragma once

#include <cstdint>

#include "engine/thinning_job.h"

namespace sparsik {

/// A pair of densities. For a bracket that was found, a pass at `lower` keeps at most the
/// target and a pass at `upper` more than it. (-1, 0): fewer SNPs have a position than the
/// target; (0, 0): no crossing within 100 steps of 0.5.
struct DensityBracket {
  double lower = 0;
  double upper = 0;
};

/// Steps the density from its start in `job.density` by 0.5 (halving instead of going below
/// 0) over silent passes until the kept count crosses `targetCount`.
DensityBracket bracketDensity(ThinningJob& job, std::uint32_t targetCount);

/// Finds a density that keeps `targetCount` SNPs by a bracket search and a bisection of at
/// most 100 silent passes, then runs one writing pass at the last midpoint. Throws RunError
/// for a target that is 0 or not below `totalSnps`, and after printing the failure report
/// when no bracket is found.
void thinToCount(ThinningJob& job, std::uint32_t targetCount);

}  // namespace sparsik
