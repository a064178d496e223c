// The command line: the argument walk, the banner, the usage text and the parameter echo,
// and the run of the whole program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sparsik {

/// What the argument walk collected.
struct CommandLine {
  enum class Action {
    run,           ///< both file names given: thin the map
    usage,         ///< a file name missing: print the usage text
    help,          ///< --help
    version,       ///< --version
    unrecognised,  ///< an unknown switch, in `offendingArgument`
  };
  Action action = Action::usage;
  std::string offendingArgument;
  std::string inputPath;
  std::string outputPath;
  double density = 2.4;
  bool useBasePairs = false;
  std::uint32_t targetCount = 0;
  double keepPercentage = 0;
  bool namesOnly = false;
  bool screenOutput = true;
  std::string plotPath;
  std::string statsPath;
  std::string missingPath;     ///< --missing: the side file's name; empty for the default
  std::string geneticMapPath;  ///< --genetic-map: interpolate cM on this map; empty for none
  bool morgans = false;        ///< --morgans: field 3 is in Morgans
  bool minGapGiven = false;    ///< --min-gap: thin by the minimum-gap rule
  double minGap = 0;           ///< its gap (cM, or base pairs with -b)
  std::optional<std::string> threads;  ///< the --threads value as given, checked after the echo
  /// Warnings met during the walk, in order, each a whole line for standard error: a value
  /// with no number at its start, arguments after the output file name.
  std::vector<std::string> warnings;
};

/// Walks `arguments` (without the program name). Switches come before the file names and
/// match whole arguments (--threads=N also in one); -t, -s, -p, --plot, --stats, --missing,
/// --genetic-map, --min-gap and --threads take the next argument whatever it looks like; -b
/// takes the next one as its value unless it begins with "-" or ends in .map, .bim, .MAP or
/// .BIM, or in .map or .bim followed by .gz, .bgz or .zst (any letter case); the walk ends at
/// the input file name (the first argument not beginning with "-") and the one after it.
/// Values are read from their leading number; a value with none, and any argument after the
/// output file name, adds a line to `warnings`.
CommandLine walkArguments(std::span<const std::string_view> arguments);

/// The worker count of a --threads value: a whole number of at least 1 (decimal digits
/// only), saturated at the pool's limit; nothing when the value is not one.
std::optional<std::size_t> parseThreadCount(std::string_view text);

/// The banner that heads the console output.
std::string bannerText();
/// The usage text; `withLongOptions` adds the long options (--help).
std::string usageText(bool withLongOptions);
/// The parameter echo, without the banner.
std::string parameterEcho(const CommandLine& commandLine);

/// Prints the banner on standard output when `screenOutput` is set.
void printBanner(bool screenOutput);
/// Prints the banner (subject to `screenOutput`) and the usage text on standard output.
void printUsage(bool screenOutput, bool withLongOptions);

/// What becomes of a run's memory once its files are in place and its report printed.
enum class RunMemory {
  freed,       ///< freed before the run returns, for a caller that goes on
  leftToExit,  ///< left for the process's end to take back in one go
};

/// The whole program: returns the exit status. With RunMemory::leftToExit the run's large
/// arrays are not freed, for a caller that ends the process next.
int runSparsik(std::span<const std::string_view> arguments, RunMemory memory = RunMemory::freed);

}  // namespace sparsik
