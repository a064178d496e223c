// The survey read: the one pass over the input that every run makes.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <new>
#include <optional>

#include "engine/huge_pages.h"
#include "engine/map_scanner.h"
#include "engine/name_table.h"
#include "engine/position_checks.h"
#include "engine/record_reader.h"
#include "engine/run_error.h"
#include "engine/selection.h"
#include "engine/short_copy.h"
#include "engine/surveyed_map.h"
#include "engine/worker_pool.h"

namespace sparsik {
namespace {

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(),
                    text.end() - static_cast<std::ptrdiff_t>(suffix.size()), [](char a, char b) {
                      auto lower = [](char c) {
                        return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
                      };
                      return lower(a) == lower(b);
                    });
}

// Reserves room for as many records as a plain file of this size can hold, so that the
// positions never move (and are never held twice) while they grow. That costs little: the
// pages of a large allocation that are never touched are never made resident. A compressed
// file's text is reserved for at eight times its stored size, more than map text packs into
// (at most half the machine's memory); past that, and for piped input, the array grows as
// usual.
void reserveForInput(PositionArray& positions, const MapSource& input) {
  // The shortest record, four one-byte tokens with their separators, takes 8 bytes.
  if (const std::uint64_t plain = input.directSize(); plain > 0) {
    positions.reserve(static_cast<std::size_t>(plain / 8 + 1));
    return;
  }
  const auto pages = ::sysconf(_SC_PHYS_PAGES);
  const auto pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return;
  const std::uint64_t textBound = input.storedSize() * 8;
  const std::uint64_t memoryBound =
      static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2 / sizeof(double);
  positions.reserve(static_cast<std::size_t>(std::min(textBound / 8, memoryBound)));
}

// Makes room for `more` elements beyond `array`'s size, and when it must grow, for as many as
// the rest of the input may add at `perRecord` of them per record: a map whose names change
// often (a draft assembly) would otherwise copy its blocks and names again and again as they
// grow. Room beyond what is filled costs no memory, as its pages are never touched.
template <typename Array>
void makeRoom(Array& array, std::size_t more, double perRecord, std::size_t recordsLeft) {
  const std::size_t needed = array.size() + more;
  if (needed <= array.capacity()) return;
  const auto ahead = static_cast<std::size_t>(perRecord * static_cast<double>(recordsLeft));
  try {
    array.reserve(std::max(needed + ahead, 2 * array.capacity()));
  } catch (const std::bad_alloc&) {
    // Where address space is committed as it is asked for, grow as usual.
    array.reserve(std::max(needed, 2 * array.capacity()));
  }
}

// Twice as many shards as workers, so that the shards' tasks even out. One shard spares the
// sorting of each batch's names by shard: one worker has no tasks to even out, and two gain
// nothing from sharing the table's pass, which runs beside the batch's copies instead.
std::size_t defaultNameShards() {
  return parallelism() <= 2 ? 1 : 2 * parallelism();
}

// Groups records into blocks, numbers their names (NameTable) and remembers names that come
// back after another name.
class BlockBuilder {
 public:
  BlockBuilder(SurveyedMap& map, const SurveySettings& settings)
      : map_(map),
        names_(settings.nameShards != 0 ? settings.nameShards : defaultNameShards(),
               settings.namesPerTask),
        namesPerTask_(std::max<std::size_t>(1, settings.namesPerTask)),
        firstBatchReach_(kFirstBatchReach *
                         std::max(1.0, static_cast<double>(ReaderSizes{}.window) /
                                           static_cast<double>(std::max<std::size_t>(
                                               1, settings.readerSizes.window)))) {}

  /// True when the name table numbers the batch's names on the calling thread alone (one
  /// shard), looking each up, so that internNames may run as a task beside others.
  [[nodiscard]] bool internsOnOneThread(const BatchFacts& facts) const {
    return names_.shards() == 1 && !names_.numbersAsTheyCome(facts);
  }

