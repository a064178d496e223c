/*
 * Checks the thinning of marks to a grid at three levels: picking positions for a given step,
 * moving the grid target past the last chosen position, and thinning a whole map block by block.
 * The first level compares hand-worked lists through a helper that turns keep flags back into
 * positions. The second compares the result with plain repeated addition, then covers inputs where
 * such a loop would not finish. The last builds small maps and checks which records stay flagged,
 * not which positions are best.
 */
#include "engine/grid_selection.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "engine/selection.h"
#include "engine/surveyed_map.h"

namespace sparsik {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns the kept positions in input order, so a case can list values instead of flags. Equal
// positions look alike in the result: for {2.0, 2.0, 4.5} the answer {2.0} does not tell which of
// the two was flagged.
std::vector<double> selected(std::vector<double> positions, double step) {
  std::vector<std::uint8_t> keep(positions.size(), 0);
  // The flags are written through the braced argument into the local vector, which the loop below
  // then reads.
  const std::uint32_t kept = selectOnGrid({positions, keep}, step);
  std::vector<double> result;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (keep[i] != 0) result.push_back(positions[i]);
  }
  EXPECT_EQ(kept, result.size());
  return result;
}

struct SelectionCase {
  const char* name;
  std::vector<double> positions;
  double step;
  std::vector<double> expected;
};

TEST(SelectOnGrid, Cases) {
  // In the first case the grid starts at 1, so the targets are 2, 3 and 4. The nearest marks are
  // 1.75 (tied with 2.25, the earlier wins), 3.5 and 3.75.
  const SelectionCase cases[] = {
      {"worked example, cM, step 1",
       {1, 1.25, 1.75, 2.25, 3.5, 3.75, 5.25},
       1,
       {1, 1.75, 3.5, 3.75}},
      {"worked example, base pairs, density 2",
       {1000, 400000, 650000, 1200000},
       gridStep(2, true),
       {1000, 400000, 1200000}},
      {"empty", {}, 1, {}},
      {"a single mark", {7}, 1, {7}},
      {"a first mark at 0 anchors the grid at 0", {0, 0.9, 1.2}, 1, {0, 0.9}},
      {"a mark on the target is not beyond it", {1, 2.0, 3.75}, 1, {1, 2.0}},
      {"a selected previous candidate yields", {1, 2.5, 4.0}, 1, {1, 2.5, 4.0}},
      {"duplicates of the last chosen use up a grid point", {2.0, 2.0, 4.5}, 1, {2.0}},
      {"a long gap skips grid points", {1, 1.5, 6.25, 6.5}, 1, {1, 1.5, 6.25}},
      {"a missing mark can be chosen", {3.0, 3.5, 0, 12.0}, 1, {3.0, 0}},
      {"density 0: only the first mark", {1, 2, 3, 100}, gridStep(0, false), {1}},
      {"the second mark beyond the target is chosen", {0, 5}, 1, {0, 5}},
      {"decreasing positions use signed differences", {5, 3, 7, 6.5}, 1, {5, 7}},
  };
  for (const SelectionCase& c : cases)
    EXPECT_EQ(selected(c.positions, c.step), c.expected) << c.name;
}

// The stride is an optimisation only: it must land where the additions land.
TEST(AdvanceTarget, MatchesRepeatedAdditionBitForBit) {
  // A fixed seed makes a failure repeatable with the same toolchain.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 20000; ++i) {
    // The exponent runs from -30 to 9, so steps range from tiny fractions to several hundred.
    const double step = std::ldexp(0.5 + unit(random), static_cast<int>(random() % 40) - 30);
    const double target =
        (unit(random) - 0.3) * std::ldexp(1.0, static_cast<int>(random() % 50) - 20);
    // Every fiftieth round may need up to two million additions, the others fewer than 300. Zero
    // is possible too, and then the last chosen position equals the target.
    const double steps = std::floor(unit(random) * (i % 50 == 0 ? 2e6 : 300.0));
    // A whole number of steps puts this on or within rounding of a grid point, where a single
    // rounding difference changes the answer.
    const double lastChosen = target + steps * step;
    // Only cases where every addition moves the target, so that the loop below ends.
    if (std::max(std::abs(target), std::abs(lastChosen)) * 0x1p-50 > step) continue;
    // At least one step is taken, and landing on the last chosen position is not enough: target 1,
    // step 1, last 3 gives 4.
    double expected = target + step;
    while (lastChosen >= expected) expected += step;
    // Comparing bits also tells 0.0 from -0.0, which compare equal as doubles.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(advanceTarget(target, step, lastChosen)),
              std::bit_cast<std::uint64_t>(expected))
        << "target " << target << " step " << step << " last " << lastChosen;
  }
}

