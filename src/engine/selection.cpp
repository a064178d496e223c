#include "engine/selection.h"

#include <algorithm>

#include "engine/grid_selection.h"
#include "engine/worker_pool.h"

namespace sparsik {

double gridStep(double density, bool useBasePairs) {
  double step = 1.0 / density;
  if (useBasePairs) step *= 1000000.0;
  return step;
}

Selection selectAtDensity(const SurveyedMap& map, double density, Selection recycled) {
  Selection selection = std::move(recycled);
  selection.density = density;
  selection.keep.assign(map.recordCount(), 0);
  selection.keptPerBlock.assign(map.blocks.size(), 0);
  const double step = gridStep(density, map.useBasePairs);
  // A map filled by hand may leave the grouping out: then all blocks form one group.
  const std::vector<std::size_t> oneGroup{0, map.blocks.size()};
  const std::vector<std::size_t>& starts = map.taskStarts.empty() ? oneGroup : map.taskStarts;
  runParallel(starts.size() - 1, [&](std::size_t g) {
    for (std::size_t b = starts[g]; b < starts[g + 1]; ++b) {
      const ChromosomeBlock& block = map.blocks[b];
      const PendingMarks marks{
          map.blockPositions(b),
          std::span<std::uint8_t>(selection.keep).subspan(block.first, block.count)};
      selection.keptPerBlock[b] = selectOnGrid(marks, step);
    }
  });
  std::uint32_t total = 0;
  for (std::uint32_t kept : selection.keptPerBlock) total += kept;
  selection.keptCount = total;
  return selection;
}

}  // namespace sparsik
