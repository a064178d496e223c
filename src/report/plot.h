// A picture of the run as a self-contained SVG file.
#pragma once

#include <string>

#include "engine/output_file.h"
#include "engine/thinning_job.h"

namespace sparsik {

/// The SVG picture of the last pass, as text. For each chromosome name (all blocks with that
/// name taken together, in order of first appearance) it draws a track of the positions of
/// all markers and of the kept markers, binned into a fixed number of bins, and a histogram
/// of the gaps between consecutive kept markers with their mean marked. Missing (0) and
/// non-finite positions are left out of tracks and gaps. The size of the text depends on the
/// number of chromosomes drawn (at most a fixed number, the ones with the most records), not
/// on the number of markers. Names and the input path are escaped so that the text is always
/// well-formed XML 1.0 in UTF-8.
std::string plotSvg(const ThinningJob& job);

/// Writes plotSvg(job) to `path` and puts it in place. Throws RunError when the file cannot
/// be written.
void writePlot(const ThinningJob& job, const std::string& path);
/// Writes plotSvg(job) to `out` and closes it (the caller commits it).
void writePlot(const ThinningJob& job, OutputFile& out);

}  // namespace sparsik
