/*
 * Tests whether the positions of an input look plausible, and words the warnings for when they do
 * not. The tests work on counts, spreads or field text, and the builders return finished text
 * ending in "!" and a line feed. Nothing here prints or keeps state, and no builder checks that
 * its warning applies, so that is left to the caller.
 */
#include "engine/position_checks.h"

#include <algorithm>

#include "engine/number_format.h"
#include "engine/number_parse.h"

namespace sparsik {

bool looksLikeMorgans(std::span<const ChromosomeSpread> chromosomes) {
  UnitEvidence evidence;
  // Order does not matter: the evidence only sums counts and latches a flag once a well-populated
  // chromosome is wide.
  for (const ChromosomeSpread& chromosome : chromosomes) evidence.add(chromosome);
  return evidence.looksLikeMorgans();
}

std::string morgansWarning(bool minGapRule) {
  // The std::string comes first because two literals cannot be joined with +.
  return std::string(
             "Warning: the genetic distances look like Morgans, not cM (no chromosome spans 5): "
             "add --morgans, or ") +
         (minGapRule ? "divide the gap by 100" : "multiply the density by 100") + "!\n";
}

bool mostPositionsMissing(std::uint64_t missing, std::uint64_t total) {
  // Subtracting avoids the overflow that doubling `missing` could cause, and the first test keeps
  // the unsigned difference from wrapping. Exactly half is not most: 5 of 10 gives 5 > 5, false; 6
  // gives 6 > 4, true.
  return missing <= total && missing > total - missing;
}

std::string missingPositionsWarning(std::uint64_t missing, std::uint64_t total,
                                    PositionSource source) {
  std::string out = "Warning: ";
  appendCount(out, missing);
  out += " of ";
  appendCount(out, total);
  out += " records have a missing position: ";
  switch (source) {
    case PositionSource::centiMorgans:
      out +=
          "use -b to thin by base-pair position, or --genetic-map to interpolate genetic "
          "distances";
      break;
    case PositionSource::basePairs:
      out += "use genetic distances (leave out -b)";
      break;
    case PositionSource::geneticMap:
      out += "their chromosomes are not in the genetic map, or their base-pair position is 0";
      break;
  }
  return out + "!\n";
}

bool hasNoNumberInPositionFields(std::string_view geneticDistance, std::string_view basePairs) {
  // One field with a leading number is enough to make this false.
  return decimalPrefixLength(geneticDistance) == 0 && decimalPrefixLength(basePairs) == 0;
}

std::string headerLineWarning(const std::string& inputPath) {
  return "Warning: the first record of \"" + inputPath +
         "\" has no number in fields 3 and 4, like a header line: it is read as a record "
         "without a position!\n";
}

std::string chromosomesNotInMapWarning(std::span<const std::string> names) {
  constexpr std::size_t kNamed = 10;
  std::string out = "Warning: the genetic map lacks ";
  appendCount(out, names.size());
  out += names.size() == 1 ? " chromosome" : " chromosomes";
  out += " of the input, whose records have no position: ";
  // With 12 names, 10 are listed and "and 2 more" follows; with 10 or fewer the tail is left out.
  const std::size_t named = std::min(names.size(), kNamed);
  for (std::size_t k = 0; k < named; ++k) {
    if (k > 0) out += ", ";
    out += names[k];
  }
  if (names.size() > named) {
    out += " and ";
    appendCount(out, names.size() - named);
    out += " more";
  }
  return out + "!\n";
}

}  // namespace sparsik
