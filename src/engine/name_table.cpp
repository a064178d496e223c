#include "engine/name_table.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/name_hash.h"
#include "engine/worker_pool.h"

namespace sparsik {
namespace {

// What a batch's name was when its shard met it.
enum Kind : std::uint8_t {
  kFresh,    ///< never seen before
  kRecurs,   ///< seen once before: its name now recurs
  kSeenMore  ///< seen twice or more before
};

// What a batch's name was, and its slot or the value its slot held less one, in one word.
std::uint64_t met(std::size_t payload, Kind kind) {
  return std::uint64_t{payload} << 2 | kind;
}
Kind kindOf(std::uint64_t met) {
  return static_cast<Kind>(met & 3);
}
std::size_t payloadOf(std::uint64_t met) {
  return static_cast<std::size_t>(met >> 2);
}

}  // namespace

NameTable::NameTable(std::size_t shards, std::size_t namesPerTask)
    : shardBits_(static_cast<unsigned>(std::countr_zero(std::bit_ceil(
          std::max<std::size_t>(1, std::min<std::size_t>(shards, std::size_t{1} << 16)))))),
      namesPerTask_(std::max<std::size_t>(1, namesPerTask)),
      shards_(std::size_t{1} << shardBits_),
      nameCounts_(shards_, 0) {}

void NameTable::intern(const BatchFacts& facts, const NameList& known, InternedNames& out) {
  const std::size_t n = facts.changes.size();
  out.indexes.resize(n);
  out.fresh.clear();
  out.recurring.clear();
  if (n == 0) return;
  // A slot holds known names + 1 + a batch position: the survey's 32-bit record count keeps
  // that in range, as every name change starts a record.
  if (n > std::numeric_limits<std::uint32_t>::max() - 1 - known_) {
    throw std::length_error("too many chromosome names to number in 32 bits");
  }
  if (risingOrders_ != 0) {
    risingOrders_ &= facts.namesRise;
    if (risingOrders_ != 0) {
      numberAsFresh(n, out);
      known_ += n;
      return;
    }
    fileKnownNames(known);
  }
  if (shards_ == 1) {
    internInOrder(facts, known, out);
    known_ += out.fresh.size();
    return;
  }
  groupByShard(facts);
  // A small batch (the usual map's few chromosomes) is not worth waking the workers for.
  growForBatch();
  if (n <= namesPerTask_) {
    for (std::size_t s = 0; s < shards_; ++s) internShard(facts, known, s);
  } else {
    runParallel(shards_, [&](std::size_t s) { internShard(facts, known, s); });
  }
  // What each name was, back in the batch's order; then, run by run in parallel, the fresh
  // names in order, and the names that recur. Each pass counts what the next one places.
  inShardOrder(facts, [&](std::size_t i, std::size_t k) {
    met_[i] = results_[k];
    return kindOf(met_[i]) == kFresh;
  });
  out.fresh.resize(placeRuns());
  // The fresh names are numbered first, in their slots too, so that the others met first in
  // this batch can then take the number of their first sighting.
  runInRuns(n, namesPerTask_, [&](std::size_t first, std::size_t end) {
    std::size_t r = runCounts_[first / namesPerTask_];
    for (std::size_t i = first; i < end; ++i) {
      if (kindOf(met_[i]) != kFresh) continue;
      const auto index = static_cast<std::uint32_t>(known_ + r);
      out.fresh[r++] = static_cast<std::uint32_t>(i);
      slots_[payloadOf(met_[i])].value = index + 1;
      out.indexes[i] = index;
    }
  });
  runInRuns(n, namesPerTask_, [&](std::size_t first, std::size_t end) {
    std::size_t recurs = 0;
    for (std::size_t i = first; i < end; ++i) {
      if (kindOf(met_[i]) == kFresh) continue;
      const std::size_t held = payloadOf(met_[i]);
      out.indexes[i] =
          held < known_ ? static_cast<std::uint32_t>(held) : out.indexes[held - known_];
      recurs += kindOf(met_[i]) == kRecurs ? 1 : 0;
    }
    runCounts_[first / namesPerTask_] = recurs;
  });
  out.recurring.resize(placeRuns());
  if (!out.recurring.empty()) {
    runInRuns(n, namesPerTask_, [&](std::size_t first, std::size_t end) {
      std::size_t r = runCounts_[first / namesPerTask_];
      for (std::size_t i = first; i < end; ++i) {
        if (kindOf(met_[i]) == kRecurs) out.recurring[r++] = out.indexes[i];
      }
    });
  }
  known_ += out.fresh.size();
}

void NameTable::numberAsFresh(std::size_t n, InternedNames& out) const {
  out.fresh.resize(n);
  runInRuns(n, namesPerTask_, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      out.indexes[i] = static_cast<std::uint32_t>(known_ + i);
      out.fresh[i] = static_cast<std::uint32_t>(i);
    }
  });
}

