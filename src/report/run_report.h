// The run report on standard output: the statistics block that ends a writing pass, the
// missing-position note and the warnings about the input's order.
#pragma once

#include <string>

#include "engine/thinning_job.h"

namespace sparsik {

/// The statistics block of the last pass: counts, the share kept, and the mean, standard
/// deviation and range of the gaps between kept SNPs (each divided by kept count - 1), then
/// the warnings. Below two kept SNPs the spacing lines give way to "That's a bit too thin!".
std::string statisticsText(const ThinningJob& job);
/// The missing-position count and the side file it went to; empty when nothing is missing.
/// `namingSideFile` false leaves out the side-file line (for a run that wrote none).
std::string missingNote(const ThinningJob& job, bool namingSideFile = true);
/// The warning that positions decrease within a chromosome; empty when they do not.
std::string orderingWarning(const ThinningJob& job);
/// One warning per chromosome name that stands in more than one block.
std::string splitWarnings(const ThinningJob& job);

/// Writes `text` to standard output.
void printText(const std::string& text);
/// Prints statisticsText(job).
void printStatistics(const ThinningJob& job);
/// Prints missingNote(job).
void reportMissing(const ThinningJob& job);
/// Prints orderingWarning(job).
void warnIfUnordered(const ThinningJob& job);

}  // namespace sparsik
