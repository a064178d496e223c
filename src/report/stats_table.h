// The statistics per chromosome as a tab-separated table, for pipelines.
#pragma once

#include <string>

#include "engine/output_file.h"
#include "report/map_view.h"

namespace sparsik {

/// The table of a run: a header line, then one row per chromosome name in order of first
/// appearance, then a whole-map row named "all". The gaps of a row are the differences
/// between consecutive kept positions of that name in file order (a missing position counts
/// as 0); mean_gap and sd_gap divide by the number of gaps. Columns without a defined value
/// (no gap; largest_gap_chromosome on a chromosome row) hold NA. No comment lines, so that
/// R's read.table(header = TRUE) and pandas.read_csv(sep = "\t") read it as it is.
/// With `rowsPerTask` above 0, the chromosomes' rows are made that many to a task in parallel
/// (see runParallel); the text is the same.
std::string statsTableText(const MapView& view, std::size_t rowsPerTask = 0);

/// statsTableText(viewOf(map, selection)).
std::string statsTableText(const SurveyedMap& map, const Selection& selection);

/// Writes statsTableText(map, selection) to `out` and closes it (the run commits it). Throws
/// RunError when it cannot be written.
void writeStatsTable(const SurveyedMap& map, const Selection& selection, OutputFile& out);

}  // namespace sparsik