// Each shard's task files its own names, reading every name's hash: the table is built once,
// from names that, in order, are all distinct.
void NameTable::fileKnownNames(const NameList& known) {
  risingOrders_ = 0;
  std::vector<std::uint32_t> hashes(known_);
  runInRuns(known_, namesPerTask_, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) hashes[i] = nameHash(known[i]);
  });
  std::fill(nameCounts_.begin(), nameCounts_.end(), 0);
  for (std::uint32_t hash : hashes) ++nameCounts_[shardOf(hash)];
  growTo(std::max(*std::max_element(nameCounts_.begin(), nameCounts_.end()),
                  namesPerShardFor(namesAhead_)));
  const std::size_t mask = shardSlots_ - 1;
  auto file = [&](std::size_t s) {
    Slot* const slots = slots_.data() + s * shardSlots_;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (shardOf(hashes[i]) != s) continue;
      const std::uint32_t key = hashes[i] & kKeyBits;
      std::size_t slot = key & mask;
      while (slots[slot].value != 0) slot = (slot + 1) & mask;
      slots[slot] = Slot{key, static_cast<std::uint32_t>(i + 1)};
    }
  };
  if (shards_ > 1 && known_ > namesPerTask_) {
    runParallel(shards_, file);
  } else {
    for (std::size_t s = 0; s < shards_; ++s) file(s);
  }
}

// Lists the batch's names by shard, in order within each (a counting sort), so that each
// shard's task reads and writes only its own stretch.
void NameTable::groupByShard(const BatchFacts& facts) {
  const std::size_t n = facts.changes.size();
  const std::size_t shards = shards_;
  const std::size_t runs = (n + namesPerTask_ - 1) / namesPerTask_;
  met_.resize(n);
  order_.resize(n);
  results_.resize(n);
  runStarts_.assign(runs * shards, 0);
  runInRuns(n, namesPerTask_, [&](std::size_t first, std::size_t end) {
    std::size_t* counts = runStarts_.data() + first / namesPerTask_ * shards;
    for (std::size_t i = first; i < end; ++i) {
      ++counts[shardOf(facts.changes[i].hash)];
    }
  });
  shardStarts_.assign(shards + 1, 0);
  std::size_t start = 0;
  for (std::size_t s = 0; s < shards; ++s) {
    shardStarts_[s] = start;
    for (std::size_t r = 0; r < runs; ++r) {
      const std::size_t count = runStarts_[r * shards + s];
      runStarts_[r * shards + s] = start;
      start += count;
    }
  }
  shardStarts_[shards] = start;
  faultInHugePages(order_.data(), n * sizeof(Pending));  // each shard's stretch is small
  runCounts_.assign(runs, 0);
  inShardOrder(facts, [&](std::size_t i, std::size_t k) {
    const NameChange& change = facts.changes[i];
    order_[k] = Pending{change.nameOffset, static_cast<std::uint32_t>(change.nameLength),
                        change.hash, static_cast<std::uint32_t>(i)};
    return false;
  });
}

template <typename Visit>
void NameTable::inShardOrder(const BatchFacts& facts, Visit&& visit) {
  const std::size_t n = facts.changes.size();
  const std::size_t shards = shards_;
  runInRuns(n, namesPerTask_, [&](std::size_t first, std::size_t end) {
    const auto run = static_cast<std::ptrdiff_t>(first / namesPerTask_ * shards);
    std::vector<std::size_t> next(runStarts_.begin() + run,
                                  runStarts_.begin() + run + static_cast<std::ptrdiff_t>(shards));
    std::size_t counted = 0;
    for (std::size_t i = first; i < end; ++i) {
      counted += visit(i, next[shardOf(facts.changes[i].hash)]++) ? 1 : 0;
    }
    runCounts_[first / namesPerTask_] = counted;
  });
}

std::size_t NameTable::placeRuns() {
  std::size_t place = 0;
  for (std::size_t& count : runCounts_) place += std::exchange(count, place);
  return place;
}

template <typename SeenName>
std::size_t NameTable::findSlot(const Slot* slots, std::size_t mask, std::uint32_t key,
                                std::string_view name, SeenName&& seenName) {
  for (std::size_t slot = key & mask;; slot = (slot + 1) & mask) {
    const Slot found = slots[slot];
    if (found.value == 0) return slot;
    if ((found.hash & kKeyBits) == key && seenName(found.value) == name) return slot;
  }
}

