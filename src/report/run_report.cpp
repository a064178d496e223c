#include "report/run_report.h"

#include <cmath>
#include <cstdio>

#include "engine/number_format.h"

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
  const char* warningTail;
};

constexpr ModeTexts kGeneticDistanceTexts{
    "SNPs per cM: ",
    "Mean genetic distance between SNPs: ",
    "St. dev. of genetic distance between SNPs: ",
    " cM\n",
    "Range of genetic distances between SNPs: (",
    "Number of SNPs with missing genetic distances: ",
    "\" are not ordered on the genetic distance!\n\n",
};

constexpr ModeTexts kBasePairTexts{
    "SNPs per 10^6 base pair position (in file): ",
    "Mean base pair position (in file) between SNPs: ",
    "St. dev. of base pair position (in file) between SNPs: ",
    " bpp\n",
    "Range of base pair position (in file) between SNPs: (",
    "Number of SNPs with missing base pair positions: ",
    "\" are not ordered on the base pair position!\n\n",
};

const ModeTexts& textsFor(const ThinningJob& job) {
  return job.useBasePairs ? kBasePairTexts : kGeneticDistanceTexts;
}

struct GapStatistics {
  double mean = 0;
  double deviation = 0;
  double minimum = 0;
  double maximum = 0;
};

// The three walks over the kept positions, in key order and stored order.
GapStatistics gapStatistics(const ThinningJob& job, std::uint32_t keptCount) {
  GapStatistics result;
  for (const auto& [name, list] : job.keptPositions) {
    bool any = false;
    double last = 0;
    job.forEachKept(list, [&](double position) {
      any = true;
      last = position;
    });
    if (any) result.minimum += last;
  }
  const double divisor = static_cast<double>(keptCount - 1);
  double sum = 0;
  for (const auto& [name, list] : job.keptPositions) {
    job.forEachGap(list, [&](double, double gap) {
      sum += gap;
      if (gap < result.minimum) result.minimum = gap;
      if (gap > result.maximum) result.maximum = gap;
    });
  }
  result.mean = sum / divisor;
  double squares = 0;
  for (const auto& [name, list] : job.keptPositions) {
    job.forEachGap(list, [&](double, double gap) {
      const double deviation = gap - result.mean;
      squares += deviation * deviation;
    });
  }
  result.deviation = std::sqrt(squares / divisor);
  return result;
}

}  // namespace

std::string missingNote(const ThinningJob& job, bool namingSideFile) {
  std::string text;
  if (job.missingCount == 0) return text;
  text += textsFor(job).missingLabel;
  appendCount(text, job.missingCount);
  text += "\n";
  if (namingSideFile) {
    text += "\t(Written to file ";
    text += job.missingFileName();
    text += ")\n\n";
  } else {
    text += "\n";
  }
  return text;
}

std::string orderingWarning(const ThinningJob& job) {
  std::string text;
  if (!job.outOfOrder) return text;
  text += "Warning: SNPs in \"";
  text += job.inputPath;
  text += textsFor(job).warningTail;
  return text;
}

std::string splitWarnings(const ThinningJob& job) {
  std::string text;
  for (std::uint32_t nameIndex : job.recurringNames) {
    text += "Warning: chromosome \"";
    text += job.chromosomeNames[nameIndex];
    text += "\" is split into more than one block in \"";
    text += job.inputPath;
    text += "\"; each block was thinned on its own!\n\n";
  }
  return text;
}

std::string statisticsText(const ThinningJob& job) {
  const ModeTexts& texts = textsFor(job);
  const std::uint32_t kept = job.countKept();
  // An empty input has no share to speak of; it prints as 0%.
  const double percentage =
      job.totalSnps == 0 ? 0.0
                         : static_cast<double>(kept) * 100 / static_cast<double>(job.totalSnps);

  std::string text = "Statistics: \nTotal number of SNPs in original file: ";
  appendCount(text, job.totalSnps);
  text += "\nNumber of SNPs in thinned file: ";
  appendCount(text, kept);
  text += " (";
  appendGeneral(text, percentage);
  text += "%)\n";
  text += missingNote(job);
  if (kept < 2) {
    text += "\nThat's a bit too thin!\n";
    return text;
  }
  const GapStatistics gaps = gapStatistics(job, kept);
  text += "\n";
  if (job.densitySearched) {
    text += texts.densityLabel;
    appendGeneral(text, job.density);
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
  text += orderingWarning(job);
  text += splitWarnings(job);
  return text;
}

void printText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
void printStatistics(const ThinningJob& job) {
  printText(statisticsText(job));
}
void reportMissing(const ThinningJob& job) {
  printText(missingNote(job));
}
void warnIfUnordered(const ThinningJob& job) {
  printText(orderingWarning(job));
}

}  // namespace sparsik
