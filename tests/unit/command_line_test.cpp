/*
 * Checks how command-line arguments become settings and text, from the walk over the arguments to
 * one complete run. The tests of the walk are tables: a row's arguments go through `walk`, and
 * `settings` and `summary` flatten the result into one string, so a single comparison covers the
 * settings, the warnings and their order. The remaining tests cover the fixed texts, the parsing
 * of a thread count, the echoed parameters and the choice to write output while the map is read.
 * Only the run with --threads depends on state shared across the process: the worker pool must not
 * have started before it.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/run.h"
#include "engine/worker_pool.h"
#include "test_files.h"

namespace sparsik {
namespace {

using Action = CommandLine::Action;

// Takes the arguments without the program's name: the first element is already a switch or a file
// name, so {"in.map"} gives the input path.
CommandLine walk(std::vector<std::string_view> arguments) {
  return walkArguments(arguments);
}

// What a walk collected, in one line, for table comparisons.
std::string settings(const CommandLine& c) {
  // The names stand in the order of the enumerators' values, because the cast below uses the value
  // as the index. An action added to the enum needs its name at the same place here, or rows show
  // the wrong name or read past the array.
  static const char* const actions[] = {"run", "usage", "help", "version", "unrecognised"};
  std::string s = std::string(actions[static_cast<int>(c.action)]);
  // The other settings are left out here, so a row cannot tell what was collected before the bad
  // argument: {"-so", "-x", ...} gives "unrecognised -x" with no "quiet". Warnings are still
  // compared, since `summary` adds them afterwards.
  if (c.action == Action::unrecognised) return s + " " + c.offendingArgument;
  // These three are printed even when empty or at their defaults. std::to_string writes six
  // decimals, so 2.4 appears as 2.400000 and a difference below about a millionth would go
  // unnoticed.
  s += " in=" + c.inputPath + " out=" + c.outputPath + " density=" + std::to_string(c.density);
  // From here on a setting shows only when it differs from its default, so a row that does not
  // mention one also checks that it was left alone.
  if (c.useBasePairs) s += " bp";
  // A count of 0 prints nothing, so "-s 0" and no -s at all look the same here. The count is
  // unsigned: "-s -1" wraps to 4294967295, and the table expects exactly that.
  if (c.targetCount != 0) s += " count=" + std::to_string(c.targetCount);
  if (c.keepPercentage != 0) s += " pct=" + std::to_string(c.keepPercentage);
  if (c.namesOnly) s += " names";
  if (!c.screenOutput) s += " quiet";
  if (!c.plotPath.empty()) s += " plot=" + c.plotPath;
  if (!c.statsPath.empty()) s += " stats=" + c.statsPath;
  if (!c.missingPath.empty()) s += " missing=" + c.missingPath;
  // Tested for presence and not for emptiness, unlike the paths: "--threads=" gives an empty text
  // that still prints as " threads=". The walk keeps the text unjudged, so "x" and "-1" pass
  // through it without a warning.
  if (c.threads) s += " threads=" + *c.threads;
  return s;
}

// The settings followed by every warning, whole and in order, each after a " | ".
std::string summary(const CommandLine& c) {
  // The warnings are added for each kind of action, including those that end the walk early. Their
  // closing newline is part of the comparison.
  std::string s = settings(c);
  for (const std::string& warning : c.warnings) s += " | " + warning;
  return s;
}

// The two warning texts, as standard error shows them.
std::string notANumber(const char* value, const char* switchName) {
  // The wording is spelled out here and not taken from the program, so a change to the message on
  // either side fails the rows that expect it. The leading std::string makes the + signs join
  // text, which two character pointers could not do.
  return std::string("Warning: the value \"") + value + "\" of " + switchName +
         " is not a number and reads as 0!\n";
}
// `arguments` is the expected list already joined. For "" followed by "x y" it is " x y": the
// empty argument adds nothing, but the space after it remains.
std::string ignored(const char* arguments) {
  return std::string("Warning: arguments after the output file name are ignored: ") + arguments +
         " (switches come before the file names)!\n";
}

// The walk goes from left to right. Switches count only before the first file name, so {"in.map",
// "-so"} makes "-so" the output file. A later setting replaces an earlier one: "-t 3 -b" ends at
// 6.7, the density -b brings by itself, while "-b -t 3" ends at 3. A switch with its value
// missing, or fewer than two file names, gives the usage. "--" is passed over and does not end the
// switches, so a following "-n" still works.
TEST(WalkArguments, Table) {
  // The value of -b is optional, which makes its rows the subtle ones. "-b in.map" leaves the name
  // for the input and uses 6.7, but "-b in.Bim out x" reads "in.Bim" as a value of 0, and the
  // files move along by one to "out" and "x". An argument that starts with a dash is not taken as
  // its value, so "-b -1" fails on "-1", whereas "-t -5" accepts the negative number.
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{}, "usage in= out= density=2.400000"},
      {{"-so"}, "usage in= out= density=2.400000 quiet"},
      {{"in.map"}, "usage in=in.map out= density=2.400000"},
      {{"", "out.map"}, "usage in= out=out.map density=2.400000"},
      {{"in.map", "out.map", "-n"},
       "run in=in.map out=out.map density=2.400000 | " + ignored("-n")},
      {{"in.map", "-so"}, "run in=in.map out=-so density=2.400000"},
      {{"-t", "3", "-b", "in.map", "out.map"}, "run in=in.map out=out.map density=6.700000 bp"},
      {{"-b", "-t", "3", "in.map", "out.map"}, "run in=in.map out=out.map density=3.000000 bp"},
      {{"-b", "5", "in.map", "out.map"}, "run in=in.map out=out.map density=5.000000 bp"},
      {{"-b", "in.BIM", "out"}, "run in=in.BIM out=out density=6.700000 bp"},
      {{"-b", "in.Bim", "out", "x"},
       "run in=out out=x density=0.000000 bp | " + notANumber("in.Bim", "-b")},
      {{"-b", "in.txt", "out.txt"},
       "usage in=out.txt out= density=0.000000 bp | " + notANumber("in.txt", "-b")},
      {{"-b", "-b", "in.map", "out.map"}, "unrecognised -b"},
      {{"-b", "-1", "in.map", "out.map"}, "unrecognised -1"},
      {{"-b", "-x.map", "out.map"}, "unrecognised -x.map"},
      {{"-tt", "3", "in.map", "out.map"}, "unrecognised -tt"},
      {{"-T", "3"}, "unrecognised -T"},
      {{"-t5", "in.map", "out.map"}, "unrecognised -t5"},
      {{"-so", "-x", "in.map", "out.map"}, "unrecognised -x"},
      {{"-x", "--help"}, "unrecognised -x"},
      {{"--", "-n", "in.map", "out.map"}, "run in=in.map out=out.map density=2.400000 names"},
      {{"-t", "-5", "in.map", "out.map"}, "run in=in.map out=out.map density=-5.000000"},
      {{"--threads", "4", "a", "b"}, "run in=a out=b density=2.400000 threads=4"},
      {{"--threads=x", "a", "b"}, "run in=a out=b density=2.400000 threads=x"},
      {{"--threads=", "a", "b"}, "run in=a out=b density=2.400000 threads="},
      {{"--threads", "-1", "a", "b"}, "run in=a out=b density=2.400000 threads=-1"},
      {{"-b", "--threads", "2", "a", "b"}, "run in=a out=b density=6.700000 bp threads=2"},
      {{"--threads"}, "usage in= out= density=2.400000"},
      {{"--thread", "2", "a", "b"}, "unrecognised --thread"},
      {{"-t", "2.5cM", "a", "b"}, "run in=a out=b density=2.500000"},
      {{"-s", "-1", "a", "b"}, "run in=a out=b density=2.400000 count=4294967295"},
      {{"-s", "10", "-p", "50", "a", "b"},
       "run in=a out=b density=2.400000 count=10 pct=50.000000"},
      {{"-t"}, "usage in= out= density=2.400000"},
      {{"-b"}, "usage in= out= density=6.700000 bp"},
      {{"-b", "-s"}, "usage in= out= density=6.700000 bp"},
      {{"--help", "in.map", "out.map"}, "help in= out= density=2.400000"},
      {{"in.map", "out.map", "--help"},
       "run in=in.map out=out.map density=2.400000 | " + ignored("--help")},
      {{"--version"}, "version in= out= density=2.400000"},
      {{"--plot", "p.svg", "--stats", "s.tsv", "a", "b"},
       "run in=a out=b density=2.400000 plot=p.svg stats=s.tsv"},
      {{"--plot"}, "usage in= out= density=2.400000"},
      {{"--missing", "-m.txt", "-so", "a", "b"},
       "run in=a out=b density=2.400000 quiet missing=-m.txt"},
      {{"-b", "--missing", "m.map", "a", "b"}, "run in=a out=b density=6.700000 bp missing=m.map"},
      {{"--missing"}, "usage in= out= density=2.400000"},
      {{"--Missing", "m", "a", "b"}, "unrecognised --Missing"},
      {{"--Help"}, "unrecognised --Help"},
  };
  // The rows have no labels, so the joined arguments are printed with a failure to show which one
  // it was. EXPECT lets the rows after a failed one run too.
  for (const auto& [arguments, expected] : cases) {
    std::string line;
    for (auto a : arguments) line += std::string(a) + " ";
    EXPECT_EQ(summary(walk(arguments)), expected) << line;
  }
}

// -b takes a compressed map name as the input file: .map or .bim, then .gz, .bgz or .zst, each
// part in any letter case. Any other name is its value, as before.
TEST(WalkArguments, BasePairsLookAheadTakesCompressedMapNames) {
  // The look-ahead concerns only the argument right after -b, so in "-b 5 x.map.gz o" the 5 is the
  // value. A map name wins over a leading number: "1e3.bim.zst" is the input, not 1000. Only one
  // compression suffix may follow, and nothing has to stand before ".map". The last row shows the
  // quiet case: the final dot of "2.map.gz." makes it a value, it reads as 2 without a warning,
  // and "o" becomes the input.
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"-b", "maps/chr1.bim.gz", "out.bim"},
       "run in=maps/chr1.bim.gz out=out.bim density=6.700000 bp"},
      {{"-b", "x.map.gz", "o"}, "run in=x.map.gz out=o density=6.700000 bp"},
      {{"-b", "x.BIM.Gz", "o"}, "run in=x.BIM.Gz out=o density=6.700000 bp"},
      {{"-b", "x.Map.GZ", "o"}, "run in=x.Map.GZ out=o density=6.700000 bp"},
      {{"-b", "x.bIm.bgz", "o"}, "run in=x.bIm.bgz out=o density=6.700000 bp"},
      {{"-b", "x.MAP.BgZ", "o"}, "run in=x.MAP.BgZ out=o density=6.700000 bp"},
      {{"-b", "x.mAp.zst", "o"}, "run in=x.mAp.zst out=o density=6.700000 bp"},
      {{"-b", "x.biM.ZST", "o"}, "run in=x.biM.ZST out=o density=6.700000 bp"},
      {{"-b", ".map.gz", "o"}, "run in=.map.gz out=o density=6.700000 bp"},
      {{"-b", ".BIM", "o"}, "run in=.BIM out=o density=6.700000 bp"},
      {{"-b", "1e3.bim.zst", "o"}, "run in=1e3.bim.zst out=o density=6.700000 bp"},
      {{"-b", "x.map.gz"}, "usage in=x.map.gz out= density=6.700000 bp"},
      {{"-b", "x.map.gz", "o", "-n"},
       "run in=x.map.gz out=o density=6.700000 bp | " + ignored("-n")},
      {{"-b", "5", "x.map.gz", "o"}, "run in=x.map.gz out=o density=5.000000 bp"},
      // Still values: plain names in mixed case, other suffixes, a suffix not after .map/.bim.
      {{"-b", "x.Map", "o", "p"},
       "run in=o out=p density=0.000000 bp | " + notANumber("x.Map", "-b")},
      {{"-b", "x.gz", "o", "p"},
       "run in=o out=p density=0.000000 bp | " + notANumber("x.gz", "-b")},
      {{"-b", "map.gz", "o", "p"},
       "run in=o out=p density=0.000000 bp | " + notANumber("map.gz", "-b")},
      {{"-b", "x.mapgz", "o", "p"},
       "run in=o out=p density=0.000000 bp | " + notANumber("x.mapgz", "-b")},
      {{"-b", "x.map.xz", "o", "p"},
       "run in=o out=p density=0.000000 bp | " + notANumber("x.map.xz", "-b")},
      {{"-b", "x.map.gz2", "o", "p"},
       "run in=o out=p density=0.000000 bp | " + notANumber("x.map.gz2", "-b")},
      {{"-b", "x.map.tar.gz", "o", "p"},
       "run in=o out=p density=0.000000 bp | " + notANumber("x.map.tar.gz", "-b")},
      {{"-b", "x.bim.zst.gz", "o", "p"},
       "run in=o out=p density=0.000000 bp | " + notANumber("x.bim.zst.gz", "-b")},
      {{"-b", "x.txt.gz", "o", "p"},
       "run in=o out=p density=0.000000 bp | " + notANumber("x.txt.gz", "-b")},
      {{"-b", "2.map.gz.", "o", "p"}, "run in=o out=p density=2.000000 bp"},
  };
  for (const auto& [arguments, expected] : cases) {
    std::string line;
    for (auto a : arguments) line += std::string(a) + " ";
    EXPECT_EQ(summary(walk(arguments)), expected) << line;
  }
}

// A value is read from its leading number: one with none reads as 0 and is warned about, in
// the order met; so are arguments after the output name. A warning met before the walk ends
// early (an unrecognised switch, --help) is kept.
TEST(WalkArguments, Warnings) {
  // The switches read numbers by different rules. -t, -b and -p read a decimal, -s a whole number,
  // so "-s 1e3" is 1 and "-s .5" is no number, while "-t .5x" is 0.5. "0x10" reads as 0 with no
  // warning, because its leading 0 is a number. "/" and ":" are the characters just below "0" and
  // just above "9", which tests both ends of the digit range. "\x0e" and "5" are separate literals
  // because the hex escape would otherwise swallow the 5; that control character, unlike tab or
  // newline, is not skipped as white space.
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      // The traps: switches after the file names, values that are not numbers.
      {{"chr22.map", "late.map", "-t", "5"},
       "run in=chr22.map out=late.map density=2.400000 | " + ignored("-t 5")},
      {{"-t", "abc", "a", "b"}, "run in=a out=b density=0.000000 | " + notANumber("abc", "-t")},
      {{"-s", "x", "a", "b"}, "run in=a out=b density=2.400000 | " + notANumber("x", "-s")},
      {{"-p", "one", "a", "b"}, "run in=a out=b density=2.400000 | " + notANumber("one", "-p")},
      {{"-b", "lots", "a", "b"},
       "run in=a out=b density=0.000000 bp | " + notANumber("lots", "-b")},
      // Arguments after the output name, joined by single spaces whatever they hold.
      {{"a", "b", "--"}, "run in=a out=b density=2.400000 | " + ignored("--")},
      {{"a", "b", "c"}, "run in=a out=b density=2.400000 | " + ignored("c")},
      {{"a", "b", "", "x y"}, "run in=a out=b density=2.400000 | " + ignored(" x y")},
      {{"a", "b", "-t", "abc"}, "run in=a out=b density=2.400000 | " + ignored("-t abc")},
      {{"a", "b"}, "run in=a out=b density=2.400000"},
      {{"a"}, "usage in=a out= density=2.400000"},
      // A number at the start, after white space, is enough.
      {{"-t", "1e", "a", "b"}, "run in=a out=b density=1.000000"},
      {{"-t", " \t\n\v\f\r.5x", "a", "b"}, "run in=a out=b density=0.500000"},
      {{"-t", "+1", "a", "b"}, "run in=a out=b density=1.000000"},
      {{"-t", "-.5", "a", "b"}, "run in=a out=b density=-0.500000"},
      {{"-t", "0x10", "a", "b"}, "run in=a out=b density=0.000000"},
      {{"-t", "0", "a", "b"}, "run in=a out=b density=0.000000"},
      {{"-p", "5.", "a", "b"}, "run in=a out=b density=2.400000 pct=5.000000"},
      {{"-s", "12abc", "a", "b"}, "run in=a out=b density=2.400000 count=12"},
      {{"-s", "1e3", "a", "b"}, "run in=a out=b density=2.400000 count=1"},
      {{"-s", " +7", "a", "b"}, "run in=a out=b density=2.400000 count=7"},
      {{"-s", "\r-0", "a", "b"}, "run in=a out=b density=2.400000"},
      {{"-s", "9", "a", "b"}, "run in=a out=b density=2.400000 count=9"},
      {{"-s", "0", "a", "b"}, "run in=a out=b density=2.400000"},
      {{"--plot", "abc", "--stats", "", "a", "b"}, "run in=a out=b density=2.400000 plot=abc"},
      // No number at the start.
      {{"-t", "", "a", "b"}, "run in=a out=b density=0.000000 | " + notANumber("", "-t")},
      {{"-t", " ", "a", "b"}, "run in=a out=b density=0.000000 | " + notANumber(" ", "-t")},
      {{"-t", ".", "a", "b"}, "run in=a out=b density=0.000000 | " + notANumber(".", "-t")},
      {{"-t", "+-1", "a", "b"}, "run in=a out=b density=0.000000 | " + notANumber("+-1", "-t")},
      {{"-t", "e5", "a", "b"}, "run in=a out=b density=0.000000 | " + notANumber("e5", "-t")},
      {{"-t", "inf", "a", "b"}, "run in=a out=b density=0.000000 | " + notANumber("inf", "-t")},
      {{"-t",
        "\x0e"
        "5",
        "a", "b"},
       "run in=a out=b density=0.000000 | " + notANumber("\x0e"
                                                         "5",
                                                         "-t")},
      {{"-p", "", "a", "b"}, "run in=a out=b density=2.400000 | " + notANumber("", "-p")},
      {{"-s", "", "a", "b"}, "run in=a out=b density=2.400000 | " + notANumber("", "-s")},
      {{"-s", "+", "a", "b"}, "run in=a out=b density=2.400000 | " + notANumber("+", "-s")},
      {{"-s", "- 1", "a", "b"}, "run in=a out=b density=2.400000 | " + notANumber("- 1", "-s")},
      {{"-s", "++1", "a", "b"}, "run in=a out=b density=2.400000 | " + notANumber("++1", "-s")},
      {{"-s", ".5", "a", "b"}, "run in=a out=b density=2.400000 | " + notANumber(".5", "-s")},
      {{"-s", "/", "a", "b"}, "run in=a out=b density=2.400000 | " + notANumber("/", "-s")},
      {{"-s", ":", "a", "b"}, "run in=a out=b density=2.400000 | " + notANumber(":", "-s")},
      // Several, in the order met; kept when the walk ends early; also with -so.
      {{"-t", "abc", "-s", "x", "-p", "one", "a", "b", "c", "d"},
       "run in=a out=b density=0.000000 | " + notANumber("abc", "-t") + " | " +
           notANumber("x", "-s") + " | " + notANumber("one", "-p") + " | " + ignored("c d")},
      {{"-so", "-b", "lots", "a", "b", "-so"},
       "run in=a out=b density=0.000000 bp quiet | " + notANumber("lots", "-b") + " | " +
           ignored("-so")},
      {{"-b", "-t", "x", "a", "b"},
       "run in=a out=b density=0.000000 bp | " + notANumber("x", "-t")},
      {{"-t", "x", "-q", "a", "b"}, "unrecognised -q | " + notANumber("x", "-t")},
      {{"-p", "one", "--help"}, "help in= out= density=2.400000 | " + notANumber("one", "-p")},
      {{"-t", "x"}, "usage in= out= density=0.000000 | " + notANumber("x", "-t")},
  };
  // A bad -s or -p leaves its setting at 0, which `settings` does not print, so in those rows the
  // warning is the only trace of the switch and the density stays at 2.4.
  for (const auto& [arguments, expected] : cases) {
    std::string line;
    for (auto a : arguments) line += std::string(a) + " ";
    EXPECT_EQ(summary(walk(arguments)), expected) << line;
  }
}

TEST(Banner, RuleAndLineEndings) {
  const std::string banner = bannerText();
  // rfind with position 0 can match only at the very start, so a result of 0 means that the banner
  // begins with this text.
  EXPECT_EQ(banner.rfind(
                "\nSparsik (v1.11): Thinning your map files!\n" + std::string(65, '-') + "\n", 0),
            0u);
  EXPECT_EQ(banner.substr(banner.size() - 2), "\n\n");
  // The opening text holds three of the six line breaks and the ending two, which leaves one for
  // the lines between them.
  EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 6);
}

// Walks through the usage text line by line and checks that the dashes before each description
// share one column, with and without the long options.
TEST(UsageText, SwitchColumnsLineUp) {
  for (bool withLongOptions : {false, true}) {
    const std::string usage = usageText(withLongOptions);
    std::size_t lines = 0;
    // A switch line is found by the newline before it, two spaces and a dash. Moving on by one
    // character is enough to leave the match behind, and it cannot skip the next line, whose own
    // newline still lies ahead.
    for (std::size_t at = 0; (at = usage.find("\n  -", at)) != std::string::npos; ++at) {
      const std::size_t start = at + 1;
      const std::string line = usage.substr(start, usage.find('\n', start) - start);
      if (line.find(" -- ") == std::string::npos) continue;  // the defaults
      // The match begins at the space before the dashes, hence the + 1: the dashes stand in column
      // 16, counted from 0. For "  -so", which fills columns 0 to 4, blanks fill columns 5 to 15.
      EXPECT_EQ(line.find(" -- ") + 1, 16u) << line;
      ++lines;
    }
    // The exact count keeps the loop from passing because it matched nothing. The long options add
    // nine lines to the six short ones, so a new switch in the usage text needs its number changed
    // here.
    EXPECT_EQ(lines, withLongOptions ? 15u : 6u);
  }
  EXPECT_EQ(usageText(false).find("--help"), std::string::npos);
}

// Unlike the values of -t and -s, a thread count must be digits from end to end: "2x" and " 2" are
// refused and not read as 2.
TEST(ParseThreadCount, WholeNumbersOfAtLeastOne) {
  // Values above 256 are brought down to 256, so 256 and 257 give the same result. The long row of
  // nines exceeds 64 bits and checks that the parser stops at the limit and does not wrap round to
  // some small number. Leading zeros are accepted, but the value must be at least 1: "007" is 7
  // and "000" is nothing.
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"1", 1},
      {"16", 16},
      {"007", 7},
      {"256", 256},
      {"257", 256},
      {"99999999999999999999999", 256},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+2", std::nullopt},
      {" 2", std::nullopt},
      {"2 ", std::nullopt},
      {"2x", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseThreadCount(text), expected) << text;
}

// --threads reaches the pool: the run starts it with that many threads. (Each test runs in
// a process of its own, so the pool starts here; 7 is a count no default gives here.)
TEST(RunSparsik, ThreadsSetsTheWorkerCount) {
  if (availableProcessors() == 7) GTEST_SKIP() << "the default would give 7 as well";
  // The count asked for here is the one --threads replaces; too late once the pool started.
  if (!setParallelism(1)) GTEST_SKIP() << "the pool was started by an earlier test";
  testing::TempDir dir;
  const std::string in = dir.write("in.map", "1 a 0.5 100\n1 b 1.5 200\n2 c 0.2 300\n");
  const std::string out = (dir.path() / "out.map").string();
  // The vector holds views, so `in` and `out` must be named strings that live until the run
  // returns; a view of a temporary path string would dangle.
  const std::vector<std::string_view> arguments = {"-so", "--threads", "7", "-t", "1", in, out};
  // A run that failed might never have reached the pool, so the test stops here before it looks at
  // the worker count.
  ASSERT_EQ(runSparsik(arguments), 0);
  EXPECT_EQ(parallelism(), 7u);
}

// Compares the whole echoed text, so the order of its lines and the closing blank line are checked
// too.
TEST(ParameterEcho, ModeLines) {
  // The lines keep a fixed order whatever the order of the switches: "--threads 3 -t 2" prints the
  // density first. With -b the density line names the unit itself; when a count, percentage or gap
  // replaces that line, "Using base pair position" is added. A percentage of -5 selects nothing,
  // so the density is shown. Numbers are shortened, 1e5 to 100000 and 1e6 to 1e+006, whose
  // exponent has three digits: a formatter that writes 1e+06 fails the row.
  const std::pair<std::vector<std::string_view>, const char*> cases[] = {
      {{"a", "b"}, "Parameters:\nInput file: a\nOutput file: b\nSNPs per cM: 2.4\n\n"},
      {{"-n", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b - SNP names only\nSNPs per cM: 2.4\n\n"},
      {{"-b", "a.map", "b"},
       "Parameters:\nInput file: a.map\nOutput file: b\nSNPs per 10^6 base pair position (in "
       "file): 6.7\n\n"},
      {{"-b", "-s", "500", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b\nTotal SNPs to keep: 500\nUsing base pair "
       "position\n\n"},
      {{"-b", "-p", "12.5", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b\nPercentage of SNPs to keep: 12.5\nUsing base "
       "pair "
       "position\n\n"},
      {{"-p", "-5", "a", "b"}, "Parameters:\nInput file: a\nOutput file: b\nSNPs per cM: 2.4\n\n"},
      {{"-t", "1e6", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b\nSNPs per cM: 1e+006\n\n"},
      {{"--stats", "s.tsv", "--missing", "m.txt", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b\nSNPs per cM: 2.4\nStatistics table: "
       "s.tsv\nMissing-position file: m.txt\n\n"},
      // The minimum-gap rule: its gap in place of the density, or the searched gap's start.
      {{"--min-gap", "0.5", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b\nMinimum gap: 0.5\n\n"},
      {{"-b", "--min-gap", "1e5", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b\nMinimum gap: 100000\nUsing base pair "
       "position\n\n"},
      {{"--min-gap", "2", "-s", "9", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b\nTotal SNPs to keep: 9\nMinimum gap: "
       "searched, from 2\n\n"},
      {{"--genetic-map", "m@.txt", "--morgans", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b\nSNPs per cM: 2.4\nGenetic map: "
       "m@.txt\nGenetic distances in Morgans\n\n"},
      {{"--threads", "3", "-t", "2", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b\nSNPs per cM: 2\nThreads: 3\n\n"},
      {{"--threads=x", "-n", "--plot", "p.svg", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b - SNP names only\nSNPs per cM: 2.4\nThreads: "
       "x\nPlot file: p.svg\n\n"},
  };
  for (const auto& [arguments, expected] : cases)
    EXPECT_EQ(parameterEcho(walk(arguments)), expected);
}

// The output is written while the map is read only where every byte stays as the run
// without it writes it: a fixed density, plain files replaced through temporaries, a plain
// input the survey may hold whole, and no file the run refuses to write.
TEST(StreamsKeptText, OnlyWhereTheWriterCouldGoOnAfterIt) {
  testing::TempDir dir;
  // Each line is 12 bytes with its newline, 24 in all. The two rows on the held limit rest on this
  // size: a limit of 24 still allows streaming and one of 10 does not. A change to this text means
  // changing those numbers.
  const std::string map = dir.write("in.map", "1 a 0.5 100\n1 b 1.5 200\n");
  const std::string gz = dir.write("in.map.gz", testing::gzipped("1 a 0.5 100\n"));
  const std::string empty = dir.write("empty.map", "");
  // Neither this path nor the side file's is created, so most rows ask about files that do not
  // exist yet; `existing` covers an output that is already there.
  const std::string out = (dir.path() / "out.map").string();
  const std::string side = (dir.path() / "side.txt").string();
  const std::string existing = dir.write("old.map", "old\n");
  const std::string directory = (dir.path() / "sub").string();
  std::filesystem::create_directory(directory);
  // One row: the paths, the density and a last adjustment. A row that expects false differs from
  // the first row in one respect only, so a failure points to the condition its name gives.
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    std::string missing;
    // 0 stands for a run without one fixed density, as in the row for a search or a minimum gap;
    // the other rows use 1.
    double keptAt;  // SurveySettings::keepTextAtDensity
    bool streams;
    // A plain function pointer, to which only lambdas without captures convert. A change therefore
    // cannot use the test's local paths and takes them from the command line it is given.
    void (*change)(CommandLine&, SurveySettings&);
  };
  auto none = [](CommandLine&, SurveySettings&) {};
  const Case cases[] = {
      {"a fixed density", map, out, side, 1.0, true, none},
      {"over an earlier output", map, existing, side, 1.0, true, none},
      {"a search or a minimum gap", map, out, side, 0.0, false, none},
      {"gzip input", gz, out, side, 1.0, false, none},
      {"an empty input", empty, out, side, 1.0, false, none},
      {"an input over the held limit", map, out, side, 1.0, false,
       [](CommandLine&, SurveySettings& s) { s.heldTextLimit = 10; }},
      {"an input at the held limit", map, out, side, 1.0, true,
       [](CommandLine&, SurveySettings& s) { s.heldTextLimit = 24; }},
      {"a genetic map", map, out, side, 1.0, false,
       [](CommandLine&, SurveySettings& s) { s.geneticMapPath = "g.map"; }},
      {"one walk", map, out, side, 1.0, false,
       [](CommandLine&, SurveySettings& s) { s.keptTextInOneWalk = true; }},
      {"names alone", map, out, side, 1.0, false,
       [](CommandLine& c, SurveySettings&) { c.namesOnly = true; }},
      {"a compressed output", map, out + ".gz", side, 1.0, false, none},
      {"a compressed side file", map, out, side + ".zst", 1.0, false, none},
      {"the output to standard output", map, "/dev/stdout", side, 1.0, false, none},
      {"the output to a device", map, "/dev/null", side, 1.0, false, none},
      {"the side file a directory", map, out, directory, 1.0, false, none},
      {"the output over the input", map, map, side, 1.0, false, none},
      {"the side file over the input", map, out, map, 1.0, false, none},
      {"the output and the side file one file", map, out, out, 1.0, false, none},
      {"the table over the output", map, out, side, 1.0, false,
       [](CommandLine& c, SurveySettings&) {
         c.statsPath = (std::filesystem::path(c.outputPath)).string();
       }},
      {"the picture over the input", map, out, side, 1.0, false,
       [](CommandLine& c, SurveySettings&) { c.plotPath = c.inputPath; }},
  };
  for (const Case& c : cases) {
    // Fresh objects for each row, so that a changed setting does not carry over into the next.
    CommandLine commandLine;
    commandLine.inputPath = c.input;
    commandLine.outputPath = c.output;
    SurveySettings settings;
    settings.keepTextAtDensity = c.keptAt;
    // Has to come after the paths and the density are set: the last two rows copy the output or
    // input path into another setting and would copy an empty one if this ran earlier.
    c.change(commandLine, settings);
    const MapSource input = MapSource::open(c.input);
    // The side file's path is passed by itself, and commandLine.missingPath stays unset, so the
    // answer for the side-file rows has to come from this argument.
    EXPECT_EQ(streamsKeptText(commandLine, settings, input, c.missing), c.streams) << c.name;
  }
}

}  // namespace
}  // namespace sparsik