// One pass in the batch's order: each name's slot is asked for a few names ahead, while the
// names before it are looked up; a name met first is numbered at once, as one shard numbers
// its names in order of first appearance.
void NameTable::internInOrder(const BatchFacts& facts, const NameList& known, InternedNames& out) {
  const std::size_t n = facts.changes.size();
  growTo(nameCounts_[0] + n);
  Slot* const slots = slots_.data();
  const std::size_t mask = shardSlots_ - 1;
  const std::size_t knownBefore = known_;
  out.fresh.reserve(n);
  // Far enough ahead that the slots' cache misses overlap: 16 took a fifth off the table's
  // time at one worker against 8 on a million contigs, 32 no more.
  constexpr std::size_t kAhead = 16;
  auto lookAhead = [&](std::size_t j) {
    __builtin_prefetch(&slots[facts.changes[j].hash & kKeyBits & mask]);
  };
  for (std::size_t j = 0; j < std::min(n, kAhead); ++j) lookAhead(j);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = facts.changes[i].hash & kKeyBits;
    if (i + kAhead < n) lookAhead(i + kAhead);
    const std::size_t slot =
        findSlot(slots, mask, key, facts.name(facts.changes[i]), [&](std::uint32_t value) {
          const std::size_t held = value - 1;
          return held < knownBefore ? known[held]
                                    : facts.name(facts.changes[out.fresh[held - knownBefore]]);
        });
    const Slot found = slots[slot];
    if (found.value == 0) {
      const auto index = static_cast<std::uint32_t>(knownBefore + out.fresh.size());
      slots[slot] = Slot{key, index + 1};
      out.indexes[i] = index;
      out.fresh.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    out.indexes[i] = found.value - 1;
    if ((found.hash & kRecurred) == 0) {
      slots[slot].hash = found.hash | kRecurred;
      out.recurring.push_back(found.value - 1);
    }
  }
  nameCounts_[0] += out.fresh.size();
}

void NameTable::internShard(const BatchFacts& facts, const NameList& known, std::size_t s) {
  Slot* const slots = slots_.data() + s * shardSlots_;
  const std::size_t mask = shardSlots_ - 1;
  const std::size_t knownBefore = known_;
  // Counted here and stored once: the shards' counts share cache lines.
  std::size_t count = nameCounts_[s];
  const std::size_t end = shardStarts_[s + 1];
  for (std::size_t k = shardStarts_[s]; k < end; ++k) {
    // The names a little ahead are far apart in the batch: their bytes and slots are asked
    // for while this one is interned.
    constexpr std::size_t kAhead = 8;
    if (k + kAhead < end) {
      __builtin_prefetch(facts.nameText + order_[k + kAhead].nameOffset);
      __builtin_prefetch(&slots[order_[k + kAhead].hash & kKeyBits & mask]);
    }
    const Pending& pending = order_[k];
    const std::uint32_t key = pending.hash & kKeyBits;
    const std::string_view name(facts.nameText + pending.nameOffset, pending.nameLength);
    const std::size_t slot = findSlot(slots, mask, key, name, [&](std::uint32_t value) {
      const std::size_t held = value - 1;
      return held < knownBefore ? known[held] : facts.name(facts.changes[held - knownBefore]);
    });
    const Slot found = slots[slot];
    if (found.value == 0) {
      results_[k] = met(s * shardSlots_ + slot, kFresh);
      slots[slot] = Slot{key, static_cast<std::uint32_t>(knownBefore + 1 + pending.at)};
      ++count;
      continue;
    }
    results_[k] = met(found.value - 1, (found.hash & kRecurred) != 0 ? kSeenMore : kRecurs);
    slots[slot].hash = found.hash | kRecurred;
  }
  nameCounts_[s] = count;
}

void NameTable::reserve(std::size_t names) {
  if (risingOrders_ != 0) {
    namesAhead_ = std::max(namesAhead_, names);
    return;
  }
  growTo(namesPerShardFor(names));
}

std::size_t NameTable::namesPerShardFor(std::size_t names) const {
  // Hashing spreads names over the shards evenly: of shards of n names on average, the
  // fullest holds about n + 2.5 sqrt(n), 1.4 % more at the 31,000 of a million contigs over
  // 32 shards. A table that still falls short grows again with its batch.
  return names / shards_ + names / shards_ / 64 + 16;
}

void NameTable::growForBatch() {
  std::size_t needed = 0;
  for (std::size_t s = 0; s < shards_; ++s) {
    needed = std::max(needed, nameCounts_[s] + (shardStarts_[s + 1] - shardStarts_[s]));
  }
  growTo(needed);
}

// Doubles the shards' tables until each takes `names` names at most half full, in one step,
// the shards in parallel once they hold more names than a task takes. Slots hold their hash,
// so growing never reads a name.
void NameTable::growTo(std::size_t names) {
  std::size_t size = std::max<std::size_t>(shardSlots_, 64);
  while (2 * names > size) size *= 2;
  if (size == shardSlots_) return;
  ZeroedArray<Slot> slots(shards_ * size);
  // Each shard's stretch is smaller than a huge page, and every slot page gets written.
  faultInHugePages(slots.data(), slots.size() * sizeof(Slot));
  auto move = [&](std::size_t s) {
    const Slot* from = slots_.data() + s * shardSlots_;
    Slot* to = slots.data() + s * size;
    for (std::size_t k = 0; k < shardSlots_; ++k) {
      if (from[k].value == 0) continue;
      std::size_t place = from[k].hash & kKeyBits & (size - 1);
      while (to[place].value != 0) place = (place + 1) & (size - 1);
      to[place] = from[k];
    }
  };
  if (known_ > namesPerTask_) {
    runParallel(shards_, move);
  } else {
    for (std::size_t s = 0; s < shards_; ++s) move(s);
  }
  slots_ = std::move(slots);
  shardSlots_ = size;
}

}  // namespace sparsik