  /// Numbers the batch's names, the first step of startBlocks, which must follow with the
  /// same batch; the batch's first record is record `base` of the input, which holds about
  /// `expectedRecords` in all (0: not known). Runs its tasks with runParallel (from within a
  /// task, on the task's thread alone).
  void internNames(const BatchFacts& facts, std::size_t base, std::size_t expectedRecords) {
    if (facts.changes.empty()) return;
    // The name table is sized ahead for as many names per record as have come so far, so
    // that it grows between batches, in one step, rather than within one. Before the first
    // batch its name changes stand for its names, at most four times over for a batch of the
    // largest window, and as many more times over as a smaller window is smaller (fewer
    // workers read in smaller windows): a million contigs then need no growth after it.
    const std::size_t read = base + facts.count;
    if (names_.size() == 0) {
      reserveNames(facts.changes.size(), firstBatchReach_, read, expectedRecords);
    }
    names_.intern(facts, map_.chromosomeNames, interned_);
    // After a batch, at most twice the names so far, for a map whose names thin out (contigs
    // first, then whole chromosomes), whose table would otherwise be sized for names that
    // never come: four times cost such a map of 11 M records a sixth more memory.
    reserveNames(names_.size(), 2.0, read, expectedRecords);
  }

  /// Starts a block at each of the batch's name changes, numbered by internNames; the batch's
  /// first record is record `base` of the input. Makes room for the batch's fresh names and
  /// blocks, adds the room to `faults` (to be faulted in before they are filled) and returns
  /// the tasks that fill them (fillBlocks), which may run at once, beside others; then
  /// endBlocks. Runs its own tasks with runParallel.
  std::size_t planBlocks(const BatchFacts& facts, std::size_t base, HugePageFaults& faults) {
    fillRuns_ = {0, 0};
    if (facts.changes.empty()) return 0;
    // At most this many records follow, where the input can tell (see reserveForInput).
    const std::size_t recordsLeft = map_.positions.capacity() - map_.positions.size();
    const double perRecord = 1.0 / static_cast<double>(facts.count);
    makeRoom(map_.chromosomeNames, interned_.fresh.size(),
             static_cast<double>(interned_.fresh.size()) * perRecord, recordsLeft);
    planFreshNames(facts, perRecord, recordsLeft, faults);
    BlockArray& blocks = map_.blocks;
    const std::size_t before = blocks.size();
    const std::size_t changes = facts.changes.size();
    makeRoom(blocks, changes, static_cast<double>(changes) * perRecord, recordsLeft);
    blocks.resize(before + changes);
    faults.add(blocks.data() + before, changes * sizeof(ChromosomeBlock));
    // The block before the batch's first change ends there; each of the batch's blocks but
    // the last ends at the next change, and the last where the next batch, or finish, says.
    if (before > 0) endBlock(blocks[before - 1], base + facts.changes[0].record);
    blocksBefore_ = before;
    base_ = base;
    fillRuns_ = {runsOf(interned_.fresh.size()), runsOf(changes)};
    return fillRuns_[0] + fillRuns_[1];
  }

  /// Fills task `task` of those planBlocks returned: a run of the fresh names' bytes, or of
  /// the blocks. Calls for different tasks may run at once.
  void fillBlocks(const BatchFacts& facts, std::size_t task) {
    if (task < fillRuns_[0]) {
      copyFreshNames(facts, task);
      return;
    }
    const std::size_t changes = facts.changes.size();
    const std::size_t first = (task - fillRuns_[0]) * namesPerTask_;
    const std::size_t end = std::min(changes, first + namesPerTask_);
    for (std::size_t i = first; i < end; ++i) {
      // The read refuses a map with more records than 32 bits count.
      const std::size_t next =
          i + 1 < changes ? facts.changes[i + 1].record : facts.changes[i].record;
      map_.blocks[blocksBefore_ + i] = ChromosomeBlock{
          interned_.indexes[i], static_cast<std::uint32_t>(base_ + facts.changes[i].record),
          static_cast<std::uint32_t>(next - facts.changes[i].record)};
    }
  }

  /// Ends the batch's blocks once every task of planBlocks's is filled.
  void endBlocks(const BatchFacts& facts) {
    if (facts.changes.empty()) return;
    map_.recurringNames.insert(map_.recurringNames.end(), interned_.recurring.begin(),
                               interned_.recurring.end());
  }

  /// planBlocks, its tasks in parallel, then endBlocks.
  void startBlocks(const BatchFacts& facts, std::size_t base) {
    HugePageFaults faults;
    const std::size_t fills = planBlocks(facts, base, faults);
    faults.faultIn();
    runParallel(fills, [&](std::size_t task) { fillBlocks(facts, task); });
    endBlocks(facts);
  }

  /// Ends the last block at the input's last record: the map has `recordCount` records.
  void finish(std::size_t recordCount) {
    if (!map_.blocks.empty()) endBlock(map_.blocks.back(), recordCount);
  }

