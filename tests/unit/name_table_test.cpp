#include "engine/name_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/name_hash.h"
#include "engine/name_order.h"
#include "rising_names.h"

namespace sparsik {
namespace {

// A batch whose name changes are `names`, in order, with the text they lie in, and the orders
// the names rise in: those of the batches before, `risen`, in which the batch's rise too,
// from `before` (the last name of the batches before, if any).
struct NamedBatch {
  std::vector<char> text;  // a moved vector keeps its bytes where facts.nameText points
  BatchFacts facts;
};
NamedBatch batchOf(const std::vector<std::string>& names, const std::string* before,
                   unsigned risen) {
  NamedBatch batch;
  batch.facts.namesRise = risen;
  for (const std::string& name : names) {
    if (before != nullptr) batch.facts.namesRise &= testing::ordersRisingBetween(*before, name);
    before = &name;
    batch.facts.changes.push_back(NameChange{static_cast<std::uint32_t>(batch.facts.changes.size()),
                                             static_cast<std::uint32_t>(batch.text.size()),
                                             static_cast<std::uint32_t>(name.size()),
                                             nameHash(name)});
    batch.text.insert(batch.text.end(), name.begin(), name.end());
  }
  batch.facts.nameText = batch.text.data();
  batch.facts.count = names.size();
  return batch;
}

// What interning gives, worked out name by name.
struct Expected {
  std::unordered_map<std::string, std::uint32_t> index;
  std::unordered_map<std::string, int> seen;

