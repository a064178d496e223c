#include "engine/name_table.h"

#include <algorithm>
#include <bit>
#include <functional>

#include "engine/worker_pool.h"

namespace sparsik {
namespace {

// What a batch's name was when its shard met it.
enum Kind : std::uint8_t {
  kFresh,    ///< never seen before
  kRecurs,   ///< seen once before: its name now recurs
  kSeenMore  ///< seen twice or more before
};

// A name's entry in its shard and what it was, in one word.
std::uint64_t met(std::size_t entry, Kind kind) {
  return std::uint64_t{entry} << 2 | kind;
}
Kind kindOf(std::uint64_t met) {
  return static_cast<Kind>(met & 3);
}

std::uint32_t hashOf(std::string_view name) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
}

}  // namespace

NameTable::NameTable(std::size_t shards, std::size_t namesPerTask)
    : shardBits_(static_cast<unsigned>(std::countr_zero(std::bit_ceil(
          std::max<std::size_t>(1, std::min<std::size_t>(shards, std::size_t{1} << 16)))))),
      namesPerTask_(std::max<std::size_t>(1, namesPerTask)),
      shards_(std::size_t{1} << shardBits_) {}

void NameTable::intern(const BatchFacts& facts, const NameList& known, InternedNames& out) {
  const std::size_t n = facts.changes.size();
  out.indexes.resize(n);
  out.fresh.clear();
  out.recurring.clear();
  if (n == 0) return;
  groupByShard(facts);
  // A small batch (the usual map's few chromosomes) is not worth waking the workers for.
  if (n <= namesPerTask_) {
    for (std::size_t s = 0; s < shards_.size(); ++s) internShard(facts, known, s);
  } else {
    runParallel(shards_.size(), [&](std::size_t s) { internShard(facts, known, s); });
  }
  // What each name was, back in the batch's order.
  inShardOrder(n, [&](std::size_t i, std::size_t k) { met_[i] = results_[k]; });
  for (std::size_t i = 0; i < n; ++i) {
    if (kindOf(met_[i]) == kFresh) out.fresh.push_back(static_cast<std::uint32_t>(i));
  }
  // The fresh names are numbered first, each in its own entry, so that the others can then
  // read their number from theirs.
  runInRuns(out.fresh.size(), namesPerTask_, [&](std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) {
      const std::uint32_t i = out.fresh[r];
      const auto index = static_cast<std::uint32_t>(known_ + r);
      entryOf(i).index = index;
      out.indexes[i] = index;
    }
  });
  runInRuns(n, namesPerTask_, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      if (kindOf(met_[i]) != kFresh) out.indexes[i] = entryOf(i).index;
    }
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (kindOf(met_[i]) == kRecurs) out.recurring.push_back(out.indexes[i]);
  }
  known_ += out.fresh.size();
}

// Hashes the batch's names and lists them by shard, in order within each (a counting sort),
// so that each shard's task reads and writes only its own stretch.
void NameTable::groupByShard(const BatchFacts& facts) {
  const std::size_t n = facts.changes.size();
  const std::size_t shards = shards_.size();
  const std::size_t runs = (n + namesPerTask_ - 1) / namesPerTask_;
  hashes_.resize(n);
  met_.resize(n);
  order_.resize(n);
  results_.resize(n);
  runStarts_.assign(runs * shards, 0);
  runInRuns(n, namesPerTask_, [&](std::size_t first, std::size_t end) {
    std::size_t* counts = runStarts_.data() + first / namesPerTask_ * shards;
    for (std::size_t i = first; i < end; ++i) {
      hashes_[i] = hashOf(facts.name(facts.changes[i]));
      ++counts[shardOf(hashes_[i])];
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
  inShardOrder(n, [&](std::size_t i, std::size_t k) {
    const NameChange& change = facts.changes[i];
    order_[k] = Pending{change.nameOffset, static_cast<std::uint32_t>(change.nameLength),
                        hashes_[i], static_cast<std::uint32_t>(i)};
  });
}

template <typename Visit>
void NameTable::inShardOrder(std::size_t n, Visit&& visit) const {
  const std::size_t shards = shards_.size();
  runInRuns(n, namesPerTask_, [&](std::size_t first, std::size_t end) {
    const auto run = static_cast<std::ptrdiff_t>(first / namesPerTask_ * shards);
    std::vector<std::size_t> next(runStarts_.begin() + run,
                                  runStarts_.begin() + run + static_cast<std::ptrdiff_t>(shards));
    for (std::size_t i = first; i < end; ++i) visit(i, next[shardOf(hashes_[i])]++);
  });
}

void NameTable::internShard(const BatchFacts& facts, const NameList& known, std::size_t s) {
  Shard& shard = shards_[s];
  const std::size_t end = shardStarts_[s + 1];
  // Room for every name of the batch, were all of them new.
  grow(shard, shard.entries.size() + (end - shardStarts_[s]));
  if (const std::size_t needed = shard.entries.size() + (end - shardStarts_[s]);
      needed > shard.entries.capacity()) {
    shard.entries.reserve(std::max(needed, 2 * shard.entries.capacity()));
  }
  for (std::size_t k = shardStarts_[s]; k < end; ++k) {
    // The names a little ahead are far apart in the batch: their bytes and slots are asked
    // for while this one is interned.
    constexpr std::size_t kAhead = 8;
    if (k + kAhead < end) {
      __builtin_prefetch(facts.names.data() + order_[k + kAhead].nameOffset);
      __builtin_prefetch(&shard.slots[order_[k + kAhead].hash & (shard.slots.size() - 1)]);
    }
    const Pending& pending = order_[k];
    const std::uint32_t hash = pending.hash;
    const std::string_view name(facts.names.data() + pending.nameOffset, pending.nameLength);
    const std::size_t mask = shard.slots.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const Slot found = shard.slots[slot];
      if (found.entry == 0) {
        results_[k] = met(shard.entries.size(), kFresh);
        Entry fresh;
        fresh.firstAt = static_cast<std::uint32_t>(pending.at) & 0x7fffffffu;
        shard.entries.push_back(fresh);
        shard.slots[slot] = Slot{hash, static_cast<std::uint32_t>(shard.entries.size())};
        break;
      }
      if (found.hash != hash) continue;
      Entry& entry = shard.entries[found.entry - 1];
      const std::string_view seen =
          entry.index != kPending ? known[entry.index] : facts.name(facts.changes[entry.firstAt]);
      if (seen == name) {
        results_[k] = met(found.entry - 1, entry.recurred ? kSeenMore : kRecurs);
        entry.recurred = true;
        break;
      }
    }
  }
}

// Grows the shard's table to hold `names` names at most half full, in one step. Slots hold
// their hash, so growing never reads a name.
void NameTable::grow(Shard& shard, std::size_t names) {
  std::size_t size = shard.slots.size();
  while (2 * names > size) size *= 2;
  if (size == shard.slots.size()) return;
  std::vector<Slot> larger(size);
  const std::size_t mask = larger.size() - 1;
  for (const Slot& slot : shard.slots) {
    if (slot.entry == 0) continue;
    std::size_t place = slot.hash & mask;
    while (larger[place].entry != 0) place = (place + 1) & mask;
    larger[place] = slot;
  }
  shard.slots.swap(larger);
}

}  // namespace sparsik
