// The survey read: the one pass over the input that every run makes.
#include <algorithm>
#include <unordered_map>

#include "engine/map_scanner.h"
#include "engine/record_reader.h"
#include "engine/thinning_job.h"
#include "engine/worker_pool.h"

namespace sparsik {
namespace {

// Reserves room for as many records as a plain file of this size can hold, so that the
// positions never move (and are never held twice) while they grow. That costs little: the
// pages of a large allocation that are never touched are never made resident. Compressed
// and piped input give no size (0) and grow as usual.
void reserveForInput(PositionArray& positions, std::uint64_t fileSize) {
  // The shortest record, four one-byte tokens with their separators, takes 8 bytes.
  if (fileSize > 0) positions.reserve(static_cast<std::size_t>(fileSize / 8 + 1));
}

// Groups records into blocks and remembers names that come back after another name.
class BlockBuilder {
 public:
  BlockBuilder(std::vector<ChromosomeBlock>& blocks, std::vector<std::string>& names,
               std::vector<std::uint32_t>& recurring)
      : blocks_(blocks), names_(names), recurring_(recurring) {}

  void startBlock(std::string_view name, std::size_t firstRecord) {
    auto [entry, inserted] =
        indexByName_.try_emplace(std::string(name), static_cast<std::uint32_t>(names_.size()));
    if (inserted) {
      names_.emplace_back(name);
      recurrenceNoted_.push_back(false);
    } else if (!recurrenceNoted_[entry->second]) {
      recurrenceNoted_[entry->second] = true;
      recurring_.push_back(entry->second);
    }
    blocks_.push_back(ChromosomeBlock{entry->second, firstRecord, 0, 0});
  }

  void finish(std::size_t recordCount) {
    if (!blocks_.empty()) blocks_.back().count = recordCount - blocks_.back().first;
    for (std::size_t b = 0; b + 1 < blocks_.size(); ++b) {
      blocks_[b].count = blocks_[b + 1].first - blocks_[b].first;
    }
  }

 private:
  std::vector<ChromosomeBlock>& blocks_;
  std::vector<std::string>& names_;
  std::vector<std::uint32_t>& recurring_;
  std::unordered_map<std::string, std::uint32_t> indexByName_;
  std::vector<bool> recurrenceNoted_;
};

// What the read leaves to count: the missing positions and the ordering test, block by block.
// A decrease within a block sets `outOfOrder`; each block's reference starts at -1, and the
// first record of a later block is never tested (its name differs from the one before).
void countMissingAndOrder(const PositionArray& positions,
                          const std::vector<ChromosomeBlock>& blocks, std::uint64_t& missing,
                          bool& outOfOrder) {
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    double lastPosition = -1;
    const std::size_t first = blocks[b].first;
    for (std::size_t k = first; k < first + blocks[b].count; ++k) {
      const double p = positions[k];
      if (p == 0) {
        ++missing;
        continue;
      }
      if ((b == 0 || k != first) && lastPosition > p) outOfOrder = true;
      lastPosition = p;
    }
  }
}

// The survey's total length: at each change of chromosome, cM mode adds the genetic distance
// of the last record of the chromosome that ends, base-pair mode the position of the first
// record of the one that begins.
double chromosomeLengthSum(const PositionArray& positions,
                           const std::vector<ChromosomeBlock>& blocks, bool useBasePairs) {
  double total = 0.0;
  for (std::size_t b = 1; b < blocks.size(); ++b) {
    total += positions[useBasePairs ? blocks[b].first : blocks[b].first - 1];
  }
  return total;
}

}  // namespace

void ThinningJob::surveyMap(MapSource source) {
  input_ = std::move(source);
  PositionArray& positions = marks.position;
  reserveForInput(positions, input_.directSize());

  BlockBuilder builder(blocks, chromosomeNames, recurringNames);
  MapScanner scanner(input_, isBim ? kBimFields : kMapFields, useBasePairs ? 3 : 2,
                     kRecordsPerCheckpoint);
  if (scanner.knowsOffsets()) surveyedSize_ = input_.directSize();
  BatchFacts facts;
  while (scanner.nextBatch(facts)) {
    const std::size_t base = positions.size();
    positions.resize(base + facts.count);
    // The copy runs in parallel slices, each writing (and faulting in) its own pages.
    constexpr std::size_t kSlice = std::size_t{1} << 17;
    runParallel((facts.count + kSlice - 1) / kSlice, [&](std::size_t t) {
      const std::size_t begin = t * kSlice;
      const std::size_t end = std::min(facts.count, begin + kSlice);
      std::copy(facts.positions.begin() + static_cast<std::ptrdiff_t>(begin),
                facts.positions.begin() + static_cast<std::ptrdiff_t>(end),
                positions.begin() + static_cast<std::ptrdiff_t>(base + begin));
    });
    for (const NameChange& change : facts.changes) {
      builder.startBlock(facts.name(change), base + change.record);
    }
    checkpoints_.insert(checkpoints_.end(), facts.checkpoints.begin(), facts.checkpoints.end());
  }
  builder.finish(positions.size());

  std::uint64_t missing = 0;
  countMissingAndOrder(positions, blocks, missing, outOfOrder);
  totalLength += chromosomeLengthSum(positions, blocks, useBasePairs);
  totalSnps = static_cast<std::uint32_t>(positions.size());
  missingCount = static_cast<std::uint32_t>(missing);
  marks.keep.assign(positions.size(), 0);
  for (std::uint32_t b = 0; b < blocks.size(); ++b) {
    keptPositions[chromosomeNames[blocks[b].nameIndex]].blockIndices.push_back(b);
  }
}

}  // namespace sparsik
