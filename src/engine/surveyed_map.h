// What one read of the input map found.
//
// A run reads the map once (`surveyMap`): every record's position is converted and stored in
// one contiguous array, records are grouped into blocks (runs of consecutive records with one
// chromosome name), and the totals are counted on the way. Everything after the survey works
// on the positions in memory; only the writer reads the input a second time, to copy the text
// of the records it writes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/genetic_map.h"
#include "engine/huge_pages.h"
#include "engine/kept_text.h"
#include "engine/map_source.h"
#include "engine/name_list.h"
#include "engine/record_reader.h"

namespace sparsik {

/// The positions of all records, in file order.
using PositionArray = std::vector<double, UninitialisedAllocator<double>>;

/// A maximal run of consecutive records with one chromosome name.
/// Records are counted in 32 bits (SurveySettings::recordLimit), so a block takes 12 bytes.
/// Always built whole (`{nameIndex, first, count}`, or `{}` for zeros): a default-initialised
/// one is left as its memory was, so that a million blocks are not first zero-filled.
struct ChromosomeBlock {
  std::uint32_t nameIndex;  ///< into SurveyedMap::chromosomeNames
  std::uint32_t first;      ///< index of the block's first record
  std::uint32_t count;      ///< number of records in the block
};

/// The blocks of a map, in file order. New elements are left uninitialised: the survey's
/// parallel runs write each one first.
using BlockArray = std::vector<ChromosomeBlock, UninitialisedAllocator<ChromosomeBlock>>;

/// How the survey reads.
struct SurveySettings {
  bool useBasePairs = false;  ///< positions from field 4 (base pairs) instead of field 3 (cM)
  bool morgans = false;       ///< field 3 is in Morgans: cM positions are read times 100
  /// A genetic map (or a pattern with @) to interpolate cM positions on from field 4; empty
  /// for none. With `useBasePairs` the positions stay base pairs and only the written
  /// records' field 3 takes the interpolated cM.
  std::string geneticMapPath;
  GeneticMapSizes geneticMapSizes{};
  bool minGapRule = false;  ///< the run thins by --min-gap (only the warnings' advice differs)
  ReaderSizes readerSizes{};
  std::size_t recordsPerCheckpoint = 64;  ///< plain files: an offset noted every this many
  std::size_t groupReadBytes = std::size_t{64} << 10;  ///< the writer's first read of a group
  std::size_t groupsPerWriteTask = 128;  ///< groups one task of the writer's re-read reads
  /// A batch of the writer's whole scan with this many bytes of text to write to plain files
  /// is written on a thread of its own while the next batch is read.
  std::size_t writeAsideBytes = std::size_t{1} << 20;
  /// The writer copies the kept text's runs of lines into buffers of about this many bytes,
  /// in parallel, and writes each buffer whole (see writeThinnedMap). The writes are the
  /// slower part: smaller buffers start them sooner and leave less for the last, and take
  /// less fresh memory.
  std::size_t keptWindowBytes = std::size_t{2} << 20;
  /// The writer copies the kept text's lines in one walk instead, straight to the output: for
  /// one or two workers, to which the windows' plan adds a second walk (set by the run).
  bool keptTextInOneWalk = false;
  /// Names one task hashes and numbers while the blocks are formed, and the shards their
  /// table is cut into (0: one for one or two workers, else twice the worker count); any of them
  /// gives the same map.
  std::size_t namesPerTask = std::size_t{1} << 14;
  std::size_t nameShards = 0;
  /// Records one task takes in the counts after the read and in the writer's scan.
  std::size_t recordsPerTask = std::size_t{1} << 18;
  /// Above 0 when the run will thin on the grid at this density, known before the read: the
  /// survey then keeps the text of the records it may write (SurveyedMap::keptText), up to
  /// `keptTextLimit` bytes, so that the writer need not read the input again. Ignored with a
  /// genetic map, whose positions are known only after the read.
  double keepTextAtDensity = 0;
  std::size_t keptTextLimit = std::size_t{64} << 20;
  /// Whether the survey sums `SurveyedMap::totalLength`, which only the target-count search
  /// reads: a run at a fixed density or gap need not wait for the walk (0 is left).
  bool measureTotalLength = true;
  /// Without such a density (a search, a minimum gap): the survey keeps every record, as the
  /// plain file's own text, when every line already is as the writer writes it and the file
  /// holds at most `heldTextLimit` bytes. Also ignored with a genetic map.
  bool keepEveryRecord = false;
  /// The most bytes of a plain file's own text that the kept text holds, its pages mapped.
  std::size_t heldTextLimit = std::size_t{256} << 20;
  /// About how many records of a batch one task of the kept text takes: a task starts at the
  /// first block start at or after each multiple of it.
  std::size_t recordsPerKeptPiece = std::size_t{1} << 14;
  /// Counts are 32-bit: a map with more records, or a block with more, is refused.
  std::uint64_t recordLimit = std::numeric_limits<std::uint32_t>::max();
};

/// The field (from 0) the survey reads positions from: base pairs (field 4) for a base-pair
/// run and for interpolation on a genetic map, else field 3.
inline int positionField(const SurveySettings& settings) {
  return settings.useBasePairs || !settings.geneticMapPath.empty() ? 3 : 2;
}

/// What one read of the input found. Built only by `surveyMap` (tests may fill one by hand);
/// read by the selection, the search, the writer and the report, none of which change it.
struct SurveyedMap {
  std::string inputPath;  ///< as given on the command line
  bool isBim = false;     ///< records have six fields instead of four
  bool useBasePairs = false;

