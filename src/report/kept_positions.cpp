#include "report/kept_positions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <numeric>
#include <tuple>
#include <utility>

#include "engine/huge_pages.h"
#include "engine/worker_pool.h"
#include "report/map_view.h"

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

// The bits in which the chunks and lengths of `items` differ from those of `from`: a byte
// with a bit set is one that not every name shares with it.
struct DifferingBits {
  std::uint64_t chunk = 0;
  std::uint32_t left = 0;
};
DifferingBits bitsDiffering(std::span<const KeyedName> items, const KeyedName& from) {
  DifferingBits bits;
  for (const KeyedName& item : items) {
    bits.chunk |= item.chunk ^ from.chunk;
    bits.left |= item.left ^ from.left;
  }
  return bits;
}

// The digit of the first byte that differs where `bits` are set.
int digitOf(const DifferingBits& bits) {
  return bits.chunk != 0 ? 1 + (63 - std::countl_zero(bits.chunk)) / 8 : 0;
}

// The digit of the first byte the keys of `items` do not all share, with its count of each
// value; -1 if the keys are all the same. One pass finds the digit (the
// bits any key has other than the first's), a second counts it, in four tallies, as runs of
// names with the same byte would otherwise wait on one counter.
int firstDifferingDigit(std::span<const KeyedName> items, std::array<std::size_t, 256>& count) {
  const DifferingBits bits = bitsDiffering(items, items[0]);
  if (bits.chunk == 0 && bits.left == 0) return -1;
  // Bytes above a digit that differs are shared: a bucket's keys are spread by a lower one.
  const int digit = digitOf(bits);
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
// numbered with leading zeros are ("scaffold_0000001", "JAHKSE010000001.1"). Each pair is
// looked at on its own, in runs of `perRun` pairs in parallel.
bool inOrderAlready(std::span<const KeyedName> items, const NameList& names, std::size_t perRun) {
  if (items.size() < 2) return true;
  std::atomic<bool> inOrder{true};
  runInRuns(items.size() - 1, perRun, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first + 1; i <= end && inOrder.load(std::memory_order_relaxed); ++i) {
      if (keyBefore(items[i - 1], items[i])) continue;
      if (keyBefore(items[i], items[i - 1]) ||
          (items[i].left == kMoreThanAChunk && names[i] < names[i - 1])) {
        inOrder.store(false, std::memory_order_relaxed);
      }
    }
  });
  return inOrder.load();
}

// A most-significant-digit radix sort on the keys, eight bytes of the names at a time: a
// comparison sort of a million contigs' names by their text took 400 ms, mostly in memcmp.
// Each range is spread by its first byte the keys do not all share, so a prefix every name
// has costs one pass and no move, and small ranges, which soon fit in cache, go by insertion.
// Ranges are independent once spread, so those of a large map are sorted in parallel.
class NameSorter {
 public:
  NameSorter(const NameList& names, std::size_t spreadSlice)
      : names_(names),
        spreadSlice_(std::max<std::size_t>(1, spreadSlice)),
        stores_{Store(names.size()), Store(names.size())},
        order_(names.size()) {}