 private:
  static void endBlock(ChromosomeBlock& block, std::size_t next) {
    block.count = static_cast<std::uint32_t>(next - block.first);
  }

  // Asks the name table for room for `names` times the records the input holds over the
  // `read` records so far, at most `most` times `names`; nothing where the size is not known.
  void reserveNames(std::size_t names, double most, std::size_t read, std::size_t expectedRecords) {
    if (expectedRecords <= read) return;
    const double ahead = static_cast<double>(names) * static_cast<double>(expectedRecords) /
                         static_cast<double>(read);
    names_.reserve(static_cast<std::size_t>(std::min(ahead, most * static_cast<double>(names))));
  }

  [[nodiscard]] std::size_t runsOf(std::size_t count) const {
    return (count + namesPerTask_ - 1) / namesPerTask_;
  }

  // Makes room in the map's name list for the bytes of the batch's fresh names, each run of
  // names (copyFreshNames) at the offset the runs before it take. The list is asked for room
  // ahead as makeRoom does for the ends: as many bytes per record as this batch's names
  // took, for the records that may follow. The room is added to `faults`.
  void planFreshNames(const BatchFacts& facts, double perRecord, std::size_t recordsLeft,
                      HugePageFaults& faults) {
    const InternedNames::List& fresh = interned_.fresh;
    const std::size_t runs = runsOf(fresh.size());
    runBytes_.assign(runs + 1, 0);
    runInRuns(fresh.size(), namesPerTask_, [&](std::size_t first, std::size_t end) {
      std::size_t bytes = 0;
      for (std::size_t r = first; r < end; ++r) bytes += facts.changes[fresh[r]].nameLength;
      runBytes_[first / namesPerTask_ + 1] = bytes;
    });
    for (std::size_t r = 0; r < runs; ++r) runBytes_[r + 1] += runBytes_[r];
    const std::size_t bytes = runBytes_.back();
    const auto ahead = static_cast<std::size_t>(static_cast<double>(bytes) * perRecord *
                                                static_cast<double>(recordsLeft));
    freshRoom_ = map_.chromosomeNames.extend(fresh.size(), bytes, bytes + ahead);
    faults.add(freshRoom_.ends.data(), freshRoom_.ends.size_bytes());
    faults.add(freshRoom_.bytes, bytes);
  }

  // Copies the bytes of run `run` of the batch's fresh names to the room planFreshNames made.
  void copyFreshNames(const BatchFacts& facts, std::size_t run) {
    const InternedNames::List& fresh = interned_.fresh;
    const std::size_t first = run * namesPerTask_;
    const std::size_t end = std::min(fresh.size(), first + namesPerTask_);
    std::size_t at = runBytes_[run];
    // The names were last read by the line pass: their bytes are asked for a few names
    // ahead, as each would otherwise be a cache miss of its own.
    constexpr std::size_t kAhead = 16;
    for (std::size_t r = first; r < end; ++r) {
      if (r + kAhead < end) {
        __builtin_prefetch(facts.nameText + facts.changes[fresh[r + kAhead]].nameOffset);
      }
      const std::string_view name = facts.name(facts.changes[fresh[r]]);
      copyShort(freshRoom_.bytes + at, name.data(), name.size());
      at += name.size();
      freshRoom_.ends[r] = freshRoom_.first + at;
    }
  }

  // At most how many times the first batch's names the table is first sized for.
  static constexpr double kFirstBatchReach = 4.0;

  SurveyedMap& map_;
  NameTable names_;
  std::size_t namesPerTask_;
  double firstBatchReach_;
  // Of the current batch, kept from one batch to the next so that their memory is reused.
  InternedNames interned_;
  std::vector<std::size_t> runBytes_;      ///< where each run's names go in the batch's store
  NameList::Room freshRoom_{};             ///< where the batch's fresh names go
  std::array<std::size_t, 2> fillRuns_{};  ///< the batch's runs of fresh names and of blocks
  std::size_t blocksBefore_ = 0;           ///< the blocks before the batch's
  std::size_t base_ = 0;                   ///< the batch's first record
};

