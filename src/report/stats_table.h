// The statistics per chromosome as a tab-separated table, for pipelines.
#pragma once

#include <string>

#include "engine/output_file.h"
#include "engine/thinning_job.h"

namespace sparsik {

/// The table of the last pass: a header, one row per chromosome name in key order, and a
/// whole-map row named "all".
std::string statsTableText(const ThinningJob& job);

/// Writes statsTableText(job) to `path` and puts it in place. Throws RunError when it cannot
/// be written.
void writeStatsTable(const ThinningJob& job, const std::string& path);
/// Writes statsTableText(job) to `out` and closes it (the caller commits it).
void writeStatsTable(const ThinningJob& job, OutputFile& out);

}  // namespace sparsik
