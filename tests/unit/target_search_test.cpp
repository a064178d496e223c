#include "search/target_search.h"

#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace sparsik {
namespace {

struct SearchFixture {
  testing::TempDir dir;
  ThinningJob job;

  SearchFixture(const std::string& content, double density = 2.4)
      : job(dir.write("in.map", content), "out.map", density, false, false) {
    job.screenOutput = false;
    job.surveyMap(MapSource::open(job.inputPath));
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
  f.job.density = 0.5;
  f.job.writeOutput = false;
  f.job.runThinningPass();
  const std::uint32_t startCount = f.job.countKept();
  f.job.density = 0.5;
  const DensityBracket bracket = bracketDensity(f.job, startCount);
  EXPECT_EQ(bracket.lower, 0.5);
  EXPECT_GT(bracket.upper, 0.5);
  f.job.density = bracket.upper;
  f.job.runThinningPass();
  EXPECT_GT(f.job.countKept(), startCount);
}

TEST(BracketDensity, Failures) {
  {
    SearchFixture f("1 a 0 1\n1 b 0 2\n1 c 1 3\n1 d 2 4\n");  // 2 of 4 positions missing
    f.job.density = 1;
    const DensityBracket b = bracketDensity(f.job, 3);
    EXPECT_EQ(b.lower, -1);
    EXPECT_EQ(b.upper, 0);
  }
  {
    // Downward from 1.0: 0.5, then 0, where it stays; 3 chromosomes always keep 3.
    SearchFixture f("1 a 1 1\n1 b 9 2\n2 c 1 3\n2 d 9 4\n3 e 1 5\n3 f 9 6\n");
    f.job.density = 1.0;
    const DensityBracket b = bracketDensity(f.job, 2);
    EXPECT_EQ(b.lower, 0);
    EXPECT_EQ(b.upper, 0);
    EXPECT_EQ(f.job.density, 0);
  }
  {
    // Upward, at most 50 density units: 0.01 cM apart needs density 100.
    SearchFixture f("1 a 1 1\n1 b 1.01 2\n1 c 1.02 3\n1 d 1.03 4\n");
    f.job.density = 1.0;
    const DensityBracket b = bracketDensity(f.job, 2);
    EXPECT_EQ(b.lower, 0);
    EXPECT_EQ(b.upper, 0);
    EXPECT_EQ(f.job.density, 51.0);
  }
}

TEST(ThinToCount, KeepsTheTargetAndWrites) {
  SearchFixture f(evenMap(200));
  for (std::uint32_t target : {7u, 40u, 101u}) {
    f.job.densitySearched = false;
    thinToCount(f.job, target);
    EXPECT_EQ(f.job.countKept(), target);
    EXPECT_TRUE(f.job.densitySearched);
    EXPECT_TRUE(f.job.writeOutput);
  }
}

TEST(ThinToCount, RefusesTargetsOutOfRange) {
  SearchFixture f(evenMap(5));
  for (std::uint32_t target : {0u, 10u, 11u}) {
    try {
      thinToCount(f.job, target);
      ADD_FAILURE() << target;
    } catch (const RunError& error) {
      EXPECT_STREQ(error.what(), "The number of SNPs to keep must be between 0 and 10!\n");
    }
  }
}

}  // namespace
}  // namespace sparsik
