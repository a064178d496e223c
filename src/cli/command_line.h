// The command line: the argument walk, the banner, the usage text and the parameter echo,
// and the run of the whole program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
  std::optional<std::string> threads;  ///< the --threads value as given, checked after the echo
};

/// Walks `arguments` (without the program name). Switches come before the file names and
/// match whole arguments (--threads=N also in one); -t, -s, -p, --plot, --stats and --threads
/// take the next argument whatever it looks like; -b takes the next one as its value unless it
/// begins with "-" or ends in .map, .bim, .MAP or .BIM; the walk ends at the input file name (the
/// first argument not beginning with "-") and the one after it.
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

/// The whole program: returns the exit status.
int runSparsik(std::span<const std::string_view> arguments);

}  // namespace sparsik
