#include "report/kept_positions.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>

#include "engine/huge_pages.h"
#include "engine/worker_pool.h"

namespace sparsik {
namespace {

// A name as its bytes from one offset on, packed so that comparing two of them as numbers
// orders them byte-wise: eight bytes big-endian with zeros past the name's end, then how many
// bytes are left from the offset (9 for more than eight), so that a name that ends sorts
// before one that goes on with the same bytes or with zero bytes.
struct KeyedName {
  std::uint64_t chunk;
  std::uint32_t left;
  std::uint32_t index;
};

constexpr std::uint32_t kMoreThanAChunk = 9;

void keyFrom(KeyedName& item, std::string_view name, std::size_t offset) {
  const std::size_t left = offset < name.size() ? name.size() - offset : 0;
  std::uint64_t chunk = 0;
  if (left >= 8) {
    std::memcpy(&chunk, name.data() + offset, 8);
    if constexpr (std::endian::native == std::endian::little) chunk = __builtin_bswap64(chunk);
  } else {
    // Byte by byte: a short copy to the stack and a load of all eight would stall.
    for (std::size_t i = 0; i < 8; ++i) {
      chunk = chunk << 8 | (i < left ? static_cast<unsigned char>(name[offset + i]) : 0u);
    }
  }
  item.chunk = chunk;
  item.left = static_cast<std::uint32_t>(std::min<std::size_t>(left, kMoreThanAChunk));
}

// The key's nine bytes, from the least significant: `left`, then the chunk's eight.
unsigned keyByte(const KeyedName& item, int digit) {
  return digit == 0 ? item.left : static_cast<unsigned>(item.chunk >> (8 * (digit - 1))) & 0xFFu;
}
bool keyBefore(const KeyedName& a, const KeyedName& b) {
  return std::tie(a.chunk, a.left) < std::tie(b.chunk, b.left);
}

// Below this many names insertion is quicker than counting a byte.
constexpr std::size_t kRadixFrom = 64;

// Names whose bytes before `offset` are the same.
struct Range {
  std::size_t begin, end, offset;
  bool inScratch;  ///< the names are in the scratch store, not the first
};

// Sorts by insertion, which keeps names of the same key in the order they came.
void insertionSort(std::span<KeyedName> items) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    const KeyedName item = items[i];
    std::size_t j = i;
    for (; j > 0 && keyBefore(item, items[j - 1]); --j) items[j] = items[j - 1];
    items[j] = item;
  }
}

// The digit of the first byte the keys of `items` do not all share, with its count of each
// value; -1 if the keys are all the same. One pass finds the digit (the
// bits any key has other than the first's), a second counts it, in four tallies, as runs of
// names with the same byte would otherwise wait on one counter.
int firstDifferingDigit(std::span<const KeyedName> items, std::array<std::size_t, 256>& count) {
  std::uint64_t chunkBits = 0;
  std::uint32_t leftBits = 0;
  for (const KeyedName& item : items) {
    chunkBits |= item.chunk ^ items[0].chunk;
    leftBits |= item.left ^ items[0].left;
  }
  if (chunkBits == 0 && leftBits == 0) return -1;
  // Bytes above a digit that differs are shared: a bucket's keys are spread by a lower one.
  const int digit = chunkBits != 0 ? 1 + (63 - std::countl_zero(chunkBits)) / 8 : 0;
  std::array<std::array<std::uint32_t, 256>, 4> tallies{};
  std::size_t i = 0;
  for (; i + 4 <= items.size(); i += 4) {
    for (std::size_t k = 0; k < 4; ++k) ++tallies[k][keyByte(items[i + k], digit)];
  }
  for (; i < items.size(); ++i) ++tallies[0][keyByte(items[i], digit)];
  for (std::size_t value = 0; value < 256; ++value) {
    count[value] =
        std::size_t{tallies[0][value]} + tallies[1][value] + tallies[2][value] + tallies[3][value];
  }
  return digit;
}

