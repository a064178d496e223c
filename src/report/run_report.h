// The run report on standard output: the statistics block that ends a writing run, the
// missing-position note, the warnings about the input's order, and the report of a failed
// search.
#pragma once

#include <string>
#include <string_view>

#include "engine/selection.h"
#include "engine/surveyed_map.h"

namespace sparsik {

/// What the statistics block says besides the figures.
struct ReportContext {
  bool densitySearched = false;  ///< the density was found by the search: print it
  std::string missingPath;       ///< the side file the missing records went to
};

/// The statistics block: counts, the share kept, and the mean, standard deviation and range
/// of the gaps between kept SNPs, then the warnings. Below two kept SNPs the spacing lines
/// give way to "That's a bit too thin!" and no warning follows.
///
/// The figures keep the historical rules on purpose: chromosomes are walked in byte-wise
/// order of their names; the mean and standard deviation divide by (kept count - 1), not by
/// the number of gaps; the minimum starts at the sum of every chromosome's last kept
/// position and the maximum at 0.
std::string statisticsText(const SurveyedMap& map, const Selection& selection,
                           const ReportContext& context);
/// The missing-position count and the side file it went to; empty when nothing is missing.
/// An empty `sideFile` leaves out the side-file line (for a run that wrote none).
std::string missingNote(const SurveyedMap& map, std::string_view sideFile);
/// The warning that positions decrease within a chromosome; empty when they do not.
std::string orderingWarning(const SurveyedMap& map);
/// One warning per chromosome name that stands in more than one block.
std::string splitWarnings(const SurveyedMap& map);
/// The same warnings, a line each, for standard error when a completed run's statistics
/// block does not carry them: it is not printed (`statisticsPrinted` false, as with -so), or
/// it keeps below two SNPs and ends before its warnings. Empty otherwise, or with nothing to
/// warn about.
std::string orderWarningsLeftOut(const SurveyedMap& map, const Selection& selection,
                                 bool statisticsPrinted);

/// What a failed search prints on standard output before its message.
std::string searchFailureText(const SurveyedMap& map);
/// The failed search's message for standard error; `tooFewPositions` adds the advice line.
std::string searchFailureMessage(const SurveyedMap& map, bool tooFewPositions);

/// Writes `text` to standard output.
void printText(const std::string& text);
/// Prints statisticsText(...).
void printStatistics(const SurveyedMap& map, const Selection& selection,
                     const ReportContext& context);
/// Prints missingNote(map, sideFile).
void reportMissing(const SurveyedMap& map, std::string_view sideFile);
/// Prints orderingWarning(map).
void warnIfUnordered(const SurveyedMap& map);
/// Prints the failed search's report on standard output: the counts, the missing note
/// (without a side file: a failed search writes none) and the warnings.
void printSearchFailure(const SurveyedMap& map);

}  // namespace sparsik
