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

// Sets the total kept to the sum of countGroup(g) over the groups of blocks, [starts[g],
// starts[g + 1]), which run in parallel: the sums are taken group by group in the tasks, as
// a million contigs make a serial walk of the blocks cost.
template <typename CountGroup>
void countGroups(const std::vector<std::size_t>& starts, Selection& selection,
                 CountGroup&& countGroup) {
  std::vector<std::uint64_t> groupSums(starts.size() - 1);
  runParallel(groupSums.size(), [&](std::size_t g) { groupSums[g] = countGroup(g); });
  std::uint64_t total = 0;
  for (const std::uint64_t kept : groupSums) total += kept;
  selection.keptCount = static_cast<std::uint32_t>(total);
}

// The sum of countBlock(b, keep) over the blocks [first, end), `keep` being block b's flags.
// No count per block is kept: the reports count a chromosome's kept records from its flags.
template <typename CountBlock>
std::uint64_t countBlockRange(const SurveyedMap& map, Selection& selection, std::size_t first,
                              std::size_t end, CountBlock&& countBlock) {
  std::uint64_t kept = 0;
  std::uint8_t* const flags = selection.keep.data();
  for (std::size_t b = first; b < end; ++b) {
    const ChromosomeBlock& block = map.blocks[b];
    kept += countBlock(b, std::span<std::uint8_t>(flags + block.first, block.count));
  }
  return kept;
}

// Clears `selection` for `map` and fills it block by block with `selectBlock(b, keep)`,
// which returns the block's kept count.
template <typename SelectBlock>
void selectBlocks(const SurveyedMap& map, Selection& selection, SelectBlock&& selectBlock) {
  const std::vector<std::size_t> starts = blockGroups(map);
  const std::size_t records = map.recordCount();
  selection.keep.resize(records);
  std::uint8_t* const flags = selection.keep.data();
  const BlockArray& blocks = map.blocks;
  if (blocks.empty()) std::fill(flags, flags + records, std::uint8_t{0});
  // The flags are cleared by the tasks, each for its group of blocks at once, so that the
  // pages of a large map are cleared (and faulted in) in parallel and a million small blocks
  // do not each cost a clear of their own. A map filled by hand may leave records out of
  // its blocks (which are in file order): each group clears from the end of the block before
  // it, and the last group to the end, so that every flag is cleared by one task, without a
  // look at every block first.
  countGroups(starts, selection, [&](std::size_t g) {
    const std::size_t first = starts[g];
    const std::size_t end = starts[g + 1];
    if (first == end) return std::uint64_t{0};
    const std::size_t from = first == 0 ? 0 : blocks[first - 1].first + blocks[first - 1].count;
    const std::size_t to =
        end == blocks.size() ? records : blocks[end - 1].first + blocks[end - 1].count;
    std::fill(flags + from, flags + to, std::uint8_t{0});
    return countBlockRange(map, selection, first, end, selectBlock);
  });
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
  countGroups(starts, selection, [&](std::size_t g) {
    return countBlockRange(map, selection, starts[g], starts[g + 1],
                           [](std::size_t, std::span<std::uint8_t> keep) {
                             std::uint32_t count = 0;
                             for (const std::uint8_t flag : keep) count += flag;
                             return count;
                           });
  });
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