  PositionArray positions;  ///< every record's position; 0 means missing (see isMissing)
  /// With positions interpolated on a genetic map: 1 for a record without a position (its
  /// chromosome is not in the map, or its base-pair field is 0), as an interpolated 0 cM is a
  /// real position. Empty otherwise, where a position of 0 means missing.
  std::vector<std::uint8_t> missing;
  BlockArray blocks;
  NameList chromosomeNames;                   ///< distinct names, in order of first appearance
  std::vector<std::uint32_t> recurringNames;  ///< names in more than one block, by recurrence
  /// Consecutive blocks grouped so that each group holds enough records to be worth a task:
  /// group g is blocks [taskStarts[g], taskStarts[g + 1]).
  std::vector<std::size_t> taskStarts;

  std::uint32_t totalSnps = 0;     ///< records read
  double totalLength = 0.0;        ///< seeds the target-count search (see surveyMap)
  std::uint32_t missingCount = 0;  ///< records whose position is 0
  bool outOfOrder = false;         ///< a position decreases within a block
  /// What the survey has to say about the map, each a whole line for standard error, in the
  /// order they are to be printed.
  std::vector<std::string> warnings;

  /// The genetic map of SurveySettings::geneticMapPath, if one was given, and for each
  /// chromosome name (by index) its chromosome in the map, or nullptr where the map lacks it.
  std::shared_ptr<const GeneticMap> geneticMap;
  std::vector<const MapChromosome*> mapChromosomes;

  /// The input, kept open for the writer, and for a plain file the offset of every
  /// `recordsPerCheckpoint`-th record and the size the file had when it was read.
  mutable MapSource input;  // reading moves only its position
  std::vector<std::uint64_t> checkpoints;
  std::uint64_t surveyedSize = 0;
  /// With SurveySettings::keepTextAtDensity, the text of the records the run may write.
  KeptText keptText;
  /// The grid's flags at SurveySettings::keepTextAtDensity for every record, set as the
  /// survey read them (see selectMarkedOnGrid); empty when the survey did not keep the text
  /// at that density to the end (a genetic map, a kept text over its limit, no such density).
  KeepFlags gridKeep;
  SurveySettings settings;  ///< the sizes the survey read in; the writer reads in them too

  [[nodiscard]] std::size_t recordsPerCheckpoint() const { return settings.recordsPerCheckpoint; }
  [[nodiscard]] int fieldCount() const { return isBim ? kBimFields : kMapFields; }
  [[nodiscard]] std::size_t recordCount() const { return positions.size(); }
  [[nodiscard]] bool isMissing(std::size_t record) const {
    return missing.empty() ? positions[record] == 0 : missing[record] != 0;
  }
  [[nodiscard]] std::span<const double> blockPositions(std::size_t block) const {
    return std::span<const double>(positions).subspan(blocks[block].first, blocks[block].count);
  }
  /// The block that holds record `record` (blocks hold the records in order, from 0).
  [[nodiscard]] std::size_t blockOf(std::size_t record) const {
    const auto after = std::upper_bound(
        blocks.begin(), blocks.end(), record,
        [](std::size_t k, const ChromosomeBlock& block) { return k < block.first; });
    return static_cast<std::size_t>(after - blocks.begin()) - 1;
  }
  [[nodiscard]] std::string_view blockName(std::size_t block) const {
    return chromosomeNames[blocks[block].nameIndex];
  }
};

/// The work a group of blocks of the selection takes (SurveyedMap::taskStarts), counting a
/// block's records and this much more for the block itself.
inline constexpr std::uint64_t kBlockGroupWork = std::uint64_t{1} << 16;
inline constexpr std::uint64_t kBlockGroupBlockWork = 16;

/// The starts of the selection's groups of blocks, then blocks.size(): a group ends after
/// each block in whose work the running sum of work over the blocks passes a multiple of
/// kBlockGroupWork, so that a million tiny contigs do not become a million tasks. The blocks
/// must lie end to end, each beginning where the one before ends, as the survey forms them:
/// the sums are then read off the blocks' first records, and the groups are found by a
/// search rather than a walk of every block.
std::vector<std::size_t> groupBlocksIntoTasks(const BlockArray& blocks);

/// True when `inputPath` names six-field records: it ends in ".bim" in any letter case. For
/// compressed content a trailing ".gz", ".bgz" or ".zst" (any case) is looked past first.
bool detectBimFormat(std::string_view inputPath, Compression compression);

/// Reads the whole input once from `source` (opened by the caller under `inputPath`): tells
/// the layout from the name, stores every record's position, forms the blocks and counts the
/// totals. `totalLength` keeps the historical rule on purpose: in cM mode it adds, at each
/// change of chromosome, the position of the last record of the block that ends; in base-pair
/// mode the position of the first record of the block that begins (so the last, or the
/// first, chromosome is left out). With a genetic map the positions are interpolated (see
/// SurveySettings). Throws RunError when the input or the genetic map cannot be read, or the
/// input holds more records than `settings.recordLimit`. With a `sink`, the kept text of a
/// run at `settings.keepTextAtDensity` is handed to it as its records' flags become final
/// (KeptTextSink), batch by batch, while the rest is read.
SurveyedMap surveyMap(std::string inputPath, MapSource source, const SurveySettings& settings,
                      KeptTextSink* sink = nullptr);

}  // namespace sparsik
