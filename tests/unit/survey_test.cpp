#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "engine/position_checks.h"
#include "engine/run_error.h"
#include "engine/selection.h"
#include "engine/surveyed_map.h"
#include "report/kept_positions.h"
#include "test_files.h"

namespace sparsik {
namespace {

struct SurveyCase {
  const char* name;
  std::string content;
  bool useBasePairs;
  std::uint32_t totalSnps;
  double totalLength;
  std::uint32_t missing;
  bool outOfOrder;
};

SurveyedMap surveyed(const std::string& path, bool useBasePairs, SurveySettings settings = {}) {
  settings.useBasePairs = useBasePairs;
  return surveyMap(path, MapSource::open(path), settings);
}

const std::string kFiveRecords =
    "1 a 0.5 100\n1 b 1.5 200\n2 c 0.2 300\n2 d 2.0 400\n3 e 0.1 500\n";

TEST(SurveyMap, CountsAndTotalLength) {
  const SurveyCase cases[] = {
      {"empty", "", false, 0, 0, 0, false},
      {"white space only", " \n\t\n", true, 0, 0, 0, false},
      {"five records, cM", kFiveRecords, false, 5, 3.5, 0, false},
      {"five records, base pairs", kFiveRecords, true, 5, 800, 0, false},
      {"no final line break, cM", kFiveRecords.substr(0, kFiveRecords.size() - 1), false, 4, 1.5, 0,
       false},
      {"no final line break, base pairs", kFiveRecords.substr(0, kFiveRecords.size() - 1), true, 4,
       300, 0, false},
      {"spaces after the last record", kFiveRecords.substr(0, kFiveRecords.size() - 1) + "  ",
       false, 5, 3.5, 0, false},
      {"one chromosome", "1 a 0.5 100\n1 b 1.5 200\n", true, 2, 0, 0, false},
      {"labels 1 1 2 1, cM", "1 a 0.5 10\n1 b 1.5 20\n2 c 0.7 30\n1 d 0.9 40\n", false, 4, 2.2, 0,
       false},
      {"labels 1 1 2 1, base pairs", "1 a 0.5 10\n1 b 1.5 20\n2 c 0.7 30\n1 d 0.9 40\n", true, 4,
       70, 0, false},
      {"NA adds nothing, counts as missing", "1 a 0.5 10\n1 b NA 20\n2 c 0.7 30\n", false, 3, 0, 1,
       false},
      {"a decrease within a chromosome", "1 a 0.5 1\n1 b 0.3 2\n", false, 2, 0, 0, true},
      {"a decrease across a change", "1 a 0.5 1\n2 b 0.3 2\n", false, 2, 0.5, 0, false},
      {"equal positions", "1 a 0.5 1\n1 b 0.5 2\n", false, 2, 0, 0, false},
      {"a missing position is passed over: 5 0 3", "1 a 5 1\n1 b 0 2\n1 c 3 3\n", false, 3, 0, 1,
       true},
      {"a missing position is passed over: 5 0 7", "1 a 5 1\n1 b 0 2\n1 c 7 3\n", false, 3, 0, 1,
       false},
      {"the file's first position below -1", "1 a -5 1\n", false, 1, 0, 0, true},
      {"the file's first position just below -1", "1 a -1.5 1\n", false, 1, 0, 0, true},
      {"the file's first position at -1", "1 a -1 1\n", false, 1, 0, 0, false},
      {"a later chromosome's first position below -1", "1 a 1 1\n2 b -5 2\n", false, 2, 1, 0,
       false},
      {"a later chromosome: missing, then below -1", "1 a 1 1\n2 b 0 2\n2 c -5 3\n", false, 3, 1, 1,
       true},
      {"a decrease after missing positions", "1 a 1 1\n1 b 5 2\n1 c 0 3\n1 d 0 4\n1 e 4 5\n", false,
       5, 0, 2, true},
      {"a rise after missing positions", "1 a 1 1\n1 b 5 2\n1 c 0 3\n1 d 0 4\n1 e 6 5\n", false, 5,
       0, 2, false},
      {"a decrease at a change after missing positions",
       "1 a 1 1\n1 b 5 2\n1 c 0 3\n2 d 0 4\n2 e 4 5\n2 f 4 6\n", false, 6, 0, 2, false},
      {"missing, then below -1, long", "1 a 1 1\n2 b 0 2\n2 c 0 3\n2 d 0 4\n2 e -5 5\n", false, 5,
       1, 3, true},
  };
  testing::TempDir dir;
  // The counts run in parallel runs of records, joined where a block crosses from one run
  // into the next: from one record a run up to all of them in one.
  for (std::size_t perTask :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, SurveySettings{}.recordsPerTask}) {
    SurveySettings settings;
    settings.recordsPerTask = perTask;
    for (const SurveyCase& c : cases) {
      const SurveyedMap map = surveyed(dir.write("in.map", c.content), c.useBasePairs, settings);
      EXPECT_EQ(map.totalSnps, c.totalSnps) << c.name << ", " << perTask << " a task";
      EXPECT_DOUBLE_EQ(map.totalLength, c.totalLength) << c.name;
      EXPECT_EQ(map.missingCount, c.missing) << c.name << ", " << perTask << " a task";
      EXPECT_EQ(map.outOfOrder, c.outOfOrder) << c.name << ", " << perTask << " a task";
    }
  }
}

// The unit guess joins the spread of each name over runs of records counted apart: a
// chromosome that comes back, or whose span reaches 5 cM only in its last run, must count
// whole. A chromosome that neither comes back nor crosses a run gives its spread directly.
TEST(SurveyMap, TheUnitGuessSeesEachChromosomeWhole) {
  // Chromosome `wide` ends at `last` cM; chromosome 1 comes back at the end. Every position
  // but the wide chromosome's last is `offset` further on.
  auto map = [](int wide, double last, double offset = 0) {
    std::string text;
    for (int c = 1; c <= 12; ++c) {
      for (int i = 0; i < 100; ++i) {
        const double cM = c == wide && i == 99 ? last : offset + 0.01 + 0.02 * i;  // none missing
        text += std::to_string(c) + " m" + std::to_string(c) + "_" + std::to_string(i) + " " +
                std::to_string(cM) + " " + std::to_string(1000 * (i + 1)) + "\n";
      }
    }
    return text + "1 back " + std::to_string(offset + 0.5) + " 1\n";  // chromosome 1 again
  };
  testing::TempDir dir;
  for (std::size_t perTask : {std::size_t{1}, std::size_t{7}, std::size_t{99}, std::size_t{300},
                              SurveySettings{}.recordsPerTask}) {
    SurveySettings settings;
    settings.recordsPerTask = perTask;
    // Spans are measured from each chromosome's own first position, not from 0.
    for (double offset : {0.0, 100.0}) {
      const SurveyedMap morgans =
          surveyed(dir.write("m.map", map(1, offset + 1.98, offset)), false, settings);
      ASSERT_EQ(morgans.warnings.size(), 1u) << perTask << " " << offset;
      EXPECT_NE(morgans.warnings[0].find("look like Morgans"), std::string::npos) << perTask;
    }
    // Chromosome 1, which comes back, spans 5 cM only by the last record of its first block;
    // chromosome 5 (records 400 to 499, whole within runs of 300 records) and chromosome 4
    // (across them) by their own last ones.
    for (int wide : {1, 4, 5}) {
      EXPECT_TRUE(surveyed(dir.write("c.map", map(wide, 5.05)), false, settings).warnings.empty())
          << perTask << " " << wide;
    }
    // Thinning by base pairs, the guess is never made: here the base pairs of 1,000 markers
    // span less than 5 (bp 1 and 2).
    std::string close;
    for (int i = 0; i < 1000; ++i) {
      close += "1 b" + std::to_string(i) + " " + std::to_string(0.1 * i) + " " +
               std::to_string(1 + i / 500) + "\n";
    }
    EXPECT_TRUE(surveyed(dir.write("bp.map", close), true, settings).warnings.empty()) << perTask;
  }
}

// Blocks that lie whole in their run of records are counted in a pass of their own: the unit
// guess must still see each one's span and markers. Of 300 chromosomes of 100 markers, the
// first lies whole in the first run on any machine of up to 75 workers; it alone reaches
// 5 cM.
TEST(SurveyMap, TheUnitGuessSeesChromosomesWholeInARun) {
  auto map = [](double firstEnds) {
    std::string text;
    for (int c = 0; c < 300; ++c) {
      for (int i = 0; i < 100; ++i) {
        const double cM = c == 0 && i == 99 ? firstEnds : 0.01 + 0.02 * i;
        text += "ctg" + std::to_string(c) + " m" + std::to_string(100 * c + i) + " " +
                std::to_string(cM) + " " + std::to_string(1000 * (i + 1)) + "\n";
      }
    }
    return text;
  };
  testing::TempDir dir;
  const SurveyedMap morgans = surveyed(dir.write("m.map", map(1.99)), false);
  ASSERT_EQ(morgans.warnings.size(), 1u);
  EXPECT_NE(morgans.warnings[0].find("look like Morgans"), std::string::npos);
  EXPECT_EQ(morgans.missingCount, 0u);
  EXPECT_FALSE(morgans.outOfOrder);
  EXPECT_TRUE(surveyed(dir.write("c.map", map(5.05)), false).warnings.empty());
  // The first chromosome comes back at the end, in a block of its own that lies whole in the
  // last run, and reaches 5 cM only there: its two blocks are joined by name.
  EXPECT_TRUE(
      surveyed(dir.write("r.map", map(1.99) + "ctg0 back 5.05 1\n"), false).warnings.empty());
  // Or the last one comes first too, in a run of its own and a block of a single record that
  // alone reaches 5 cM.
  EXPECT_TRUE(surveyed(dir.write("f.map", "ctg299 lead 5.05 1\nlead x 0.5 1\n" + map(1.99)), false)
                  .warnings.empty());
  // A decrease within the whole first block, and a missing position in it.
  std::string text = map(1.99);
  text.replace(text.find(" 0.030000 "), 10, " 0.000000 ");
  text.replace(text.find(" 0.090000 "), 10, " 0.010000 ");
  const SurveyedMap odd = surveyed(dir.write("o.map", text), false);
  EXPECT_EQ(odd.missingCount, 1u);
  EXPECT_TRUE(odd.outOfOrder);
}

TEST(SurveyMap, BlocksAndRecurringNames) {
  testing::TempDir dir;
  const SurveyedMap map = surveyed(
      dir.write("in.map", "1 a 1 1\n01 b 1 1\n2 c 1 1\n1 d 1 1\n2 e 1 1\n1 f 1 1\n"), false);
  ASSERT_EQ(map.blocks.size(), 6u);
  EXPECT_EQ(map.chromosomeNames.strings(), (std::vector<std::string>{"1", "01", "2"}));
  EXPECT_EQ(map.recurringNames, (std::vector<std::uint32_t>{0, 2}));  // "1" recurs before "2"
  const NameBlocks byName = keptPositions(map);
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ(map.chromosomeNames[byName.nameIndex(0)], "01");  // byte-wise order
  EXPECT_EQ(map.chromosomeNames[byName.nameIndex(1)], "1");
  EXPECT_EQ(std::vector<std::uint32_t>(byName.blocks(1).begin(), byName.blocks(1).end()),
            (std::vector<std::uint32_t>{0, 3, 5}));
  const NameBlocks inFileOrder(map, NameBlocks::Order::firstAppearance);
  EXPECT_EQ(map.chromosomeNames[inFileOrder.nameIndex(2)], "2");
  EXPECT_EQ(std::vector<std::uint32_t>(inFileOrder.blocks(2).begin(), inFileOrder.blocks(2).end()),
            (std::vector<std::uint32_t>{2, 4}));
}

TEST(SurveyMap, NamesOfOneBlockEachInByteWiseOrder) {
  // Every name one block, as a draft assembly's contigs are: each name's blocks are its own.
  testing::TempDir dir;
  const SurveyedMap map = surveyed(
      dir.write("in.map", "ctg2 a 1 1\nctg2 b 2 2\nctg10 c 1 1\nctg1 d 1 1\nctg1 e 5 5\n"), false);
  ASSERT_EQ(map.blocks.size(), 3u);
  const NameBlocks byName = keptPositions(map);
  ASSERT_EQ(byName.size(), 3u);
  std::vector<std::string> names;
  std::vector<std::vector<std::uint32_t>> blocks;
  for (std::size_t i = 0; i < byName.size(); ++i) {
    names.emplace_back(map.chromosomeNames[byName.nameIndex(i)]);
    blocks.emplace_back(byName.blocks(i).begin(), byName.blocks(i).end());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ctg1", "ctg10", "ctg2"}));
  EXPECT_EQ(blocks, (std::vector<std::vector<std::uint32_t>>{{2}, {1}, {0}}));
}

TEST(SurveyMap, ManyNamesAreInternedOnce) {
  // Enough distinct names to grow the name tables several times, each coming back once, read
  // in batches of a few hundred records, in tasks and shards of every size. The blocks'
  // groups and the total length, walked batch by batch as the blocks are started, must be
  // those of the whole map read at once.
  std::string text;
  double totalLength = 0;  // the position of the record before each block's, summed
  for (int round = 0; round < 2; ++round) {
    for (int c = 0; c < 5000; ++c) {
      const int cM = c % 7 + 1;
      text += "ctg" + std::to_string(c) + " s " + std::to_string(cM) + " 1\n";
      if (round == 0 || c < 4999) totalLength += cM;
    }
  }
  std::vector<std::size_t> wholeGroups;
  testing::TempDir dir;
  const std::string path = dir.write("in.map", text);
  struct Sizes {
    std::size_t namesPerTask, nameShards, window;
  };
  for (const Sizes& sizes : {Sizes{SurveySettings{}.namesPerTask, 0, 0}, Sizes{1, 1, 4096},
                             Sizes{3, 2, 8192}, Sizes{100, 64, 4096}, Sizes{7, 5, 0}}) {
    SurveySettings settings;
    settings.namesPerTask = sizes.namesPerTask;
    settings.nameShards = sizes.nameShards;
    if (sizes.window != 0) settings.readerSizes = ReaderSizes{sizes.window, 64, 64};
    const SurveyedMap map = surveyed(path, false, settings);
    const std::string label = std::to_string(sizes.namesPerTask) + " per task, " +
                              std::to_string(sizes.nameShards) + " shards";
    ASSERT_EQ(map.chromosomeNames.size(), 5000u) << label;
    ASSERT_EQ(map.blocks.size(), 10000u) << label;
    for (std::size_t b = 0; b < map.blocks.size(); ++b) {
      ASSERT_EQ(map.blocks[b].nameIndex, b % 5000) << label << " block " << b;
      ASSERT_EQ(map.blocks[b].first, b) << label << " block " << b;
      ASSERT_EQ(map.blocks[b].count, 1u) << label << " block " << b;
      ASSERT_EQ(map.blockName(b), "ctg" + std::to_string(b % 5000)) << label;
    }
    ASSERT_EQ(map.recurringNames.size(), 5000u) << label;
    for (std::uint32_t n = 0; n < 5000; ++n) ASSERT_EQ(map.recurringNames[n], n) << label;
    // The selection groups cover every block once, in order.
    ASSERT_GE(map.taskStarts.size(), 2u);
    EXPECT_EQ(map.taskStarts.front(), 0u);
    EXPECT_EQ(map.taskStarts.back(), map.blocks.size());
    EXPECT_TRUE(std::is_sorted(map.taskStarts.begin(), map.taskStarts.end()));
    if (wholeGroups.empty()) wholeGroups = map.taskStarts;  // the first is read at once
    EXPECT_EQ(map.taskStarts, wholeGroups) << label;
    EXPECT_EQ(map.totalLength, totalLength) << label;
  }
}

// The blocks, their groups (of about equal work for the selection's tasks) and the total
// length are worked out batch by batch as the blocks are started, a block ending in a later
// batch than its first record's: read in small windows, a map of blocks of many sizes must
// give the blocks of its text, and the groups and the length it gives read at once, in cM,
// in base pairs and in Morgans (whose positions are scaled after the read, so that the
// length is summed only then).
TEST(SurveyMap, BlockGroupsAndTotalLengthDoNotDependOnTheBatches) {
  std::string text;
  std::vector<ChromosomeBlock> blocks;
  for (int b = 0; b < 6000; ++b) {
    // The first block fills the first small window alone.
    const int records = b == 0 ? 400 : b % 37 + 1;
    const auto first = blocks.empty() ? 0 : blocks.back().first + blocks.back().count;
    blocks.push_back({static_cast<std::uint32_t>(b), first, static_cast<std::uint32_t>(records)});
    for (int i = 0; i < records; ++i) {
      // Appended piece by piece: GCC 12 warns falsely about one long concatenation.
      text += 'c';
      text += std::to_string(b);
      text += " s " + std::to_string(1 + i) + '.' + std::to_string(b % 10);
      text += ' ' + std::to_string(100 + 10 * i + b % 10) + '\n';
    }
  }
  enum class Unit { cM, basePairs, morgans };
  // The total length worked out block by block, in block order: in cM the last position of
  // each block but the last (times 100 in Morgans), in base pairs the first position of each
  // block but the first.
  auto expectedLength = [&](Unit unit) {
    double total = 0;
    for (std::size_t b = 1; b < blocks.size(); ++b) {
      const std::string last =
          std::to_string(blocks[b - 1].count) + '.' + std::to_string((b - 1) % 10);
      const double cM = std::strtod(last.c_str(), nullptr);
      total += unit == Unit::basePairs ? static_cast<double>(100 + b % 10)
               : unit == Unit::morgans ? cM * 100
                                       : cM;
    }
    return total;
  };
  testing::TempDir dir;
  const std::string path = dir.write("in.map", text);
  for (const Unit unit : {Unit::cM, Unit::basePairs, Unit::morgans}) {
    const bool basePairs = unit == Unit::basePairs;
    SurveySettings inUnit;
    inUnit.morgans = unit == Unit::morgans;
    const SurveyedMap whole = surveyed(path, basePairs, inUnit);
    ASSERT_GE(whole.taskStarts.size(), 4u);
    EXPECT_EQ(whole.totalLength, expectedLength(unit)) << static_cast<int>(unit);
    for (const std::size_t window : {4096, 10000}) {
      SurveySettings settings = inUnit;
      settings.readerSizes = ReaderSizes{window, 64, 64};
      const SurveyedMap map = surveyed(path, basePairs, settings);
      const std::string label = (basePairs        ? "base pairs, "
                                 : inUnit.morgans ? "Morgans, "
                                                  : "cM, ") +
                                std::to_string(window);
      EXPECT_EQ(map.taskStarts, whole.taskStarts) << label;
      EXPECT_EQ(map.totalLength, whole.totalLength) << label;
      ASSERT_EQ(map.blocks.size(), blocks.size()) << label;
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        const ChromosomeBlock& block = map.blocks[b];
        ASSERT_EQ(std::tie(block.nameIndex, block.first, block.count),
                  std::tie(blocks[b].nameIndex, blocks[b].first, blocks[b].count))
            << label << ", block " << b;
      }
    }
  }
}

// A group of blocks ends after each block in whose work the running sum passes a multiple of
// the group's work: worked out here one block at a time, for blocks of one record, of
// exactly a group's work (every block ends a group), blocks of many groups' work among small
// ones, and none; the blocks from record 0 and from a later one.
TEST(BlockGroups, EndWhereTheRunningWorkPassesAMultiple) {
  std::uint32_t origin = 0;
  auto blocksOf = [&origin](const std::vector<std::uint32_t>& counts) {
    BlockArray blocks;
    std::uint32_t first = origin;
    for (const std::uint32_t count : counts) {
      blocks.push_back({0, first, count});
      first += count;
    }
    return blocks;
  };
  const auto exact = static_cast<std::uint32_t>(kBlockGroupWork - kBlockGroupBlockWork);
  std::vector<std::uint32_t> mixed(9000, 3);
  mixed[4321] = static_cast<std::uint32_t>(5 * kBlockGroupWork + 7);
  mixed[4322] = static_cast<std::uint32_t>(2 * kBlockGroupWork);
  const std::vector<std::vector<std::uint32_t>> cases = {
      {}, {1}, std::vector<std::uint32_t>(20000, 1), std::vector<std::uint32_t>(7, exact), mixed};
  for (const std::uint32_t from : {0u, 1000u}) {
    origin = from;
    for (const std::vector<std::uint32_t>& counts : cases) {
      const BlockArray blocks = blocksOf(counts);
      std::vector<std::size_t> expected{0};
      std::uint64_t sum = 0;
      for (std::size_t b = 0; b < counts.size(); ++b) {
        const std::uint64_t start = sum;
        sum += counts[b] + kBlockGroupBlockWork;
        if (b + 1 < counts.size() && start / kBlockGroupWork != sum / kBlockGroupWork) {
          expected.push_back(b + 1);
        }
      }
      expected.push_back(counts.size());
      if (counts.size() == 7) {
        EXPECT_EQ(expected.size(), 8u);  // a group a block
      }
      EXPECT_EQ(groupBlocksIntoTasks(blocks), expected)
          << counts.size() << " blocks from record " << from;
    }
  }
}

// The total length is summed only for a run that asks for it; nothing else changes.
TEST(SurveyMap, TotalLengthOnlyWhenAskedFor) {
  testing::TempDir dir;
  const std::string path = dir.write("in.map", kFiveRecords);
  SurveySettings settings;
  settings.measureTotalLength = false;
  const SurveyedMap map = surveyed(path, false, settings);
  const SurveyedMap measured = surveyed(path, false);
  EXPECT_EQ(map.totalLength, 0.0);
  EXPECT_EQ(measured.totalLength, 3.5);
  EXPECT_EQ(map.taskStarts, measured.taskStarts);
  EXPECT_EQ(map.totalSnps, measured.totalSnps);
}

// A run at a fixed density takes the grid's flags that the survey set as it read: the same
// selection as the map thinned afresh (flags, counts per block, total), in cM, in Morgans and
// in base pairs, read at once and in tiny windows and pieces, on blocks of 1 to 7 records
// with names that come back, missing positions and positions that repeat or fall back.
// Flags for another density, or too few of them, are not used; a survey whose kept text
// passed its limit, or that keeps every record, sets none.
TEST(SurveyMap, GridFlagsSetWhileReadingAreTheSelection) {
  std::string text;
  std::uint64_t state = 20261223;
  auto next = [&state](std::uint64_t below) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % below;
  };
  for (int b = 0; b < 3000; ++b) {
    std::string name = "c";
    name += std::to_string(next(900));
    double position = static_cast<double>(next(30)) / 10;
    for (std::uint64_t i = 0, count = 1 + next(7); i < count; ++i) {
      const std::uint64_t roll = next(10);
      position += roll == 0 ? -0.2 : roll == 1 ? 0 : static_cast<double>(next(90)) / 100;
      const bool missing = next(9) == 0;
      // Appended piece by piece: GCC 12 warns falsely about one long concatenation.
      text += name;
      text += " s ";
      text += missing ? std::string("0") : std::to_string(position);
      text += ' ';
      text += std::to_string(missing ? 0 : 1000 + 37 * i + next(5000));
      text += '\n';
    }
  }
  testing::TempDir dir;
  const std::string path = dir.write("in.map", text);
  struct Mode {
    const char* name;
    bool basePairs;
    bool morgans;
    double density;
  };
  for (const Mode& mode : {Mode{"cM", false, false, 2.0}, Mode{"Morgans", false, true, 0.7},
                           Mode{"base pairs", true, false, 300.0}}) {
    for (const std::size_t window : {std::size_t{0}, std::size_t{4096}}) {
      for (const std::size_t perPiece : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 14}) {
        SurveySettings settings;
        settings.morgans = mode.morgans;
        settings.keepTextAtDensity = mode.density;
        settings.recordsPerKeptPiece = perPiece;
        if (window != 0) settings.readerSizes = ReaderSizes{window, 64, 64};
        SurveyedMap map = surveyed(path, mode.basePairs, settings);
        const std::string label = std::string(mode.name) + ", window " + std::to_string(window) +
                                  ", pieces of " + std::to_string(perPiece);
        ASSERT_EQ(map.gridKeep.size(), map.recordCount()) << label;
        const Selection fresh = selectAtDensity(map, mode.density);
        const Selection marked = selectMarkedOnGrid(map, mode.density, map.gridKeep);
        EXPECT_EQ(marked.keep, fresh.keep) << label;
        EXPECT_EQ(marked.countKept(), fresh.countKept()) << label;
        EXPECT_GT(fresh.countKept(), map.blocks.size()) << label;
        EXPECT_EQ(selectMarkedOnGrid(map, 3 * mode.density, map.gridKeep).keep,
                  selectAtDensity(map, 3 * mode.density).keep)
            << label;
        KeepFlags shorter(map.gridKeep.begin(), map.gridKeep.end() - 1);
        EXPECT_EQ(selectMarkedOnGrid(map, mode.density, std::move(shorter)).keep, fresh.keep)
            << label;
      }
    }
  }
  SurveySettings overLimit;
  overLimit.keepTextAtDensity = 2.0;
  overLimit.keptTextLimit = 100;
  EXPECT_TRUE(surveyed(path, false, overLimit).gridKeep.empty());
  SurveySettings everyRecord;
  everyRecord.keepEveryRecord = true;
  EXPECT_TRUE(surveyed(path, false, everyRecord).gridKeep.empty());
}

