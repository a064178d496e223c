#include "search/target_search.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/run_error.h"
#include "test_files.h"

namespace sparsik {
namespace {

struct SearchFixture {
  testing::TempDir dir;
  SurveyedMap map;

  explicit SearchFixture(const std::string& content) {
    const std::string path = dir.write("in.map", content);
    map = surveyMap(path, MapSource::open(path), SurveySettings{});
  }
};

// Evenly spaced markers on two chromosomes, 0.1 cM apart on the first, 0.13 cM on the second.
std::string evenMap(int perChromosome) {
  std::string text;
  for (int c = 1; c <= 2; ++c) {
    for (int i = 1; i <= perChromosome; ++i) {
      text += std::to_string(c) + " s" + std::to_string(i) + " " +
              std::to_string(i * (c == 1 ? 0.1 : 0.13)) + " " + std::to_string(i * 1000) + "\n";
    }
  }
  return text;
}

TEST(BracketDensity, UpwardFromAStartThatAlreadyKeepsTheTarget) {
  SearchFixture f(evenMap(50));
  const std::uint32_t startCount = selectAtDensity(f.map, 0.5).countKept();
  const DensityBracket bracket = bracketDensity(f.map, startCount, 0.5);
  EXPECT_EQ(bracket.outcome, DensityBracket::Outcome::found);
  EXPECT_EQ(bracket.lower, 0.5);
  EXPECT_GT(bracket.upper, 0.5);
  EXPECT_GT(selectAtDensity(f.map, bracket.upper).countKept(), startCount);
}

TEST(BracketDensity, Failures) {
  {
    SearchFixture f("1 a 0 1\n1 b 0 2\n1 c 1 3\n1 d 2 4\n");  // 2 of 4 positions missing
    const DensityBracket b = bracketDensity(f.map, 3, 1);
    EXPECT_EQ(b.outcome, DensityBracket::Outcome::tooFewPositions);
  }
  {
    // Downward from 1.0: 0.5, then 0, where it stays; 3 chromosomes always keep 3.
    SearchFixture f("1 a 1 1\n1 b 9 2\n2 c 1 3\n2 d 9 4\n3 e 1 5\n3 f 9 6\n");
    const DensityBracket b = bracketDensity(f.map, 2, 1.0);
    EXPECT_EQ(b.outcome, DensityBracket::Outcome::noCrossing);
    EXPECT_EQ(b.lastTried, 0);
  }
  {
    // Upward, at most 50 density units: 0.01 cM apart needs density 100.
    SearchFixture f("1 a 1 1\n1 b 1.01 2\n1 c 1.02 3\n1 d 1.03 4\n");
    const DensityBracket b = bracketDensity(f.map, 2, 1.0);
    EXPECT_EQ(b.outcome, DensityBracket::Outcome::noCrossing);
    EXPECT_EQ(b.lastTried, 51.0);
  }
}

// The early failure is for targets above the records with a position; a target equal to
// their number is searched.
TEST(BracketDensity, ATargetOfEveryPositionedRecordIsSearched) {
  SearchFixture f("1 a 0 1\n1 b 1 2\n1 c 2 3\n1 d 3 4\n2 e 1 5\n");  // 4 of 5 positioned
  EXPECT_EQ(bracketDensity(f.map, 4, 1).outcome, DensityBracket::Outcome::found);
  EXPECT_EQ(bracketDensity(f.map, 5, 1).outcome, DensityBracket::Outcome::tooFewPositions);
}

TEST(ThinToCount, KeepsTheTargetAndWrites) {
  SearchFixture f(evenMap(200));
  for (std::uint32_t target : {7u, 40u, 101u}) {
    const SearchResult result = thinToCount(f.map, target, 2.4);
    EXPECT_EQ(result.outcome, DensityBracket::Outcome::found);
    EXPECT_EQ(result.selection.countKept(), target);
    // The selection is the one of its density.
    EXPECT_EQ(selectAtDensity(f.map, result.selection.density).keep, result.selection.keep);
  }
}

TEST(ThinToCount, RefusesTargetsOutOfRange) {
  SearchFixture f(evenMap(5));
  for (std::uint32_t target : {0u, 10u, 11u}) {
    try {
      (void)thinToCount(f.map, target, 2.4);
      ADD_FAILURE() << target;
    } catch (const RunError& error) {
      EXPECT_STREQ(error.what(), "The number of SNPs to keep must be between 0 and 10!\n");
    }
  }
}

}  // namespace
}  // namespace sparsik