// Whether `items`, keyed from their first byte, are in byte-wise order already, as names
// numbered with leading zeros are ("scaffold_0000001", "JAHKSE010000001.1").
bool inOrderAlready(std::span<const KeyedName> items, const NameList& names) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (keyBefore(items[i - 1], items[i])) continue;
    if (keyBefore(items[i], items[i - 1])) return false;
    if (items[i].left == kMoreThanAChunk && names[i] < names[i - 1]) return false;
  }
  return true;
}

// A most-significant-digit radix sort on the keys, eight bytes of the names at a time: a
// comparison sort of a million contigs' names by their text took 400 ms, mostly in memcmp.
// Each range is spread by its first byte the keys do not all share, so a prefix every name
// has costs one pass and no move, and small ranges, which soon fit in cache, go by insertion.
// Ranges are independent once spread, so those of a large map are sorted in parallel.
class NameSorter {
 public:
  explicit NameSorter(const NameList& names)
      : names_(names), stores_{Store(names.size()), Store(names.size())}, order_(names.size()) {}

  // Keys every name from its first byte; false when the names are in order already, and
  // takeOrder() is the list's.
  bool start() {
    runInRuns(names_.size(), kNamesPerTask, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) {
        stores_[0][i].index = static_cast<std::uint32_t>(i);
        keyFrom(stores_[0][i], names_[i], 0);
      }
    });
    std::iota(order_.begin(), order_.end(), std::uint32_t{0});
    return !inOrderAlready(stores_[0], names_);
  }
  [[nodiscard]] Range whole() const { return {0, names_.size(), 0, false}; }

  // Sorts `range` and the ranges it splits into, but hands those of at most `handOffAt`
  // names to `handOff`, unsorted, when one is given.
  void sort(const Range& range, std::size_t handOffAt, std::vector<Range>* handOff) {
    std::vector<Range> ranges{range};
    std::array<std::size_t, 256> count{};
    while (!ranges.empty()) {
      const Range next = ranges.back();
      ranges.pop_back();
      if (handOff != nullptr && next.end - next.begin <= handOffAt) {
        handOff->push_back(next);
        continue;
      }
      sortStep(next, ranges, count);
    }
  }

  [[nodiscard]] std::vector<std::uint32_t> takeOrder() { return std::move(order_); }

 private:
  // Names in parallel tasks: enough that a task is worth its dispatch.
  static constexpr std::size_t kNamesPerTask = 1 << 16;

  std::span<KeyedName> namesOf(const Range& range) {
    return {stores_[range.inScratch].data() + range.begin, range.end - range.begin};
  }

  // Sorts `range` by insertion, or spreads it by its first differing byte into the ranges it
  // pushes on `ranges`.
  void sortStep(const Range& range, std::vector<Range>& ranges,
                std::array<std::size_t, 256>& count) {
    const std::span<KeyedName> part = namesOf(range);
    if (part.size() < kRadixFrom) {
      insertionSort(part);
      for (std::size_t run = 0; run < part.size();) {
        std::size_t end = run + 1;
        while (end < part.size() && !keyBefore(part[run], part[end])) ++end;
        settle(ranges, {range.begin + run, range.begin + end, range.offset, range.inScratch});
        run = end;
      }
      return;
    }
    const int digit = firstDifferingDigit(part, count);
    if (digit < 0) {
      settle(ranges, range);
      return;
    }
    std::array<std::size_t, 256> starts{};
    std::size_t next = 0;
    for (std::size_t value = 0; value < 256; ++value) {
      starts[value] = std::exchange(next, next + count[value]);
    }
    // Spread into the other store, so that nothing is copied back.
    KeyedName* const to = stores_[!range.inScratch].data() + range.begin;
    std::array<std::size_t, 256> fill = starts;
    for (const KeyedName& item : part) to[fill[keyByte(item, digit)]++] = item;
    for (std::size_t value = 0; value < 256; ++value) {
      if (count[value] == 0) continue;
      const Range bucket{range.begin + starts[value], range.begin + starts[value] + count[value],
                         range.offset, !range.inScratch};
      if (digit == 0) {
        settle(ranges, bucket);
      } else {
        ranges.push_back(bucket);
      }
    }
  }

  // Names of one key either differ after it, and go on to be keyed by the next eight bytes,
  // or are in their place.
  void settle(std::vector<Range>& ranges, const Range& run) {
    const std::span<KeyedName> part = namesOf(run);
    if (part.size() > 1 && part[0].left == kMoreThanAChunk) {
      for (KeyedName& item : part) keyFrom(item, names_[item.index], run.offset + 8);
      ranges.push_back({run.begin, run.end, run.offset + 8, run.inScratch});
      return;
    }
    for (std::size_t i = 0; i < part.size(); ++i) order_[run.begin + i] = part[i].index;
  }

  // Left unfilled: the keying and the spreading write each element before it is read.
  using Store = std::vector<KeyedName, UninitialisedAllocator<KeyedName>>;

  const NameList& names_;
  std::array<Store, 2> stores_;
  std::vector<std::uint32_t> order_;
};

}  // namespace

