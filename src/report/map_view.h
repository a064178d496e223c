// The run as the report files see it: one entry per chromosome name with the positions of
// its markers and which of them the selection keeps. `viewOf` is the only place that reads
// the surveyed map and the selection; the table and the picture work on the view alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/huge_pages.h"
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
  /// Grown without a write (see UninitialisedAllocator): viewOf sets every entry, a million
  /// contigs' in parallel; entries added with push_back or assign are whole.
  std::vector<ChromosomeView, UninitialisedAllocator<ChromosomeView>> chromosomes;
  /// The chromosomes' segments, name after name: one store, not a list per name, so that a
  /// million contigs cost no allocation each. Moving the view keeps the chromosomes' spans.
  std::vector<MarkerSegment, UninitialisedAllocator<MarkerSegment>> segmentStore;

  MapView() = default;
  MapView(MapView&&) = default;
  MapView& operator=(MapView&&) = default;
  MapView(const MapView&) = delete;  // the copy's chromosomes would point into this store
  MapView& operator=(const MapView&) = delete;
};

/// Whether each of `map`'s names has one block, block b holding name b, as where no name
/// recurs (names are numbered as they first appear). Checked in parallel.
bool blockOfEachName(const SurveyedMap& map);

/// Names a task of viewOf sets, where it sets them in parallel.
inline constexpr std::size_t kViewNamesPerTask = std::size_t{1} << 14;

/// The view of `selection` on `map`. The view borrows their arrays and names. A map of a
/// block a name (blockOfEachName: a draft assembly's contigs) is viewed in parallel,
/// `namesPerTask` names a task.
MapView viewOf(const SurveyedMap& map, const Selection& selection,
               std::size_t namesPerTask = kViewNamesPerTask);

}  // namespace sparsik
