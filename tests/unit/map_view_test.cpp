// The report files' view of a run: each name's markers in file order, whether the view is set
// in parallel (a block a name) or walked for any map.
#include "report/map_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace sparsik {
namespace {

// A map of blocks of `records` records each under their names, as the survey numbers them
// (in order of first appearance), with `unblocked` names of no block after them; positions
// (some missing) and keep flags drawn at random. The names that recur are listed, as the
// survey lists them, with `listRecurring`.
struct ViewRun {
  SurveyedMap map;
  Selection selection;
};
ViewRun viewRun(const std::vector<std::pair<std::string, std::uint32_t>>& blocks,
                const std::vector<std::string>& unblocked, bool listRecurring, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  ViewRun run;
  run.map.inputPath = "in.map";
  run.selection.density = 2.5;
  for (const auto& [name, records] : blocks) {
    std::uint32_t nameIndex = 0;
    while (nameIndex < run.map.chromosomeNames.size() && run.map.chromosomeNames[nameIndex] != name)
      ++nameIndex;
    if (nameIndex == run.map.chromosomeNames.size()) {
      run.map.chromosomeNames.push_back(name);
    } else if (listRecurring) {
      run.map.recurringNames.push_back(nameIndex);
    }
    run.map.blocks.push_back(
        {nameIndex, static_cast<std::uint32_t>(run.map.positions.size()), records});
    for (std::uint32_t r = 0; r < records; ++r) {
      run.map.positions.push_back(random() % 4 == 0 ? 0.0 : static_cast<double>(random() % 100));
      run.selection.keep.push_back(random() % 2 == 0 ? 1 : 0);
    }
  }
  for (const std::string& name : unblocked) run.map.chromosomeNames.push_back(name);
  run.map.totalSnps = static_cast<std::uint32_t>(run.map.positions.size());
  return run;
}

TEST(MapView, EachNameHoldsItsBlocksInFileOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint32_t>> blocks;
    std::vector<std::string> unblocked;
    bool listRecurring = true;
  };
  std::vector<std::pair<std::string, std::uint32_t>> contigs;
  for (std::uint32_t c = 0; c < 40; ++c) contigs.emplace_back("ctg" + std::to_string(c), 1 + c % 3);
  const Case cases[] = {
      {"no record", {}, {}},
      {"one chromosome", {{"1", 5}}, {}},
      {"contigs, a block each", contigs, {}},
      {"a name that recurs", {{"1", 3}, {"2", 2}, {"1", 4}, {"3", 1}}, {}},
      {"as many blocks as names, one name without", {{"b", 1}, {"a", 2}, {"b", 1}}, {"c"}},
      // Unlisted, the name that recurs is found where the view is set in parallel.
      {"as many blocks as names, unlisted", {{"b", 1}, {"a", 2}, {"b", 1}}, {"c"}, false},
  };
  std::uint64_t seed = 1;
  for (const Case& c : cases) {
    const ViewRun run = viewRun(c.blocks, c.unblocked, c.listRecurring, seed++);
    const SurveyedMap& map = run.map;
    for (std::size_t namesPerTask : {std::size_t{1}, std::size_t{3}, kViewNamesPerTask}) {
      const std::string label = std::string(c.what) + ", " + std::to_string(namesPerTask);
      const MapView view = viewOf(map, run.selection, namesPerTask);
      EXPECT_EQ(view.inputPath, "in.map") << label;
      EXPECT_EQ(view.density, 2.5) << label;
      // Each name with a block, in order of first appearance, and its blocks in file order.
      std::size_t entry = 0;
      for (std::uint32_t n = 0; n < map.chromosomeNames.size(); ++n) {
        std::vector<const ChromosomeBlock*> own;
        for (const ChromosomeBlock& block : map.blocks) {
          if (block.nameIndex == n) own.push_back(&block);
        }
        if (own.empty()) continue;
        ASSERT_LT(entry, view.chromosomes.size()) << label;
        const ChromosomeView& chromosome = view.chromosomes[entry++];
        EXPECT_EQ(chromosome.name, map.chromosomeNames[n]) << label;
        ASSERT_EQ(chromosome.segments.size(), own.size()) << label << ", " << chromosome.name;
        std::size_t markers = 0;
        std::size_t kept = 0;
        for (std::size_t s = 0; s < own.size(); ++s) {
          const MarkerSegment& segment = chromosome.segments[s];
          EXPECT_EQ(segment.position.data(), map.positions.data() + own[s]->first) << label;
          EXPECT_EQ(segment.position.size(), own[s]->count) << label;
          EXPECT_EQ(segment.keep.data(), run.selection.keep.data() + own[s]->first) << label;
          EXPECT_EQ(segment.keep.size(), own[s]->count) << label;
          markers += own[s]->count;
          kept += run.selection.countKeptIn(own[s]->first, own[s]->count);
        }
        EXPECT_EQ(chromosome.markers, markers) << label << ", " << chromosome.name;
        EXPECT_EQ(chromosome.kept, kept) << label << ", " << chromosome.name;
      }
      EXPECT_EQ(view.chromosomes.size(), entry) << label;
    }
  }
}

}  // namespace
}  // namespace sparsik
