// The kept positions of a selection by chromosome name, in the byte-wise order of the
// console's statistics.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/name_list.h"
#include "engine/selection.h"
#include "engine/surveyed_map.h"

namespace sparsik {

/// The indices of `names` in plain byte-wise order of the names (a prefix first, bytes as
/// unsigned); names that are the same keep the list's order. With `handOffAt` above 0, the
/// ranges of at most that many names the sort splits into are sorted in parallel (see
/// runParallel); the order is the same.
std::vector<std::uint32_t> byteWiseOrder(const NameList& names, std::size_t handOffAt = 0);

/// The `handOffAt` for sorting `names` names on this process's workers: 0 (one thread) for
/// one worker or a few names.
std::size_t parallelNameRanges(std::size_t names);

/// The blocks of every chromosome name, in file order within a name. Stored as one flat
/// list, so that a map with a million names costs no allocation per name.
class NameBlocks {
 public:
  enum class Order {
    firstAppearance,  ///< names in the order they first appear in the file
    byteWise,         ///< names in plain byte-wise order (a prefix first): "10" before "2"
  };
  NameBlocks(const SurveyedMap& map, Order order);

  [[nodiscard]] std::size_t size() const { return names_.size(); }
  /// Index into SurveyedMap::chromosomeNames of the i-th name.
  [[nodiscard]] std::uint32_t nameIndex(std::size_t i) const { return names_[i]; }
  /// The blocks of the i-th name, in file order.
  [[nodiscard]] std::span<const std::uint32_t> blocks(std::size_t i) const {
    return std::span<const std::uint32_t>(blocks_).subspan(starts_[i], starts_[i + 1] - starts_[i]);
  }
  /// Every name's blocks, name after name: blocks(i) begins at allBlocks()[firstBlock(i)].
  [[nodiscard]] std::span<const std::uint32_t> allBlocks() const { return blocks_; }
  [[nodiscard]] std::size_t firstBlock(std::size_t i) const { return starts_[i]; }

 private:
  bool oneBlockEach(const SurveyedMap& map);

  std::vector<std::uint32_t> names_;
  std::vector<std::size_t> starts_;
  std::vector<std::uint32_t> blocks_;
};

/// The name-ordered view of the kept positions: byte-wise order, as the console's
/// statistics walk them.
inline NameBlocks keptPositions(const SurveyedMap& map) {
  return NameBlocks(map, NameBlocks::Order::byteWise);
}

}  // namespace sparsik
