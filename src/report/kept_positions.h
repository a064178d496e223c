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

/// Names a task takes where byteWiseOrder spreads a large range in parallel.
inline constexpr std::size_t kNameSpreadSlice = std::size_t{1} << 14;

/// The indices of `names` in plain byte-wise order of the names (a prefix first, bytes as
/// unsigned); names that are the same keep the list's order. With `handOffAt` above 0, the
/// ranges of at most that many names the sort splits into are sorted in parallel (see
/// runParallel), and larger ones are spread by all the workers, `spreadSlice` names a task
/// (from four slices on; settling a run of one key too); the order is the same. Whether the
/// names are in order already is checked in runs of `spreadSlice` in parallel.
std::vector<std::uint32_t> byteWiseOrder(const NameList& names, std::size_t handOffAt = 0,
                                         std::size_t spreadSlice = kNameSpreadSlice);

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
    return allBlocks().subspan(firstBlock(i), firstBlock(i + 1) - firstBlock(i));
  }
  /// Every name's blocks, name after name: blocks(i) begins at allBlocks()[firstBlock(i)].
  [[nodiscard]] std::span<const std::uint32_t> allBlocks() const {
    return oneBlockEach_ ? names_ : blocks_;
  }
  /// Where the i-th name's blocks begin in allBlocks(); firstBlock(size()) is their end.
  [[nodiscard]] std::size_t firstBlock(std::size_t i) const {
    return oneBlockEach_ ? i : starts_[i];
  }
  /// Whether each name has one block, its own number's (block b holds name b): allBlocks()
  /// is then the names' order itself.
  [[nodiscard]] bool oneBlockEach() const { return oneBlockEach_; }

 private:
  std::vector<std::uint32_t> names_;
  bool oneBlockEach_ = false;
  std::vector<std::size_t> starts_;  ///< without oneBlockEach_
  std::vector<std::uint32_t> blocks_;
};

/// The name-ordered view of the kept positions: byte-wise order, as the console's
/// statistics walk them.
inline NameBlocks keptPositions(const SurveyedMap& map) {
  return NameBlocks(map, NameBlocks::Order::byteWise);
}

}  // namespace sparsik
