#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sparsik {
namespace {

using Action = CommandLine::Action;

CommandLine walk(std::vector<std::string_view> arguments) {
  return walkArguments(arguments);
}

// What a walk collected, in one line, for table comparisons.
std::string summary(const CommandLine& c) {
  static const char* const actions[] = {"run", "usage", "help", "version", "unrecognised"};
  std::string s = std::string(actions[static_cast<int>(c.action)]);
  if (c.action == Action::unrecognised) return s + " " + c.offendingArgument;
  s += " in=" + c.inputPath + " out=" + c.outputPath + " density=" + std::to_string(c.density);
  if (c.useBasePairs) s += " bp";
  if (c.targetCount != 0) s += " count=" + std::to_string(c.targetCount);
  if (c.keepPercentage != 0) s += " pct=" + std::to_string(c.keepPercentage);
  if (c.namesOnly) s += " names";
  if (!c.screenOutput) s += " quiet";
  if (!c.plotPath.empty()) s += " plot=" + c.plotPath;
  if (!c.statsPath.empty()) s += " stats=" + c.statsPath;
  if (c.threads) s += " threads=" + *c.threads;
  return s;
}

TEST(WalkArguments, Table) {
  const std::pair<std::vector<std::string_view>, const char*> cases[] = {
      {{}, "usage in= out= density=2.400000"},
      {{"-so"}, "usage in= out= density=2.400000 quiet"},
      {{"in.map"}, "usage in=in.map out= density=2.400000"},
      {{"", "out.map"}, "usage in= out=out.map density=2.400000"},
      {{"in.map", "out.map", "-n"}, "run in=in.map out=out.map density=2.400000"},
      {{"in.map", "-so"}, "run in=in.map out=-so density=2.400000"},
      {{"-t", "3", "-b", "in.map", "out.map"}, "run in=in.map out=out.map density=6.700000 bp"},
      {{"-b", "-t", "3", "in.map", "out.map"}, "run in=in.map out=out.map density=3.000000 bp"},
      {{"-b", "5", "in.map", "out.map"}, "run in=in.map out=out.map density=5.000000 bp"},
      {{"-b", "in.BIM", "out"}, "run in=in.BIM out=out density=6.700000 bp"},
      {{"-b", "in.Bim", "out", "x"}, "run in=out out=x density=0.000000 bp"},
      {{"-b", "in.txt", "out.txt"}, "usage in=out.txt out= density=0.000000 bp"},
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
      {{"in.map", "out.map", "--help"}, "run in=in.map out=out.map density=2.400000"},
      {{"--version"}, "version in= out= density=2.400000"},
      {{"--plot", "p.svg", "--stats", "s.tsv", "a", "b"},
       "run in=a out=b density=2.400000 plot=p.svg stats=s.tsv"},
      {{"--plot"}, "usage in= out= density=2.400000"},
      {{"--Help"}, "unrecognised --Help"},
  };
  for (const auto& [arguments, expected] : cases) {
    std::string line;
    for (auto a : arguments) line += std::string(a) + " ";
    EXPECT_EQ(summary(walk(arguments)), expected) << line;
  }
}

TEST(Banner, RuleAndLineEndings) {
  const std::string banner = bannerText();
  EXPECT_EQ(banner.rfind(
                "\nSparsik (v1.11): Thinning your map files!\n" + std::string(65, '-') + "\n", 0),
            0u);
  EXPECT_EQ(banner.substr(banner.size() - 2), "\n\n");
  EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 6);
}

TEST(UsageText, SwitchColumnsLineUp) {
  for (bool withLongOptions : {false, true}) {
    const std::string usage = usageText(withLongOptions);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = usage.find("\n  -", at)) != std::string::npos; ++at) {
      const std::size_t start = at + 1;
      const std::string line = usage.substr(start, usage.find('\n', start) - start);
      if (line.find(" -- ") == std::string::npos) continue;  // the defaults
      EXPECT_EQ(line.find(" -- ") + 1, 16u) << line;
      ++lines;
    }
    EXPECT_EQ(lines, withLongOptions ? 11u : 6u);
  }
  EXPECT_EQ(usageText(false).find("--help"), std::string::npos);
}

TEST(ParseThreadCount, WholeNumbersOfAtLeastOne) {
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

TEST(ParameterEcho, ModeLines) {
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
      {{"--threads", "3", "-t", "2", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b\nSNPs per cM: 2\nThreads: 3\n\n"},
      {{"--threads=x", "-n", "--plot", "p.svg", "a", "b"},
       "Parameters:\nInput file: a\nOutput file: b - SNP names only\nSNPs per cM: 2.4\nThreads: "
       "x\nPlot file: p.svg\n\n"},
  };
  for (const auto& [arguments, expected] : cases)
    EXPECT_EQ(parameterEcho(walk(arguments)), expected);
}

}  // namespace
}  // namespace sparsik
