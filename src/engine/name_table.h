// Chromosome names interned in order of first appearance. A draft assembly can have a
// million contigs, so a batch's names are interned by several threads at once: each name
// belongs to one shard (by its hash), and each shard's table is filled by one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/huge_pages.h"
#include "engine/map_scanner.h"
#include "engine/name_list.h"
#include "engine/name_order.h"

namespace sparsik {

/// What interning one batch's names gave, each list in the batch's order.
struct InternedNames {
  /// Written whole by each batch: resized without zero-filling the room.
  using List = std::vector<std::uint32_t, UninitialisedAllocator<std::uint32_t>>;
  /// Each name's index among all names interned so far: names are numbered from 0 in order
  /// of first appearance.
  List indexes;
  /// The batch's names that were seen for the first time, as positions in the batch; their
  /// indexes follow on from the names known before, in this order.
  List fresh;
  /// The indexes of the names seen a second time in this batch (each name at most once
  /// over all batches), in order of that second sighting.
  List recurring;
};

/// Interns names batch by batch. Every shard count gives the same indexes. While every name
/// so far is greater than the one before it, in one of the orders of name_order.h (a draft
/// assembly's `ctg1`, `ctg2`, ..., or names sorted), as each batch's namesRise tells, no name
/// can have come before: such names are numbered as they come, and the table is built from
/// them only once a batch's names break the order.
class NameTable {
 public:
  /// `shards` is rounded up to a power of two (at least 1); `namesPerTask` is how many of a
  /// batch's names one task sorts and numbers (at least 1).
  NameTable(std::size_t shards, std::size_t namesPerTask);

  /// Interns the batch's name changes (`facts.changes`, each the name of a new block, filed
  /// under the change's hash, which must be its name's nameHash where `facts.namesRise` is
  /// 0) in order, into `out` (its lists are replaced). Runs its tasks with runParallel
  /// (from within a task, on the task's thread alone). `known` lists the names interned
  /// before, by index (the survey's name list, which holds each batch's fresh names once this
  /// returns).
  void intern(const BatchFacts& facts, const NameList& known, InternedNames& out);

  /// Makes room for about `names` names in all, so that the tables need not grow again
  /// until then (for names in order, once the table is built). Runs its tasks with
  /// runParallel, as intern does.
  void reserve(std::size_t names);

  /// True when intern numbers the batch's names as they come, with no look-up, as they rise
  /// like all names before them.
  [[nodiscard]] bool numbersAsTheyCome(const BatchFacts& facts) const {
    return (risingOrders_ & facts.namesRise) != 0;
  }

  /// The number of distinct names interned.
  [[nodiscard]] std::size_t size() const { return known_; }

  /// The shards, a power of two. With one, intern and reserve number and place the names on
  /// the calling thread alone, having no tasks to share out.
  [[nodiscard]] std::size_t shards() const { return shards_; }

 private:
  // A slot's hash keeps a name's hash but for its top bit, which all names of a shard share
  // (the shard is the hash's top bits), and which instead says the name has been seen twice.
  static constexpr std::uint32_t kKeyBits = 0x7fffffffu;
  static constexpr std::uint32_t kRecurred = 0x80000000u;
  // Trivial, as the table's room comes zeroed: a zero value is a free slot. A name known
  // before the batch holds its index + 1; one that the batch met first holds the names known
  // before the batch + 1 + where in the batch it was met first, until the batch is numbered.
  struct Slot {
    std::uint32_t hash;
    std::uint32_t value;
  };

  // The slot of `slots` (mask + 1 of them, a shard's) that holds the name `name` filed under
  // `key`, else the free slot where it goes. seenName(value) is the name a slot's value
  // stands for.
  template <typename SeenName>
  static std::size_t findSlot(const Slot* slots, std::size_t mask, std::uint32_t key,
                              std::string_view name, SeenName&& seenName);
  // Numbers the batch's names, all met first, in order, into `out`.
  void numberAsFresh(std::size_t n, InternedNames& out) const;
  // Files the names interned so far, `known`, none of which recurred, in the table.
  void fileKnownNames(const NameList& known);
  // For a table of more than one shard.
  void groupByShard(const BatchFacts& facts);
  // Calls visit(i, k) for each of the batch's names i, in parallel runs, where k is the
  // name's place in its shard's stretch (the counting sort's mapping, both ways);
  // runCounts_[r] is then how many of run r's calls returned true.
  template <typename Visit>
  void inShardOrder(const BatchFacts& facts, Visit&& visit);
  // Turns runCounts_ into each run's first place among what all runs counted; returns the
  // total.
  std::size_t placeRuns();
  // Interns the batch's names into a table of one shard, in the batch's order, into `out`.
  void internInOrder(const BatchFacts& facts, const NameList& known, InternedNames& out);
  // Finds or adds every batch name of shard `s`, in order.
  void internShard(const BatchFacts& facts, const NameList& known, std::size_t s);
  // Makes every shard's table large enough to take the batch's names at most half full.
  void growForBatch();
  void growTo(std::size_t names);
  [[nodiscard]] std::size_t namesPerShardFor(std::size_t names) const;
  [[nodiscard]] std::size_t shardOf(std::uint32_t hash) const {
    return shardBits_ == 0 ? 0 : hash >> (32 - shardBits_);
  }

  unsigned shardBits_;
  std::size_t namesPerTask_;
  std::size_t shards_;
  // Every shard's table in one array, so that a million contigs' tables lie on a few huge
  // pages and are grown together, shard by shard in parallel: shard s has the slots
  // [s * shardSlots_, (s + 1) * shardSlots_), nameCounts_[s] of them taken. Names are
  // compared with the list of names known before the batch, or with the batch's own bytes
  // for a name it met first.
  std::size_t shardSlots_ = 0;
  ZeroedArray<Slot> slots_;
  std::vector<std::size_t> nameCounts_;
  std::size_t known_ = 0;
  // The orders every name so far has risen in (BatchFacts::namesRise); while there is one,
  // the table is not built (namesAhead_ is the most names reserve asked room for meanwhile).
  unsigned risingOrders_ = kRiseInEither;
  std::size_t namesAhead_ = 0;
  // The batch's arrays are sized by the serial code and first written by the parallel runs:
  // left uninitialised, their fresh pages are faulted in by those runs, not by a fill.
  template <typename T>
  using BatchArray = std::vector<T, UninitialisedAllocator<T>>;
  // The current batch, per name: what it was with, for a name met first, its slot, else the
  // value its slot held, less one.
  BatchArray<std::uint64_t> met_;
  // The batch's names listed by shard: shard s holds order_[shardStarts_[s], shardStarts_[s
  // + 1]), with what its task needs of each, and results_ says what each of those was. runStarts_[r
  // * shards + s] is where the names of run r (of namesPerTask) begin in shard s's stretch.
  struct Pending {
    std::size_t nameOffset;  ///< from BatchFacts::nameText
    std::uint32_t nameLength;
    std::uint32_t hash;
    std::uint32_t at;  ///< the name's position in the batch
  };
  BatchArray<Pending> order_;
  BatchArray<std::uint64_t> results_;
  std::vector<std::size_t> shardStarts_;
  std::vector<std::size_t> runStarts_;
  std::vector<std::size_t> runCounts_;  ///< per run of namesPerTask_ names (see placeRuns)
};

}  // namespace sparsik
