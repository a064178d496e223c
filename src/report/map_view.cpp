#include "report/map_view.h"

#include <algorithm>
#include <atomic>
#include <span>

#include "engine/worker_pool.h"

namespace sparsik {
namespace {

// The view of a map whose names each have one block, block b holding name b
// (blockOfEachName): each name's entry and its one segment are set in parallel, their room
// faulted in first, a huge page a task.
void viewOneBlockEach(const SurveyedMap& map, const Selection& selection, std::size_t namesPerTask,
                      MapView& view) {
  const std::size_t names = map.blocks.size();
  view.chromosomes.resize(names);
  view.segmentStore.resize(names);
  faultInHugePages(view.chromosomes.data(), names * sizeof(ChromosomeView));
  faultInHugePages(view.segmentStore.data(), names * sizeof(MarkerSegment));
  const std::span<const double> positions(map.positions.data(), map.positions.size());
  const std::span<const std::uint8_t> keep(selection.keep);
  const std::span<const MarkerSegment> segments(view.segmentStore);
  runInRuns(names, namesPerTask, [&](std::size_t first, std::size_t end) {
    for (std::size_t n = first; n < end; ++n) {
      const ChromosomeBlock& block = map.blocks[n];
      view.segmentStore[n] = {positions.subspan(block.first, block.count),
                              keep.subspan(block.first, block.count)};
      view.chromosomes[n] = {map.chromosomeNames[n], segments.subspan(n, 1), block.count,
                             selection.countKeptIn(block.first, block.count)};
    }
  });
}

// The view of any map, on this thread: the segments ordered by name, in file order within a
// name (a counting sort); names without a record are left out.
void viewBlocks(const SurveyedMap& map, const Selection& selection, MapView& view) {
  const std::size_t names = map.chromosomeNames.size();
  view.chromosomes.assign(names, ChromosomeView{});
  std::vector<std::uint32_t> firstSegment(names + 1, 0);  // a block's first record is 32-bit
  for (const ChromosomeBlock& block : map.blocks) ++firstSegment[block.nameIndex + 1];
  for (std::size_t n = 0; n < names; ++n) firstSegment[n + 1] += firstSegment[n];
  std::vector<std::uint32_t> next(firstSegment.begin(), firstSegment.end() - 1);
  view.segmentStore.resize(map.blocks.size());
  const std::span<const double> positions(map.positions.data(), map.positions.size());
  const std::span<const std::uint8_t> keep(selection.keep);
  for (const ChromosomeBlock& block : map.blocks) {
    ChromosomeView& chromosome = view.chromosomes[block.nameIndex];
    const std::span<const std::uint8_t> flags = keep.subspan(block.first, block.count);
    view.segmentStore[next[block.nameIndex]++] = {positions.subspan(block.first, block.count),
                                                  flags};
    chromosome.markers += block.count;
    chromosome.kept += selection.countKeptIn(block.first, block.count);
  }
  for (std::size_t n = 0; n < names; ++n) {
    view.chromosomes[n].name = map.chromosomeNames[n];
    view.chromosomes[n].segments =
        std::span<const MarkerSegment>(view.segmentStore)
            .subspan(firstSegment[n], firstSegment[n + 1] - firstSegment[n]);
  }
  std::erase_if(view.chromosomes, [](const ChromosomeView& c) { return c.segments.empty(); });
}

}  // namespace

bool blockOfEachName(const SurveyedMap& map) {
  if (map.blocks.size() != map.chromosomeNames.size()) return false;
  std::atomic<bool> numbered{true};
  runInRuns(map.blocks.size(), std::size_t{1} << 16, [&](std::size_t first, std::size_t end) {
    for (std::size_t b = first; b < end; ++b) {
      if (map.blocks[b].nameIndex != b) {
        numbered.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  return numbered.load();
}

MapView viewOf(const SurveyedMap& map, const Selection& selection, std::size_t namesPerTask) {
  MapView view;
  view.inputPath = map.inputPath;
  view.density = selection.density;
  view.basePairs = map.useBasePairs;
  if (blockOfEachName(map)) {
    viewOneBlockEach(map, selection, namesPerTask, view);
  } else {
    viewBlocks(map, selection, view);
  }
  return view;
}

}  // namespace sparsik
