// The state of one thinning run and the operations of the thinning engine.
//
// A run reads the map file once (`surveyMap`): every record's position is converted and
// stored in one contiguous array, records are grouped into blocks (runs of consecutive records
// with one chromosome name), and the survey totals are counted on the way. Thinning passes then
// work on the positions in memory; only a writing pass reads the file a second time, to copy
// the kept records' text to the output file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/map_source.h"
#include "engine/run_error.h"

namespace sparsik {

class OutputFiles;

/// One SNP: its position as converted (cM, or base pairs in base-pair mode; 0 = missing) and
/// whether the grid selection of the last pass keeps it.
struct SnpMark {
  double position = 0.0;
  bool keep = false;
};

/// An allocator that leaves new elements of trivial types uninitialised, so that growing an
/// array does not first fill it with zeros: the threads that convert the positions write
/// (and fault in) each page first.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  explicit UninitialisedAllocator(const UninitialisedAllocator<U>&) {}
  template <typename U>
  void construct(U* place) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

/// The positions of all records, in file order.
using PositionArray = std::vector<double, UninitialisedAllocator<double>>;

/// The marks of all records in file order, stored as parallel arrays (9 bytes a record).
struct SnpMarks {
  PositionArray position;
  std::vector<std::uint8_t> keep;

  [[nodiscard]] std::size_t size() const { return position.size(); }
  [[nodiscard]] SnpMark operator[](std::size_t k) const { return {position[k], keep[k] != 0}; }
};

/// The marks of one block, handed to the grid selection.
struct PendingMarks {
  std::span<const double> position;
  std::span<std::uint8_t> keep;
};

/// A maximal run of consecutive records with one chromosome name.
struct ChromosomeBlock {
  std::uint32_t nameIndex = 0;  ///< into ThinningJob::chromosomeNames
  std::size_t first = 0;        ///< index of the block's first record
  std::size_t count = 0;        ///< number of records in the block
  std::uint32_t keptCount = 0;  ///< records kept by the last pass
};

/// The kept positions of one chromosome name: the concatenation, in file order, of the kept
/// positions of the blocks with that name.
struct KeptList {
  std::vector<std::uint32_t> blockIndices;
};

class ThinningJob {
 public:
  ThinningJob(std::string inputPathArg, std::string outputPathArg, double densityArg,
              bool useBasePairsArg, bool namesOnlyArg);

  // Settings and counters of the run.
  std::string inputPath;
  std::string outputPath;
  double density;  ///< SNPs per cM, or per 10^6 base pairs in base-pair mode
  bool useBasePairs;
  std::uint32_t missingCount = 0;  ///< records whose position converted to 0
  std::uint32_t totalSnps = 0;     ///< records in the input
  double totalLength = 0.0;        ///< sum of chromosome lengths, seeds the target-count search
  bool writeOutput = true;         ///< the next pass writes the output files
  bool isBim = false;              ///< records have six fields instead of four
  bool densitySearched = false;    ///< the density was found by the target-count search
  bool outOfOrder = false;         ///< a position decreases within a chromosome block
  bool namesOnly;                  ///< written records hold the SNP name alone
  bool screenOutput = true;        ///< the statistics block of a writing pass is printed
  std::string plotPath;            ///< SVG picture of the run, written by a writing pass if set
  std::string statsPath;           ///< per-chromosome statistics table, likewise
  std::string missingPath;         ///< side file name given on the command line, if any

  // What the survey read found.
  SnpMarks marks;
  std::vector<ChromosomeBlock> blocks;
  std::vector<std::string> chromosomeNames;   ///< distinct names, in order of appearance
  std::vector<std::uint32_t> recurringNames;  ///< names in more than one block, by first recurrence
  std::map<std::string, KeptList> keptPositions;  ///< byte-wise key order

  /// Sets `isBim` from the input's name: it ends in ".bim" in any letter case. For compressed
  /// content a trailing ".gz", ".bgz" or ".zst" (any case) is looked past first.
  void detectBimFormat(Compression compression);

