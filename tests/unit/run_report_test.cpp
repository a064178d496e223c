/*
 * Checks the statistics block, the order warnings and the per-chromosome table against exact
 * expected strings, using maps and selections built in memory. Tests mostly start from
 * runThatKept, set flags such as outOfOrder or missingCount on its result, and then render it
 * through statisticsOf or pass the map and selection straight to the function under test. The
 * selection's keep flags run parallel to the map's positions, and keptCount has to equal the
 * number of flags set, so code that fills one must update the other. One test makes a large random
 * map by hand and compares the spacing lines with spacingOf, a second and plainer calculation of
 * the same figures.
 */
#include "report/run_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/map_writer.h"
#include "engine/number_format.h"
#include "report/stats_table.h"

namespace sparsik {
namespace {

// A map and a selection that kept exactly `kept` (chromosome name to positions, one block
// each), out of `totalSnps` records.
struct KeptRun {
  SurveyedMap map;
  Selection selection;
  // The path is the one for genetic distances; runThatKept replaces it when the map uses base
  // pairs.
  ReportContext context{false, "missingGeneticDis.txt"};
};

// Each entry becomes one name and one block, even with an empty position list, so a name's index
// is its place in `kept`. totalSnps is taken as given and not compared with the positions: a test
// can claim 20 records in the file while the map holds 5.
KeptRun runThatKept(const std::vector<std::pair<std::string, std::vector<double>>>& kept,
                    std::uint32_t totalSnps, bool useBasePairs = false) {
  KeptRun run;
  run.map.inputPath = "in.map";
  run.map.useBasePairs = useBasePairs;
  run.map.totalSnps = totalSnps;
  if (useBasePairs) run.context.missingPath = "missingBasePairPosition.txt";
  for (const auto& [name, positions] : kept) {
    // The name's index and the block's first position are the vector sizes before anything is
    // appended, so the block has to be pushed ahead of its positions. {1, 2, 3} followed by {5, 7}
    // gives the blocks {0, 0, 3} and {1, 3, 2}.
    const auto nameIndex = static_cast<std::uint32_t>(run.map.chromosomeNames.size());
    run.map.chromosomeNames.push_back(name);
    run.map.blocks.push_back({nameIndex, static_cast<std::uint32_t>(run.map.positions.size()),
                              static_cast<std::uint32_t>(positions.size())});
    run.selection.keptCount += static_cast<std::uint32_t>(positions.size());
    for (double p : positions) {
      run.map.positions.push_back(p);
      run.selection.keep.push_back(1);
    }
  }
  return run;
}

std::string statisticsOf(const KeptRun& run) {
  return statisticsText(run.map, run.selection, run.context);
}

// Worked from {1, 2, 3} and {5, 7}: the gaps are 1, 1 and 2, since none is taken between
// chromosomes. Their sum 4 is divided by the kept count less one, also 4, giving the mean 1; the
// squared deviations sum to 1, so the deviation is sqrt(1/4) = 0.5.
const char* const kWorkedExampleSpacing =
    "Mean genetic distance between SNPs: 1 cM\n"
    "St. dev. of genetic distance between SNPs: 0.5 cM\n"
    "Range of genetic distances between SNPs: (1, 2)\n\n";

TEST(StatisticsText, WorkedExample) {
  const KeptRun run = runThatKept({{"1", {1, 2, 3}}, {"2", {5, 7}}}, 20);
  EXPECT_EQ(statisticsOf(run), std::string("Statistics: \n"
                                           "Total number of SNPs in original file: 20\n"
                                           "Number of SNPs in thinned file: 5 (25%)\n"
                                           "\n") +
                                   kWorkedExampleSpacing);
}

// The positions are in rising order here, so the warning can come only from the outOfOrder flag.
// The density line stands between the missing note and the spacing, and the warning follows the
// spacing.
TEST(StatisticsText, AfterASearchWithMissingPositionsAndUnorderedInput) {
  KeptRun run = runThatKept({{"1", {1, 2, 3}}, {"2", {5, 7}}}, 20);
  run.context.densitySearched = true;
  run.selection.density = 0.8;
  run.map.missingCount = 3;
  run.map.outOfOrder = true;
  EXPECT_EQ(statisticsOf(run),
            std::string("Statistics: \n"
                        "Total number of SNPs in original file: 20\n"
                        "Number of SNPs in thinned file: 5 (25%)\n"
                        "Number of SNPs with missing genetic distances: 3\n"
                        "\t(Written to file missingGeneticDis.txt)\n\n"
                        "\n"
                        "SNPs per cM: 0.8\n") +
                kWorkedExampleSpacing +
                "Warning: SNPs in \"in.map\" are not ordered on the genetic distance!\n\n");
}

// With no marker or a single one kept, the kept count less one is no usable divisor, so a short
// remark replaces the spacing. The share and the missing note still appear.
TEST(StatisticsText, TooThinLeavesOutSpacingAndWarnings) {
  for (const auto& kept : {std::vector<std::pair<std::string, std::vector<double>>>{},
                           std::vector<std::pair<std::string, std::vector<double>>>{{"1", {4}}}}) {
    KeptRun run = runThatKept(kept, 3);
    run.map.outOfOrder = true;
    // In the first round the map has no names at all, so this index points at nothing: the split
    // warning must be left out without looking the name up.
    run.map.recurringNames.push_back(0);
    run.map.missingCount = 1;
    const std::string share = kept.empty() ? "0 (0%)" : "1 (33.3333%)";
    EXPECT_EQ(statisticsOf(run),
              "Statistics: \n"
              "Total number of SNPs in original file: 3\n"
              "Number of SNPs in thinned file: " +
                  share +
                  "\n"
                  "Number of SNPs with missing genetic distances: 1\n"
                  "\t(Written to file missingGeneticDis.txt)\n\n"
                  "\nThat's a bit too thin!\n");
  }
}

// The note quotes whatever path it is given, default or not. With an empty path the "Written to
// file" line goes, but the blank line after the count stays.
TEST(MissingNote, NamesTheSideFileWritten) {
  KeptRun run = runThatKept({{"1", {1, 2}}}, 4);
  run.map.missingCount = 2;
  const std::pair<bool, const char*> modes[] = {{false, "genetic distances"},
                                                {true, "base pair positions"}};
  for (const auto& [basePairs, label] : modes) {
    run.map.useBasePairs = basePairs;
    const std::string count = std::string("Number of SNPs with missing ") + label + ": 2\n";
    const std::string byDefault = defaultMissingFileName(basePairs);
    EXPECT_EQ(missingNote(run.map, byDefault), count + "\t(Written to file " + byDefault + ")\n\n");
    EXPECT_EQ(missingNote(run.map, "side file.txt.gz"),
              count + "\t(Written to file side file.txt.gz)\n\n");
    EXPECT_EQ(missingNote(run.map, {}), count + "\n");
  }
}

// 0 kept of 0 has no ratio; the share must read 0% and not the text of a NaN.
TEST(StatisticsText, EmptyInputSharesZeroPercent) {
  const KeptRun run = runThatKept({}, 0);
  EXPECT_EQ(statisticsOf(run),
            "Statistics: \nTotal number of SNPs in original file: 0\n"
            "Number of SNPs in thinned file: 0 (0%)\n\nThat's a bit too thin!\n");
}

struct SpacingCase {
  const char* name;
  std::vector<std::pair<std::string, std::vector<double>>> kept;
  std::uint32_t total;
  const char* spacing;  // the share and the three spacing lines
};

// The minimum starts at the sum of each chromosome's last kept position and the maximum at 0,
// which shows when no gap replaces them: 10 and 20 alone give (30, 0), and falling positions leave
// the maximum at 0. In the last case the gaps 1 and 3 are divided by 3, not 2: the mean is 4/3 and
// the deviation sqrt((1/9 + 25/9) / 3) = 0.981307.
TEST(StatisticsText, SpacingFigures) {
  const SpacingCase cases[] = {
      {"no gaps: the minimum keeps its start, the maximum its 0",
       {{"1", {10}}, {"2", {20}}},
       4,
       "2 (50%)|0|0|(30, 0)"},
      {"negative gaps", {{"1", {5, 3, 1}}}, 3, "3 (100%)|-2|0|(-2, 0)"},
      {"one of three", {{"1", {1, 2}}}, 6, "2 (33.3333%)|1|0|(1, 1)"},
      {"gaps over two chromosomes",
       {{"2", {0, 1}}, {"10", {0, 3}}},
       4,
       "4 (100%)|1.33333|0.981307|(1, 3)"},
  };
  for (const SpacingCase& c : cases) {
    const std::string text = statisticsOf(runThatKept(c.kept, c.total));
    // Cuts out the text between a label's first occurrence and the next `end`. "between SNPs: "
    // occurs in all three spacing lines, so the bare label finds the mean, which comes first; the
    // other two need their full labels.
    auto after = [&](const std::string& label, const std::string& end) {
      const auto start = text.find(label);
      if (start == std::string::npos) return std::string("<none>");
      const auto from = start + label.size();
      return text.substr(from, text.find(end, from) - from);
    };
    const std::string got = after("thinned file: ", "\n") + "|" + after("between SNPs: ", " cM") +
                            "|" + after("St. dev. of genetic distance between SNPs: ", " cM") +
                            "|" + after("Range of genetic distances between SNPs: ", "\n");
    EXPECT_EQ(got, c.spacing) << c.name;
  }
}

// The spacing lines worked out name by name: the kept positions of each name in byte-wise
// name order, file order within a name, the figures summed in that order.
std::string spacingOf(const SurveyedMap& map, const Selection& selection) {
  std::map<std::string, std::vector<double>> kept;  // std::string orders by unsigned bytes
  for (const ChromosomeBlock& block : map.blocks) {
    // Blocks that share a name are joined in one list, so the step from the last kept position of
    // one block to the first of the next counts as a gap. The lookup also makes an entry for a
    // name that keeps nothing, hence the check for empty lists below.
    std::vector<double>& positions = kept[std::string(map.chromosomeNames[block.nameIndex])];
    for (std::size_t r = block.first; r < block.first + block.count; ++r) {
      if (selection.keep[r] != 0) positions.push_back(map.positions[r]);
    }
  }
  // The starting minimum is the sum over all names, so it has to be complete before any gap is
  // compared with it.
  double minimum = 0;
  for (const auto& [name, positions] : kept) {
    if (!positions.empty()) minimum += positions.back();
  }
  std::vector<double> gaps;
  for (const auto& [name, positions] : kept) {
    for (std::size_t k = 1; k < positions.size(); ++k)
      gaps.push_back(positions[k] - positions[k - 1]);
  }
  double sum = 0;
  double maximum = 0;
  for (double gap : gaps) {
    sum += gap;
    if (gap < minimum) minimum = gap;
    if (gap > maximum) maximum = gap;
  }
  // One less than all kept markers, not the number of gaps. The two differ as soon as a second
  // name keeps a marker, because the first marker of each name closes no gap.
  const double divisor = static_cast<double>(selection.countKept() - 1);
  const double mean = sum / divisor;
  double squares = 0;
  for (double gap : gaps) squares += (gap - mean) * (gap - mean);
  std::string text = "Mean genetic distance between SNPs: ";
  appendGeneral(text, mean);
  text += " cM\nSt. dev. of genetic distance between SNPs: ";
  appendGeneral(text, std::sqrt(squares / divisor));
  text += " cM\nRange of genetic distances between SNPs: (";
  appendGeneral(text, minimum);
  text += ", ";
  appendGeneral(text, maximum);
  text += ")\n";
  return text;
}

TEST(StatisticsText, SpacingOfManyBlocksInNameOrder) {
  // More blocks than the workers' tasks take one at a time; names that recur out of their
  // byte-wise order, blocks that keep nothing, and a map whose names have one block each.
  for (const std::size_t names : {std::size_t{300}, std::size_t{2000}}) {
    KeptRun run;
    run.map.inputPath = "in.map";
    std::mt19937_64 random(names);
    // With 300 names the index wraps, so each name returns in six or seven blocks far apart; with
    // 2000 each has exactly one.
    for (std::size_t b = 0; b < 2000; ++b) {
      const auto nameIndex = static_cast<std::uint32_t>(b % names);
      if (b < names) {
        std::string name = "c";  // not "c" + ...: GCC 12 warns falsely of an overlapping copy
        // 7919 shares no factor with 300 or 2000, so the numbers are a permutation and no name is
        // made twice. For 300 they begin c0, c119, c238, c57, which is not byte-wise order.
        name += std::to_string((b * 7919) % names);
        run.map.chromosomeNames.push_back(name);
      }
      // A count of 0 is possible, so some blocks hold no positions at all.
      const auto count = static_cast<std::uint32_t>(random() % 6);
      run.map.blocks.push_back(
          {nameIndex, static_cast<std::uint32_t>(run.map.positions.size()), count});
      for (std::uint32_t k = 0; k < count; ++k) {
        // Eighths are exact in a double, so the gaps carry no rounding. The positions are
        // unsorted, which makes negative gaps common.
        run.map.positions.push_back(static_cast<double>(random() % 1000) / 8);
        const bool kept = b % 13 != 0 && random() % 3 != 0;
        run.selection.keep.push_back(kept ? 1 : 0);
        run.selection.keptCount += kept ? 1 : 0;
      }
    }
    run.map.totalSnps = static_cast<std::uint32_t>(run.map.positions.size());
    const std::string text = statisticsOf(run);
    const std::string expected = spacingOf(run.map, run.selection);
    // The expected text holds just the three spacing lines, so it is searched for within the whole
    // block.
    EXPECT_NE(text.find(expected), std::string::npos) << names << " names\n" << text << expected;
  }
}

// Both gaps are 1,500,000, so mean, minimum and maximum agree and the deviation is 0. Seven digits
// exceed the six significant ones printed, which brings in the exponent, written with three
// digits.
TEST(StatisticsText, BasePairTexts) {
  KeptRun run = runThatKept({{"1", {1000, 1501000, 3001000}}}, 3, true);
  run.map.missingCount = 1;
  run.map.outOfOrder = true;
  EXPECT_EQ(statisticsOf(run),
            "Statistics: \nTotal number of SNPs in original file: 3\n"
            "Number of SNPs in thinned file: 3 (100%)\n"
            "Number of SNPs with missing base pair positions: 1\n"
            "\t(Written to file missingBasePairPosition.txt)\n\n"
            "\n"
            "Mean base pair position (in file) between SNPs: 1.5e+006 bpp\n"
            "St. dev. of base pair position (in file) between SNPs: 0 bpp\n"
            "Range of base pair position (in file) between SNPs: (1.5e+006, 1.5e+006)\n\n"
            "Warning: SNPs in \"in.map\" are not ordered on the base pair position!\n\n");
}

// The warnings follow the order of recurringNames, not that of the names or blocks: {1, 0} reports
// "2" before "1".
TEST(StatisticsText, SplitChromosomeWarningsFollowTheOrderingWarning) {
  KeptRun run = runThatKept({{"1", {1, 2}}, {"2", {1, 2}}}, 4);
  run.map.outOfOrder = true;
  run.map.recurringNames = {1, 0};
  const std::string text = statisticsOf(run);
  const std::string tail =
      "Warning: SNPs in \"in.map\" are not ordered on the genetic distance!\n\n"
      "Warning: chromosome \"2\" is split into more than one block in \"in.map\"; each block was "
      "thinned "
      "on its own!\n\n"
      "Warning: chromosome \"1\" is split into more than one block in \"in.map\"; each block was "
      "thinned "
      "on its own!\n\n";
  // A text shorter than the tail would make the subtraction below wrap round, so the test stops
  // here first.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// Standard error carries the order warnings exactly where the statistics block leaves them
// out, a line each; the block itself and the failed search's report are unchanged by it.
TEST(OrderWarningsLeftOut, WhereTheBlockDoesNotCarryThem) {
  const std::string ordering =
      "Warning: SNPs in \"in.map\" are not ordered on the genetic distance!\n";
  const std::string split2 =
      "Warning: chromosome \"2\" is split into more than one block in \"in.map\"; each block "
      "was thinned on its own!\n";
  const std::string split1 =
      "Warning: chromosome \"1\" is split into more than one block in \"in.map\"; each block "
      "was thinned on its own!\n";
  struct Case {
    const char* what;
    // Chromosome "2" always keeps one more marker, so an empty list means one kept in total and a
    // single position means two.
    std::vector<double> keptOfChromosome1;
    bool outOfOrder;
    std::vector<std::uint32_t> recurring;
    bool printed;
    std::string expected;
  };
  // A printed block carries the warnings itself once two markers are kept, even if they lie on
  // different chromosomes and form no gap. Below that it omits them, so they are expected here
  // although the report is printed.
  const std::vector<Case> cases = {
      {"printed with its warnings", {1, 2}, true, {1, 0}, true, ""},
      {"report silenced", {1, 2}, true, {1, 0}, false, ordering + split2 + split1},
      {"silenced, order alone", {1, 2}, true, {}, false, ordering},
      {"silenced, split alone", {1, 2}, false, {0}, false, split1},
      {"silenced, nothing to say", {1, 2}, false, {}, false, ""},
      {"printed, but too thin", {}, true, {1}, true, ordering + split2},
      {"printed, two kept", {5}, true, {}, true, ""},
  };
  for (const Case& c : cases) {
    KeptRun run = runThatKept({{"1", c.keptOfChromosome1}, {"2", {7}}}, 9);
    run.map.outOfOrder = c.outOfOrder;
    run.map.recurringNames = c.recurring;
    EXPECT_EQ(orderWarningsLeftOut(run.map, run.selection, c.printed), c.expected) << c.what;
  }
  KeptRun basePairs = runThatKept({{"1", {1}}}, 2, true);
  basePairs.map.outOfOrder = true;
  EXPECT_EQ(orderWarningsLeftOut(basePairs.map, basePairs.selection, false),
            "Warning: SNPs in \"in.map\" are not ordered on the base pair position!\n");
}

// The table divides by the number of gaps, unlike the statistics block: over the whole map 1, 1
// and 2 give 4/3, where the block would divide by 5. Markers read add up to the 6 in the blocks,
// not to the 20 of totalSnps. Chromosome "3" has no gap and shows NA, and of the two equal gaps on
// "1" the earlier start is reported.
TEST(StatsTable, RowsPerChromosomeAndWholeMap) {
  const KeptRun run = runThatKept({{"1", {1, 2, 3}}, {"2", {5, 7}}, {"3", {4}}}, 20);
  EXPECT_EQ(
      statsTableText(run.map, run.selection),
      "chromosome\tmarkers_read\tmarkers_with_position\tkept\tmean_gap\tsd_gap\tmin_gap\tmax_gap\t"
      "largest_gap_start\tunit\tlargest_gap_chromosome\n"
      "1\t3\t3\t3\t1\t0\t1\t1\t1\tcM\tNA\n"
      "2\t2\t2\t2\t2\t0\t2\t2\t5\tcM\tNA\n"
      "3\t1\t1\t1\tNA\tNA\tNA\tNA\tNA\tcM\tNA\n"
      "all\t6\t6\t6\t1.3333333333333333\t0.4714045207910317\t1\t2\t5\tcM\t2\n");
}

}  // namespace
}  // namespace sparsik
