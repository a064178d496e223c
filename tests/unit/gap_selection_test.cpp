/*
 * Tests the greedy thinning of positions by a minimum gap: a mark stays when it lies at least the
 * gap beyond the last one kept. Small cases go through kept(), which turns the keep flags back
 * into positions. Random blocks are checked against the rule itself, and a real marker file
 * against lists of marker names. selectMinGap gets one chromosome per call, and the flags and the
 * returned count have to agree.
 */
#include "engine/gap_selection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/map_source.h"
#include "test_files.h"

namespace sparsik {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> kept(const std::vector<double>& positions, double minGap) {
  std::vector<std::uint8_t> keep(positions.size(), 0);
  // The flags start at 0 and are filled in by the call; the returned count is checked below
  // against the number of flags set.
  const std::uint32_t count = selectMinGap(positions, keep, minGap);
  std::vector<double> out;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    if (keep[k] != 0) out.push_back(positions[k]);
  }
  EXPECT_EQ(count, out.size());
  return out;
}

struct GapCase {
  const char* name;
  std::vector<double> positions;
  double minGap;
  std::vector<double> expected;
};

TEST(SelectMinGap, Cases) {
  // The first case traced with gap 100: 100 stays, the second 100 and 150 are too near, 200 is
  // exactly 100 on and stays, 250 and 299 are 50 and 99 on, 0 lies behind, and 400 stays.
  // Distances run from the last kept mark, not from the neighbour.
  const GapCase cases[] = {
      // The first three are runs of plink2 --bp-space 100 on one chromosome each.
      {"duplicates, a tie, a 0 in between (plink2)",
       {100, 100, 150, 200, 250, 299, 0, 400},
       100,
       {100, 200, 400}},
      {"a first 0 is a position (plink2)", {0, 50, 100}, 100, {0, 100}},
      {"a step back is skipped (plink2)", {100, 300, 200, 450}, 100, {100, 300, 450}},
      {"ties are kept", {0, 1, 2, 3}, 1, {0, 1, 2, 3}},
      {"a gap just short is not enough", {10, 10.999, 12}, 1, {10, 12}},
      {"cM: the difference decides, 0.3 - 0.2 < 0.1",
       {0.2, 0.3, 0.30000000000000004},
       0.1,
       {0.2, 0.30000000000000004}},
      {"gap 0 keeps repeats, not steps back", {5, 5, 4, 6}, 0, {5, 5, 6}},
      {"an infinite gap keeps the first", {1, 2, 1e300}, kInf, {1}},
      {"an infinite position after a finite one", {1, kInf}, 1e300, {1, kInf}},
      {"empty", {}, 5, {}},
      {"one", {7}, 5, {7}},
      {"negative positions", {-10, -5, 0, 5}, 5, {-10, -5, 0, 5}},
  };
  for (const GapCase& c : cases) EXPECT_EQ(kept(c.positions, c.minGap), c.expected) << c.name;
}

TEST(SelectMinGap, MissingMarksArePassedOver) {
  const std::vector<double> positions = {0, 5, 6, 0, 15, 16, 30};
  const std::vector<std::uint8_t> missing = {1, 0, 0, 1, 0, 1, 0};
  std::vector<std::uint8_t> keep(positions.size(), 0);
  // With gap 10, 5 is the first mark present and stays, 6 is dropped, 15 is exactly 10 on, 16 is
  // missing and 30 is 15 on. The missing 0 at the front must not become the starting point.
  EXPECT_EQ(selectMinGap(positions, missing, keep, 10), 3u);
  EXPECT_EQ(keep, (std::vector<std::uint8_t>{0, 1, 0, 0, 1, 0, 1}));
  std::vector<std::uint8_t> none(positions.size(), 0);
  const std::vector<std::uint8_t> allMissing(positions.size(), 1);
  EXPECT_EQ(selectMinGap(positions, allMissing, none, 1), 0u);
  EXPECT_EQ(none, std::vector<std::uint8_t>(positions.size(), 0));
}

