// The survey read: the one pass over the input that every run makes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "engine/map_scanner.h"
#include "engine/position_checks.h"
#include "engine/record_reader.h"
#include "engine/run_error.h"
#include "engine/selection.h"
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

// Interns chromosome names in a flat open-addressed table (a draft assembly can have a
// million contigs), groups records into blocks and remembers names that come back after
// another name.
class BlockBuilder {
 public:
  explicit BlockBuilder(SurveyedMap& map) : map_(map), slots_(1024) {}

  /// Starts a block at each of the batch's name changes; the batch's first record is record
  /// `base` of the input.
  void startBlocks(const BatchFacts& facts, std::size_t base) {
    const std::vector<NameChange>& changes = facts.changes;
    hashes_.resize(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) hashes_[i] = hashOf(facts.name(changes[i]));
    // With many contigs the table is far larger than the cache: the slots of the names a
    // little ahead are asked for while this one is interned.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (i + kAhead < changes.size()) {
        __builtin_prefetch(&slots_[hashes_[i + kAhead] & (slots_.size() - 1)]);
      }
      startBlock(facts.name(changes[i]), base + changes[i].record, hashes_[i]);
    }
  }

  void finish(std::size_t recordCount) {
    std::vector<ChromosomeBlock>& blocks = map_.blocks;
    if (!blocks.empty()) blocks.back().count = recordCount - blocks.back().first;
    for (std::size_t b = 0; b + 1 < blocks.size(); ++b) {
      blocks[b].count = blocks[b + 1].first - blocks[b].first;
    }
  }

 private:
  // A slot holds a name's hash beside its index, so that probing compares hashes and reads a
  // name only when they match, and growing never reads the names.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0;  ///< name index + 1, or 0 for a free slot
  };

  static std::uint32_t hashOf(std::string_view name) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
  }

  void startBlock(std::string_view name, std::size_t firstRecord, std::uint32_t hash) {
    const std::size_t known = map_.chromosomeNames.size();
    const std::uint32_t index = intern(name, hash);
    if (index == known) {
      recurrenceNoted_.push_back(false);
    } else if (!recurrenceNoted_[index]) {
      recurrenceNoted_[index] = true;
      map_.recurringNames.push_back(index);
    }
    map_.blocks.push_back(ChromosomeBlock{index, firstRecord, 0});
  }

  // The index of `name` among the chromosome names, appending it when it is new.
  std::uint32_t intern(std::string_view name, std::uint32_t hash) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const Slot entry = slots_[slot];
      if (entry.entry == 0) {
        const auto index = static_cast<std::uint32_t>(map_.chromosomeNames.size());
        map_.chromosomeNames.emplace_back(name);
        slots_[slot] = Slot{hash, index + 1};
        if (2 * map_.chromosomeNames.size() > slots_.size()) grow();
        return index;
      }
      if (entry.hash == hash && map_.chromosomeNames[entry.entry - 1] == name) {
        return entry.entry - 1;
      }
    }
  }

  // Doubles the table, keeping it at most half full.
  void grow() {
    std::vector<Slot> larger(slots_.size() * 2);
    const std::size_t mask = larger.size() - 1;
    for (const Slot& entry : slots_) {
      if (entry.entry == 0) continue;
      std::size_t slot = entry.hash & mask;
      while (larger[slot].entry != 0) slot = (slot + 1) & mask;
      larger[slot] = entry;
    }
    slots_.swap(larger);
  }

  SurveyedMap& map_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> hashes_;  ///< of the current batch's name changes
  std::vector<bool> recurrenceNoted_;
};

// Blocks are thinned in groups of about this much work (a record, or a few per block), so
// that a million tiny contigs do not become a million tasks.
constexpr std::size_t kSelectionTaskWork = std::size_t{1} << 16;
constexpr std::size_t kWorkPerBlock = 16;

std::vector<std::size_t> groupBlocksIntoTasks(const std::vector<ChromosomeBlock>& blocks) {
  std::vector<std::size_t> starts{0};
  std::size_t work = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    work += blocks[b].count + kWorkPerBlock;
    if (work >= kSelectionTaskWork && b + 1 < blocks.size()) {
      starts.push_back(b + 1);
      work = 0;
    }
  }
  starts.push_back(blocks.size());
  return starts;
}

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

// Calls visit(b, from, to) for each block b with records in [first, end), with its records
// there: [from, to).
template <typename Visit>
void forEachBlockPart(const SurveyedMap& map, std::size_t first, std::size_t end, Visit&& visit) {
  const std::vector<ChromosomeBlock>& blocks = map.blocks;
  for (std::size_t b = map.blockOf(first); b < blocks.size() && blocks[b].first < end; ++b) {
    visit(b, std::max(first, blocks[b].first), std::min(end, blocks[b].first + blocks[b].count));
  }
}

