/*
 * Tests the path of a genetic map from file to printed number. Map texts, plain or compressed, are
 * written to a temporary folder and loaded with GeneticMap::load, and the outcome is compared as
 * plain points through pointsOf or as a message through errorOf. Interpolation is tested on small
 * hand-built chromosomes and against scanned(), a slow version of the same rule, and appendFixed6
 * against printf. The last tests join the steps on real maps: load, find the chromosome,
 * interpolate, then compare with a model's output or a marker file's own distances.
 */
#include "engine/genetic_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "engine/map_source.h"
#include "engine/run_error.h"
#include "test_files.h"

namespace sparsik {
namespace {

using testing::TempDir;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A plain copy of one chromosome's points. The defaulted == compares the doubles exactly, so a
// coordinate that is off by one bit counts as a difference.
struct Points {
  std::string name;
  std::vector<double> bp;
  std::vector<double> cM;
  bool operator==(const Points&) const = default;
};

std::vector<Points> pointsOf(const GeneticMap& map) {
  std::vector<Points> out;
  for (const MapChromosome& c : map.chromosomes())
    out.push_back({c.name, c.basePairs, c.centiMorgans});
  return out;
}

// Turns the outcome of a load into text, with \"(no error)\" for success, so tests can compare
// failures and successes alike. An exception other than RunError passes through and fails the
// test.
std::string errorOf(const std::string& file, std::vector<std::string> input = {"22"},
                    GeneticMapSizes sizes = {}) {
  try {
    GeneticMap::load(file, input, sizes);
  } catch (const RunError& error) {
    return error.what();
  }
  return "(no error)";
}

struct LayoutCase {
  const char* name;
  std::string text;
  GeneticMapLayout layout;
  std::vector<Points> expected;
};

TEST(GeneticMapLoad, EveryLayout) {
  const std::vector<Points> one22 = {{"22", {100, 200, 400}, {0, 0.5, 1.25}}};
  // Names stay as the file spells them, so chr22 is not shortened. Chromosomes are listed in the
  // order they first appear, and rows of one that comes back join its earlier points. A repeated
  // header is skipped even when its separators differ from the first, as with the tabs in the
  // joined maps.
  const LayoutCase cases[] = {
      {"SHAPEIT", "pos\tchr\tcM\n100\t22\t0\n200\t22\t0.5\n400\t22\t1.25\n",
       GeneticMapLayout::shapeit, one22},
      {"combined",
       "chr position COMBINED_rate(cM/Mb) Genetic_Map(cM)\n22 100 5 0\n22 200 7.5 0.5\n"
       "22 400 0 1.25\n",
       GeneticMapLayout::combined, one22},
      {"HapMap II",
       "Chromosome\tPosition(bp)\tRate(cM/Mb)\tMap(cM)\nchr22\t100\t5\t0\nchr22\t200\t7\t0.5\n"
       "chr22\t400\t0\t1.25\n",
       GeneticMapLayout::hapMap,
       {{"chr22", {100, 200, 400}, {0, 0.5, 1.25}}}},
      {"PLINK map, no header", "22 rs1 0 100\n22 rs2 0.5 200\n22 rs3 1.25 400\n",
       GeneticMapLayout::plinkMap, one22},
      {"CRLF, blank lines, spaces and no last line break",
       "pos chr cM\r\n\r\n  100  22 0\r\n200 22\t0.5\n\n400 22 1.25", GeneticMapLayout::shapeit,
       one22},
      {"several chromosomes, one coming back",
       "pos chr cM\n5 1 0.1\n100 22 0\n9 1 0.2\n200 22 0.5\n400 22 1.25\n",
       GeneticMapLayout::shapeit,
       {{"1", {5, 9}, {0.1, 0.2}}, {"22", {100, 200, 400}, {0, 0.5, 1.25}}}},
      {"exponent and decimals in numbers", "pos chr cM\n1e2 22 0\n200.0 22 5e-1\n400 22 1.25\n",
       GeneticMapLayout::shapeit, one22},
      {"a header alone", "pos chr cM\n", GeneticMapLayout::shapeit, {}},
      {"maps joined with their headers",
       "pos chr cM\n5 1 0.1\n9 1 0.2\npos\tchr\tcM\n100 22 0\n200 22 0.5\npos chr cM\n400 22 "
       "1.25\n",
       GeneticMapLayout::shapeit,
       {{"1", {5, 9}, {0.1, 0.2}}, {"22", {100, 200, 400}, {0, 0.5, 1.25}}}},
  };
  TempDir dir;
  for (const LayoutCase& c : cases) {
    const std::string file = dir.write("map.txt", c.text);
    // An empty input list asks for no particular chromosome: the rows of 1 and 22 are both kept,
    // and a header alone gives an empty map instead of an error.
    const GeneticMap map = GeneticMap::load(file, {});
    EXPECT_EQ(map.layout(), c.layout) << c.name;
    EXPECT_EQ(pointsOf(map), c.expected) << c.name;
    EXPECT_EQ(map.name(), file) << c.name;
  }
}

TEST(GeneticMapLoad, CompressedMapsReadAsTheirText) {
  const std::string text = "pos chr cM\n100 22 0\n200 22 0.5\n400 22 1.25\n";
  TempDir dir;
  const GeneticMap plain = GeneticMap::load(dir.write("plain.txt", text), {});
  // The last file is two gzip members one after the other, which the format allows. A reader that
  // stopped at the end of the first member would return one point instead of three.
  for (const std::string& file :
       {dir.write("map.gz", testing::gzipped(text)),
        dir.write("map.zst", testing::zstdCompressed(text)),
        dir.write("twice.gz", testing::gzipped("pos chr cM\n100 22 0\n") +
                                  testing::gzipped("200 22 0.5\n400 22 1.25\n"))}) {
    EXPECT_EQ(pointsOf(GeneticMap::load(file, {})), pointsOf(plain)) << file;
  }
}

TEST(GeneticMapLoad, LongMapsCrossTheReadChunks) {
  // More than one chunk of decoded text, with lines split between chunks.
  std::string text = "pos chr cM\n";
  constexpr int kRows = 120000;
  // Row k holds base pair 10k and k cM. The text comes to about 1.8 million bytes before
  // compression.
  for (int k = 1; k <= kRows; ++k)
    text += std::to_string(k * 10) + " 7 " + std::to_string(k) + "\n";
  TempDir dir;
  const GeneticMap map =
      GeneticMap::load(dir.write("long.gz", testing::gzipped(text)), std::vector<std::string>{"7"});
  ASSERT_EQ(map.chromosomes().size(), 1u);
  const MapChromosome& c = map.chromosomes()[0];
  ASSERT_EQ(c.basePairs.size(), static_cast<std::size_t>(kRows));
  for (int k = 1; k <= kRows; ++k) {
    // As both values follow from the row number, a line that was lost, doubled or cut at a chunk
    // border shows at its own k.
    ASSERT_EQ(c.basePairs[static_cast<std::size_t>(k - 1)], k * 10.0) << k;
    ASSERT_EQ(c.centiMorgans[static_cast<std::size_t>(k - 1)], static_cast<double>(k)) << k;
  }
}

// Tiny chunks and runs cross every edge: lines split between chunks, runs of one line, a
// line longer than a chunk. Maps and errors (with their line numbers) stay the same.
TEST(GeneticMapLoad, SmallSizesReadTheSame) {
  // Rows 1 to 149 are on chromosome 21 and the rest on 22, with base pairs 7k up to 2100 and cM up
  // to 3. Every ninth row has wider separators, and every fifth ends in CRLF with a blank line
  // after it.
  std::string long22 = "pos chr cM\n";
  for (int k = 1; k <= 300; ++k) {
    long22 += std::to_string(k * 7) + (k % 9 == 0 ? "   \t " : " ") + (k < 150 ? "21" : "22") +
              " " + std::to_string(k * 0.01) + (k % 5 == 0 ? "\r\n\n" : "\n");
  }
  // Good and bad texts are mixed on purpose. Some end without a line break, one has a first row
  // indented by 100 spaces, and one fails only after a stretch of blank lines, where the line
  // count could slip.
  const std::string texts[] = {
      long22,
      long22 + "5 22 9\n2200 22 9\n",
      long22 + "9999 22 0.1\n",
      long22 + "9999 22\n",
      "22 a 0 100\n22 b 0.5 200\n\n22 c 0.5 300",
      "22 a 0 100\n22 b 0.5 200\n22 c 0.5 150\n",
      "22 a 0 100",
      "pos chr cM",
      "pos chr cM\n" + std::string(100, ' ') + "100 22 0\n200 22 oops\n",
      "pos chr cM\n100 22 0\n\n\n\n\n50 22 1\n",
      "nonsense\n",
      "pos chr cM\n100 21 0\npos chr cM\n200 22 1\npos chr cM",
  };
  // Each pair is the chunk size and then the segment size, in the order the failure messages print
  // them.
  const GeneticMapSizes sizes[] = {{1, 1}, {2, 1}, {3, 2}, {7, 5}, {64, 16}, {1000, 1}};
  TempDir dir;
  // 1 header line, 300 rows and 60 blank lines come first.
  const std::string late = dir.write("late.txt", texts[1]);
  // Position 5 follows 2100 on chromosome 22, so it is the row to report. Its line number has to
  // add up across hundreds of small pieces.
  EXPECT_EQ(errorOf(late, {"22"}, {3, 2}),
            "Cannot read genetic map file: " + late +
                "!\nline 362: the base-pair position 5 is not above the one before it on "
                "chromosome 22\n");
  for (const std::string& text : texts) {
    for (const std::string& file :
         {dir.write("map.txt", text), dir.write("map.gz", testing::gzipped(text))}) {
      // The run with default sizes sets what is expected. Its points can be read only if it did
      // not fail, because the load would throw again.
      const std::string expectedError = errorOf(file, {"21", "22"});
      std::vector<Points> expected;
      if (expectedError == "(no error)") {
        expected = pointsOf(GeneticMap::load(file, std::vector<std::string>{"21", "22"}));
      }
      for (const GeneticMapSizes& size : sizes) {
        // The error text is compared first, and the points only after a load that went through.
        const std::string error = errorOf(file, {"21", "22"}, size);
        EXPECT_EQ(error, expectedError) << text << " at " << size.chunk << "/" << size.segment;
        if (error == "(no error)") {
          EXPECT_EQ(pointsOf(GeneticMap::load(file, std::vector<std::string>{"21", "22"}, size)),
                    expected)
              << text << " at " << size.chunk << "/" << size.segment;
        }
      }
    }
  }
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string reason;  // the second line of the message
};

TEST(GeneticMapLoad, ErrorsNameTheFileAndTheLine) {
  // Shared by the cases whose first line is not recognised at all; for those the message gives no
  // line number.
  const std::string known =
      "its first line is none of the headers `pos chr cM`, "
      "`chr position COMBINED_rate(cM/Mb) Genetic_Map(cM)`, "
      "`Chromosome Position(bp) Rate(cM/Mb) Map(cM)`, "
      "`position COMBINED_rate(cM/Mb) Genetic_Map(cM)` (one file per chromosome, named with @), "
      "nor a row of a PLINK map (chromosome, name, cM, bp)";
  const ErrorCase cases[] = {
      {"unknown header", "position chr cM\n100 22 0\n", known},
      {"header in another case", "POS CHR CM\n100 22 0\n", known},
      {"headerless with a name for bp", "22 rs1 0 abc\n", known},
      {"headerless with 3 columns", "22 0 100\n", known},
      {"a .bim row", "22 rs1 0 100 A C\n", known},
      {"empty file", "", "the file is empty"},
      {"blank first line", "\npos chr cM\n", known},
      {"base pairs equal", "pos chr cM\n100 22 0\n100 22 0.5\n",
       "line 3: the base-pair position 100 is not above the one before it on chromosome 22"},
      {"base pairs decreasing", "pos chr cM\n100 22 0\n\n200 22 0.5\n150 22 0.6\n",
       "line 5: the base-pair position 150 is not above the one before it on chromosome 22"},
      {"a chromosome coming back lower", "pos chr cM\n100 22 0\n5 1 0\n50 22 0.5\n",
       "line 4: the base-pair position 50 is not above the one before it on chromosome 22"},
      {"cM decreasing", "22 a 0.5 100\n22 b 0.4 200\n",
       "line 2: the cM position 0.4 is below the one before it on chromosome 22"},
      {"too few fields", "pos chr cM\n100 22 0\n200 22\n", "line 3: expected 3 fields, found 2"},
      {"too many fields", "pos chr cM\n100 22 0 1\n", "line 2: expected 3 fields, found 4"},
      {"another layout's header later", "pos chr cM\n100 22 0\nchr pos cM\n",
       "line 3: the base-pair position `chr` is not a finite number"},
      {"a word for a number", "pos chr cM\n100 22 zero\n",
       "line 2: the cM position `zero` is not a finite number"},
      {"a number with a tail", "pos chr cM\n100bp 22 0\n",
       "line 2: the base-pair position `100bp` is not a finite number"},
      {"an infinite number", "pos chr cM\n1e999 22 0\n",
       "line 2: the base-pair position `1e999` is not a finite number"},
      {"one-chromosome layout without @",
       "position COMBINED_rate(cM/Mb) Genetic_Map(cM)\n100 1 0\n",
       "this layout holds one chromosome per file: name the files with @ for the chromosome, "
       "e.g. genetic_map_chr@_combined_b37.txt"},
  };
  TempDir dir;
  for (const ErrorCase& c : cases) {
    const std::string file = dir.write("bad.txt", c.text);
    EXPECT_EQ(errorOf(file), "Cannot read genetic map file: " + file + "!\n" + c.reason + "\n")
        << c.name;
  }
}

TEST(GeneticMapLoad, UnreadableFilesAreGeneticMapErrors) {
  TempDir dir;
  const std::string absent = (dir.path() / "absent.txt").string();
  // A file that cannot be opened gives the first line of the message alone, with no reason below
  // it.
  EXPECT_EQ(errorOf(absent), "Cannot read genetic map file: " + absent + "!\n");
  std::string truncated = testing::gzipped("pos chr cM\n100 22 0\n200 22 0.5\n");
  // A gzip member ends with 8 bytes of checksum and length, so taking off 12 also cuts into the
  // compressed data.
  truncated.resize(truncated.size() - 12);
  const std::string cut = dir.write("cut.gz", truncated);
  EXPECT_EQ(errorOf(cut),
            "Cannot read genetic map file: " + cut + "!\nthe gzip data is truncated\n");
  const std::string folder = (dir.path()).string();
  // rfind from position 0 tests for a prefix. What follows the first line is left open for a
  // folder.
  EXPECT_EQ(errorOf(folder).rfind("Cannot read genetic map file: " + folder + "!\n", 0), 0u);
}

TEST(GeneticMapLoad, NoInputChromosomeInTheMapIsAnError) {
  TempDir dir;
  const std::string file = dir.write("map.txt", "pos chr cM\n100 22 0\n200 22 1\n");
  EXPECT_EQ(errorOf(file, {"1", "2"}),
            "No chromosome of the input is in the genetic map: " + file + "!\n");
  // One match is enough: chr22 finds the map's 22, and the absent chromosome 1 is no error.
  EXPECT_EQ(errorOf(file, {"1", "chr22"}), "(no error)");
}

TEST(GeneticMapPattern, OneFilePerInputChromosome) {
  TempDir dir;
  const std::string header = "position COMBINED_rate(cM/Mb) Genetic_Map(cM)\n";
  // The columns are position, rate and cM, so this row is the point 10 bp, 0.1 cM; the 1 in the
  // middle is the rate.
  dir.write("gm_chr21.txt", header + "10 1 0.1\n20 1 0.2\n");
  dir.write("gm_chr22.txt.gz", testing::gzipped(header + "100 2 1\n"));
  dir.write("gm_chrX.txt", header + "7 0 3\n");
  dir.write("gm_chr5.txt", header);  // no rows: the chromosome stays out of the map
  const std::string pattern = (dir.path() / "gm_chr@.txt").string();
  const std::vector<std::string> input = {"21", "chr22", "23", "21", "5", "Y"};
  // The result has one entry per chromosome found, in input order and under the input's spelling:
  // 21 is asked for twice but listed once, and 23 is read from the file for chrX.
  const GeneticMap map = GeneticMap::load(pattern, input);
  EXPECT_EQ(map.layout(), GeneticMapLayout::perChromosome);
  EXPECT_EQ(map.name(), pattern);
  // chr22 has only a .gz file, not this pattern's name: it is missing.
  EXPECT_EQ(pointsOf(map), (std::vector<Points>{{"21", {10, 20}, {0.1, 0.2}}, {"23", {7}, {3}}}));
  // Two different causes end up in the same list: chr22 and Y have no file under this pattern,
  // while 5 has a file without rows.
  EXPECT_EQ(map.missingChromosomes(input), (std::vector<std::string>{"chr22", "5", "Y"}));

  // Only chr22 has a file under this pattern. The other chromosomes are left out without an error,
  // since one file was found.
  const GeneticMap gz = GeneticMap::load((dir.path() / "gm_chr@.txt.gz").string(), input);
  EXPECT_EQ(pointsOf(gz), (std::vector<Points>{{"chr22", {100}, {1}}}));
  // The other spellings of a name: without its chr, letters for numbers and back.
  dir.write("gm_chrY.txt", header + "1 0 0.5\n");
  dir.write("gm_chrMT.txt", header + "2 0 0.25\n");
  dir.write("gm_chrM.txt", header + "3 0 0.75\n");
  dir.write("gm_chrXY.txt", header + "4 0 1\n");
  dir.write("gm_chr26.txt", header + "5 0 2\n");
  // The base pairs tell which file was read. M takes gm_chrM although gm_chrMT exists, and 26
  // takes gm_chr26 although both of those would do, so a file with the input's own spelling comes
  // first.
  const std::vector<std::string> spelled = {"24", "M", "26", "25", "x"};
  EXPECT_EQ(pointsOf(GeneticMap::load(pattern, spelled)), (std::vector<Points>{{"24", {1}, {0.5}},
                                                                               {"M", {3}, {0.75}},
                                                                               {"26", {5}, {2}},
                                                                               {"25", {4}, {1}},
                                                                               {"x", {7}, {3}}}));
  // With its own file gone, chr26 falls back to the letter names, and MT is taken before M: the
  // result is 2 bp from gm_chrMT, not 3 bp from gm_chrM.
  std::filesystem::remove(dir.path() / "gm_chr26.txt");
  EXPECT_EQ(pointsOf(GeneticMap::load(pattern, std::vector<std::string>{"chr26", "mt"})),
            (std::vector<Points>{{"chr26", {2}, {0.25}}, {"mt", {2}, {0.25}}}));
  // Every @ replaced.
  dir.write("22-22.map", header + "5 1 0\n");
  // The input chr22 matches a file named with the bare 22, and both places in the name get the
  // same spelling.
  EXPECT_EQ(pointsOf(GeneticMap::load((dir.path() / "@-@.map").string(),
                                      std::vector<std::string>{"chr22"})),
            (std::vector<Points>{{"chr22", {5}, {0}}}));
}

TEST(GeneticMapPattern, Errors) {
  TempDir dir;
  dir.write("gm_1.txt", "pos chr cM\n10 1 0\n");
  dir.write("gm_2.txt", "position COMBINED_rate(cM/Mb) Genetic_Map(cM)\n10 1 0\n5 1 0\n");
  const std::string pattern = (dir.path() / "gm_@.txt").string();
  const std::string prefix = "Cannot read genetic map file: ";
  // This file is a valid map by itself, but its layout names the chromosome in each row, which a
  // pattern with @ does not accept.
  EXPECT_EQ(errorOf(pattern, {"1"}),
            prefix + (dir.path() / "gm_1.txt").string() +
                "!\na file name with @ is for maps of one chromosome per file, with the header "
                "`position COMBINED_rate(cM/Mb) Genetic_Map(cM)`\n");
  // Errors inside a file name that file rather than the pattern, and take the chromosome from the
  // input, as this layout has no column for it.
  EXPECT_EQ(
      errorOf(pattern, {"2"}),
      prefix + (dir.path() / "gm_2.txt").string() +
          "!\nline 3: the base-pair position 5 is not above the one before it on chromosome 2\n");
  EXPECT_EQ(errorOf(pattern, {"7", "8"}),
            prefix + pattern +
                "!\nno file of this name exists for any chromosome of the input (the first looked "
                "for: " +
                (dir.path() / "gm_7.txt").string() + ")\n");
  // No input chromosomes: nothing to read.
  EXPECT_TRUE(GeneticMap::load(pattern, {}).chromosomes().empty());
}

struct NameCase {
  const char* a;
  const char* b;
  bool same;
};

// The prefix is the three letters c, h, r (any case) in that order, and no other.
TEST(ChromosomeNames, Matching) {
  // Names are not compared as numbers, so 1 and 01 differ. Letter case is ignored in the prefix
  // and in X, Y, XY, M and MT, but not in other names such as un and UN. The prefix comes off
  // once, so chrchr1 is not 1, and a bare chr does not match an empty name.
  const NameCase cases[] = {
      {"22", "22", true},       {"22", "chr22", true},   {"CHR22", "22", true},
      {"Chr22", "cHr22", true}, {"chrX", "23", true},    {"x", "X", true},
      {"chrx", "23", true},     {"Y", "24", true},       {"chrY", "24", true},
      {"XY", "25", true},       {"MT", "26", true},      {"M", "chrMT", true},
      {"chrM", "26", true},     {"mt", "M", true},       {"chrUn_gl1", "Un_gl1", true},
      {"22", "chr2", false},    {"22", "222", false},    {"1", "01", false},
      {"X", "24", false},       {"un", "UN", false},     {"chr", "", false},
      {"chr", "chr", true},     {"chrchr1", "1", false}, {"ch22", "22", false},
      {"cxr22", "22", false},   {"chx22", "22", false},  {"xhr22", "22", false},
  };
  for (const NameCase& c : cases) {
    // Both orders are tried because the comparison has to be symmetric.
    EXPECT_EQ(sameChromosome(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(sameChromosome(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(ChromosomeNames, FindPrefersTheExactName) {
  TempDir dir;
  const std::string file =
      dir.write("map.txt", "pos chr cM\n1 chr22 0\n2 22 1\n3 chrX 0\n4 CHR7 0\n5 chr7 0\n");
  const GeneticMap map = GeneticMap::load(file, {});
  auto nameOf = [&map](const char* input) {
    const MapChromosome* c = map.find(input);
    return c == nullptr ? std::string("(none)") : c->name;
  };
  // chr22 comes first in the map and has the same key, yet the entry spelled exactly like the
  // input wins.
  EXPECT_EQ(nameOf("22"), "22");
  EXPECT_EQ(nameOf("chr22"), "chr22");
  EXPECT_EQ(nameOf("Chr22"), "chr22");  // the first of the key in the map
  EXPECT_EQ(nameOf("23"), "chrX");
  EXPECT_EQ(nameOf("x"), "chrX");
  EXPECT_EQ(nameOf("chr7"), "chr7");
  // No entry is spelled 7, so the first one with the same key is taken, CHR7 ahead of chr7.
  EXPECT_EQ(nameOf("7"), "CHR7");
  EXPECT_EQ(nameOf("21"), "(none)");
  const std::vector<std::string> input = {"7", "21", "X", "Y", "22"};
  EXPECT_EQ(map.missingChromosomes(input), (std::vector<std::string>{"21", "Y"}));
}

MapChromosome chromosome(std::vector<double> bp, std::vector<double> cM) {
  return MapChromosome{"1", std::move(bp), std::move(cM)};
}

struct Interpolated {
  std::vector<double> cM;
  std::vector<std::uint8_t> missing;
};

Interpolated interpolated(const MapChromosome* map, const std::vector<double>& bp) {
  // The outputs start at -1 and 7, values that no result here should have, so an element left
  // unwritten shows up.
  Interpolated out{std::vector<double>(bp.size(), -1), std::vector<std::uint8_t>(bp.size(), 7)};
  interpolate(map, bp, out.cM, out.missing);
  return out;
}

struct InterpolationCase {
  const char* name;
  double bp;
  double cM;
};

TEST(Interpolate, OnePosition) {
  // Mean rate (4 - 1) / (500 - 100) = 0.0075 cM per base pair.
  const MapChromosome map = chromosome({100, 200, 400, 500}, {1, 2, 2, 4});
  // Some rows worked out: 475 is three quarters of the way from 400 to 500, so 2 + 2 * 0.75 = 3.5.
  // Before the map, 60 gives 1 - 40 * 0.0075 = 0.7. At -1000 the same line would reach -7.25,
  // which is raised to 0. After the map, 600 gives 4 + 100 * 0.0075 = 4.75.
  const InterpolationCase cases[] = {
      {"first point", 100, 1},
      {"inner point", 200, 2},
      {"point after a flat stretch", 400, 2},
      {"last point", 500, 4},
      {"between", 150, 1.5},
      {"in a flat stretch", 300, 2},
      {"between, three quarters", 475, 3.5},
      {"just after a point", 100.5, 1.005},
      {"before the map", 60, 0.7},
      {"before the map, close to 0 cM", 1, 1 - 99 * 0.0075},
      {"before the map, two base pairs", 2, 1 - 98 * 0.0075},
      {"negative base pairs: 0", -1000, 0},
      {"after the map", 600, 4.75},
      {"far after", 1e9, 4 + (1e9 - 500) * 0.0075},
      {"+inf", kInf, kInf},
      {"-inf", -kInf, 0},
  };
  for (const InterpolationCase& c : cases) {
    const Interpolated got = interpolated(&map, {c.bp});
    // EXPECT_DOUBLE_EQ allows 4 units in the last place, as the expected values are themselves
    // computed in another way.
    EXPECT_DOUBLE_EQ(got.cM[0], c.cM) << c.name;
    EXPECT_EQ(got.missing[0], 0) << c.name;
  }
}

TEST(Interpolate, HitsTakeTheMapValueExactly) {
  const MapChromosome map = chromosome({16051347, 16052618, 16053624}, {0, 0.010291, 0.018437});
  const Interpolated got = interpolated(&map, map.basePairs);
  // Here the comparison is exact: a position on a map point has to return the stored value, with
  // no rounding from the formula.
  EXPECT_EQ(got.cM, map.centiMorgans);
}

TEST(Interpolate, MissingAndRealZero) {
  const MapChromosome fromZero = chromosome({100, 200}, {0, 1});
  // Before and at the first point of a map that starts at 0 cM: 0 cM, and not missing.
  Interpolated got = interpolated(&fromZero, {50, 100, 0, 150, 0});
  // Extending back to 50 would give -0.5 cM, which is raised to 0 and still counts as a real
  // position. Base pair 0 means that the marker has no position, so it is flagged missing and its
  // cM is 0 as well.
  EXPECT_EQ(got.cM, (std::vector<double>{0, 0, 0, 0.5, 0}));
  EXPECT_EQ(got.missing, (std::vector<std::uint8_t>{0, 0, 1, 0, 1}));
  // -0.0 equals 0 in the comparison above but would print with a minus sign, so the sign is
  // checked separately.
  for (double cM : got.cM) EXPECT_FALSE(std::signbit(cM));

  // No map, or a map without points: every marker is missing.
  const MapChromosome empty = chromosome({}, {});
  // The cast gives both list elements the same pointer type, which the loop needs to deduce its
  // list.
  for (const MapChromosome* map : {static_cast<const MapChromosome*>(nullptr), &empty}) {
    got = interpolated(map, {5, 0, 7});
    EXPECT_EQ(got.cM, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(got.missing, (std::vector<std::uint8_t>{1, 1, 1}));
  }
  EXPECT_TRUE(interpolated(&fromZero, {}).cM.empty());
}

TEST(Interpolate, InPlace) {
  const MapChromosome map = chromosome({100, 200}, {1, 2});
  std::vector<double> positions = {150, 0, 100, 300, 50};
  std::vector<std::uint8_t> missing(positions.size(), 9);
  // Input and output are the same vector, so a position has to be read before its slot is
  // overwritten, and earlier slots already hold cM. Looking back at the first one would find 1.5
  // instead of 150.
  interpolate(&map, positions, positions, missing);
  EXPECT_EQ(positions, (std::vector<double>{1.5, 0, 1, 3, 0.5}));
  EXPECT_EQ(missing, (std::vector<std::uint8_t>{0, 1, 0, 0, 0}));
}

TEST(Interpolate, NoRateToExtendAt) {
  // One point, or a flat map: outside the range the position is the nearest end's.
  const MapChromosome one = chromosome({100}, {2.5});
  // The mean rate is 0 here, and 0 times infinity is NaN. The end value must therefore be returned
  // without that product at the infinite positions.
  EXPECT_EQ(interpolated(&one, {1, 100, 1e12, kInf, -kInf}).cM,
            (std::vector<double>{2.5, 2.5, 2.5, 2.5, 2.5}));
  EXPECT_EQ(one.meanRate(), 0.0);
  const MapChromosome flat = chromosome({100, 200}, {3, 3});
  EXPECT_EQ(interpolated(&flat, {1, 150, kInf}).cM, (std::vector<double>{3, 3, 3}));
}

TEST(Interpolate, NegativeZeroAndNegativeMapValuesPrintAsZero) {
  const MapChromosome map = chromosome({100, 200, 300}, {-0.0, -0.0, 1});
  const Interpolated got = interpolated(&map, {50, 100, 150, 200});
  for (double cM : got.cM) {
    EXPECT_EQ(cM, 0.0);
    EXPECT_FALSE(std::signbit(cM));
  }
  // The values would be -2, -1.5 and -0.5; a position below 0 cM is raised to 0 inside and beyond
  // the map alike.
  const MapChromosome below = chromosome({100, 200}, {-2, -1});
  EXPECT_EQ(interpolated(&below, {100, 150, 250}).cM, (std::vector<double>{0, 0, 0}));
}

// A plain scan of the map for each position, the rule as the header states it.
double scanned(const MapChromosome& map, double bp) {
  const auto& x = map.basePairs;
  const auto& y = map.centiMorgans;
  // A single point has no span to divide by, so its rate is 0 and positions outside it take its
  // value.
  const double rate = x.size() > 1 ? (y.back() - y.front()) / (x.back() - x.front()) : 0;
  double v;
  if (bp < x.front()) {
    v = y.front() - (x.front() - bp) * rate;
  } else if (bp >= x.back()) {
    v = bp == x.back() ? y.back() : y.back() + (bp - x.back()) * rate;
  } else {
    // The loop stops before the end of the map because bp is below the last point here. This
    // branch needs at least two points; with one, the tests above cover all positions.
    std::size_t j = 0;
    while (x[j + 1] <= bp) ++j;
    // The fraction is formed first and then multiplied. The results are later compared for exact
    // equality, so another order of operations could fail in the last bit.
    v = bp == x[j] ? y[j] : y[j] + (y[j + 1] - y[j]) * ((bp - x[j]) / (x[j + 1] - x[j]));
  }
  // Negative values and -0.0 both become +0.0, since neither is greater than 0.
  return v > 0 ? v : 0.0;
}

TEST(Interpolate, AnyOrderMatchesAScanOfTheMap) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 40; ++round) {
    // The first 20 rounds use 1 to 6 points, where the edge cases are dense, and the others up to
    // 3000.
    const std::size_t points = 1 + rng() % (round < 20 ? 6 : 3000);
    std::vector<double> x, y;
    double bp = static_cast<double>(rng() % 1000), cM = static_cast<double>(rng() % 3);
    for (std::size_t k = 0; k < points; ++k) {
      x.push_back(bp);
      y.push_back(cM);
      // The step is at least 1, so base pairs rise strictly as a map requires. The cM below stay
      // flat about one time in four.
      bp += 1 + static_cast<double>(rng() % 5000);
      if (rng() % 4 != 0) cM += static_cast<double>(rng() % 1000) / 997.0;
    }
    const MapChromosome map = chromosome(x, y);
    std::vector<double> positions;
    const std::size_t count = rng() % 4000;
    for (std::size_t k = 0; k < count; ++k) {
      const auto roll = rng() % 10;
      if (roll == 0) {
        positions.push_back(x[rng() % x.size()]);  // an exact hit
      } else {
        // Positions run from -2000 to beyond the last point, so both ends of the map are extended.
        positions.push_back(static_cast<double>(rng() % static_cast<std::uint64_t>(bp + 4000)) -
                            2000);
      }
    }
    // Sorted, reversed, shuffled, and sorted with rare steps back.
    std::vector<std::vector<double>> orders;
    std::vector<double> sorted = positions;
    std::sort(sorted.begin(), sorted.end());
    orders.push_back(sorted);
    orders.emplace_back(sorted.rbegin(), sorted.rend());
    orders.push_back(positions);
    std::vector<double> steps = sorted;
    // Swaps neighbours at strides of 1 to 50, which leaves a mostly rising order with single steps
    // back. The condition also covers an empty vector.
    for (std::size_t k = 0; k + 1 < steps.size(); k += 1 + rng() % 50)
      std::swap(steps[k], steps[k + 1]);
    orders.push_back(steps);
    for (const std::vector<double>& order : orders) {
      const Interpolated got = interpolated(&map, order);
      for (std::size_t k = 0; k < order.size(); ++k) {
        // scanned() knows nothing of the missing marker 0 and would give it a cM value, so it is
        // skipped.
        if (order[k] == 0) {
          ASSERT_EQ(got.missing[k], 1);
          continue;
        }
        ASSERT_EQ(got.missing[k], 0);
        ASSERT_EQ(got.cM[k], scanned(map, order[k])) << "round " << round << " bp " << order[k];
      }
    }
  }
}

std::string printed(double value) {
  // The longest text is that of -DBL_MAX: a sign, 309 digits, the point, 6 decimals and the
  // terminator make 318 characters, so 400 are enough.
  char text[400];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

std::string fixed6(double value) {
  // The string starts with a character so that the number is added to existing text; substr then
  // drops it.
  std::string out = "x";
  appendFixed6(out, value);
  return out.substr(1);
}

TEST(AppendFixed6, PrintsWhatPrintfPrints) {
  // Values such as 0.0000005 look like ties at the sixth decimal, but their doubles lie slightly
  // to one side, and the rounding has to follow the stored value. The sign of -0.0 and of tiny
  // negative numbers must be printed as printf does.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                0.5,
                                0.0000005,
                                0.0000015,
                                0.0000025,
                                0.0000004999999,
                                2.5e-7,
                                1e-300,
                                5e-324,
                                0.1,
                                74.1198605516705,
                                123456789.1234565,
                                1e15,
                                9007199254740993.0,
                                1e22,
                                1e300,
                                DBL_MAX,
                                -DBL_MAX,
                                -1.5,
                                -0.0000004,
                                kInf,
                                -kInf,
                                std::nan(""),
                                -std::nan("")};
  std::mt19937_64 rng(6);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int k = 0; k < 20000; ++k) {
    // The exponent runs from -10 to 19, so the values range from those that print as zero to those
    // with up to 19 digits before the point.
    values.push_back(unit(rng) * std::pow(10.0, static_cast<double>(rng() % 30) - 10));
    // Values a hair from a rounding boundary of the sixth decimal.
    const double boundary = (static_cast<double>(rng() % 100000000) + 0.5) / 1e6;
    // For example, 1234567 gives 1.2345675, halfway between two printed values. The doubles just
    // below and above it are added too, as an inexact scaling by a million could round them the
    // wrong way.
    values.push_back(boundary);
    values.push_back(std::nextafter(boundary, 0.0));
    values.push_back(std::nextafter(boundary, kInf));
  }
  for (double value : values) ASSERT_EQ(fixed6(value), printed(value)) << value;
  std::string out = "cM ";
  appendFixed6(out, 1.25);
  appendFixed6(out, 3);
  EXPECT_EQ(out, "cM 1.2500003.000000");
}

// The interpolation of the shared maps, against tests/model/genetic_map_model.py.

TEST(GeneticMapModel, SharedMapsAgreeWithThePythonModel) {
  std::ifstream expected(testing::sourceFile("tests/model/interpolation_expected.txt"));
  ASSERT_TRUE(expected.good());
  std::string mapName;
  std::string line;
  std::size_t compared = 0;
  std::optional<GeneticMap> map;
  std::vector<double> bp;
  std::vector<std::string> texts;
  // Compares the rows gathered for the current map and then empties them for the next. Before the
  // first map line there is no map yet, and it returns at once.
  auto check = [&]() {
    if (!map) return;
    const Interpolated got = interpolated(map->find("22"), bp);
    for (std::size_t k = 0; k < bp.size(); ++k) {
      // The expected file writes a dash for a missing marker; otherwise the printed text is
      // compared, so all six decimals have to agree.
      std::string text = "-";
      if (got.missing[k] == 0) {
        text.clear();
        appendFixed6(text, got.cM[k]);
      }
      EXPECT_EQ(text, texts[k]) << mapName << " bp " << bp[k];
      ++compared;
    }
    bp.clear();
    texts.clear();
  };
  while (std::getline(expected, line)) {
    std::istringstream fields(line);
    std::string first, second;
    fields >> first >> second;
    if (first == "map") {
      // The gathered rows belong to the previous map, so they must be checked before it is
      // replaced.
      check();
      mapName = second;
      map = GeneticMap::load(testing::sourceFile(second), std::vector<std::string>{"22"});
    } else {
      bp.push_back(std::stod(first));
      texts.push_back(second);
    }
  }
  // No map line follows the last block, so its rows would go unchecked without this call.
  check();
  // Guards against a pass in which almost nothing was read from the expected file.
  EXPECT_GT(compared, 1000u);
}

// The real .bim's own genetic distances (Morgans) against those interpolated on the maps. They
// were made from the eagle map: on it they agree to the file's six decimals of a Morgan. The
// b37 map differs from the eagle map (median 0.60 cM, at most 0.75 cM at these markers), and
// the interpolation on it stays within that difference.
TEST(GeneticMapModel, RealBimAgreesWithTheMaps) {
  const std::vector<std::string> input = {"21", "22"};
  const GeneticMap b37 = GeneticMap::load(testing::sourceFile("data/chr22.b37.gmap.gz"), input);
  const GeneticMap eagle =
      GeneticMap::load(testing::sourceFile("data/eagle_genetic_map_hg19_chr22_part.txt.gz"), input);
  // The result for 21 shows that the load goes through although the map covers only one of the two
  // chromosomes.
  EXPECT_EQ(b37.missingChromosomes(input), std::vector<std::string>{"21"});
  EXPECT_EQ(eagle.layout(), GeneticMapLayout::combined);
  std::vector<double> bp, own;
  std::istringstream bim(testing::decodedText(testing::sourceFile("data/EUR_test.bim.gz")));
  std::string chromosome, name, morgans, position, allele1, allele2;
  while (bim >> chromosome >> name >> morgans >> position >> allele1 >> allele2) {
    if (chromosome != "22") continue;
    bp.push_back(std::stod(position));
    // The marker file gives Morgans, and the maps give centimorgans.
    own.push_back(std::stod(morgans) * 100);
  }
  ASSERT_EQ(bp.size(), 187u);
  const Interpolated onB37 = interpolated(b37.find("22"), bp);
  const Interpolated onEagle = interpolated(eagle.find("22"), bp);
  std::vector<double> differences;
  for (std::size_t k = 0; k < bp.size(); ++k) {
    // Six decimals of a Morgan round by at most 0.5e-6 Morgan, which is 0.5e-4 cM. The 1e-9 leaves
    // room for floating-point error.
    EXPECT_NEAR(onEagle.cM[k], own[k], 0.5e-4 + 1e-9) << bp[k];
    const double mapsApart = std::fabs(onB37.cM[k] - onEagle.cM[k]);
    // This is the triangle inequality: the distance from the b37 value to the file's own is at
    // most the distance between the two maps plus the eagle map's rounding allowance.
    EXPECT_LE(std::fabs(onB37.cM[k] - own[k]), mapsApart + 0.5e-4 + 1e-9) << bp[k];
    differences.push_back(std::fabs(onB37.cM[k] - own[k]));
  }
  std::sort(differences.begin(), differences.end());
  // With 187 sorted differences, index 93 is the exact middle, and the last element is the
  // largest.
  EXPECT_NEAR(differences[differences.size() / 2], 0.603, 0.001);
  EXPECT_NEAR(differences.back(), 0.748, 0.001);
}

}  // namespace
}  // namespace sparsik
