// Thinning a surveyed map: which records a pass keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/surveyed_map.h"

namespace sparsik {

/// The result of thinning a surveyed map at one density.
struct Selection {
  double density = 0;              ///< SNPs per cM, or per 10^6 base pairs in base-pair mode
  std::vector<std::uint8_t> keep;  ///< per record: 1 when the record is kept
  std::vector<std::uint32_t> keptPerBlock;
  std::uint32_t keptCount = 0;  ///< over all blocks

  /// Number of SNPs kept, over all chromosomes.
  [[nodiscard]] std::uint32_t countKept() const { return keptCount; }
  [[nodiscard]] bool isKept(std::size_t record) const { return keep[record] != 0; }
};

/// The distance between grid points for `density`: 1 / density, times 10^6 in base-pair mode.
double gridStep(double density, bool useBasePairs);

/// Thins every block of `map` on its own grid at `density` (blocks in parallel). `recycled`
/// lends its storage to the result, so a search that thins many times allocates once; its
/// contents do not matter.
Selection selectAtDensity(const SurveyedMap& map, double density, Selection recycled = {});

}  // namespace sparsik
