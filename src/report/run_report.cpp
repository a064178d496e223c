#include "report/run_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <span>
#include <vector>

#include "engine/huge_pages.h"
#include "engine/number_format.h"
#include "engine/worker_pool.h"
#include "report/gap_walk.h"
#include "report/kept_positions.h"

namespace sparsik {
namespace {

// The texts that differ between genetic-distance and base-pair mode.
struct ModeTexts {
  const char* densityLabel;
  const char* meanLabel;
  const char* deviationLabel;
  const char* unitSuffix;
  const char* rangeLabel;
  const char* missingLabel;
  // Starts with the quote that closes the input path, which orderingWarning opens.
  const char* warningTail;
};

constexpr ModeTexts kGeneticDistanceTexts{
    "SNPs per cM: ",
    "Mean genetic distance between SNPs: ",
    "St. dev. of genetic distance between SNPs: ",
    " cM\n",
    "Range of genetic distances between SNPs: (",
    "Number of SNPs with missing genetic distances: ",
    "\" are not ordered on the genetic distance!",
};

constexpr ModeTexts kBasePairTexts{
    "SNPs per 10^6 base pair position (in file): ",
    "Mean base pair position (in file) between SNPs: ",
    "St. dev. of base pair position (in file) between SNPs: ",
    " bpp\n",
    "Range of base pair position (in file) between SNPs: (",
    "Number of SNPs with missing base pair positions: ",
    "\" are not ordered on the base pair position!",
};

const ModeTexts& textsFor(const SurveyedMap& map) {
  // Both sets live for the whole program, so the returned reference stays valid.
  return map.useBasePairs ? kBasePairTexts : kGeneticDistanceTexts;
}

struct GapStatistics {
  double mean = 0;
  double deviation = 0;
  double minimum = 0;
  double maximum = 0;
};

// The kept positions in byte-wise name order (file order within a name) in one array, and
// where each name's begin: counted, then gathered, block by block in parallel, so that the
// three walks of the statistics, whose sums are added in this order, read one array rather
// than every record's flag three times.
struct KeptInNameOrder {
  std::vector<double, UninitialisedAllocator<double>> positions;
  /// One more than the names: name i's positions are [nameStarts[i], nameStarts[i + 1]).
  std::vector<std::uint32_t, UninitialisedAllocator<std::uint32_t>> nameStarts;
};

KeptInNameOrder keptInNameOrder(const SurveyedMap& map, const Selection& selection) {
  const NameBlocks names = keptPositions(map);
  const std::span<const std::uint32_t> blocks = names.allBlocks();
  // Blocks to a task: a chromosome each for the usual map, runs of them for many contigs.
  const std::size_t perTask = std::max<std::size_t>(1, blocks.size() / (4 * parallelism()));
  // The kept records before each block of `blocks`, and in all (a count of records, which
  // the survey keeps within 32 bits). Every entry but the first is set by a task.
  std::vector<std::uint32_t, UninitialisedAllocator<std::uint32_t>> keptBefore(blocks.size() + 1);
  keptBefore[0] = 0;
  runInRuns(blocks.size(), perTask, [&](std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end; ++k) {
      const ChromosomeBlock& block = map.blocks[blocks[k]];
      keptBefore[k + 1] =
          static_cast<std::uint32_t>(selection.countKeptIn(block.first, block.count));
    }
  });
  std::partial_sum(keptBefore.begin(), keptBefore.end(), keptBefore.begin());
  KeptInNameOrder kept;
  kept.positions.resize(keptBefore.back());
  runInRuns(blocks.size(), perTask, [&](std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end; ++k) {
      const ChromosomeBlock& block = map.blocks[blocks[k]];
      double* to = kept.positions.data() + keptBefore[k];
      for (std::size_t r = block.first; r < block.first + block.count; ++r) {
        if (selection.isKept(r)) *to++ = map.positions[r];
      }
    }
  });
  if (names.oneBlockEach()) {  // a block a name: the names' starts are the blocks'
    kept.nameStarts = std::move(keptBefore);
    return kept;
  }
  kept.nameStarts.resize(names.size() + 1);
  for (std::size_t i = 0; i <= names.size(); ++i) {
    kept.nameStarts[i] = keptBefore[names.firstBlock(i)];
  }
  return kept;
}

// The walks over the kept positions, in byte-wise name order and file order: the gaps' sum
// and extremes with the starting minimum (the sum of each name's last position) beside them,
// then the squared deviations from the mean.
GapStatistics gapStatistics(const SurveyedMap& map, const Selection& selection) {
  const KeptInNameOrder kept = keptInNameOrder(map, selection);
  const std::size_t names = kept.nameStarts.size() - 1;
  const auto forEachGapOf = [&](std::size_t i, auto&& visit) {
    GapWalk walk;
    for (std::size_t k = kept.nameStarts[i]; k < kept.nameStarts[i + 1]; ++k) {
      walk.add(kept.positions[k], visit);
    }
  };
  // The minimum starts at the sum of the last positions, and each gap strictly below it
  // replaces it: the first of the lowest gaps, where that is below the sum, else the sum.
  double lastPositions = 0;
  double lowestGap = std::numeric_limits<double>::infinity();
  GapStatistics result;
  double sum = 0;
  for (std::size_t i = 0; i < names; ++i) {
    if (kept.nameStarts[i + 1] == kept.nameStarts[i]) continue;
    lastPositions += kept.positions[kept.nameStarts[i + 1] - 1];
    forEachGapOf(i, [&](double, double gap) {
      sum += gap;
      if (gap < lowestGap) lowestGap = gap;
      if (gap > result.maximum) result.maximum = gap;
    });
  }
  result.minimum = lowestGap < lastPositions ? lowestGap : lastPositions;
  const double divisor = static_cast<double>(selection.countKept() - 1);
  result.mean = sum / divisor;
  double squares = 0;
  for (std::size_t i = 0; i < names; ++i) {
    forEachGapOf(i, [&](double, double gap) {
      const double deviation = gap - result.mean;
      squares += deviation * deviation;
    });
  }
  result.deviation = std::sqrt(squares / divisor);
  return result;
}

}  // namespace

