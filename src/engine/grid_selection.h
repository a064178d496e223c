// Grid selection: which SNPs of one block stay in the thinned map.
#pragma once

#include <cstdint>
#include <span>

namespace sparsik {

/// The positions and keep flags of one block's records, in file order.
struct PendingMarks {
  std::span<const double> position;
  std::span<std::uint8_t> keep;
};

/// Moves `target` past `lastChosen` as repeated addition of `step` does: `step` is added once,
/// then again while `lastChosen >= target`. The result is bit for bit that of the additions,
/// but long runs of additions are taken in strides, so a gap of any length costs little.
/// Where the additions could never pass `lastChosen` (a step too small to change the target,
/// a step that is not positive, an infinite position) the target becomes the smallest double
/// above `lastChosen` (+infinity for +infinity).
double advanceTarget(double target, double step, double lastChosen);

/// Sets `keep` on the selected marks of one block for grid points `step` apart, anchored on
/// its first mark, and returns how many it kept. Every flag must be clear on entry.
std::uint32_t selectOnGrid(PendingMarks marks, double step);

}  // namespace sparsik
