// A picture of the run as a self-contained SVG file.
#pragma once

#include <cstddef>
#include <string>

#include "engine/output_file.h"
#include "report/map_view.h"

namespace sparsik {

/// Chromosomes a task of plotSvg summarizes.
inline constexpr std::size_t kPlotSummariesPerTask = std::size_t{1} << 14;

/// The SVG picture of a run, as text, 1,400 pixels wide. Each chromosome name (in order of
/// first appearance) gets one row: a track of all markers (per bin) and one of the kept
/// markers (a line each when the row keeps at most 2,000, else per bin) on a horizontal
/// scale shared by all rows, from 0 to the highest position, with gaps over three times the
/// row's mean gap marked under the kept track; and a histogram of the gaps between
/// consecutive kept markers up to three times the mean, with the mean marked and the gaps
/// beyond counted as off scale. Positions are labelled in cM, or in Mb in base-pair mode.
/// Missing (0) and non-finite positions are left out of tracks and gaps. The size of the text
/// depends on the number of rows (at most a fixed number, the chromosomes with the most
/// records), not on the number of markers. Names and the input path are escaped so that the
/// text is always well-formed XML 1.0 in UTF-8. The rows' summaries are made in parallel,
/// `summariesPerTask` chromosomes a task.
std::string plotSvg(const MapView& view, std::size_t summariesPerTask = kPlotSummariesPerTask);

/// plotSvg(viewOf(map, selection)).
std::string plotSvg(const SurveyedMap& map, const Selection& selection);

/// Writes plotSvg(map, selection) to `out` and closes it (the run commits it). Throws RunError
/// when the file cannot be written.
void writePlot(const SurveyedMap& map, const Selection& selection, OutputFile& out);

}  // namespace sparsik