std::string missingNote(const SurveyedMap& map, std::string_view sideFile) {
  std::string text;
  if (map.missingCount == 0) return text;
  text += textsFor(map).missingLabel;
  appendCount(text, map.missingCount);
  text += "\n";
  if (!sideFile.empty()) {
    text += "\t(Written to file ";
    text += sideFile;
    text += ")\n";
  }
  text += "\n";
  return text;
}

namespace {

// Below two kept SNPs the statistics block gives "That's a bit too thin!" in place of its
// spacing lines and the warnings after them.
bool showsSpacing(std::uint32_t kept) {
  return kept >= 2;
}

// The two warnings about the input's order, each ended by `end`.
std::string orderingWarningEndedBy(const SurveyedMap& map, std::string_view end) {
  std::string text;
  if (!map.outOfOrder) return text;
  text += "Warning: SNPs in \"";
  text += map.inputPath;
  text += textsFor(map).warningTail;
  text += end;
  return text;
}

std::string splitWarningsEndedBy(const SurveyedMap& map, std::string_view end) {
  std::string text;
  for (std::uint32_t nameIndex : map.recurringNames) {
    text += "Warning: chromosome \"";
    text += map.chromosomeNames[nameIndex];
    text += "\" is split into more than one block in \"";
    text += map.inputPath;
    text += "\"; each block was thinned on its own!";
    text += end;
  }
  return text;
}

}  // namespace

std::string orderingWarning(const SurveyedMap& map) {
  return orderingWarningEndedBy(map, "\n\n");
}

std::string splitWarnings(const SurveyedMap& map) {
  return splitWarningsEndedBy(map, "\n\n");
}

std::string orderWarningsLeftOut(const SurveyedMap& map, const Selection& selection,
                                 bool statisticsPrinted) {
  if (statisticsPrinted && showsSpacing(selection.countKept())) return {};
  return orderingWarningEndedBy(map, "\n") + splitWarningsEndedBy(map, "\n");
}

std::string statisticsText(const SurveyedMap& map, const Selection& selection,
                           const ReportContext& context) {
  const ModeTexts& texts = textsFor(map);
  const std::uint32_t kept = selection.countKept();
  // An empty input has no share to speak of; it prints as 0%.
  const double percentage =
      map.totalSnps == 0 ? 0.0
                         : static_cast<double>(kept) * 100 / static_cast<double>(map.totalSnps);

  std::string text = "Statistics: \nTotal number of SNPs in original file: ";
  appendCount(text, map.totalSnps);
  text += "\nNumber of SNPs in thinned file: ";
  appendCount(text, kept);
  text += " (";
  appendGeneral(text, percentage);
  text += "%)\n";
  text += missingNote(map, context.missingPath);
  if (!showsSpacing(kept)) {
    text += "\nThat's a bit too thin!\n";
    return text;
  }
  const GapStatistics gaps = gapStatistics(map, selection);
  text += "\n";
  if (context.densitySearched && selection.rule == Selection::Rule::minimumGap) {
    text += "Minimum gap: ";
    appendGeneral(text, selection.minGap);
    text += "\n";
  } else if (context.densitySearched) {
    text += texts.densityLabel;
    appendGeneral(text, selection.density);
    text += "\n";
  }
  text += texts.meanLabel;
  appendGeneral(text, gaps.mean);
  text += texts.unitSuffix;
  text += texts.deviationLabel;
  appendGeneral(text, gaps.deviation);
  text += texts.unitSuffix;
  text += texts.rangeLabel;
  appendGeneral(text, gaps.minimum);
  text += ", ";
  appendGeneral(text, gaps.maximum);
  text += ")\n\n";
  text += orderingWarning(map);
  text += splitWarnings(map);
  return text;
}

// Opens with the same two lines as statisticsText, but has no Selection to count and so stops
// after the total.
std::string searchFailureText(const SurveyedMap& map) {
  std::string text = "Statistics: \nTotal number of SNPs in original file: ";
  appendCount(text, map.totalSnps);
  text += "\n\n";
  return text;
}

std::string searchFailureMessage(const SurveyedMap& map, bool tooFewPositions) {
  std::string message = "Failed to thin SNPs for these settings!\n\n";
  if (tooFewPositions) {
    message += map.useBasePairs
                   ? "Consider using genetic distance instead (do not use the -b option)!\n\n"
                   : "Consider using the base pair position option (-b)!\n\n";
  }
  return message;
}

void printText(const std::string& text) {
  // Written by length and without a format string, because the text holds a percent sign and paths
  // may hold more.
  std::fwrite(text.data(), 1, text.size(), stdout);
}
void printStatistics(const SurveyedMap& map, const Selection& selection,
                     const ReportContext& context) {
  printText(statisticsText(map, selection, context));
}
void reportMissing(const SurveyedMap& map, std::string_view sideFile) {
  printText(missingNote(map, sideFile));
}
void warnIfUnordered(const SurveyedMap& map) {
  printText(orderingWarning(map));
}
void printSearchFailure(const SurveyedMap& map) {
  // Keeps the order of statisticsText: total, missing note, ordering warning, split warnings.
  printText(searchFailureText(map));
  reportMissing(map, {});
  warnIfUnordered(map);
  printText(splitWarnings(map));
}

}  // namespace sparsik