  /// Reads the whole input once from `source`: stores every record's position, forms the
  /// blocks, sets `totalSnps`, `totalLength`, `missingCount` and `outOfOrder`. The source
  /// stays with the job for the writing pass. Throws RunError when the input cannot be read.
  void surveyMap(MapSource source);

  /// One thinning pass at the current `density`. A writing pass (`writeOutput`) also writes
  /// the output file, the missing-position file, the plot and the statistics table, and then
  /// prints the statistics block when `screenOutput` is set. Throws RunError when a file
  /// cannot be written or would overwrite the input.
  void runThinningPass();

  /// Selects the SNPs of block `blockIndex` at the current density; returns the kept count.
  std::uint32_t thinChromosome(std::size_t blockIndex);

  /// Number of SNPs kept by the last pass, over all chromosomes.
  [[nodiscard]] std::uint32_t countKept() const;

  /// The marks of one block.
  PendingMarks pendingMarks(std::size_t blockIndex);

  /// Calls `visit(position)` for every kept position of `list`, in stored order.
  template <typename Visit>
  void forEachKept(const KeptList& list, Visit&& visit) const {
    for (std::uint32_t index : list.blockIndices) {
      const ChromosomeBlock& block = blocks[index];
      for (std::size_t k = block.first; k < block.first + block.count; ++k) {
        if (marks.keep[k] != 0) visit(marks.position[k]);
      }
    }
  }

  /// Calls `visit(start, gap)` for each gap between consecutive kept positions of `list`:
  /// `start` is the position the gap begins at, `gap` the signed difference to the next.
  template <typename Visit>
  void forEachGap(const KeptList& list, Visit&& visit) const {
    bool first = true;
    double previous = 0;
    forEachKept(list, [&](double position) {
      if (!first) visit(previous, position - previous);
      first = false;
      previous = position;
    });
  }

  /// Name of the missing-position side file: `missingPath` if set, else the mode's default.
  [[nodiscard]] const char* missingFileName() const;

  /// The density given on the command line, kept for the search's fallback start.
  [[nodiscard]] double commandLineDensity() const { return commandLineDensity_; }

  /// The input, kept open from the survey to the writing pass.
  MapSource& input() { return input_; }

 private:
  // The files a writing pass would write: the output, the side file if any position is
  // missing, the plot and the table if asked for.
  [[nodiscard]] std::vector<std::string> filesToWrite() const;
  // Refuses, before any file is touched, a run that would overwrite its input or write two
  // of its outputs to one file.
  void refuseToLoseFiles() const;
  // Writes and closes the output and the side file, opened in `outputs`.
  void writeThinnedFiles(OutputFiles& outputs);
  // The writing pass's two ways through the input, calling write(k, record) for each record
  // k that is kept or missing: a scan of the whole text, or reads of only `groups`, the
  // groups of records that hold such a record, from their checkpoints.
  template <typename Write>
  void scanRecords(Write&& write);
  template <typename Write>
  void readGroups(const std::vector<std::size_t>& groups, Write&& write);
  [[nodiscard]] RunError fileChanged() const;
  [[nodiscard]] bool needsRecord(std::size_t k) const {
    return marks.keep[k] != 0 || marks.position[k] == 0;
  }

  double commandLineDensity_;
  MapSource input_;
  /// For a plain file: the offset of every kRecordsPerCheckpoint-th record, and the size
  /// the file had when it was read.
  std::vector<std::uint64_t> checkpoints_;
  std::uint64_t surveyedSize_ = 0;
};

/// Records between two checkpoints of the writing pass.
inline constexpr std::size_t kRecordsPerCheckpoint = 64;

/// The distance between grid points for `density`: 1 / density, times 10^6 in base-pair mode.
double gridStep(double density, bool useBasePairs);

}  // namespace sparsik
