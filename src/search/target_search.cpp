#include "search/target_search.h"

#include <cmath>

#include "engine/number_format.h"
#include "report/run_report.h"

namespace sparsik {
namespace {

constexpr double kDensityStep = 0.5;
constexpr int kMaxBracketSteps = 100;
constexpr int kMaxBisections = 100;
constexpr double kBisectionWidth = 1e-6;

std::uint32_t silentPass(ThinningJob& job, double density) {
  job.density = density;
  job.writeOutput = false;
  job.runThinningPass();
  return job.countKept();
}

// What a failed search prints before it ends the run. It wrote no side file, so the missing
// count goes without the line that names one.
[[noreturn]] void failSearch(const ThinningJob& job, bool tooFewPositions) {
  std::string report = "Statistics: \nTotal number of SNPs in original file: ";
  appendCount(report, job.totalSnps);
  report += "\n\n";
  report += missingNote(job, false);
  report += orderingWarning(job);
  report += splitWarnings(job);
  printText(report);
  std::string message = "Failed to thin SNPs for these settings!\n\n";
  if (tooFewPositions) {
    message += job.useBasePairs
                   ? "Consider using genetic distance instead (do not use the -b option)!\n\n"
                   : "Consider using the base pair position option (-b)!\n\n";
  }
  throw RunError(message);
}

}  // namespace

DensityBracket bracketDensity(ThinningJob& job, std::uint32_t targetCount) {
  const double start = job.density;
  const std::uint32_t startCount = silentPass(job, start);
  if (targetCount > job.totalSnps - job.missingCount) return {-1, 0};

  const bool downward = startCount > targetCount;
  const double step = downward ? -kDensityStep : kDensityStep;
  double d = start;
  for (int i = 0; i < kMaxBracketSteps; ++i) {
    d = d + step;
    if (d < 0) d = (d - step) * 0.5;
    const std::uint32_t n = silentPass(job, d);
    if (downward ? n < targetCount : n > targetCount) {
      return downward ? DensityBracket{d, start} : DensityBracket{start, d};
    }
  }
  return {0, 0};
}

void thinToCount(ThinningJob& job, std::uint32_t targetCount) {
  job.densitySearched = true;
  if (targetCount >= job.totalSnps || targetCount == 0) {
    std::string message = "The number of SNPs to keep must be between 0 and ";
    appendCount(message, job.totalSnps);
    message += "!\n";
    throw RunError(message);
  }
  if (job.totalLength != 0) job.density = static_cast<double>(targetCount) / job.totalLength;
  // Negative positions can make the total length negative; the search only moves sensibly
  // from a density of 0 or more, so it then starts where a single chromosome would.
  if (std::signbit(job.density)) job.density = job.commandLineDensity();

  DensityBracket bracket = bracketDensity(job, targetCount);
  if (bracket.upper == 0 && (bracket.lower == -1 || bracket.lower == 0)) {
    failSearch(job, bracket.lower == -1);
  }
  for (int i = 0; i < kMaxBisections; ++i) {
    const double mid = (bracket.lower + bracket.upper) * 0.5;
    const std::uint32_t n = silentPass(job, mid);
    if (n == targetCount) break;
    if (bracket.upper - bracket.lower < kBisectionWidth) break;
    if (n > targetCount) {
      bracket.upper = mid;
    } else {
      bracket.lower = mid;
    }
  }
  job.writeOutput = true;
  job.runThinningPass();
}

}  // namespace sparsik
