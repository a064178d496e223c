// Writing the thinned map: the kept records to the output, the missing ones to the side file.
#pragma once

#include <string>
#include <vector>

#include "engine/output_file.h"
#include "engine/selection.h"
#include "engine/surveyed_map.h"

namespace sparsik {

/// The side file's default name in the working directory, by mode.
const char* defaultMissingFileName(bool useBasePairs);

/// Refuses, before any file is touched, a run that would overwrite its input (under any
/// name or link) or write two of `paths` to one regular file. Throws RunError.
void refuseToLoseFiles(const SurveyedMap& map, const std::vector<std::string>& paths);

/// Writes the records that `selection` keeps to `outputPath` and, when any position is
/// missing, the records with a missing position to `missingPath`: each record's fields as
/// read, joined by tabs, or the SNP name alone with `namesOnly`. The files are opened in
/// `outputs` and closed, but not committed: they go in place when the run commits them all. Reads
/// the input a second time, all of it or only the groups of records it needs. Throws RunError when
/// a file cannot be written, when the input changed since the survey, or (an internal error) when
/// the records written do not match the selection. Returns how many groups of records it
/// re-read from their checkpoints (0 when it scanned the whole input).
std::size_t writeThinnedMap(const SurveyedMap& map, const Selection& selection,
                            OutputFiles& outputs, const std::string& outputPath,
                            const std::string& missingPath, bool namesOnly);

}  // namespace sparsik
