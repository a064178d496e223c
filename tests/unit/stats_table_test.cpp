// The statistics table: rows in order of first appearance, NA where a figure is undefined,
// and the whole-map row's mean over the number of gaps.
#include "report/stats_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sparsik {
namespace {

// A chromosome's positions and keep flags, owned by the test.
struct Markers {
  std::string name;
  std::vector<double> position;
  // One flag for each position, 0 or 1, since viewOf adds them up to get the kept count.
  std::vector<std::uint8_t> keep;
};

// The view of `chromosomes`, one segment each (two when `split` names a position to cut at).
MapView viewOf(const std::vector<Markers>& chromosomes, bool basePairs = false,
               std::size_t split = 0) {
  MapView view;
  view.basePairs = basePairs;
  std::vector<std::size_t> segmentCounts;
  for (const Markers& m : chromosomes) {
    const std::span<const double> position(m.position);
    const std::span<const std::uint8_t> keep(m.keep);
    const std::size_t before = view.segmentStore.size();
    if (split > 0 && split < position.size()) {
      view.segmentStore.push_back({position.first(split), keep.first(split)});
      view.segmentStore.push_back({position.subspan(split), keep.subspan(split)});
    } else {
      view.segmentStore.push_back({position, keep});
    }
    segmentCounts.push_back(view.segmentStore.size() - before);
    ChromosomeView c;
    c.name = m.name;
    c.markers = m.position.size();
    for (std::uint8_t k : m.keep) c.kept += k;
    view.chromosomes.push_back(c);
  }
  // The store is whole now: the chromosomes' spans into it stay where they are.
  std::size_t first = 0;
  for (std::size_t i = 0; i < view.chromosomes.size(); ++i) {
    view.chromosomes[i].segments =
        std::span<const MarkerSegment>(view.segmentStore).subspan(first, segmentCounts[i]);
    first += segmentCounts[i];
  }
  return view;
}

constexpr const char* kHeader =
    "chromosome\tmarkers_read\tmarkers_with_position\tkept\tmean_gap\tsd_gap\tmin_gap\tmax_gap\t"
    "largest_gap_start\tunit\tlargest_gap_chromosome\n";

TEST(StatsTable, RowsAndFigures) {
  struct Case {
    const char* what;
    std::vector<Markers> chromosomes;
    bool basePairs;
    std::size_t split;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"names keep their order of appearance; all divides by the gaps",
       {{"2", {1, 1.5}, {1, 1}}, {"10", {0, 2, 5}, {0, 1, 1}}, {"1", {4}, {1}}},
       false,
       0,
       "2\t2\t2\t2\t0.5\t0\t0.5\t0.5\t1\tcM\tNA\n"
       "10\t3\t2\t2\t3\t0\t3\t3\t2\tcM\tNA\n"
       "1\t1\t1\t1\tNA\tNA\tNA\tNA\tNA\tcM\tNA\n"
       "all\t6\t5\t5\t1.75\t1.25\t0.5\t3\t2\tcM\t10\n"},
      {"equal largest gaps: the first chromosome holds it; base pairs",
       {{"a", {100, 300}, {1, 1}}, {"b", {50, 250}, {1, 1}}},
       true,
       0,
       "a\t2\t2\t2\t200\t0\t200\t200\t100\tbp\tNA\n"
       "b\t2\t2\t2\t200\t0\t200\t200\t50\tbp\tNA\n"
       "all\t4\t4\t4\t200\t0\t200\t200\t100\tbp\ta\n"},
      {"a recurring name: its gap crosses its runs; negative gaps count",
       {{"1", {1, 3, 2, 6}, {1, 1, 1, 0}}},
       false,
       2,
       "1\t4\t4\t3\t0.5\t1.5\t-1\t2\t1\tcM\tNA\n"
       "all\t4\t4\t3\t0.5\t1.5\t-1\t2\t1\tcM\t1\n"},
      {"nothing kept",
       {{"1", {1, 2}, {0, 0}}},
       false,
       0,
       "1\t2\t2\t0\tNA\tNA\tNA\tNA\tNA\tcM\tNA\nall\t2\t2\t0\tNA\tNA\tNA\tNA\tNA\tcM\tNA\n"},
      {"no chromosome", {}, false, 0, "all\t0\t0\t0\tNA\tNA\tNA\tNA\tNA\tcM\tNA\n"},
  };
  for (const Case& c : cases) {
    const MapView view = viewOf(c.chromosomes, c.basePairs, c.split);
    // On this thread, and with the rows made in parallel tasks of one and of two rows.
    for (std::size_t rowsPerTask : {0, 1, 2}) {
      EXPECT_EQ(statsTableText(view, rowsPerTask), kHeader + c.rows)
          << c.what << ", " << rowsPerTask;
    }
  }
}

TEST(StatsTable, RowsMadeInParallelAreTheRowsMadeInOrder) {
  // More chromosomes than a wave of tasks holds, so that each task's text is used again; some
  // keep nothing, some are split in two segments, and the whole map's largest gap lies late.
  std::vector<Markers> chromosomes;
  for (int c = 0; c < 300; ++c) {
    Markers m{"ctg" + std::to_string(c), {}, {}};
    for (int k = 0; k < c % 5; ++k) {
      m.position.push_back(1 + c * 0.01 + k * (c % 7) * 0.25);
      m.keep.push_back(c % 11 == 0 ? 0 : 1);
    }
    chromosomes.push_back(m);
  }
  chromosomes[290].position = {0, 1, 1000};
  chromosomes[290].keep = {1, 1, 1};
  const MapView view = viewOf(chromosomes, false, 1);
  const std::string inOrder = statsTableText(view, 0);
  ASSERT_NE(inOrder.find("\tcM\tctg290\n"), std::string::npos);
  for (std::size_t rowsPerTask : {1, 3, 7, 64, 1000}) {
    EXPECT_EQ(statsTableText(view, rowsPerTask), inOrder) << rowsPerTask;
  }
}

}  // namespace
}  // namespace sparsik
