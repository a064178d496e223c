// The text of the records a run may write, kept while the survey reads them, so that the
// writer need not read the input a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/grid_selection.h"
#include "engine/map_scanner.h"

namespace sparsik {

/// Records kept as text: each one's fields joined by tabs, a line each, in record order.
struct KeptText {
  bool complete = false;               ///< kept for the whole input, within its limit
  std::vector<std::uint32_t> records;  ///< the records' indexes, increasing
  std::string text;
};

/// Collects, batch by batch, at least the records that the grid at a density known before
/// the read keeps, and those without a position (0): what a run at that density writes. More
/// may be kept (the last record of each batch, which the next batch may still select). When
/// the text would pass `limit` bytes the collection is given up and holds nothing.
class KeptTextCollector {
 public:
  /// `step` is the grid's (gridStep); `scale` multiplies each position first, as the survey
  /// does for Morgans read as cM (1 otherwise).
  KeptTextCollector(double step, double scale, std::size_t limit);

  /// Takes the batch that `scanner` has just read into `facts`.
  void take(const MapScanner& scanner, const BatchFacts& facts);

  /// What was kept; complete unless the limit was passed.
  KeptText finish();

 private:
  // Keeps record `record` of the batch unless it is the one kept last.
  void keep(const MapScanner& scanner, const BatchFacts& facts, std::size_t record);

  GridCursor cursor_;
  double scale_;
  std::size_t limit_;
  bool givenUp_ = false;
  KeptText kept_;
  MapRecord fields_;
};

}  // namespace sparsik
