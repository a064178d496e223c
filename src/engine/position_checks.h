// Checks on the positions a survey found, and the warnings they lead to.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sparsik {

/// What one chromosome name's records hold: how many have a position, and the smallest and
/// largest of those positions.
struct ChromosomeSpread {
  std::uint64_t positioned = 0;
  double smallest = 0.0;
  double largest = 0.0;
};

/// The fewest markers a chromosome needs for its span to tell anything about the unit.
inline constexpr std::uint64_t kMorgansMinMarkers = 100;
/// Spans below this (in the file's unit) are too short for a chromosome in cM.
inline constexpr double kMorgansMaxSpan = 5.0;
/// The fewest positioned markers of the whole input before the guess is made.
inline constexpr std::uint64_t kMorgansMinPositioned = 1000;

/// True when genetic distances read as cM look like Morgans: every chromosome with at least
/// 100 positioned markers spans (largest - smallest) less than 5, and at least 1,000 markers
/// in all have a position. Meant for the cM field alone (not base pairs, not a genetic map).
bool looksLikeMorgans(std::span<const ChromosomeSpread> chromosomes);

/// The same guess made as chromosomes come: each one added once, whole, in any order.
class UnitEvidence {
 public:
  void add(const ChromosomeSpread& chromosome) {
    positioned_ += chromosome.positioned;
    const bool telling = chromosome.positioned >= kMorgansMinMarkers;
    if (telling && !(chromosome.largest - chromosome.smallest < kMorgansMaxSpan)) wide_ = true;
  }
  void add(const UnitEvidence& other) {
    positioned_ += other.positioned_;
    wide_ = wide_ || other.wide_;
  }
  /// looksLikeMorgans of the chromosomes added.
  [[nodiscard]] bool looksLikeMorgans() const {
    return !wide_ && positioned_ >= kMorgansMinPositioned;
  }

 private:
  std::uint64_t positioned_ = 0;
  bool wide_ = false;  ///< a chromosome with enough markers spans 5 or more
};

/// The warning of looksLikeMorgans. `minGapRule`: the run thins by --min-gap, whose gap is
/// divided by 100 where a density would be multiplied.
std::string morgansWarning(bool minGapRule);

/// Where the positions of a run come from.
enum class PositionSource { centiMorgans, basePairs, geneticMap };

/// True when more than half of `total` records have a missing position.
bool mostPositionsMissing(std::uint64_t missing, std::uint64_t total);

/// The warning of mostPositionsMissing, with the count and the way out for `source`.
std::string missingPositionsWarning(std::uint64_t missing, std::uint64_t total,
                                    PositionSource source);

/// True when a record's genetic distance and base-pair fields, `geneticDistance` and
/// `basePairs`, both lack a leading decimal number (see decimalPrefixLength), as those of a
/// header line ("CM", "BP") do: every position a run can read from such a record is 0.
bool hasNoNumberInPositionFields(std::string_view geneticDistance, std::string_view basePairs);
/// The warning of hasNoNumberInPositionFields for the first record of `inputPath`.
std::string headerLineWarning(const std::string& inputPath);
/// The warning naming the input chromosomes the genetic map lacks (at most 10 names, then
/// "and N more"); `names` must not be empty.
std::string chromosomesNotInMapWarning(std::span<const std::string> names);

}  // namespace sparsik