// About how many records a plain file holds in all, from the bytes its records took up to
// the batch's last checkpoint; 0 where the input's offsets are not known.
std::size_t expectedRecords(const SurveyedMap& map, const BatchFacts& facts) {
  if (facts.checkpoints.empty()) return 0;
  const std::size_t every = map.recordsPerCheckpoint();
  const std::size_t last = (facts.firstRecord + facts.count - 1) / every * every;
  if (last == 0 || facts.checkpoints.back() == 0) return 0;
  const double bytesPerRecord =
      static_cast<double>(facts.checkpoints.back()) / static_cast<double>(last);
  return static_cast<std::size_t>(static_cast<double>(map.input.directSize()) / bytesPerRecord);
}

}  // namespace

std::vector<std::size_t> groupBlocksIntoTasks(const BlockArray& blocks) {
  const std::size_t count = blocks.size();
  // The work before block b: its blocks hold the records from the first block's first to
  // its own, end to end.
  const std::uint64_t origin = blocks.empty() ? 0 : blocks.front().first;
  auto workBefore = [&](std::size_t b) {
    return std::uint64_t{blocks[b].first} - origin + kBlockGroupBlockWork * b;
  };
  // A group ends before the first block whose work before it reaches each multiple; the
  // work grows with every block, so each such block is found by a search, not a walk (the
  // first block, with none before it, never ends a group).
  std::vector<std::size_t> starts{0};
  std::uint64_t multiple = kBlockGroupWork;
  for (auto from = blocks.begin(); from != blocks.end();) {
    const auto found = std::partition_point(from, blocks.end(), [&](const ChromosomeBlock& block) {
      return workBefore(static_cast<std::size_t>(&block - blocks.data())) < multiple;
    });
    if (found == blocks.end()) break;
    const auto b = static_cast<std::size_t>(found - blocks.begin());
    starts.push_back(b);
    multiple = (workBefore(b) / kBlockGroupWork + 1) * kBlockGroupWork;
    from = found + 1;
  }
  starts.push_back(count);
  return starts;
}