// Runs piece(first, end) over the map's records in parallel runs of `perTask`, and returns
// what each run gave, in order.
template <typename Piece>
auto inParallelRuns(const SurveyedMap& map, std::size_t perTask, Piece&& piece) {
  const std::size_t records = map.recordCount();
  perTask = std::max<std::size_t>(1, perTask);
  std::vector<decltype(piece(std::size_t{0}, std::size_t{0}))> pieces((records + perTask - 1) /
                                                                      perTask);
  runParallel(pieces.size(), [&](std::size_t t) {
    pieces[t] = piece(t * perTask, std::min(records, (t + 1) * perTask));
  });
  return pieces;
}

OrderPiece countPiece(const SurveyedMap& map, std::size_t first, std::size_t end) {
  OrderPiece piece;
  forEachBlockPart(map, first, end, [&](std::size_t b, std::size_t from, std::size_t to) {
    const std::size_t blockFirst = map.blocks[b].first;
    const bool continues = blockFirst < first;
    bool positioned = false;
    double last = -1;
    for (std::size_t k = from; k < to; ++k) {
      if (map.isMissing(k)) {
        ++piece.missing;
        continue;
      }
      const double p = map.positions[k];
      if (!positioned && continues) {
        piece.hasHead = true;  // tested against the block's position before `first`
        piece.head = p;
      } else if ((positioned || b == 0 || k != blockFirst) && last > p) {
        piece.decrease = true;
      }
      positioned = true;
      last = p;
    }
    piece.hasTail = positioned;
    piece.tail = last;
    piece.passThrough = continues && !positioned;
  });
  return piece;
}

