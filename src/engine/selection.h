// Thinning a surveyed map: which records a pass keeps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/grid_selection.h"
#include "engine/surveyed_map.h"

namespace sparsik {

/// The result of thinning a surveyed map by one rule: on a grid at a density, or with a
/// minimum gap between kept markers.
struct Selection {
  enum class Rule { grid, minimumGap };
  Rule rule = Rule::grid;
  double density = 0;  ///< grid: SNPs per cM, or per 10^6 base pairs in base-pair mode
  double minGap = 0;   ///< minimum gap: cM, or base pairs in base-pair mode
  /// Per record: 1 when the record is kept.
  KeepFlags keep;
  std::uint32_t keptCount = 0;  ///< over all blocks

  /// Number of SNPs kept, over all chromosomes.
  [[nodiscard]] std::uint32_t countKept() const { return keptCount; }
  [[nodiscard]] bool isKept(std::size_t record) const { return keep[record] != 0; }
  /// Number of records kept of the `count` from record `first` on (a block's, say).
  [[nodiscard]] std::size_t countKeptIn(std::size_t first, std::size_t count) const {
    const std::uint8_t* flags = keep.data() + first;
    return static_cast<std::size_t>(
        std::count_if(flags, flags + count, [](std::uint8_t flag) { return flag != 0; }));
  }
};

/// The distance between grid points for `density`: 1 / density, times 10^6 in base-pair mode.
double gridStep(double density, bool useBasePairs);

/// Thins every block of `map` on its own grid at `density` (blocks in parallel). `recycled`
/// lends its storage to the result, so a search that thins many times allocates once; its
/// contents do not matter.
Selection selectAtDensity(const SurveyedMap& map, double density, Selection recycled = {});

/// The selection on the grid at `density` from flags the survey set as it read the records
/// (SurveyedMap::gridKeep): what selectAtDensity gives, without a look at the positions. Flags
/// that are not the survey's for this density (another count of records, or another density
/// than SurveySettings::keepTextAtDensity) are not used: the map is thinned again.
Selection selectMarkedOnGrid(const SurveyedMap& map, double density, KeepFlags marks);

/// Thins every block of `map` by the minimum-gap rule: its first marker, then each next one
/// at least `minGap` from the last kept one (as PLINK's --bp-space does). Records without a
/// position of a genetic map are passed over. Storage is lent as for selectAtDensity.
Selection selectWithMinGap(const SurveyedMap& map, double minGap, Selection recycled = {});

}  // namespace sparsik