  InternedNames take(const std::vector<std::string>& names) {
    InternedNames out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto [at, fresh] =
          index.try_emplace(names[i], static_cast<std::uint32_t>(index.size()));
      out.indexes.push_back(at->second);
      if (fresh) out.fresh.push_back(static_cast<std::uint32_t>(i));
      if (++seen[names[i]] == 2) out.recurring.push_back(at->second);
    }
    return out;
  }
};

// Names the table keeps apart by their bytes alone: equal hashes' neighbours, prefixes of
// one another, the empty name, names that differ in their last byte, and names that come
// back within a batch and across batches; a batch of no names after one in which names
// recur.
std::vector<std::vector<std::string>> batchesOfNames(unsigned seed) {
  std::mt19937 random(seed);
  const std::vector<std::string> tricky = {"",
                                           "1",
                                           "10",
                                           "1\x01",
                                           "chr1",
                                           "chr1_random",
                                           std::string("a\0b", 3),
                                           std::string(300, 'x'),
                                           std::string(300, 'x') + "y"};
  std::vector<std::vector<std::string>> batches;
  for (std::size_t size : {0, 1, 5, 700, 0, 3, 2500, 40}) {
    std::vector<std::string> batch;
    for (std::size_t i = 0; i < size; ++i) {
      const auto pick = random() % 10;
      batch.push_back(pick == 0  ? tricky[random() % tricky.size()]
                      : pick < 4 ? "ctg" + std::to_string(random() % 50)
                                 : "scaffold_" + std::to_string(random() % 4000));
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

// Names that rise, as a draft assembly's do, before they stop: numbered (`ctg0`, `ctg1`, ...)
// or in byte-wise order, over batches large and small; then one comes back, or one breaks
// the order without coming back, mid-batch or first in its batch, and the names go on.
std::vector<std::vector<std::string>> risingBatches(unsigned kind) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 3400; ++i) names.push_back("ctg" + std::to_string(i));
  if (kind % 2 == 1) std::sort(names.begin(), names.end());
  std::vector<std::vector<std::string>> batches;
  std::size_t next = 0;
  for (std::size_t size : {1, 0, 5, 700, 2500}) {
    batches.emplace_back(names.begin() + static_cast<std::ptrdiff_t>(next),
                         names.begin() + static_cast<std::ptrdiff_t>(next + size));
    next += size;
  }
  const std::vector<std::string> breaks[] = {
      {"ctg3400", names[7], "ctg3401", names[7], names[3000]},
      {"ctg3400", "ctg-", "ctg3401", names[2]},
      {"a", "ctg3400", names[0]},
  };
  batches.push_back(breaks[kind % 3]);
  batches.push_back({names[1], "ctg3402", names[7], "ctg3403"});
  batches.insert(batches.end() - 1,
                 {names.begin() + static_cast<std::ptrdiff_t>(next), names.end()});
  return batches;
}

// Interns `batches` in order into `table`, checking each against what is expected; with
// `ahead`, room is made after each batch for that many times the names so far.
void checkInterning(NameTable& table, const std::vector<std::vector<std::string>>& batches,
                    std::size_t ahead, const std::string& label) {
  NameList known;
  Expected expected;
  InternedNames got;  // used again from batch to batch, as the survey does: intern replaces it
  std::string last;
  unsigned rising = kRiseInEither;
  for (const std::vector<std::string>& names : batches) {
    const std::string where = label + ", batch of " + std::to_string(names.size());
    const NamedBatch batch = batchOf(names, known.empty() ? nullptr : &last, rising);
    rising = batch.facts.namesRise;
    if (!names.empty()) last = names.back();
    table.intern(batch.facts, known, got);
    const InternedNames want = expected.take(names);
    ASSERT_EQ(got.indexes, want.indexes) << where;
    ASSERT_EQ(got.fresh, want.fresh) << where;
    ASSERT_EQ(got.recurring, want.recurring) << where;
    for (std::uint32_t i : got.fresh) known.push_back(names[i]);
    ASSERT_EQ(table.size(), known.size()) << where;
    if (ahead != 0) table.reserve(ahead * known.size());
  }
}

TEST(NameTable, NumbersNamesInOrderOfFirstAppearanceWhateverTheShardsAndTasks) {
  // With `ahead`, room is made after each batch for that many times the names so far, as the
  // survey does when it can tell how many records are to come: the tables then grow between
  // batches, or not at all.
  struct Sizes {
    std::size_t shards, namesPerTask, ahead;
  };
  for (const Sizes sizes :
       {Sizes{1, 1u << 14, 0}, Sizes{1, 1, 0}, Sizes{2, 3, 0}, Sizes{3, 64, 0}, Sizes{32, 7, 0},
        Sizes{64, 1u << 14, 0}, Sizes{1, 1, 8}, Sizes{4, 3, 2}, Sizes{32, 7, 8}}) {
    const std::string label = std::to_string(sizes.shards) + " shards, " +
                              std::to_string(sizes.namesPerTask) + " per task, " +
                              std::to_string(sizes.ahead) + " ahead, ";
    for (unsigned seed : {1u, 2u}) {
      NameTable table(sizes.shards, sizes.namesPerTask);
      checkInterning(table, batchesOfNames(seed), sizes.ahead,
                     label + "seed " + std::to_string(seed));
    }
    for (unsigned kind = 0; kind < 6; ++kind) {
      NameTable table(sizes.shards, sizes.namesPerTask);
      checkInterning(table, risingBatches(kind), sizes.ahead,
                     label + "rising names, kind " + std::to_string(kind));
    }
  }
}

// Two names whose 32-bit hashes agree but for the top bit, which a slot does not keep: the
// table must tell them apart by their bytes, whether the first was met in an earlier batch
// or in the same one, also once the tables have grown. The pair is found by a search over
// the hash the table uses.
TEST(NameTable, KeepsApartNamesWhoseKeptHashesAgree) {
  std::unordered_map<std::uint32_t, std::string> byKey;
  std::string first;
  std::string second;
  for (std::size_t i = 0; second.empty(); ++i) {
    std::string name = "scaffold_" + std::to_string(i);
    const std::uint32_t key = nameHash(name) & 0x7fffffffu;
    const auto [at, fresh] = byKey.try_emplace(key, name);
    if (!fresh) {
      first = at->second;
      second = std::move(name);
    }
  }
  const std::vector<std::vector<std::string>> batches = {
      {first}, {second, first, second, first}, {first, "x", second}, {second, first}};
  for (std::size_t shards : {1, 2, 8}) {
    for (std::size_t ahead : {0, 64}) {
      NameTable table(shards, 1);
      checkInterning(table, batches, ahead,
                     first + " and " + second + ", " + std::to_string(shards) + " shards, " +
                         std::to_string(ahead) + " ahead");
    }
  }
}

// A name rises after another only where it is greater in that order: not where the two are
// alike, whatever their bytes; a prefix is less both ways; a longer name is greater by length
// even where its bytes are less.
TEST(NameOrder, RisesWhereTheNameIsGreater) {
  // The orders, and whether the names rise in any: a draft assembly's `ctg9`, `ctg10` rises
  // by length alone.
  struct Case {
    std::string_view before, after;
    unsigned orders;
    bool rises;
  };
  const Case cases[] = {
      {"ctg1", "ctg1", 0, false},
      {"", "", 0, false},
      {"ctg1", "ctg2", kRiseInEither, true},
      {"ctg2", "ctg1", 0, false},
      {"ctg9", "ctg10", kRiseInLength, true},
      {"ctg10", "ctg9", kRiseInBytes, true},
      {"ctg", "ctg1", kRiseInEither, true},
      {"ctg1", "ctg", 0, false},
      {"a", std::string_view("a\0", 2), kRiseInEither, true},
      {"\x7f", "\x80", kRiseInEither, true},  // bytes compare as unsigned
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(std::string(c.before)) + " then " +
                              ::testing::PrintToString(std::string(c.after));
    EXPECT_EQ(ordersRising(c.before, c.after), c.orders) << label;
    EXPECT_EQ(ordersRising(c.before, c.after) != 0, c.rises) << label;
  }
}

// Batches of names appended as the survey appends them: some fit in the room a store was
// given ahead, some need a store of their own, one holds no name at all. Every name reads
// back the same, also once the list is moved.
TEST(NameList, ExtendsFromStoresSizedAheadAndKeepsEveryName) {
  struct Batch {
    std::vector<std::string> names;
    std::size_t ahead;
  };
  const std::vector<Batch> batches = {{{"", ""}, 0},  // no store yet
                                      {{"chr1", "chr2", "c"}, 20},
                                      {{"ctg7", "x"}, 0},            // fits in the room ahead
                                      {{std::string(30, 'y')}, 40},  // too long for the rest
                                      {{}, 0},
                                      {{"z", "zz", "zzz"}, 0},                   // fits again
                                      {{"", std::string(50, 'w'), "", "v"}, 0},  // a store its size
                                      {{"", "u"}, 0}};  // a store of its own, after an empty name
  NameList list;
  std::vector<std::string> want;
  for (const Batch& batch : batches) {
    std::size_t bytes = 0;
    for (const std::string& name : batch.names) bytes += name.size();
    const NameList::Room room = list.extend(batch.names.size(), bytes, bytes + batch.ahead);
    ASSERT_EQ(room.ends.size(), batch.names.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < batch.names.size(); ++i) {
      std::copy(batch.names[i].begin(), batch.names[i].end(), room.bytes + at);
      at += batch.names[i].size();
      room.ends[i] = room.first + at;
    }
    want.insert(want.end(), batch.names.begin(), batch.names.end());
    ASSERT_EQ(list.strings(), want);
  }
  const NameList moved(std::move(list));
  ASSERT_EQ(moved.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(moved[i], want[i]) << i;
}

}  // namespace
}  // namespace sparsik
