#include "report/kept_positions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace sparsik {
namespace {

// The order a plain comparison of the names' bytes gives, names that are the same in the
// list's order.
std::vector<std::uint32_t> comparedOrder(const std::vector<std::string>& names) {
  std::vector<std::uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::string_view(names[a]) < std::string_view(names[b]);
  });
  return order;
}

// `count` names of up to `longest` bytes drawn from `alphabet`.
std::vector<std::string> drawnNames(std::size_t count, std::size_t longest,
                                    const std::string& alphabet, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::string> names(count);
  for (std::string& name : names) {
    name.resize(random() % (longest + 1));
    for (char& c : name) c = alphabet[random() % alphabet.size()];
  }
  return names;
}

// `count` names of a pattern and a number, as assemblers name contigs.
std::vector<std::string> numberedNames(std::size_t count, const std::string& prefix,
                                       const std::string& suffix) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i) + suffix);
  return names;
}

std::string everyByte() {
  std::string bytes(256, '\0');
  for (int b = 0; b < 256; ++b) bytes[static_cast<std::size_t>(b)] = static_cast<char>(b);
  return bytes;
}

TEST(ByteWiseOrder, IsTheOrderOfTheNamesBytes) {
  // Sets large enough to be spread by their bytes and small ones sorted by insertion;
  // names that share 8, 16 or 30 bytes, so that they are keyed again by the next eight, in
  // groups above and below the insertion's size; names that are prefixes of others, or are
  // the same but for zero bytes at their end; bytes above 127; names that recur.
  const std::string zeroAndA{'\0', 'a', '\xff'};
  struct Case {
    const char* what;
    std::vector<std::string> names;
  };
  std::vector<std::string> recurring = numberedNames(300, "c", "");
  recurring.insert(recurring.end(), recurring.begin(), recurring.end());
  std::shuffle(recurring.begin(), recurring.end(), std::mt19937_64(3));
  std::vector<std::string> mixed = numberedNames(2000, "scaffold_", "");
  for (const std::string& name : numberedNames(40, "scaffold_1", "x")) mixed.push_back(name);
  for (const std::string& name : numberedNames(500, "ctg", ".1")) mixed.push_back(name);
  std::vector<std::string> padded;  // numbers of one width, so in order as numbered
  for (int i = 10000; i < 13000; ++i) padded.push_back("scaffold_" + std::to_string(i));
  std::vector<std::string> swappedLate = padded;
  std::swap(swappedLate[2000], swappedLate[2001]);  // they differ in byte 13 only
  std::vector<std::string> swappedLast = padded;    // the order's last pair, in any run
  std::swap(swappedLast[swappedLast.size() - 2], swappedLast.back());
  const std::vector<Case> cases{
      {"none", {}},
      {"one", {"chr1"}},
      {"any bytes, short", drawnNames(63, 12, everyByte(), 1)},
      {"any bytes, at the insertion's edge", drawnNames(64, 12, everyByte(), 2)},
      {"any bytes", drawnNames(5000, 20, everyByte(), 3)},
      {"prefixes and zero bytes", drawnNames(4000, 26, zeroAndA, 4)},
      {"prefixes and zero bytes, few", drawnNames(50, 26, zeroAndA, 5)},
      {"numbered", numberedNames(10000, "ctg", "")},
      {"a long shared prefix", numberedNames(3000, "HiC_scaffold_of_assembly_v2_", "")},
      {"exactly eight shared", numberedNames(700, "scaffold", "")},
      {"recurring", recurring},
      {"mixed", mixed},
      {"in order already", padded},
      {"in order but for two past eight bytes", swappedLate},
      {"in order but for the last two", swappedLast},
  };
  for (const Case& c : cases) {
    NameList list;
    for (const std::string& name : c.names) list.push_back(name);
    const std::vector<std::uint32_t> expected = comparedOrder(c.names);
    // On one thread, and in parallel with ranges of every size handed to the tasks; larger
    // ranges spread (and runs of one key settled) by all the workers, in slices of the usual
    // size and in slices small enough for these lists.
    for (std::size_t handOffAt : {0, 1, 70, 500}) {
      for (std::size_t slice :
           {kNameSpreadSlice, std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
        EXPECT_EQ(byteWiseOrder(list, handOffAt, slice), expected)
            << c.what << ", " << handOffAt << ", slices of " << slice;
      }
    }
  }
}

TEST(NameBlocks, AsManyBlocksAsNamesButOneNameWithout) {
  // Three blocks of three names, one of which has two and one none: each name's blocks are
  // its own, not its place's.
  SurveyedMap map;
  for (const char* name : {"b", "a", "c"}) map.chromosomeNames.push_back(name);
  map.blocks = {{0, 0, 1}, {1, 1, 1}, {0, 2, 1}};
  const NameBlocks byName = keptPositions(map);
  ASSERT_EQ(byName.size(), 3u);
  std::vector<std::vector<std::uint32_t>> blocks;
  for (std::size_t i = 0; i < byName.size(); ++i) {
    blocks.emplace_back(byName.blocks(i).begin(), byName.blocks(i).end());
  }
  EXPECT_EQ(blocks, (std::vector<std::vector<std::uint32_t>>{{1}, {0, 2}, {}}));  // a, b, c
}

}  // namespace
}  // namespace sparsik