// What the read leaves to count: the missing positions and the ordering test, block by block.
// A decrease within a block sets `outOfOrder`; each block's reference starts at -1. The first
// record of a later block is never tested (its name differs from the one before), but the
// file's first record is: a first position below -1 counts as a decrease. That asymmetry is
// the historical rule, kept on purpose. Runs of `perTask` records are counted in parallel,
// then joined in order.
void countMissingAndOrder(SurveyedMap& map, std::size_t perTask) {
  const std::vector<OrderPiece> pieces = inParallelRuns(
      map, perTask,
      [&](std::size_t first, std::size_t end) { return countPiece(map, first, end); });
  std::uint64_t missing = 0;
  double reference = -1;  // the last position of the block that runs into the next piece
  for (const OrderPiece& piece : pieces) {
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
  auto geneticMap = std::make_shared<GeneticMap>(
      GeneticMap::load(settings.geneticMapPath, map.chromosomeNames, settings.geneticMapSizes));
  map.mapChromosomes.reserve(map.chromosomeNames.size());
  for (const std::string& name : map.chromosomeNames) {
    map.mapChromosomes.push_back(geneticMap->find(name));
  }
  const std::vector<std::string> lacking = geneticMap->missingChromosomes(map.chromosomeNames);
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

// The spread of each chromosome name's positions, for the guess at their unit. Runs of
// records give the spread of each block part they hold, in parallel; the parts are joined by
// name in order (positions here are never NaN, so the order of min and max does not matter).
std::vector<ChromosomeSpread> spreadByName(const SurveyedMap& map, std::size_t perTask) {
  using Part = std::pair<std::uint32_t, ChromosomeSpread>;
  auto join = [](ChromosomeSpread& spread, double smallest, double largest, std::uint64_t count) {
    spread.smallest = spread.positioned == 0 ? smallest : std::min(spread.smallest, smallest);
    spread.largest = spread.positioned == 0 ? largest : std::max(spread.largest, largest);
    spread.positioned += count;
  };
  const std::vector<std::vector<Part>> pieces =
      inParallelRuns(map, perTask, [&](std::size_t first, std::size_t end) {
        std::vector<Part> parts;
        forEachBlockPart(map, first, end, [&](std::size_t b, std::size_t from, std::size_t to) {
          ChromosomeSpread spread;
          for (std::size_t k = from; k < to; ++k) {
            if (!map.isMissing(k)) join(spread, map.positions[k], map.positions[k], 1);
          }
          if (spread.positioned > 0) parts.emplace_back(map.blocks[b].nameIndex, spread);
        });
        return parts;
      });
  std::vector<ChromosomeSpread> spreads(map.chromosomeNames.size());
  for (const std::vector<Part>& parts : pieces) {
    for (const auto& [name, part] : parts) {
      join(spreads[name], part.smallest, part.largest, part.positioned);
    }
  }
  return spreads;
}

// The warnings about positions that look wrong for the way they are read.
void warnAboutPositions(SurveyedMap& map, const SurveySettings& settings) {
  const bool fieldThreeAsCentiMorgans =
      !map.useBasePairs && settings.geneticMapPath.empty() && !settings.morgans;
  if (fieldThreeAsCentiMorgans && looksLikeMorgans(spreadByName(map, settings.recordsPerTask))) {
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

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUpToHugePages(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void* allocateHugePages(std::size_t bytes) {
  const std::size_t length = roundUpToHugePages(bytes);
  // One huge page more than needed, so that an aligned start lies within; the rest goes back.
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto address = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (address + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > address) ::munmap(mapped, aligned - address);
  if (aligned + length < address + length + kHugePage) {
    ::munmap(reinterpret_cast<void*>(aligned + length), address + kHugePage - aligned);
  }
  void* start = reinterpret_cast<void*>(aligned);
  ::madvise(start, length, MADV_HUGEPAGE);  // a request: without it the pages are small
  return start;
}

void freeHugePages(void* pointer, std::size_t bytes) {
  ::munmap(pointer, roundUpToHugePages(bytes));
}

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

SurveyedMap surveyMap(std::string inputPath, MapSource source, const SurveySettings& settings) {
  SurveyedMap map;
  map.inputPath = std::move(inputPath);
  map.isBim = detectBimFormat(map.inputPath, source.compression());
  map.useBasePairs = settings.useBasePairs;
  map.input = std::move(source);
  map.settings = settings;
  PositionArray& positions = map.positions;
  reserveForInput(positions, map.input);

  BlockBuilder builder(map);
  // A genetic map interpolates on the base-pair field.
  const bool readBasePairs = settings.useBasePairs || !settings.geneticMapPath.empty();
  MapScanner scanner(map.input, map.fieldCount(), readBasePairs ? 3 : 2,
                     settings.recordsPerCheckpoint, settings.readerSizes);
  if (scanner.knowsOffsets()) map.surveyedSize = map.input.directSize();
  std::optional<KeptTextCollector> keptText;
  if (settings.keepTextAtDensity > 0 && settings.geneticMapPath.empty()) {
    const bool scaled = settings.morgans && !settings.useBasePairs;  // as scaleMorgans does
    keptText.emplace(gridStep(settings.keepTextAtDensity, settings.useBasePairs),
                     scaled ? 100.0 : 1.0, settings.keptTextLimit, settings.recordsPerKeptPiece);
  }
  BatchFacts facts;
  while (scanner.nextBatch(facts)) {
    const std::size_t base = positions.size();
    if (base + facts.count > settings.recordLimit) failTooManyRecords(map, settings.recordLimit);
    positions.resize(base + facts.count);
    // The batch's three uses run side by side: the blocks and checkpoints, the kept text in
    // pieces, and the copy of the positions in slices, each writing (and faulting in) its own
    // pages.
    constexpr std::size_t kSlice = std::size_t{1} << 15;
    const std::size_t slices = (facts.count + kSlice - 1) / kSlice;
    const std::size_t pieces = keptText ? keptText->plan(facts) : 0;
    runParallel(1 + pieces + slices, [&](std::size_t t) {
      if (t == 0) {
        builder.startBlocks(facts, base);
        map.checkpoints.insert(map.checkpoints.end(), facts.checkpoints.begin(),
                               facts.checkpoints.end());
        return;
      }
      if (t <= pieces) {
        keptText->takePiece(scanner, facts, t - 1);
        return;
      }
      const std::size_t begin = (t - 1 - pieces) * kSlice;
      const std::size_t end = std::min(facts.count, begin + kSlice);
      std::copy(facts.positions.begin() + static_cast<std::ptrdiff_t>(begin),
                facts.positions.begin() + static_cast<std::ptrdiff_t>(end),
                positions.begin() + static_cast<std::ptrdiff_t>(base + begin));
    });
    if (keptText) keptText->join();
  }
  if (keptText) map.keptText = keptText->finish();
  builder.finish(positions.size());
  map.taskStarts = groupBlocksIntoTasks(map.blocks);
  warnAboutShape(map, scanner.shape());

  if (!settings.geneticMapPath.empty()) {
    interpolateOnGeneticMap(map, settings);
  } else if (settings.morgans && !settings.useBasePairs) {
    scaleMorgans(map);
  }
  countMissingAndOrder(map, settings.recordsPerTask);
  map.totalLength = chromosomeLengthSum(map);
  map.totalSnps = static_cast<std::uint32_t>(positions.size());
  warnAboutPositions(map, settings);
  return map;
}

}  // namespace sparsik