TEST(AdvanceTarget, EndsWhereAdditionsNeverWould) {
  struct Case {
    const char* name;
    double target, step, lastChosen, expected;
  };
  // An expected value of 0 means that no exact result is demanded, only one beyond the last chosen
  // position.
  const Case cases[] = {
      {"step absorbed by the target", 1.0, 1e-20, 2.0, std::nextafter(2.0, kInf)},
      {"zero step", 1.0, 0.0, 2.0, std::nextafter(2.0, kInf)},
      {"negative step", 1.0, -0.5, 2.0, std::nextafter(2.0, kInf)},
      {"infinite chosen position", 1.0, 0.4, kInf, kInf},
      {"a position far beyond", 1.0, 0.4, 1e300, std::nextafter(1e300, kInf)},
      {"far below zero to far above", -1e15, 0.4, 1e15, 0},
  };
  for (const Case& c : cases) {
    const double result = advanceTarget(c.target, c.step, c.lastChosen);
    // Nothing exceeds infinity, so for that case the bound drops to -infinity and the equality
    // check below decides.
    EXPECT_GT(result, c.lastChosen == kInf ? -kInf : c.lastChosen) << c.name;
    if (c.expected != 0) {
      EXPECT_EQ(result, c.expected) << c.name;
    }
  }
}

// selectAtDensity over maps built by hand, reusing a selection whose flags and counts are
// all set: records outside every block are never kept, every block keeps some, whether the
// blocks are in one group, in one each or left ungrouped, and the counts add up to the
// flags.
TEST(SelectAtDensity, ReusedSelectionsKeepOnlyWhatTheBlocksSelect) {
  struct Layout {
    const char* name;
    std::vector<ChromosomeBlock> blocks;
  };
  // The last two numbers of a block are its first record and its record count, and they must stay
  // within the 40 records made below. The first layout leaves out records 0, 12 to 14 and 39.
  const std::vector<Layout> layouts = {
      {"gaps at both ends and between",
       {ChromosomeBlock{0, 1, 11}, ChromosomeBlock{1, 15, 10}, ChromosomeBlock{0, 25, 14}}},
      {"no block", {}},
      {"blocks end to end", {ChromosomeBlock{0, 0, 17}, ChromosomeBlock{1, 17, 23}}},
      {"one block in the middle", {ChromosomeBlock{1, 9, 20}}},
  };
  for (const Layout& layout : layouts) {
    SurveyedMap map;
    // Positions climb from 0.5 to 5 and start again every ten records, so longer blocks also
    // contain a drop.
    for (int k = 0; k < 40; ++k) map.positions.push_back(0.5 * (k % 10 + 1));
    map.chromosomeNames.push_back("1");
    map.chromosomeNames.push_back("2");
    for (const ChromosomeBlock& block : layout.blocks) map.blocks.push_back(block);
    // One entry more than there are blocks, because the starts end with the block count.
    std::vector<std::size_t> eachBlock(map.blocks.size() + 1);
    std::iota(eachBlock.begin(), eachBlock.end(), std::size_t{0});
    for (const std::vector<std::size_t>& groups :
         {std::vector<std::size_t>{}, std::vector<std::size_t>{0, map.blocks.size()}, eachBlock}) {
      const std::string label =
          std::string(layout.name) + ", " + std::to_string(groups.size()) + " starts";
      map.taskStarts = groups;
      Selection reused;
      reused.keep.assign(map.positions.size(), 1);
      // No selection of 40 records can have this count, so a stale value shows up in the final
      // comparison.
      reused.keptCount = 1234;
      const Selection selection = selectAtDensity(map, 1.0, std::move(reused));
      std::vector<bool> inSomeBlock(map.positions.size(), false);
      for (const ChromosomeBlock& block : map.blocks) {  // every block is thinned
        std::size_t inBlock = 0;
        for (std::size_t k = block.first; k < block.first + block.count; ++k) {
          inBlock += selection.isKept(k);
          inSomeBlock[k] = true;
        }
        EXPECT_GT(inBlock, 0u) << "block at " << block.first << ", " << label;
      }
      std::size_t flagged = 0;
      for (std::size_t k = 0; k < map.positions.size(); ++k) {
        flagged += selection.isKept(k);
        // Holds one way only: a record inside a block may be kept or dropped.
        EXPECT_TRUE(inSomeBlock[k] || !selection.isKept(k)) << k << " kept, " << label;
      }
      EXPECT_EQ(flagged, selection.countKept()) << label;
    }
  }
}

}  // namespace
}  // namespace sparsik
