// The statistics per chromosome as a tab-separated table, for pipelines.
#pragma once

#include <string>

#include "engine/thinning_job.h"

namespace sparsik {

/// The table of the last pass: a header, one row per chromosome name in key order, and a
/// whole-map row named "all".
std::string statsTableText(const ThinningJob& job);

/// Writes statsTableText(job) to `path`. Throws RunError when it cannot be written.
void writeStatsTable(const ThinningJob& job, const std::string& path);

}  // namespace sparsik
