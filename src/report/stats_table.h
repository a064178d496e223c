// The statistics per chromosome as a tab-separated table, for pipelines.
#pragma once

#include <string>

#include "engine/selection.h"
#include "engine/surveyed_map.h"

namespace sparsik {

/// The table of a selection: a header, one row per chromosome name in key order, and a
/// whole-map row named "all".
std::string statsTableText(const SurveyedMap& map, const Selection& selection);

/// Writes statsTableText(map, selection) to `path`. Throws RunError when it cannot be written.
void writeStatsTable(const SurveyedMap& map, const Selection& selection, const std::string& path);

}  // namespace sparsik
