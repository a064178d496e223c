// One thinning run, from the command line's settings to the files and the report.
#pragma once

#include <cstdint>
#include <string>

#include "cli/command_line.h"
#include "engine/map_source.h"
#include "engine/surveyed_map.h"

namespace sparsik {

/// Writes `text` (a warning or an error message) to standard error, after what standard
/// output holds so far.
void printToStandardError(const std::string& text);

/// The count the search aims at for `percentage` of `totalSnps` records, rounded half up.
std::uint32_t targetForPercentage(double percentage, std::uint32_t totalSnps);

/// Whether a run of `commandLine`, whose survey reads `input` with `settings`, writes its
/// output while the survey reads (KeptTextStream): at a fixed density (the survey keeps the
/// text to write, `settings.keepTextAtDensity`) without a genetic map, names alone or one
/// walk; from a plain regular file of at most `settings.heldTextLimit` bytes; to an output
/// and a side file `missingPath` that are plain files replaced through temporaries, none of
/// the run's files refused (refusalToLoseFiles).
bool streamsKeptText(const CommandLine& commandLine, const SurveySettings& settings,
                     const MapSource& input, const std::string& missingPath);

/// Surveys the input, thins it at the density asked for or searches the density that keeps
/// the count asked for, writes the thinned map (and the side file, the picture and the table
/// asked for), and prints the statistics unless the console is silenced. Throws RunError,
/// after printing the search's failure report where the search failed; the memory of a run
/// that throws is always freed.
void run(const CommandLine& commandLine, RunMemory memory);

}  // namespace sparsik