namespace {

// What one task of countMissingAndOrder finds in its records [first, end): the missing
// positions, a decrease seen within them, and what its neighbours need to finish the test
// where a block runs across the boundary.
struct OrderPiece {
  std::uint64_t missing = 0;
  bool decrease = false;
  bool hasHead = false;      ///< the block at `first` began earlier and has a position here
  double head = 0;           ///< that block's first position here
  bool hasTail = false;      ///< the block at `end - 1` has a position here
  double tail = 0;           ///< its last position here
  bool passThrough = false;  ///< one block that began earlier, with no position here
};

// What one task of the unit's guess finds in its records: the spread of each block part it
// holds. A block that lies whole in the run, of a name no other block has, is its name whole
// and is added there and then; the other parts are joined by name afterwards.
using SpreadPart = std::pair<std::uint32_t, ChromosomeSpread>;
struct UnitPiece {
  UnitEvidence whole;
  std::vector<SpreadPart> parts;
};

// What one run of records gives the counts after the read, and the unit's guess.
struct RecordsPiece {
  OrderPiece order;
  UnitPiece unit;
};

// Calls visit(b, from, to) for each block b with records in [first, end), with its records
// there: [from, to).
template <typename Visit>
void forEachBlockPart(const SurveyedMap& map, std::size_t first, std::size_t end, Visit&& visit) {
  const BlockArray& blocks = map.blocks;
  for (std::size_t b = map.blockOf(first); b < blocks.size() && blocks[b].first < end; ++b) {
    const std::size_t from = blocks[b].first;
    visit(b, std::max(first, from), std::min(end, from + blocks[b].count));
  }
}

// Runs piece(first, end) over the map's records in parallel runs of `perTask`, and returns
// what each run gave, in order.
template <typename Piece>
auto inParallelRuns(const SurveyedMap& map, std::size_t perTask, Piece&& piece) {
  const std::size_t records = map.recordCount();
  // At least four runs a worker, so that every one has some; at most `perTask` records a run.
  perTask = std::max<std::size_t>(1, std::min(perTask, records / (4 * parallelism()) + 1));
  std::vector<decltype(piece(std::size_t{0}, std::size_t{0}))> pieces((records + perTask - 1) /
                                                                      perTask);
  runInRuns(records, perTask, [&](std::size_t first, std::size_t end) {
    pieces[first / perTask] = piece(first, end);
  });
  return pieces;
}

// What the read leaves to count: the missing positions and the ordering test, block by block.
// A decrease within a block sets `outOfOrder`; each block's reference starts at -1. The first
// record of a later block is never tested (its name differs from the one before), but the
// file's first record is: a first position below -1 counts as a decrease. That asymmetry is
// the historical rule, kept on purpose. Runs of records are counted in parallel
// (countBlockPart), then joined here in order.
void countMissingAndOrder(SurveyedMap& map, const std::vector<RecordsPiece>& pieces) {
  std::uint64_t missing = 0;
  double reference = -1;  // the last position of the block that runs into the next piece
  for (const RecordsPiece& run : pieces) {
    const OrderPiece& piece = run.order;
    missing += piece.missing;
    if (piece.decrease || (piece.hasHead && reference > piece.head)) map.outOfOrder = true;
    if (piece.hasTail) {
      reference = piece.tail;
    } else if (!piece.passThrough) {
      reference = -1;
    }
  }
  map.missingCount = static_cast<std::uint32_t>(missing);
}

// The survey's total length (see surveyMap).
double chromosomeLengthSum(const SurveyedMap& map) {
  double total = 0.0;
  for (std::size_t b = 1; b < map.blocks.size(); ++b) {
    total += map.positions[map.useBasePairs ? map.blocks[b].first : map.blocks[b].first - 1];
  }
  return total;
}

// The warnings about a map whose lines do not hold the records they are read as, first
// among the survey's warnings.
void warnAboutShape(SurveyedMap& map, const ShapeFacts& shape) {
  if (shape.firstOddLine != 0) {
    map.warnings.push_back("Warning: line " + std::to_string(shape.firstOddLine) + " of \"" +
                           map.inputPath + "\" has " + std::to_string(shape.firstOddLineFields) +
                           " fields, but records are read as " + std::to_string(map.fieldCount()) +
                           " fields (6 for a name ending in .bim, else 4)!\n");
  }
  if (shape.leftoverTokens) {
    map.warnings.push_back("Warning: the last record of \"" + map.inputPath +
                           "\" is incomplete or has no line break after it, and was not read!\n");
  }
}

// The warning about a first record whose position fields hold no number: a header line,
// which map files do not have, would otherwise go to the output unremarked.
void warnAboutHeaderLine(SurveyedMap& map, const MapScanner& scanner, const BatchFacts& facts) {
  if (facts.count == 0) return;
  MapRecord first;
  MapScanner::FieldLookup lookup;
  scanner.fields(0, first, lookup);
  if (hasNoNumberInPositionFields(first.field[2], first.field[3])) {
    map.warnings.push_back(headerLineWarning(map.inputPath));
  }
}

// The warning about BGZF input that ends without bgzip's empty last block: a file cut at a
// block's edge decodes without a fault, its later records silently missing.
void warnAboutMissingEndMarker(SurveyedMap& map) {
  if (!map.input.endsWithoutBgzfEndMarker()) return;
  map.warnings.push_back("Warning: the BGZF file \"" + map.inputPath +
                         "\" ends without its end-of-file marker: it may have been cut short!\n");
}

// Runs `visit(b)` for every block, groups of blocks in parallel.
template <typename Visit>
void forEachBlockInParallel(const SurveyedMap& map, Visit&& visit) {
  runParallel(map.taskStarts.size() - 1, [&](std::size_t g) {
    for (std::size_t b = map.taskStarts[g]; b < map.taskStarts[g + 1]; ++b) visit(b);
  });
}

// Morgans read as cM: every position times 100.
void scaleMorgans(SurveyedMap& map) {
  forEachBlockInParallel(map, [&](std::size_t b) {
    const ChromosomeBlock& block = map.blocks[b];
    for (std::size_t k = block.first; k < block.first + block.count; ++k) map.positions[k] *= 100;
  });
}

// Loads the genetic map for the input's chromosome names and, in cM mode, replaces each
// record's base-pair position by its interpolated cM, noting the records without one.
void interpolateOnGeneticMap(SurveyedMap& map, const SurveySettings& settings) {
  const std::vector<std::string> names = map.chromosomeNames.strings();
  auto geneticMap = std::make_shared<GeneticMap>(
      GeneticMap::load(settings.geneticMapPath, names, settings.geneticMapSizes));
  map.mapChromosomes.reserve(names.size());
  for (const std::string& name : names) map.mapChromosomes.push_back(geneticMap->find(name));
  const std::vector<std::string> lacking = geneticMap->missingChromosomes(names);
  if (!lacking.empty()) map.warnings.push_back(chromosomesNotInMapWarning(lacking));
  map.geneticMap = std::move(geneticMap);
  if (map.useBasePairs) return;  // thinning stays by base pairs; field 3 is filled in on writing
  map.missing.assign(map.recordCount(), 0);
  forEachBlockInParallel(map, [&](std::size_t b) {
    const ChromosomeBlock& block = map.blocks[b];
    const std::span<double> positions =
        std::span<double>(map.positions).subspan(block.first, block.count);
    interpolate(map.mapChromosomes[block.nameIndex], positions, positions,
                std::span<std::uint8_t>(map.missing).subspan(block.first, block.count));
  });
}

// The guess at the unit, over every chromosome name's positions, is weighed by runs of
// records in parallel (UnitPiece, countBlockPart), and joined by name afterwards
// (joinUnitPieces).

// Positions here are never NaN, so the order of min and max does not matter.
void joinSpread(ChromosomeSpread& spread, double smallest, double largest, std::uint64_t count) {
  spread.smallest = spread.positioned == 0 ? smallest : std::min(spread.smallest, smallest);
  spread.largest = spread.positioned == 0 ? largest : std::max(spread.largest, largest);
  spread.positioned += count;
}

// Names that recur, by index; none for most maps, which then need no such list.
std::vector<std::uint8_t> recurringNameFlags(const SurveyedMap& map) {
  std::vector<std::uint8_t> recurs(map.recurringNames.empty() ? 0 : map.chromosomeNames.size(), 0);
  for (std::uint32_t name : map.recurringNames) recurs[name] = 1;
  return recurs;
}

// Adds to `piece` the records [from, to) of block b, which `piece`'s run [first, ...) holds:
// the missing positions, the order test and, with `weighUnit`, the block's spread (`recurs`
// is recurringNameFlags), in one pass. isMissing(k) is map.isMissing(k), chosen once a map.
template <typename IsMissing>
void countBlockPart(RecordsPiece& piece, const SurveyedMap& map,
                    const std::vector<std::uint8_t>& recurs, std::size_t first, std::size_t b,
                    std::size_t from, std::size_t to, bool weighUnit, IsMissing&& isMissing) {
  const ChromosomeBlock& block = map.blocks[b];
  const bool continues = block.first < first;
  OrderPiece& order = piece.order;
  ChromosomeSpread spread;
  double last = -1;
  for (std::size_t k = from; k < to; ++k) {
    if (isMissing(k)) {
      ++order.missing;
      continue;
    }
    const double p = map.positions[k];
    if (spread.positioned == 0 && continues) {
      order.hasHead = true;  // tested against the block's position before `first`
      order.head = p;
    } else if ((spread.positioned > 0 || b == 0 || k != block.first) && last > p) {
      order.decrease = true;
    }
    joinSpread(spread, p, p, 1);
    last = p;
  }
  order.hasTail = spread.positioned > 0;
  order.tail = last;
  order.passThrough = continues && spread.positioned == 0;
  if (!weighUnit) return;
  if (from == block.first && to == block.first + block.count &&
      (recurs.empty() || recurs[block.nameIndex] == 0)) {
    piece.unit.whole.add(spread);
  } else if (spread.positioned > 0) {
    piece.unit.parts.emplace_back(block.nameIndex, spread);
  }
}

// The unit evidence of the whole map from its runs' pieces, in order.
UnitEvidence joinUnitPieces(const std::vector<RecordsPiece>& pieces) {
  UnitEvidence evidence;
  std::vector<SpreadPart> parts;
  for (const RecordsPiece& piece : pieces) {
    evidence.add(piece.unit.whole);
    parts.insert(parts.end(), piece.unit.parts.begin(), piece.unit.parts.end());
  }
  std::sort(parts.begin(), parts.end(),
            [](const SpreadPart& a, const SpreadPart& b) { return a.first < b.first; });
  for (std::size_t p = 0; p < parts.size();) {
    ChromosomeSpread name;
    const std::uint32_t index = parts[p].first;
    for (; p < parts.size() && parts[p].first == index; ++p) {
      joinSpread(name, parts[p].second.smallest, parts[p].second.largest,
                 parts[p].second.positioned);
    }
    evidence.add(name);
  }
  return evidence;
}

// Counts the missing positions and tests the order (countMissingAndOrder), and with
// `weighUnit` weighs the unit too, in one walk over the records: runs of `perTask` in
// parallel. Returns the unit evidence when it was weighed.
std::optional<UnitEvidence> countAfterRead(SurveyedMap& map, std::size_t perTask, bool weighUnit) {
  const std::vector<std::uint8_t> recurs =
      weighUnit ? recurringNameFlags(map) : std::vector<std::uint8_t>{};
  auto countRuns = [&](auto isMissing) {
    return inParallelRuns(map, perTask, [&](std::size_t first, std::size_t end) {
      RecordsPiece piece;
      forEachBlockPart(map, first, end, [&](std::size_t b, std::size_t from, std::size_t to) {
        countBlockPart(piece, map, recurs, first, b, from, to, weighUnit, isMissing);
      });
      return piece;
    });
  };
  // The test of a missing position taken out of the loop: most maps have no flags for it.
  const std::vector<RecordsPiece> pieces =
      map.missing.empty() ? countRuns([&](std::size_t k) { return map.positions[k] == 0; })
                          : countRuns([&](std::size_t k) { return map.missing[k] != 0; });
  countMissingAndOrder(map, pieces);
  if (!weighUnit) return std::nullopt;
  return joinUnitPieces(pieces);
}

// True when field 3 is read as cM as it stands, whose unit the survey guesses.
bool readsFieldThreeAsCentiMorgans(const SurveyedMap& map, const SurveySettings& settings) {
  return !map.useBasePairs && settings.geneticMapPath.empty() && !settings.morgans;
}

// The warnings about positions that look wrong for the way they are read; `unit` is the
// unit's evidence where it was weighed.
void warnAboutPositions(SurveyedMap& map, const SurveySettings& settings,
                        const std::optional<UnitEvidence>& unit) {
  if (unit && unit->looksLikeMorgans()) {
    map.warnings.push_back(morgansWarning(settings.minGapRule));
  }
  if (mostPositionsMissing(map.missingCount, map.totalSnps)) {
    const PositionSource source = !settings.geneticMapPath.empty() && !map.useBasePairs
                                      ? PositionSource::geneticMap
                                  : map.useBasePairs ? PositionSource::basePairs
                                                     : PositionSource::centiMorgans;
    map.warnings.push_back(missingPositionsWarning(map.missingCount, map.totalSnps, source));
  }
}

[[noreturn]] void failTooManyRecords(const SurveyedMap& map, std::uint64_t limit) {
  throw RunError(cannotReadMessage(map.inputPath, "it holds more than " + std::to_string(limit) +
                                                      " records, more than can be counted"));
}

}  // namespace

