/*
 * Pins down the checks on a map's positions and the exact wording of the warnings that go with
 * them. The yes-or-no checks are tried on both sides of their limits, mostly from tables whose
 * rows carry the expected answer. The warning functions are compared as whole strings, including
 * the final line feed, so any change of wording must be made here too.
 */
#include "engine/position_checks.h"

#include <gtest/gtest.h>

#include <vector>

namespace sparsik {
namespace {

struct MorgansCase {
  const char* name;
  // Each entry holds a marker count followed by the lowest and the highest position.
  std::vector<ChromosomeSpread> chromosomes;
  bool morgans;
};

TEST(LooksLikeMorgans, Edges) {
  // Two limits meet here. At least 1000 markers are needed in all, and a chromosome spanning 5 or
  // more speaks against Morgans only if it has at least 100 markers. Twenty chromosomes of 60
  // markers spanning 80 thus still give true: 1200 in all, but none large enough to count.
  const MorgansCase cases[] = {
      {"1,000 markers within 5", {{1000, 0.1, 4.9}}, true},
      {"999 markers", {{999, 0.1, 4.9}}, false},
      {"a span of exactly 5", {{1000, 0, 5}}, false},
      {"a span just under 5", {{1000, 1, 5.999999}}, true},
      {"a span of 74 cM", {{1000, 0, 74}}, false},
      {"1,000 in all, over ten chromosomes", std::vector<ChromosomeSpread>(10, {100, 0, 1.2}),
       true},
      {"99 markers do not tell", {{1000, 0, 1}, {99, 0, 60}}, true},
      {"100 markers do", {{1000, 0, 1}, {100, 0, 60}}, false},
      {"one long chromosome among short ones", {{500, 0, 1}, {500, 0, 2}, {200, 3, 130}}, false},
      {"no chromosome of 100 markers", std::vector<ChromosomeSpread>(20, {60, 0, 80}), true},
      {"nothing", {}, false},
  };
  for (const MorgansCase& c : cases)
    EXPECT_EQ(looksLikeMorgans(c.chromosomes), c.morgans) << c.name;
}

TEST(PositionWarnings, Texts) {
  // The flag selects the advice. A density is markers per distance and a gap is a distance, so the
  // same change of unit multiplies one by 100 and divides the other.
  EXPECT_EQ(morgansWarning(false),
            "Warning: the genetic distances look like Morgans, not cM (no chromosome spans 5): "
            "add --morgans, or multiply the density by 100!\n");
  EXPECT_EQ(morgansWarning(true),
            "Warning: the genetic distances look like Morgans, not cM (no chromosome spans 5): "
            "add --morgans, or divide the gap by 100!\n");
  // The position source decides the remedy offered, so that a run is not told to use the positions
  // it already uses.
  EXPECT_EQ(missingPositionsWarning(1500, 2000, PositionSource::centiMorgans),
            "Warning: 1500 of 2000 records have a missing position: use -b to thin by base-pair "
            "position, or --genetic-map to interpolate genetic distances!\n");
  EXPECT_EQ(missingPositionsWarning(3, 4, PositionSource::basePairs),
            "Warning: 3 of 4 records have a missing position: use genetic distances (leave out "
            "-b)!\n");
  EXPECT_EQ(missingPositionsWarning(1813, 2000, PositionSource::geneticMap),
            "Warning: 1813 of 2000 records have a missing position: their chromosomes are not in "
            "the genetic map, or their base-pair position is 0!\n");
}

// Only a record none of whose two position fields begins with a number looks like a header:
// 0 is a position (a missing one), and so is any field that starts as a number.
TEST(PositionWarnings, HeaderLineFields) {
  struct Case {
    const char* geneticDistance;
    const char* basePairs;
    bool header;
  };
  // A number in either field is enough to rule out a header. "inf", "nan", "+" and "e5" do not
  // count as numbers, while ".5", "1e5x" and "0x1A" do, because only the beginning of the field
  // matters.
  const Case cases[] = {
      {"CM", "BP", true},    {"cM", "POS", true},   {"NA", "NA", true}, {".", "-", true},
      {"+", "e5", true},     {"inf", "nan", true},  {"0", "BP", false}, {"CM", "0", false},
      {"CM", "100", false},  {"0.5", "BP", false},  {".5", "x", false}, {"-1", "x", false},
      {"1e5x", "BP", false}, {"0x1A", "BP", false}, {"0", "0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasNoNumberInPositionFields(c.geneticDistance, c.basePairs), c.header)
        << c.geneticDistance << " " << c.basePairs;
  }
  // The path contains a space to show that it is printed unchanged between the quotes.
  EXPECT_EQ(headerLineWarning("in put.map"),
            "Warning: the first record of \"in put.map\" has no number in fields 3 and 4, like a "
            "header line: it is read as a record without a position!\n");
}

TEST(PositionWarnings, MoreThanHalfMissing) {
  EXPECT_TRUE(mostPositionsMissing(1001, 2000));
  // Exactly half is not more than half.
  EXPECT_FALSE(mostPositionsMissing(1000, 2000));
  EXPECT_TRUE(mostPositionsMissing(2, 3));
  EXPECT_TRUE(mostPositionsMissing(1, 1));
  EXPECT_FALSE(mostPositionsMissing(0, 1));
  // With no records at all the answer is false, so an empty input brings no warning.
  EXPECT_FALSE(mostPositionsMissing(0, 0));
  // Doubling the count in 32 bits would wrap to 4294967294, which is less than the total, and
  // wrongly give false.
  EXPECT_TRUE(mostPositionsMissing(4294967295u, 4294967295u));
}

TEST(PositionWarnings, ChromosomesNotInTheMap) {
  // The names "1" to "12" are passed in growing prefixes, to reach the singular form, the full
  // list of ten and the shortened list.
  std::vector<std::string> names;
  for (int k = 1; k <= 12; ++k) names.push_back(std::to_string(k));
  const std::string lead = "Warning: the genetic map lacks ";
  const std::string whose = " of the input, whose records have no position: ";
  EXPECT_EQ(chromosomesNotInMapWarning(std::span(names).first(1)),
            lead + "1 chromosome" + whose + "1!\n");
  EXPECT_EQ(chromosomesNotInMapWarning(std::span(names).first(2)),
            lead + "2 chromosomes" + whose + "1, 2!\n");
  EXPECT_EQ(chromosomesNotInMapWarning(std::span(names).first(10)),
            lead + "10 chromosomes" + whose + "1, 2, 3, 4, 5, 6, 7, 8, 9, 10!\n");
  // Ten names are the most that are listed. The eleventh is already replaced by a count, even
  // though that count is just 1.
  EXPECT_EQ(chromosomesNotInMapWarning(std::span(names).first(11)),
            lead + "11 chromosomes" + whose + "1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 1 more!\n");
  EXPECT_EQ(chromosomesNotInMapWarning(names),
            lead + "12 chromosomes" + whose + "1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more!\n");
}

}  // namespace
}  // namespace sparsik
