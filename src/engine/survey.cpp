// The survey read: the one pass over the input that every run makes.
#include <algorithm>
#include <unordered_map>

#include "engine/record_reader.h"
#include "engine/thinning_job.h"

namespace sparsik {
namespace {

// Grows the positions array without the transient double copy of vector growth when the
// record count is unknown (compressed or piped input): reserving is cheap, since untouched
// pages of a large allocation are never made resident.
void reserveForInput(std::vector<double>& positions, std::uint64_t sizeHint) {
  // The shortest record, four one-byte tokens with their separators, takes 8 bytes.
  if (sizeHint > 0) positions.reserve(static_cast<std::size_t>(sizeHint / 8 + 1));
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

}  // namespace

void ThinningJob::surveyMap(MapSource source) {
  input_ = std::move(source);
  std::vector<double>& positions = marks.position;
  reserveForInput(positions, input_.sizeHint());

  BlockBuilder builder(blocks, chromosomeNames, recurringNames);
  RecordReader reader(input_, isBim ? kBimFields : kMapFields);
  const std::size_t positionField = useBasePairs ? 3 : 2;
  MapRecord record;
  std::string currentChromosome;
  double lastPosition = -1;
  std::uint64_t missing = 0;

  while (reader.next(record)) {
    const std::string_view chromosome = record.field[0];
    const double p = parseDecimal(record.field[positionField]);
    const std::size_t index = positions.size();
    const bool chromosomeChanges = index != 0 && chromosome != currentChromosome;
    if (chromosomeChanges) {
      // A chromosome ends: cM mode adds the last genetic distance of the one that ends,
      // base-pair mode the first position of the one that begins.
      totalLength += useBasePairs ? p : positions.back();
      lastPosition = -1;
    }
    if (index == 0 || chromosomeChanges) {
      currentChromosome.assign(chromosome);
      builder.startBlock(chromosome, index);
    }
    if (p == 0) {
      ++missing;
    } else {
      // The first record of a later block is never out of order; the first of the file is
      // when it lies below -1.
      if (!chromosomeChanges && lastPosition > p) outOfOrder = true;
      lastPosition = p;
    }
    positions.push_back(p);
  }
  builder.finish(positions.size());

  totalSnps = static_cast<std::uint32_t>(positions.size());
  missingCount = static_cast<std::uint32_t>(missing);
  marks.keep.assign(positions.size(), 0);
  for (std::uint32_t b = 0; b < blocks.size(); ++b) {
    keptPositions[chromosomeNames[blocks[b].nameIndex]].blockIndices.push_back(b);
  }
}

}  // namespace sparsik
