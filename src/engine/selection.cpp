#include "engine/selection.h"

#include <algorithm>

#include "engine/gap_selection.h"
#include "engine/grid_selection.h"
#include "engine/worker_pool.h"

namespace sparsik {

double gridStep(double density, bool useBasePairs) {
  double step = 1.0 / density;
  if (useBasePairs) step *= 1000000.0;
  return step;
}

namespace {

// The map's groups of blocks, the selection's tasks: all blocks in one group for a map
// filled by hand that leaves the grouping out.
std::vector<std::size_t> blockGroups(const SurveyedMap& map) {
  if (!map.taskStarts.empty()) return map.taskStarts;
  return {0, map.blocks.size()};
}

// Clears `selection` for `map` and fills it block by block with `selectBlock(b, keep)`,
// which returns the block's kept count; groups of blocks run in parallel.
template <typename SelectBlock>
void selectBlocks(const SurveyedMap& map, Selection& selection, SelectBlock&& selectBlock) {
  const std::vector<std::size_t> starts = blockGroups(map);
  const std::size_t groups = starts.size() - 1;
  // The flags are cleared by the tasks, each for its blocks, so that the pages of a large
  // map are cleared (and faulted in) in parallel; a map filled by hand may leave records
  // out of its blocks, and then all are cleared first. Sums over the blocks are taken group
  // by group in the tasks too: a million contigs make a serial walk of them cost.
  selection.keep.resize(map.recordCount());
  std::vector<std::uint64_t> groupSums(groups);
  runParallel(groups, [&](std::size_t g) {
    std::uint64_t records = 0;
    for (std::size_t b = starts[g]; b < starts[g + 1]; ++b) records += map.blocks[b].count;
    groupSums[g] = records;
  });
  std::uint64_t inBlocks = 0;
  for (const std::uint64_t records : groupSums) inBlocks += records;
  if (inBlocks != map.recordCount()) {
    std::fill(selection.keep.begin(), selection.keep.end(), std::uint8_t{0});
  }
  selection.keptPerBlock.resize(map.blocks.size());  // each block's task writes its count
  runParallel(groups, [&](std::size_t g) {
    std::uint64_t kept = 0;
    for (std::size_t b = starts[g]; b < starts[g + 1]; ++b) {
      const ChromosomeBlock& block = map.blocks[b];
      const std::span<std::uint8_t> keep =
          std::span<std::uint8_t>(selection.keep).subspan(block.first, block.count);
      std::fill(keep.begin(), keep.end(), std::uint8_t{0});
      selection.keptPerBlock[b] = selectBlock(b, keep);
      kept += selection.keptPerBlock[b];
    }
    groupSums[g] = kept;
  });
  std::uint64_t total = 0;
  for (const std::uint64_t kept : groupSums) total += kept;
  selection.keptCount = static_cast<std::uint32_t>(total);
}

}  // namespace

Selection selectAtDensity(const SurveyedMap& map, double density, Selection recycled) {
  Selection selection = std::move(recycled);
  selection.rule = Selection::Rule::grid;
  selection.density = density;
  const double step = gridStep(density, map.useBasePairs);
  selectBlocks(map, selection, [&](std::size_t b, std::span<std::uint8_t> keep) {
    return selectOnGrid(PendingMarks{map.blockPositions(b), keep}, step);
  });
  return selection;
}

Selection selectMarkedOnGrid(const SurveyedMap& map, double density, KeepFlags marks) {
  if (marks.size() != map.recordCount() || density != map.settings.keepTextAtDensity) {
    return selectAtDensity(map, density);
  }
  Selection selection;
  selection.rule = Selection::Rule::grid;
  selection.density = density;
  selection.keep = std::move(marks);
  const std::vector<std::size_t> starts = blockGroups(map);
  std::vector<std::uint64_t> groupSums(starts.size() - 1);
  selection.keptPerBlock.resize(map.blocks.size());  // each block's task writes its count
  runParallel(groupSums.size(), [&](std::size_t g) {
    std::uint64_t kept = 0;
    for (std::size_t b = starts[g]; b < starts[g + 1]; ++b) {
      const ChromosomeBlock& block = map.blocks[b];
      const std::uint8_t* flags = selection.keep.data() + block.first;
      std::uint32_t count = 0;
      for (std::uint32_t i = 0; i < block.count; ++i) count += flags[i];
      selection.keptPerBlock[b] = count;
      kept += count;
    }
    groupSums[g] = kept;
  });
  std::uint64_t total = 0;
  for (const std::uint64_t kept : groupSums) total += kept;
  selection.keptCount = static_cast<std::uint32_t>(total);
  return selection;
}

Selection selectWithMinGap(const SurveyedMap& map, double minGap, Selection recycled) {
  Selection selection = std::move(recycled);
  selection.rule = Selection::Rule::minimumGap;
  selection.minGap = minGap;
  selectBlocks(map, selection, [&](std::size_t b, std::span<std::uint8_t> keep) {
    if (map.missing.empty()) return selectMinGap(map.blockPositions(b), keep, minGap);
    const ChromosomeBlock& block = map.blocks[b];
    const std::span<const std::uint8_t> missing(map.missing);
    return selectMinGap(map.blockPositions(b), missing.subspan(block.first, block.count), keep,
                        minGap);
  });
  return selection;
}

}  // namespace sparsik
