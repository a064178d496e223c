// The run as the report files see it: one entry per chromosome name with the positions of
// its markers and which of them the selection keeps. `viewOf` is the only place that reads
// the surveyed map and the selection; the table and the picture work on the view alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/selection.h"
#include "engine/surveyed_map.h"

namespace sparsik {

/// Consecutive markers of one chromosome: their positions (0 = missing) and keep flags.
struct MarkerSegment {
  std::span<const double> position;
  std::span<const std::uint8_t> keep;
};

/// All markers with one chromosome name, in file order (a name that recurs in the file has
/// one segment per run of records).
struct ChromosomeView {
  std::string_view name;
  std::span<const MarkerSegment> segments;  ///< in its MapView's segment store
  std::size_t markers = 0;
  std::size_t kept = 0;

  /// Calls `visit(position, kept)` for every marker, in file order.
  template <typename Visit>
  void forEachMarker(Visit&& visit) const {
    for (const MarkerSegment& segment : segments) {
      for (std::size_t k = 0; k < segment.position.size(); ++k)
        visit(segment.position[k], segment.keep[k] != 0);
    }
  }
};

/// What a report shows: the chromosomes in order of first appearance and the run's settings.
struct MapView {
  std::string_view inputPath;
  double density = 0;
  bool basePairs = false;  ///< positions are base pairs, else centimorgans
  std::vector<ChromosomeView> chromosomes;
  /// The chromosomes' segments, name after name: one store, not a list per name, so that a
  /// million contigs cost no allocation each. Moving the view keeps the chromosomes' spans.
  std::vector<MarkerSegment> segmentStore;

  MapView() = default;
  MapView(MapView&&) = default;
  MapView& operator=(MapView&&) = default;
  MapView(const MapView&) = delete;  // the copy's chromosomes would point into this store
  MapView& operator=(const MapView&) = delete;
};

/// The view of `selection` on `map`. The view borrows their arrays and names.
inline MapView viewOf(const SurveyedMap& map, const Selection& selection) {
  MapView view;
  view.inputPath = map.inputPath;
  view.density = selection.density;
  view.basePairs = map.useBasePairs;
  const std::size_t names = map.chromosomeNames.size();
  view.chromosomes.resize(names);
  // The segments ordered by name, in file order within a name (a counting sort).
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
  return view;
}

}  // namespace sparsik