std::vector<std::uint32_t> byteWiseOrder(const NameList& names, std::size_t handOffAt) {
  NameSorter sorter(names);
  if (!sorter.start()) return sorter.takeOrder();
  if (handOffAt == 0) {
    sorter.sort(sorter.whole(), 0, nullptr);
    return sorter.takeOrder();
  }
  std::vector<Range> handedOff;
  sorter.sort(sorter.whole(), handOffAt, &handedOff);
  runParallel(handedOff.size(), [&](std::size_t r) { sorter.sort(handedOff[r], 0, nullptr); });
  return sorter.takeOrder();
}

// Where each name has one block (a draft assembly's contigs), its name's place is its
// block's: takes the blocks so and says true; false, taking nothing, for a name without one.
bool NameBlocks::oneBlockEach(const SurveyedMap& map) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> blockOfName(names_.size(), kNone);
  for (std::uint32_t b = 0; b < map.blocks.size(); ++b) blockOfName[map.blocks[b].nameIndex] = b;
  blocks_.resize(names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i) {
    blocks_[i] = blockOfName[names_[i]];
    if (blocks_[i] == kNone) return false;
  }
  starts_.resize(names_.size() + 1);
  std::iota(starts_.begin(), starts_.end(), std::size_t{0});
  return true;
}

std::size_t parallelNameRanges(std::size_t names) {
  const std::size_t workers = parallelism();
  // Below this many names a parallel loop costs more than it saves.
  constexpr std::size_t kParallelFrom = 1 << 16;
  if (workers < 2 || names < kParallelFrom) return 0;
  return std::max(kRadixFrom, names / (2 * workers));
}

NameBlocks::NameBlocks(const SurveyedMap& map, Order order) {
  const std::size_t nameCount = map.chromosomeNames.size();
  if (order == Order::byteWise) {
    names_ = byteWiseOrder(map.chromosomeNames, parallelNameRanges(nameCount));
  } else {
    names_.resize(nameCount);
    std::iota(names_.begin(), names_.end(), std::uint32_t{0});
  }
  if (map.blocks.size() == nameCount && oneBlockEach(map)) return;
  // Counting sort of the blocks by the position of their name in `names_`.
  std::vector<std::size_t> rank(nameCount);
  for (std::size_t i = 0; i < nameCount; ++i) rank[names_[i]] = i;
  starts_.assign(nameCount + 1, 0);
  for (const ChromosomeBlock& block : map.blocks) ++starts_[rank[block.nameIndex] + 1];
  std::partial_sum(starts_.begin(), starts_.end(), starts_.begin());
  blocks_.resize(map.blocks.size());
  std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
  for (std::uint32_t b = 0; b < map.blocks.size(); ++b) {
    blocks_[next[rank[map.blocks[b].nameIndex]]++] = b;
  }
}

}  // namespace sparsik