// A header line is the first record, read as one without a position; the warning is given
// once, whatever the batches, and only for the first record. A later record without numbers
// is a record whose position is missing, as "0" is.
TEST(SurveyMap, AFirstRecordWithoutNumbersIsWarnedAboutAsAHeader) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    bool useBasePairs;
    bool warned;
    std::uint32_t missing;
  };
  const std::string records = "1 a 0.5 100\n1 b 1.5 200\n2 c 0.2 300\n";
  const std::string bimRecords = "1 a 0.5 100 A G\n1 b 1.5 200 C T\n";
  const Case cases[] = {
      {"a header, cM", "h.map", "CHR SNP CM BP\n" + records, false, true, 1},
      {"a header, base pairs", "h.map", "CHR SNP CM BP\n" + records, true, true, 1},
      {"a header after blank lines", "h.map", "\n \n\tCHR\tSNP\tcM\tPOS\n" + records, false, true,
       1},
      {"a .bim header", "h.bim", "CHR SNP CM BP A1 A2\n" + bimRecords, false, true, 1},
      // Its first record, "SNP CM BP 1", ends in a number: the line's field count is warned
      // about instead.
      {"a header one field short (read across lines)", "s.map", "SNP CM BP\n" + records, false,
       false, 1},
      {"no header", "n.map", records, false, false, 0},
      {"a first record at 0 0", "z.map", "1 a 0 0\n" + records, false, false, 1},
      {"a first record with a base-pair position only", "b.map", "1 a NA 5\n" + records, true,
       false, 0},
      {"a first record with a genetic distance only", "g.map", "X a 0.5 BP\n" + records, false,
       false, 0},
      {"a first record with a base-pair position only, on X", "x.map", "X a NA 5\n" + records, true,
       false, 0},
      {"a later record without numbers", "l.map", records + "2 d NA NA\n", false, false, 1},
      {"a header alone", "a.map", "CHR SNP CM BP\n", false, true, 1},
      {"no record", "e.map", "CHR SNP CM\n", false, false, 0},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write(c.file, c.content);
    for (const std::size_t window : {std::size_t{0}, std::size_t{16}}) {
      SurveySettings settings;
      if (window != 0) settings.readerSizes = ReaderSizes{window, 64, 64};
      const SurveyedMap map = surveyed(path, c.useBasePairs, settings);
      EXPECT_EQ(map.missingCount, c.missing) << c.name << ", window " << window;
      const std::string header = headerLineWarning(path);
      std::size_t given = 0;
      for (const std::string& warning : map.warnings) given += warning == header ? 1 : 0;
      EXPECT_EQ(given, c.warned ? 1u : 0u) << c.name << ", window " << window;
      // First of the survey's warnings, as it is about the first line.
      if (c.warned && !map.warnings.empty()) {
        EXPECT_EQ(map.warnings[0], header) << c.name;
      }
    }
  }
}

