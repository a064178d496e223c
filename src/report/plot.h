// A picture of the run as a self-contained SVG file.
#pragma once

#include <string>

#include "engine/thinning_job.h"

namespace sparsik {

/// Writes the SVG picture of the last pass to `path`: for each chromosome a track of the
/// positions of all markers and of the kept markers, and a histogram of the gaps between
/// kept markers with their mean marked. Throws RunError when the file cannot be written.
void writePlot(const ThinningJob& job, const std::string& path);

}  // namespace sparsik