bool detectBimFormat(std::string_view inputPath, Compression compression) {
  std::string_view name = inputPath;
  if (compression != Compression::none) {
    for (std::string_view suffix : {".gz", ".bgz", ".zst"}) {
      if (endsWithIgnoringCase(name, suffix)) {
        name.remove_suffix(suffix.size());
        break;
      }
    }
  }
  return endsWithIgnoringCase(name, ".bim");
}

SurveyedMap surveyMap(std::string inputPath, MapSource source, const SurveySettings& settings,
                      KeptTextSink* sink) {
  SurveyedMap map;
  map.inputPath = std::move(inputPath);
  map.isBim = detectBimFormat(map.inputPath, source.compression());
  map.useBasePairs = settings.useBasePairs;
  map.input = std::move(source);
  map.settings = settings;
  PositionArray& positions = map.positions;
  reserveForInput(positions, map.input);
  // Morgans read as cM are scaled after the read (scaleMorgans); a genetic map decides cM
  // itself.
  const bool scalesMorgans = settings.morgans && !settings.useBasePairs;

  BlockBuilder builder(map, settings);
  MapScanner scanner(map.input, map.fieldCount(), positionField(settings),
                     settings.recordsPerCheckpoint, settings.readerSizes);
  if (scanner.knowsOffsets()) map.surveyedSize = map.input.directSize();
  std::optional<KeptTextCollector> keptText;
  const std::optional<MapSource::Stamp> stamp = map.input.directStamp();
  if (settings.geneticMapPath.empty()) {
    const double scale = scalesMorgans ? 100.0 : 1.0;
    if (settings.keepTextAtDensity > 0) {
      keptText.emplace(gridStep(settings.keepTextAtDensity, settings.useBasePairs), scale,
                       settings.keptTextLimit, settings.recordsPerKeptPiece, settings.heldTextLimit,
                       settings.keptTextInOneWalk);
      keptText->reserveMarks(positions.capacity());
    } else if (const std::uint64_t size = map.input.directSize();
               settings.keepEveryRecord && size > 0 && size <= settings.heldTextLimit) {
      keptText.emplace(0.0, scale, settings.keptTextLimit, settings.recordsPerKeptPiece,
                       settings.heldTextLimit, settings.keptTextInOneWalk);
    }
  }
  BatchFacts facts;
  HugePageFaults faults;
  while (scanner.nextBatch(facts)) {
    const std::size_t base = positions.size();
    if (base + facts.count > settings.recordLimit) failTooManyRecords(map, settings.recordLimit);
    if (base == 0) warnAboutHeaderLine(map, scanner, facts);
    positions.resize(base + facts.count);
    // The kept text in pieces and the copy of the positions in slices run side by side, each
    // writing (and faulting in) its own pages; then the blocks are started, in tasks of their
    // own.
    constexpr std::size_t kSlice = std::size_t{1} << 15;
    const std::size_t slices = (facts.count + kSlice - 1) / kSlice;
    const std::size_t pieces = keptText ? keptText->plan(scanner, facts) : 0;
    // The fresh room of the positions, the names and the blocks, faulted in all at once.
    faults.add(positions.data() + base, facts.count * sizeof(double));
    // A name table of one shard that looks the names up does so on one thread: with more
    // than one, a task beside the others rather than after them, and the blocks start after
    // it. Else the names are numbered first (in tasks of the table's own, or as they come),
    // and the blocks are filled in tasks beside the others.
    const std::size_t expected = expectedRecords(map, facts);
    const std::size_t interns = builder.internsOnOneThread(facts) && parallelism() > 1 ? 1 : 0;
    if (interns == 0) builder.internNames(facts, base, expected);
    const std::size_t fills = interns == 0 ? builder.planBlocks(facts, base, faults) : 0;
    faults.faultIn();
    runParallel(interns + fills + pieces + slices, [&](std::size_t task) {
      if (task < interns) {
        builder.internNames(facts, base, expected);
        return;
      }
      if (task < interns + fills) {
        builder.fillBlocks(facts, task - interns);
        return;
      }
      const std::size_t t = task - interns - fills;
      if (t < pieces) {
        keptText->takePiece(scanner, facts, t);
        return;
      }
      const std::size_t begin = (t - pieces) * kSlice;
      const std::size_t end = std::min(facts.count, begin + kSlice);
      std::copy(facts.positions.begin() + static_cast<std::ptrdiff_t>(begin),
                facts.positions.begin() + static_cast<std::ptrdiff_t>(end),
                positions.begin() + static_cast<std::ptrdiff_t>(base + begin));
    });
    if (keptText) {
      keptText->join(scanner);
      if (sink != nullptr) {
        const std::span<const KeptPart> finalParts = keptText->finalParts();
        if (!finalParts.empty()) sink->partsFinal(finalParts, keptText->marks(), positions);
      }
    }
    if (interns == 0) {
      builder.endBlocks(facts);
    } else {
      builder.startBlocks(facts, base);
    }
    map.checkpoints.insert(map.checkpoints.end(), facts.checkpoints.begin(),
                           facts.checkpoints.end());
  }
  if (keptText) {
    map.keptText = keptText->finish();
    map.gridKeep = keptText->takeMarks();
  }
  if (map.keptText.holdsInput()) map.keptText.inputStamp = stamp;
  builder.finish(positions.size());
  warnAboutShape(map, scanner.shape());
  warnAboutMissingEndMarker(map);

  // The selection's groups of blocks, which the interpolation and the scaling of Morgans
  // work in too.
  map.taskStarts = groupBlocksIntoTasks(map.blocks);
  if (!settings.geneticMapPath.empty()) {
    interpolateOnGeneticMap(map, settings);
  } else if (scalesMorgans) {
    scaleMorgans(map);
  }
  // The total length, a sum kept in block order so that every run gives the same, takes a
  // thread of its own while the workers count the missing positions and weigh the unit: a
  // million contigs make it a millisecond or more.
  std::future<void> length;
  if (settings.measureTotalLength) {
    length = std::async(std::launch::async, [&map] { map.totalLength = chromosomeLengthSum(map); });
  }
  const std::optional<UnitEvidence> unit =
      countAfterRead(map, settings.recordsPerTask, readsFieldThreeAsCentiMorgans(map, settings));
  map.totalSnps = static_cast<std::uint32_t>(positions.size());
  warnAboutPositions(map, settings, unit);
  if (length.valid()) length.get();
  return map;
}

}  // namespace sparsik
