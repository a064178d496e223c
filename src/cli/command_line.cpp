/*
 * Turns the argument list into a run, a help, version or usage text, or an error message, and
 * gives back the exit status. The walk over the arguments only fills a CommandLine and collects
 * warnings; it prints nothing and opens nothing. runSparsik then prints those warnings, acts on
 * the outcome, checks the values and hands the accepted command line to run. Numbers are read
 * leniently, a value without a number counting as 0 with a warning, while range errors are found
 * only after the walk and end with status 1.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "cli/run.h"
#include "engine/number_format.h"
#include "engine/number_parse.h"
#include "engine/pending_files.h"
#include "engine/run_error.h"
#include "engine/worker_pool.h"
#include "report/run_report.h"

namespace sparsik {
namespace {

// bannerText repeats this version number, so the two change together.
constexpr const char* kVersionText = "sparsik 1.11\n";

// The suffix has to be given in lower case, since only the letters of the text are lowered. The
// mapping covers A to Z and does not depend on the locale.
bool endsWithIgnoringCase(std::string_view text, std::string_view lowerSuffix) {
  if (text.size() < lowerSuffix.size()) return false;
  const std::string_view ending = text.substr(text.size() - lowerSuffix.size());
  for (std::size_t i = 0; i < ending.size(); ++i) {
    const char c = ending[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != lowerSuffix[i]) return false;
  }
  return true;
}

// A name the -b look-ahead takes as the input file rather than as the density. Plain names
// keep the four spellings scripts have always relied on ("x.Map" is a density); a compressed
// name is recognised the way the reader looks past its suffix, in any letter case.
bool isMapFileName(std::string_view argument) {
  if (argument.size() >= 4) {
    const std::string_view ending = argument.substr(argument.size() - 4);
    if (ending == ".map" || ending == ".bim" || ending == ".MAP" || ending == ".BIM") return true;
  }
  // The order of the suffixes does not matter, as no name can end in two of them: "x.map.bgz" ends
  // in "bgz", not in ".gz". For "x.Map.GZ" the stem "x.Map" counts as a map name although plain
  // "x.Map" does not, while "2.5.gz" has the stem "2.5" and is left to be read as a density.
  for (std::string_view suffix : {".gz", ".bgz", ".zst"}) {
    if (endsWithIgnoringCase(argument, suffix)) {
      const std::string_view stem = argument.substr(0, argument.size() - suffix.size());
      return endsWithIgnoringCase(stem, ".map") || endsWithIgnoringCase(stem, ".bim");
    }
  }
  return false;
}

// Gives an empty view for text that is empty or only white space, which both checks below then
// report as holding no number.
std::string_view skipWhiteSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpaceByte(text[i])) ++i;
  return text.substr(i);
}

// A -t, -p or -b value that parseDecimalArgument reads from a number, not as 0 by default.
bool beginsWithDecimal(std::string_view value) {
  // A prefix length of 0 means that no number is there. The text "0" has length 1, so an intended
  // zero passes without a warning although its value equals the default.
  return decimalPrefixLength(skipWhiteSpace(value)) != 0;
}

// A -s value that parseCountArgument reads from digits, not as 0 by default.
bool beginsWithCount(std::string_view value) {
  std::string_view rest = skipWhiteSpace(value);
  // At most one sign is dropped and a digit must follow directly, so "-5" and "+5" count as
  // numbers but "+-5" and "+ 5" do not.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  return !rest.empty() && rest.front() >= '0' && rest.front() <= '9';
}

// Only a warning: the caller still stores the 0, so "-t abc" goes on with a density of 0.
std::string notANumberWarning(std::string_view value, std::string_view switchName) {
  return "Warning: the value \"" + std::string(value) + "\" of " + std::string(switchName) +
         " is not a number and reads as 0!\n";
}

std::string ignoredArgumentsWarning(std::span<const std::string_view> ignored) {
  std::string text = "Warning: arguments after the output file name are ignored:";
  for (std::string_view argument : ignored) {
    text += ' ';
    text += argument;
  }
  return text + " (switches come before the file names)!\n";
}

bool beginsWithDash(std::string_view argument) {
  return !argument.empty() && argument.front() == '-';
}

// The percentage is given (above 0) and lies strictly between 0 and 100, or is not given.
bool percentageInRange(double percentage) {
  // Zero stands for "not given", which makes an explicit "-p 0" the same as no -p. A NaN fails
  // each comparison and is out of range.
  return percentage == 0 || (percentage > 0 && percentage < 100);
}

}  // namespace

// Reads the arguments from left to right until the first one without a leading dash, which is the
// input name. The result depends on nothing but the arguments: the map fuzzer calls this a second
// time after a run to learn the paths, so it has to stay free of side effects.
CommandLine walkArguments(std::span<const std::string_view> arguments) {
  CommandLine result;
  const std::size_t count = arguments.size();
  // Ends the walk for its callers: whatever follows the output name is only reported. With "in.map
  // out.map -n" the names are taken and -n goes into the warning without switching anything on.
  auto takeFileNames = [&](std::size_t at) {
    result.inputPath = arguments[at];
    if (at + 1 < count) result.outputPath = arguments[at + 1];
    if (at + 2 < count)
      result.warnings.push_back(ignoredArgumentsWarning(arguments.subspan(at + 2)));
  };
  auto readDecimal = [&](std::string_view value, std::string_view switchName) {
    if (!beginsWithDecimal(value)) result.warnings.push_back(notANumberWarning(value, switchName));
    return parseDecimalArgument(value);
  };
  // Both names must be non-empty for a run. A missing output name, an empty string as a name, or a
  // switch whose value is missing at the end therefore all lead to the usage text.
  auto finish = [&] {
    const bool named = !result.inputPath.empty() && !result.outputPath.empty();
    result.action = named ? CommandLine::Action::run : CommandLine::Action::usage;
    return result;
  };

  for (std::size_t i = 0; i < count; ++i) {
    std::string_view argument = arguments[i];
    if (!beginsWithDash(argument)) {
      takeFileNames(i);
      return finish();
    }
    if (argument == "-b") {
      result.useBasePairs = true;
      // Set before the look-ahead, so a bare -b replaces an earlier density: "-t 3 -b" ends with
      // 6.7, whereas "-b -t 3" ends with 3. The usage text states the same default.
      result.density = 6.7;
      if (++i == count) return finish();
      const std::string_view next = arguments[i];
      if (beginsWithDash(next)) {
        // The index already points at this switch, so the matching below reads its value from the
        // next position. In "-b -t 3" the walk stands on "-t", steps on to "3" and stores a
        // density of 3 with base pairs on.
        argument = next;  // a switch right after -b is matched as this turn's switch
      } else if (isMapFileName(next)) {
        takeFileNames(i);
        return finish();
      } else {
        result.density = readDecimal(next, "-b");
        continue;
      }
    }

    // The text after the 10 characters of "--threads=" may be empty; it is kept as it is and
    // refused later by parseThreadCount.
    if (argument.starts_with("--threads=")) {
      result.threads = std::string(argument.substr(10));
    } else if (argument == "-t" || argument == "-s" || argument == "-p" || argument == "--plot" ||
               argument == "--stats" || argument == "--missing" || argument == "--genetic-map" ||
               argument == "--min-gap" || argument == "--threads") {
      // The next argument is taken as the value even if it starts with a dash: "-t -5" stores -5,
      // which runSparsik then refuses, and "--plot -n" makes "-n" the path.
      if (++i == count) return finish();
      const std::string_view value = arguments[i];
      if (argument == "-t") {
        result.density = readDecimal(value, argument);
      } else if (argument == "-s") {
        if (!beginsWithCount(value)) result.warnings.push_back(notANumberWarning(value, argument));
        result.targetCount = parseCountArgument(value);
      } else if (argument == "-p") {
        result.keepPercentage = readDecimal(value, argument);
      } else if (argument == "--plot") {
        result.plotPath = value;
      } else if (argument == "--missing") {
        result.missingPath = value;
      } else if (argument == "--genetic-map") {
        result.geneticMapPath = value;
      } else if (argument == "--min-gap") {
        result.minGapGiven = true;
        result.minGap = readDecimal(value, argument);
      } else if (argument == "--threads") {
        result.threads = std::string(value);
      } else {
        result.statsPath = value;
      }
    } else if (argument == "-so") {
      result.screenOutput = false;
    } else if (argument == "--morgans") {
      result.morgans = true;
    } else if (argument == "-n") {
      result.namesOnly = true;
    } else if (argument == "--") {
      // accepted and ignored; it does not end the switches
    } else if (argument == "--help") {
      // Returns at once, so no file names are needed and later arguments are not looked at.
      // Switches before it still count: "-so --help" prints the help without the banner.
      result.action = CommandLine::Action::help;
      return result;
    } else if (argument == "--version") {
      result.action = CommandLine::Action::version;
      return result;
    } else {
      result.action = CommandLine::Action::unrecognised;
      result.offendingArgument = argument;
      return result;
    }
  }
  return finish();
}

// Stricter than the other numbers: signs, white space and trailing letters give no value, and
// neither does zero. Leading zeros are fine, so "007" gives 7.
std::optional<std::size_t> parseThreadCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is applied after each digit, not once at the end, so a very long row of digits
    // stays at kMaxThreads instead of wrapping around to a small count.
    count = std::min(count * 10 + static_cast<std::size_t>(c - '0'), kMaxThreads);
  }
  if (count == 0) return std::nullopt;
  return count;
}

std::string bannerText() {
  return "\nSparsik (v1.11): Thinning your map files!\n" + std::string(65, '-') +
         "\nWritten by the Sparsik developers\n"
         "Marker map thinning for PLINK .map and .bim files\n\n";
}

std::string usageText(bool withLongOptions) {
  std::string text =
      "Usage:\n\t ./sparsik [options] data-in.map data-out.map\n\n"
      "Options:\n"
      "  -t x          -- SNPs per cM, x\n"
      "  -s y          -- Total no. of SNPs to keep, y\n"
      "  -p z          -- Percentage of SNPs to keep, z\n"
      "  -b [w]        -- Use base pair position [with w SNPs per 10^6 bpp in file]\n"
      "  -n            -- Output the name of the SNPs only\n"
      "  -so           -- suppress output to screen\n\n";
  if (withLongOptions) {
    text +=
        "Long options:\n"
        "  --plot f.svg  -- Draw all and kept markers and the gaps as an SVG picture\n"
        "  --stats f.tsv -- Write the statistics per chromosome as a TSV table\n"
        "  --missing f   -- Write the records with a missing position to f\n"
        "  --genetic-map -- Interpolate cM from bp on the genetic map file given next\n"
        "  --morgans     -- Read field 3 as Morgans (times 100 gives cM)\n"
        "  --min-gap d   -- Keep markers at least d apart (PLINK's --bp-space rule)\n"
        "  --threads n   -- Use n worker threads (default: the processors available)\n"
        "  --help        -- Print this help and exit\n"
        "  --version     -- Print the version and exit\n\n"
        "The input may be gzip- or Zstandard-compressed, or a pipe; an output file\n"
        "named *.gz or *.zst is written compressed. Genetic distances are read in cM:\n"
        "for a map in Morgans, add --morgans. Files appear only when the run succeeds.\n\n"
        "Switches come before the two file names; arguments after the output file name\n"
        "are ignored, with a warning. A value is read from its leading number after any\n"
        "white space (\"-t 2.5cM\" reads as 2.5; -s reads whole numbers, \"-s 1e3\" as 1);\n"
        "a value with no number at its start reads as 0, with a warning.\n\n"
        "Default Options:\n"
        "  -t 2.4\n"
        "  -b 6.7 (when -b has no value)\n\n";
  } else {
    text += "Default Options:\n  -t 2.4\n\n";
  }
  return text;
}

// Names one goal only, the first given of count, percentage, minimum gap and density. runSparsik
// prints this before it checks the values, so a value about to be refused can appear here.
std::string parameterEcho(const CommandLine& commandLine) {
  std::string text = "Parameters:\nInput file: " + commandLine.inputPath +
                     "\nOutput file: " + commandLine.outputPath +
                     (commandLine.namesOnly ? " - SNP names only\n" : "\n");
  bool countOrPercentage = true;
  if (commandLine.targetCount != 0) {
    text += "Total SNPs to keep: ";
    appendCount(text, commandLine.targetCount);
  } else if (commandLine.keepPercentage > 0) {
    text += "Percentage of SNPs to keep: ";
    appendGeneral(text, commandLine.keepPercentage);
  } else if (commandLine.minGapGiven) {
    countOrPercentage = false;
    text += "Minimum gap: ";
    appendGeneral(text, commandLine.minGap);
  } else {
    countOrPercentage = false;
    text +=
        commandLine.useBasePairs ? "SNPs per 10^6 base pair position (in file): " : "SNPs per cM: ";
    appendGeneral(text, commandLine.density);
  }
  text += "\n";
  // The density line names its unit itself, so this line is added only for the other goals. "-b
  // --min-gap 5000" gives "Minimum gap: 5000" followed by this line.
  if (commandLine.useBasePairs && (countOrPercentage || commandLine.minGapGiven)) {
    text += "Using base pair position\n";
  }
  // Next to a count or percentage the gap is only where a search starts: "-p 10 --min-gap 5"
  // prints the percentage and then "searched, from 5".
  if (commandLine.minGapGiven && countOrPercentage) {
    text += "Minimum gap: searched, from ";
    appendGeneral(text, commandLine.minGap);
    text += "\n";
  }
  if (!commandLine.geneticMapPath.empty()) {
    text += "Genetic map: " + commandLine.geneticMapPath + "\n";
  }
  if (commandLine.morgans) text += "Genetic distances in Morgans\n";
  if (commandLine.threads) text += "Threads: " + *commandLine.threads + "\n";
  if (!commandLine.plotPath.empty()) text += "Plot file: " + commandLine.plotPath + "\n";
  if (!commandLine.statsPath.empty()) {
    text += "Statistics table: " + commandLine.statsPath + "\n";
  }
  if (!commandLine.missingPath.empty()) {
    text += "Missing-position file: " + commandLine.missingPath + "\n";
  }
  text += "\n";
  return text;
}

void printBanner(bool screenOutput) {
  if (screenOutput) printText(bannerText());
}

void printUsage(bool screenOutput, bool withLongOptions) {
  printBanner(screenOutput);
  printText(usageText(withLongOptions));
}

// Returns only 0 or 1, which the map fuzzer relies on.
int runSparsik(std::span<const std::string_view> arguments, RunMemory memory) {
  installSignalCleanup();
  const CommandLine commandLine = walkArguments(arguments);
  // Warnings go to standard error before the action is looked at, so they also appear with -so and
  // ahead of a usage text or an error.
  for (const std::string& warning : commandLine.warnings) printToStandardError(warning);
  switch (commandLine.action) {
    case CommandLine::Action::unrecognised:
      printBanner(commandLine.screenOutput);
      printToStandardError("Unrecognised command line switch: " + commandLine.offendingArgument +
                           "\n\n");
      return 1;
    case CommandLine::Action::help:
      printUsage(commandLine.screenOutput, true);
      break;
    case CommandLine::Action::version:
      printText(kVersionText);
      break;
    case CommandLine::Action::usage:
      printUsage(commandLine.screenOutput, false);
      break;
    case CommandLine::Action::run:
      if (commandLine.screenOutput) {
        printBanner(true);
        printText(parameterEcho(commandLine));
      }
      if (!percentageInRange(commandLine.keepPercentage)) {
        printToStandardError("The percentage of SNPs to keep must be between 0 and 100!\n");
        return 1;
      }
      // The sign bit is tested because -0.0 < 0 is false; this way "-t -0" is refused as well. The
      // check also applies when a count or percentage is the goal.
      if (std::signbit(commandLine.density)) {
        printToStandardError("The density must not be negative!\n");
        return 1;
      }
      // Written as a negated comparison so that a NaN would be refused too, while -0 passes as
      // equal to 0.
      if (commandLine.minGapGiven && !(commandLine.minGap >= 0)) {
        printToStandardError("The minimum gap must not be negative!\n");
        return 1;
      }
      if (commandLine.threads) {
        const std::optional<std::size_t> threads = parseThreadCount(*commandLine.threads);
        if (!threads) {
          printToStandardError("The number of threads must be a whole number of at least 1!\n");
          return 1;
        }
        setParallelism(*threads);
      }
      try {
        // Reached only after the checks above have passed. Only a RunError becomes a message and
        // status 1 here; an exception of another type leaves this function.
        run(commandLine, memory);
      } catch (const RunError& error) {
        printToStandardError(error.what());
        return 1;
      }
      break;
  }
  // Standard output is buffered, so a failed write, for instance to a full disk, may show only at
  // the flush. The status is then 1 even though run has already finished.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("Cannot write to standard output!\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace sparsik