// What the rule promises, checked on random blocks: each kept mark is at least the gap from the
// kept one before it, and each dropped mark is less than the gap from the last kept one.
TEST(SelectMinGap, KeptAndDroppedMarksOnRandomBlocks) {
  std::mt19937_64 rng(4);
  for (int round = 0; round < 500; ++round) {
    std::vector<double> positions;
    std::vector<std::uint8_t> missing;
    double p = static_cast<double>(rng() % 100);
    const std::size_t count = rng() % 200;
    for (std::size_t k = 0; k < count; ++k) {
      // One step in ten goes back by up to 29, two repeat the position, and the rest go forward by
      // 0 to 4.75.
      const auto roll = rng() % 10;
      if (roll == 0) {
        p -= static_cast<double>(rng() % 30);
      } else if (roll > 2) {
        p += static_cast<double>(rng() % 20) / 4;
      }
      positions.push_back(p);
      missing.push_back(rng() % 8 == 0 ? 1 : 0);
    }
    // Positions and gaps are multiples of a quarter, which doubles hold exactly, so the
    // differences below carry no rounding and ties do occur.
    const double gap = static_cast<double>(rng() % 40) / 4;
    std::vector<std::uint8_t> keep(count, 0);
    const std::uint32_t n = selectMinGap(positions, missing, keep, gap);
    std::uint32_t seen = 0;
    bool any = false;
    double last = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (missing[k] != 0) {
        ASSERT_EQ(keep[k], 0);
        continue;
      }
      // `last` means nothing until a mark has been kept, so the first present mark is judged
      // without it.
      if (!any) {
        ASSERT_EQ(keep[k], 1) << "the first present mark is kept";
      } else if (keep[k] != 0) {
        ASSERT_GE(positions[k] - last, gap);
      } else {
        ASSERT_LT(positions[k] - last, gap);
      }
      if (keep[k] != 0) {
        last = positions[k];
        any = true;
        ++seen;
      }
    }
    ASSERT_EQ(n, seen);
  }
}

// The real .bim, thinned chromosome by chromosome on its base-pair positions, keeps the
// markers that plink2 --bp-space keeps (tests/model/min_gap_plink2.py wrote the lists).
TEST(SelectMinGap, RealBimKeepsWhatPlink2Keeps) {
  for (const char* gap : {"100000", "20000", "5000"}) {
    std::istringstream bim(testing::decodedText(testing::sourceFile("data/EUR_test.bim.gz")));
    std::vector<std::string> chromosomes, names;
    std::vector<double> positions;
    std::string chromosome, name, cM, bp, a1, a2;
    while (bim >> chromosome >> name >> cM >> bp >> a1 >> a2) {
      chromosomes.push_back(chromosome);
      names.push_back(name);
      positions.push_back(std::stod(bp));
    }
    std::vector<std::uint8_t> keep(positions.size(), 0);
    // Neighbouring rows with the same chromosome name form one run, and the outer loop jumps from
    // run to run. Positions start again on a new chromosome, so a gap measured across the border
    // would drop marks wrongly.
    for (std::size_t first = 0; first < positions.size();) {
      std::size_t end = first;
      while (end < positions.size() && chromosomes[end] == chromosomes[first]) ++end;
      // The subspan of `keep` is a view, so the flags land at the marker's own index in the full
      // vector.
      selectMinGap(std::span(positions).subspan(first, end - first),
                   std::span(keep).subspan(first, end - first), std::stod(gap));
      first = end;
    }
    std::string ours;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (keep[k] != 0) ours += names[k] + "\n";
    }
    std::ifstream expected(
        testing::sourceFile(std::string("tests/model/EUR_test.bp_space_") + gap + ".snplist"));
    ASSERT_TRUE(expected.good()) << gap;
    std::stringstream theirs;
    theirs << expected.rdbuf();
    // The whole text is compared, so the order of the names and the last line break count too.
    EXPECT_EQ(ours, theirs.str()) << "gap " << gap;
  }
}

}  // namespace
}  // namespace sparsik
