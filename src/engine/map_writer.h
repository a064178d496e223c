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

/// Where the writer found the text of the records it wrote.
struct WriteReport {
  enum class Source {
    keptText,  ///< kept by the survey (SurveyedMap::keptText): the input is not read again
    groups,    ///< the groups of records that hold one, re-read from their checkpoints
    scan,      ///< a second read of the whole input
  };
  Source source = Source::scan;
  std::size_t groupsRead = 0;  ///< with Source::groups
};

/// Writes the records that `selection` keeps to `outputPath` and, when any position is
/// missing, the records with a missing position to `missingPath`: each record's fields as
/// read, joined by tabs, or the SNP name alone with `namesOnly`. The files are opened in
/// `outputs` and closed, but not committed: they go in place when the run commits them all.
/// Takes the records' text from what the survey kept when that holds all of them; else reads
/// the input a second time, all of it or only the groups of records it needs. Says which it
/// did. Throws RunError when a file cannot be written, when the input changed since the
/// survey, or (an internal error) when the records written do not match the selection.
WriteReport writeThinnedMap(const SurveyedMap& map, const Selection& selection,
                            OutputFiles& outputs, const std::string& outputPath,
                            const std::string& missingPath, bool namesOnly);

}  // namespace sparsik
