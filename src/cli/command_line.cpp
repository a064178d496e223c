#include "cli/command_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/map_source.h"
#include "engine/number_format.h"
#include "engine/number_parse.h"
#include "engine/thinning_job.h"
#include "engine/worker_pool.h"
#include "report/run_report.h"
#include "search/target_search.h"

namespace sparsik {
namespace {

constexpr const char* kVersionText = "sparsik 1.11\n";

bool isMapFileName(std::string_view argument) {
  if (argument.size() < 4) return false;
  const std::string_view ending = argument.substr(argument.size() - 4);
  return ending == ".map" || ending == ".bim" || ending == ".MAP" || ending == ".BIM";
}

bool beginsWithDash(std::string_view argument) {
  return !argument.empty() && argument.front() == '-';
}

void writeError(const std::string& message) {
  std::fflush(stdout);  // keeps the order of the two streams on a terminal
  std::fwrite(message.data(), 1, message.size(), stderr);
}

// The percentage is given (above 0) and lies strictly between 0 and 100, or is not given.
bool percentageInRange(double percentage) {
  return percentage == 0 || (percentage > 0 && percentage < 100);
}

// The count the search aims at for a percentage of the input's records.
std::uint32_t targetForPercentage(double percentage, std::uint32_t totalSnps) {
  return static_cast<std::uint32_t>((percentage * 0.01) * totalSnps + 0.5);
}

// Builds the job, reads the map and runs the mode the command line asks for.
void thinMap(const CommandLine& commandLine) {
  ThinningJob job(commandLine.inputPath, commandLine.outputPath, commandLine.density,
                  commandLine.useBasePairs, commandLine.namesOnly);
  job.screenOutput = commandLine.screenOutput;
  job.plotPath = commandLine.plotPath;
  job.statsPath = commandLine.statsPath;

  MapSource source = MapSource::open(job.inputPath);
  job.detectBimFormat(source.compression());
  job.surveyMap(std::move(source));

  if (commandLine.targetCount != 0) {
    thinToCount(job, commandLine.targetCount);
  } else if (commandLine.keepPercentage > 0) {
    thinToCount(job, targetForPercentage(commandLine.keepPercentage, job.totalSnps));
  } else {
    job.runThinningPass();
  }
}

}  // namespace

CommandLine walkArguments(std::span<const std::string_view> arguments) {
  CommandLine result;
  const std::size_t count = arguments.size();
  auto takeFileNames = [&](std::size_t at) {
    result.inputPath = arguments[at];
    if (at + 1 < count) result.outputPath = arguments[at + 1];
  };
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
      result.density = 6.7;
      if (++i == count) return finish();
      const std::string_view next = arguments[i];
      if (beginsWithDash(next)) {
        argument = next;  // a switch right after -b is matched as this turn's switch
      } else if (isMapFileName(next)) {
        takeFileNames(i);
        return finish();
      } else {
        result.density = parseDecimalArgument(next);
        continue;
      }
    }

    if (argument.starts_with("--threads=")) {
      result.threads = std::string(argument.substr(10));
    } else if (argument == "-t" || argument == "-s" || argument == "-p" || argument == "--plot" ||
               argument == "--stats" || argument == "--threads") {
      if (++i == count) return finish();
      const std::string_view value = arguments[i];
      if (argument == "-t") {
        result.density = parseDecimalArgument(value);
      } else if (argument == "-s") {
        result.targetCount = parseCountArgument(value);
      } else if (argument == "-p") {
        result.keepPercentage = parseDecimalArgument(value);
      } else if (argument == "--plot") {
        result.plotPath = value;
      } else if (argument == "--threads") {
        result.threads = std::string(value);
      } else {
        result.statsPath = value;
      }
    } else if (argument == "-so") {
      result.screenOutput = false;
    } else if (argument == "-n") {
      result.namesOnly = true;
    } else if (argument == "--") {
      // accepted and ignored; it does not end the switches
    } else if (argument == "--help") {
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

std::optional<std::size_t> parseThreadCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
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
        "  --threads n   -- Use n worker threads (default: the processors available)\n"
        "  --help        -- Print this help and exit\n"
        "  --version     -- Print the version and exit\n\n"
        "The input may be gzip- or Zstandard-compressed, or a pipe. Genetic distances\n"
        "are read in cM: for a map in Morgans, multiply the density by 100.\n\n"
        "Default Options:\n"
        "  -t 2.4\n"
        "  -b 6.7 (when -b has no value)\n\n";
  } else {
    text += "Default Options:\n  -t 2.4\n\n";
  }
  return text;
}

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
  } else {
    countOrPercentage = false;
    text +=
        commandLine.useBasePairs ? "SNPs per 10^6 base pair position (in file): " : "SNPs per cM: ";
    appendGeneral(text, commandLine.density);
  }
  text += "\n";
  if (commandLine.threads) text += "Threads: " + *commandLine.threads + "\n";
  if (commandLine.useBasePairs && countOrPercentage) text += "Using base pair position\n";
  if (!commandLine.plotPath.empty()) text += "Plot file: " + commandLine.plotPath + "\n";
  if (!commandLine.statsPath.empty()) {
    text += "Statistics table: " + commandLine.statsPath + "\n";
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

int runSparsik(std::span<const std::string_view> arguments) {
  const CommandLine commandLine = walkArguments(arguments);
  switch (commandLine.action) {
    case CommandLine::Action::unrecognised:
      printBanner(commandLine.screenOutput);
      writeError("Unrecognised command line switch: " + commandLine.offendingArgument + "\n\n");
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
        writeError("The percentage of SNPs to keep must be between 0 and 100!\n");
        return 1;
      }
      if (std::signbit(commandLine.density)) {
        writeError("The density must not be negative!\n");
        return 1;
      }
      if (commandLine.threads) {
        const std::optional<std::size_t> threads = parseThreadCount(*commandLine.threads);
        if (!threads) {
          writeError("The number of threads must be a whole number of at least 1!\n");
          return 1;
        }
        setParallelism(*threads);
      }
      try {
        thinMap(commandLine);
      } catch (const RunError& error) {
        writeError(error.what());
        return 1;
      }
      break;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("Cannot write to standard output!\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace sparsik
