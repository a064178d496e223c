// The run as the report files see it: one entry per chromosome name with the positions of
// its markers and which of them the selection keeps. `viewOf` is the only place that reads
// the surveyed map and the selection; the table and the picture work on the view alone.
#pragma once

#include <algorithm>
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
  std::vector<MarkerSegment> segments;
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
};

/// The view of `selection` on `map`. The view borrows their arrays and names.
inline MapView viewOf(const SurveyedMap& map, const Selection& selection) {
  MapView view;
  view.inputPath = map.inputPath;
  view.density = selection.density;
  view.basePairs = map.useBasePairs;
  view.chromosomes.resize(map.chromosomeNames.size());
  for (std::size_t n = 0; n < map.chromosomeNames.size(); ++n)
    view.chromosomes[n].name = map.chromosomeNames[n];
  const std::span<const double> positions(map.positions.data(), map.positions.size());
  const std::span<const std::uint8_t> keep(selection.keep);
  for (const ChromosomeBlock& block : map.blocks) {
    ChromosomeView& chromosome = view.chromosomes[block.nameIndex];
    const std::span<const std::uint8_t> flags = keep.subspan(block.first, block.count);
    chromosome.segments.push_back({positions.subspan(block.first, block.count), flags});
    chromosome.markers += block.count;
    chromosome.kept += static_cast<std::size_t>(
        std::count_if(flags.begin(), flags.end(), [](std::uint8_t flag) { return flag != 0; }));
  }
  std::erase_if(view.chromosomes, [](const ChromosomeView& c) { return c.segments.empty(); });
  return view;
}

}  // namespace sparsik