  // Keys every name from its first byte; false when the names are in order already, and
  // takeOrder() is the list's.
  bool start() {
    runInRuns(names_.size(), kNamesPerTask, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) {
        stores_[0][i].index = static_cast<std::uint32_t>(i);
        keyFrom(stores_[0][i], names_[i], 0);
      }
    });
    if (!inOrderAlready(stores_[0], names_, spreadSlice_)) return true;
    std::iota(order_.begin(), order_.end(), std::uint32_t{0});
    return false;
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
      if (handOff != nullptr && next.end - next.begin >= spreadInParallelFrom()) {
        spreadInParallel(next, ranges);
      } else {
        sortStep(next, ranges, count);
      }
    }
  }

  [[nodiscard]] std::vector<std::uint32_t> takeOrder() { return std::move(order_); }

 private:
  // Names in parallel tasks: enough that a task is worth its dispatch.
  static constexpr std::size_t kNamesPerTask = 1 << 16;
  // A range of this many names or more, not yet handed off, is spread (or settled) by all the
  // workers, in slices of spreadSlice_ names.
  [[nodiscard]] std::size_t spreadInParallelFrom() const { return 4 * spreadSlice_; }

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
    const std::array<std::size_t, 256> starts = startsOf(count);
    // Spread into the other store, so that nothing is copied back.
    KeyedName* const to = stores_[!range.inScratch].data() + range.begin;
    std::array<std::size_t, 256> fill = starts;
    for (const KeyedName& item : part) to[fill[keyByte(item, digit)]++] = item;
    pushBuckets(range, digit, count, starts, ranges);
  }

  // Where each byte value's names begin once a range is spread by counts `count`.
  static std::array<std::size_t, 256> startsOf(const std::array<std::size_t, 256>& count) {
    std::array<std::size_t, 256> starts{};
    std::size_t next = 0;
    for (std::size_t value = 0; value < 256; ++value) {
      starts[value] = std::exchange(next, next + count[value]);
    }
    return starts;
  }

  // As sortStep for a large range, each pass in tasks of consecutive names: the first
  // differing digit from the tasks' bits, each task's count of its names by that digit, then
  // each task's names written after those of the same byte in the tasks before it, so that
  // the spread keeps their order as sortStep's does.
  void spreadInParallel(const Range& range, std::vector<Range>& ranges) {
    const std::span<KeyedName> part = namesOf(range);
    const std::size_t tasks = (part.size() + spreadSlice_ - 1) / spreadSlice_;
    auto slice = [&](std::size_t t) {
      return part.subspan(t * spreadSlice_, std::min(spreadSlice_, part.size() - t * spreadSlice_));
    };
    std::vector<DifferingBits> bits(tasks);
    runParallel(tasks, [&](std::size_t t) { bits[t] = bitsDiffering(slice(t), part[0]); });
    DifferingBits all;
    for (const DifferingBits& b : bits) {
      all.chunk |= b.chunk;
      all.left |= b.left;
    }
    if (all.chunk == 0 && all.left == 0) {
      settle(ranges, range);
      return;
    }
    const int digit = digitOf(all);
    std::vector<std::array<std::size_t, 256>> counts(tasks);
    runParallel(tasks, [&](std::size_t t) {
      std::array<std::size_t, 256> taskCount{};
      for (const KeyedName& item : slice(t)) ++taskCount[keyByte(item, digit)];
      counts[t] = taskCount;
    });
    std::array<std::size_t, 256> count{};
    for (const auto& taskCount : counts) {
      for (std::size_t value = 0; value < 256; ++value) count[value] += taskCount[value];
    }
    const std::array<std::size_t, 256> starts = startsOf(count);
    // Each task's count becomes its fill: where the tasks before it leave each value's names.
    std::array<std::size_t, 256> next = starts;
    for (auto& taskCount : counts) {
      for (std::size_t value = 0; value < 256; ++value) {
        const std::size_t names = taskCount[value];
        taskCount[value] = next[value];
        next[value] += names;
      }
    }
    KeyedName* const to = stores_[!range.inScratch].data() + range.begin;
    runParallel(tasks, [&](std::size_t t) {
      std::array<std::size_t, 256> fill = counts[t];
      for (const KeyedName& item : slice(t)) to[fill[keyByte(item, digit)]++] = item;
    });
    pushBuckets(range, digit, count, starts, ranges);
  }

  // The buckets of `range` once spread by `digit` into the other store: settled where the
  // digit is the last (the length), else pushed on `ranges` to be spread further.
  void pushBuckets(const Range& range, int digit, const std::array<std::size_t, 256>& count,
                   const std::array<std::size_t, 256>& starts, std::vector<Range>& ranges) {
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
  // or are in their place. A large run (names of one long prefix) in parallel tasks.
  void settle(std::vector<Range>& ranges, const Range& run) {
    const std::span<KeyedName> part = namesOf(run);
    if (part.size() > 1 && part[0].left == kMoreThanAChunk) {
      forEachIndex(part.size(),
                   [&](std::size_t i) { keyFrom(part[i], names_[part[i].index], run.offset + 8); });
      ranges.push_back({run.begin, run.end, run.offset + 8, run.inScratch});
      return;
    }
    forEachIndex(part.size(), [&](std::size_t i) { order_[run.begin + i] = part[i].index; });
  }

  // visit(i) for i in [0, count): in parallel tasks from spreadInParallelFrom() on.
  template <typename Visit>
  void forEachIndex(std::size_t count, Visit&& visit) const {
    if (count < spreadInParallelFrom()) {
      for (std::size_t i = 0; i < count; ++i) visit(i);
      return;
    }
    runInRuns(count, spreadSlice_, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) visit(i);
    });
  }

  // Left unfilled: the keying and the spreading write each element before it is read.
  using Store = std::vector<KeyedName, UninitialisedAllocator<KeyedName>>;

  const NameList& names_;
  std::size_t spreadSlice_;
  std::array<Store, 2> stores_;
  std::vector<std::uint32_t> order_;
};

}  // namespace

std::vector<std::uint32_t> byteWiseOrder(const NameList& names, std::size_t handOffAt,
                                         std::size_t spreadSlice) {
  NameSorter sorter(names, spreadSlice);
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
  oneBlockEach_ = blockOfEachName(map);
  if (oneBlockEach_) return;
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