TEST(SurveyMap, RefusesMoreRecordsThanCanBeCounted) {
  testing::TempDir dir;
  const std::string path = dir.write("in.map", "1 a 1 1\n1 b 2 2\n1 c 3 3\n");
  SurveySettings settings;
  settings.recordLimit = 3;
  EXPECT_EQ(surveyed(path, false, settings).totalSnps, 3u);
  settings.recordLimit = 2;
  try {
    (void)surveyed(path, false, settings);
    ADD_FAILURE() << "a map over the limit was read";
  } catch (const RunError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot read map file: " + path +
                  "!\nit holds more than 2 records, more than can be counted\n");
  }
}

// A window grows for a record that does not fit it, up to the longest record taken: past
// that the map is refused, naming it, rather than read with offsets that no longer fit their
// 32 bits. A BGZF buffer starts eight times larger, so it holds a record of 300 bytes at once.
// Runs of white space longer than the longest record are read.
TEST(SurveyMap, RefusesARecordLongerThanTheLongestTaken) {
  testing::TempDir dir;
  const std::string longName(290, 's');
  const std::string tooLong = "1 a 1 1\n1 " + longName + " 2 2\n1 c 3 3\n";
  const std::string tooLongForBgzf = "1 a 1 1\n1 " + longName + longName + " 2 2\n1 c 3 3\n";
  // White space is no record: a window of it alone is passed over, not grown.
  const std::string spaced = "1 a 1 1" + std::string(600, ' ') + "\n1 b 2 2\n1 c 3 3\n";
  struct Case {
    std::string name;
    std::string content;
    std::size_t longest;
    const char* refusal;  // nullptr: read whole
  };
  const Case cases[] = {
      {"in.map", tooLong, 256, "more than 256 bytes"},
      {"in.map.gz", tooLong, 256, "more than 256 bytes"},
      {"in.map.bgz", tooLong, 256, nullptr},
      {"in.map.bgz", tooLongForBgzf, 256, "more than 512 bytes"},
      {"in.map", tooLong, 512, nullptr},
      {"in.map.gz", tooLong, 512, nullptr},
      {"in.map", tooLongForBgzf, 512, "more than 512 bytes"},
      {"in.map", tooLongForBgzf, 1024, nullptr},
      // A longest record that is no doubling of the window: the window stops at it.
      {"in.map", tooLong, 300, nullptr},
      {"in.map.gz", tooLong, 300, nullptr},
      {"in.map", tooLongForBgzf, 300, "more than 300 bytes"},
      {"in.map", spaced, 256, nullptr},
      {"in.map.gz", spaced, 256, nullptr},
  };
  for (const Case& c : cases) {
    const std::string path =
        c.name.ends_with(".gz")    ? dir.write(c.name, testing::gzipped(c.content))
        : c.name.ends_with(".bgz") ? dir.write(c.name, testing::bgzfCompressed(c.content, 64))
                                   : dir.write(c.name, c.content);
    SurveySettings settings;
    settings.readerSizes = ReaderSizes{64, 64, 64};
    settings.readerSizes.longestRecord = c.longest;
    const std::string label = c.name + " at " + std::to_string(c.longest);
    try {
      EXPECT_EQ(surveyed(path, false, settings).totalSnps, 3u) << label;
      EXPECT_EQ(c.refusal, nullptr) << label << ": read whole";
    } catch (const RunError& error) {
      ASSERT_NE(c.refusal, nullptr) << label << ": " << error.what();
      EXPECT_EQ(std::string(error.what()),
                "Cannot read map file: " + path + "!\nit holds a record of " + c.refusal + "\n")
          << label;
    }
  }
}

TEST(DetectBimFormat, SixFieldsByName) {
  const std::tuple<const char*, Compression, bool> cases[] = {
      {"x.bim", Compression::none, true},      {"x.BIM", Compression::none, true},
      {"x.Bim", Compression::none, true},      {"x.bIm", Compression::none, true},
      {"x.bim.txt", Compression::none, false}, {"x.map", Compression::none, false},
      {"bim", Compression::none, false},       {"x.bim.gz", Compression::none, false},
      {"x.bim.gz", Compression::gzip, true},   {"x.BIM.ZST", Compression::zstd, true},
      {"x.bim.bgz", Compression::gzip, true},  {"x.map.gz", Compression::gzip, false},
      {"x.bim", Compression::gzip, true},
  };
  for (const auto& [name, compression, expected] : cases) {
    EXPECT_EQ(detectBimFormat(name, compression), expected) << name;
  }
}

}  // namespace
}  // namespace sparsik
