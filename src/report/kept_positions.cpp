/*
 * Groups block indices by chromosome name in one flat array, using an order of the names, its
 * inverse and a counting sort that keeps file order within a name.
 */
#include "report/kept_positions.h"

#include <algorithm>
#include <numeric>

namespace sparsik {

NameBlocks::NameBlocks(const SurveyedMap& map, Order order) {
  const std::size_t nameCount = map.chromosomeNames.size();
  names_.resize(nameCount);
  std::iota(names_.begin(), names_.end(), std::uint32_t{0});
  if (order == Order::byteWise) {
    std::sort(names_.begin(), names_.end(), [&](std::uint32_t a, std::uint32_t b) {
      return map.chromosomeNames[a] < map.chromosomeNames[b];
    });
  }
  // Counting sort of the blocks by the position of their name in `names_`.
  std::vector<std::size_t> rank(nameCount);
  for (std::size_t i = 0; i < nameCount; ++i) rank[names_[i]] = i;
  starts_.assign(nameCount + 1, 0);
  // Counts go one slot ahead, so the running sum turns them into starts: names with 2, 0 and 3
  // blocks give 0, 2, 2, 5.
  for (const ChromosomeBlock& block : map.blocks) ++starts_[rank[block.nameIndex] + 1];
  std::partial_sum(starts_.begin(), starts_.end(), starts_.begin());
  blocks_.resize(map.blocks.size());
  std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
  for (std::uint32_t b = 0; b < map.blocks.size(); ++b) {
    blocks_[next[rank[map.blocks[b].nameIndex]]++] = b;
  }
}

}  // namespace sparsik
