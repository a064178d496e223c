#include "cli/run.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/map_source.h"
#include "engine/map_writer.h"
#include "engine/output_file.h"
#include "engine/run_error.h"
#include "engine/selection.h"
#include "engine/surveyed_map.h"
#include "engine/text_window.h"
#include "engine/worker_pool.h"
#include "report/plot.h"
#include "report/run_report.h"
#include "report/stats_table.h"
#include "search/target_search.h"

namespace sparsik {
namespace {

// A run's map and selection left for the process's end (RunMemory::leftToExit): the exit
// takes back the whole address space at once, after the workers have stopped, where freeing
// array by array while they still spin between loops interrupts each of their processors
// for every unmapping (a million contigs at 15 workers: 4-5 ms of a 53 ms run). Held here,
// so that a leak checker finds them still reachable.
struct RunRemains {
  SurveyedMap map;
  Selection selection;
};
RunRemains* remains = nullptr;

bool searchesForCount(const CommandLine& commandLine) {
  return commandLine.targetCount != 0 || commandLine.keepPercentage > 0;
}

// The selection the command line asks for: at its density or minimum gap, or at the density
// (or gap) the search finds for its count (-s decides over -p). At a fixed density the
// survey has set the grid's flags as it read, where it could: they are taken from the map.
Selection thin(SurveyedMap& map, const CommandLine& commandLine) {
  if (!searchesForCount(commandLine)) {
    if (commandLine.minGapGiven) return selectWithMinGap(map, commandLine.minGap);
    if (map.gridKeep.empty()) return selectAtDensity(map, commandLine.density);
    return selectMarkedOnGrid(map, commandLine.density, std::move(map.gridKeep));
  }
  const std::uint32_t target = commandLine.targetCount != 0
                                   ? commandLine.targetCount
                                   : targetForPercentage(commandLine.keepPercentage, map.totalSnps);
  SearchResult result = commandLine.minGapGiven ? thinToCountByGap(map, target, commandLine.minGap)
                                                : thinToCount(map, target, commandLine.density);
  if (result.outcome != DensityBracket::Outcome::found) {
    printSearchFailure(map);
    throw RunError(
        searchFailureMessage(map, result.outcome == DensityBracket::Outcome::tooFewPositions));
  }
  return std::move(result.selection);
}

// Every file the run will write, in the order it writes them: the side file `missingPath`
// where `writesSideFile`.
std::vector<std::string> filesToWrite(const CommandLine& commandLine,
                                      const std::string& missingPath, bool writesSideFile) {
  std::vector<std::string> paths{commandLine.outputPath};
  if (writesSideFile) paths.push_back(missingPath);
  if (!commandLine.plotPath.empty()) paths.push_back(commandLine.plotPath);
  if (!commandLine.statsPath.empty()) paths.push_back(commandLine.statsPath);
  return paths;
}

}  // namespace

bool streamsKeptText(const CommandLine& commandLine, const SurveySettings& settings,
                     const MapSource& input, const std::string& missingPath) {
  if (settings.keepTextAtDensity <= 0 || !settings.geneticMapPath.empty() ||
      settings.keptTextInOneWalk || commandLine.namesOnly) {
    return false;
  }
  // A plain file the survey may hold whole, so that its held text is never given up.
  if (input.compression() != Compression::none || !input.isRegularFile() ||
      input.directSize() == 0 || input.directSize() > settings.heldTextLimit) {
    return false;
  }
  // The side file among them, as the map's missing positions are not known yet.
  return writesPlainThroughTemporary(commandLine.outputPath) &&
         writesPlainThroughTemporary(missingPath) &&
         !refusalToLoseFiles(input, filesToWrite(commandLine, missingPath, true));
}

void printToStandardError(const std::string& text) {
  std::fflush(stdout);  // keeps the order of the two streams on a terminal
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::uint32_t targetForPercentage(double percentage, std::uint32_t totalSnps) {
  return static_cast<std::uint32_t>((percentage * 0.01) * totalSnps + 0.5);
}

void run(const CommandLine& commandLine, RunMemory memory) {
  SurveySettings settings;
  settings.useBasePairs = commandLine.useBasePairs;
  settings.morgans = commandLine.morgans;
  settings.geneticMapPath = commandLine.geneticMapPath;
  settings.minGapRule = commandLine.minGapGiven;
  settings.readerSizes.window = windowBytesForWorkers(parallelism());
  settings.measureTotalLength = searchesForCount(commandLine);
  // With two workers as well: there the windows' plan and copy, on two threads, cost more
  // than the one walk.
  settings.keptTextInOneWalk = parallelism() <= 2;
  // A run at a fixed density knows its grid before the read, so the survey can keep the text
  // of the records it will write; any other run keeps all of it, where that costs no copy.
  if (!searchesForCount(commandLine) && !commandLine.minGapGiven) {
    settings.keepTextAtDensity = commandLine.density;
  } else {
    settings.keepEveryRecord = true;
  }
  const std::string missingPath = commandLine.missingPath.empty()
                                      ? defaultMissingFileName(commandLine.useBasePairs)
                                      : commandLine.missingPath;
  // Every file is written to a temporary beside its name; they go in place together once
  // all of them are written, so a failed or interrupted run leaves earlier files as they were.
  OutputSettings outputSettings;
  // With one processor there is none to copy the bytes while the next are made.
  outputSettings.writeAside = parallelism() >= 2;
  OutputFiles outputs(outputSettings);
  MapSource input = MapSource::open(commandLine.inputPath);
  std::optional<KeptTextStream> stream;
  if (streamsKeptText(commandLine, settings, input, missingPath)) {
    stream.emplace(outputs, commandLine.outputPath, missingPath, settings.keptTextLimit);
  }
  SurveyedMap map =
      surveyMap(commandLine.inputPath, std::move(input), settings, stream ? &*stream : nullptr);
  for (const std::string& warning : map.warnings) printToStandardError(warning);

  Selection selection = thin(map, commandLine);

  refuseToLoseFiles(map, filesToWrite(commandLine, missingPath, map.missingCount > 0));
  writeThinnedMap(map, selection, outputs, commandLine.outputPath, missingPath,
                  commandLine.namesOnly, stream ? &*stream : nullptr);
  if (!commandLine.plotPath.empty()) {
    writePlot(map, selection, outputs.open(commandLine.plotPath));
  }
  if (!commandLine.statsPath.empty()) {
    writeStatsTable(map, selection, outputs.open(commandLine.statsPath));
  }
  outputs.commitAll();

  if (commandLine.screenOutput) {
    printStatistics(map, selection, ReportContext{searchesForCount(commandLine), missingPath});
  }
  // A script that silences the report still hears that the map is out of order.
  const std::string leftOut = orderWarningsLeftOut(map, selection, commandLine.screenOutput);
  if (!leftOut.empty()) printToStandardError(leftOut);
  if (memory == RunMemory::leftToExit && remains == nullptr) {
    remains = new RunRemains{std::move(map), std::move(selection)};
  }
}

}  // namespace sparsik
