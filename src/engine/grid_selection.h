// Grid selection: which SNPs of one block stay in the thinned map.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/huge_pages.h"

namespace sparsik {

/// A flag per record, 1 where the record is kept; new flags are left as memory had them.
using KeepFlags = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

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

/// The grid rule of one block one position at a time, for a reader that does not hold the
/// whole block: each call takes the block's next position and says which mark, if any, the
/// rule keeps because of it. A mark is kept either when it is taken or, as the previous
/// mark, when the next one is; so once a mark's next one is taken, its fate is settled.
class GridCursor {
 public:
  enum class Decision : std::uint8_t { none, keepCurrent, keepPrevious };

  explicit GridCursor(double step) : step_(step) {}

  /// The next position is the first of a new block.
  void startBlock() { first_ = true; }

  /// Takes positions[0, count), each times `scale`, as take() would, up to the first that
  /// take() could keep or that is 0 (a missing position), and returns how many it took: none
  /// of them is kept. Call only after the block's first position.
  std::size_t takeUntilEvent(const double* positions, std::size_t count, double scale) {
    std::size_t taken = 0;
    // Four at a time with no branch between them, so the compiler compares them together.
    while (taken + 4 <= count) {
      const double a = positions[taken] * scale, b = positions[taken + 1] * scale;
      const double c = positions[taken + 2] * scale, d = positions[taken + 3] * scale;
      if ((a > target_) | (b > target_) | (c > target_) | (d > target_) | (a == 0) | (b == 0) |
          (c == 0) | (d == 0)) {
        break;
      }
      taken += 4;
    }
    while (taken < count) {
      const double p = positions[taken] * scale;
      if (p > target_ || p == 0) break;
      ++taken;
    }
    if (taken > 0) {
      previous_ = positions[taken - 1] * scale;
      previousKept_ = false;
    }
    return taken;
  }

  /// Takes the block's next position.
  Decision take(double position) {
    if (first_) {
      first_ = false;
      lastChosen_ = position;
      target_ = position + step_;
      previous_ = position;
      previousKept_ = true;
      return Decision::keepCurrent;
    }
    const double before = previous_;
    const bool beforeKept = previousKept_;
    previous_ = position;
    previousKept_ = false;
    if (!(position > target_)) return Decision::none;
    // The second mark has no previous candidate of its own and is chosen when it lies beyond
    // the target. Taking the first mark as its candidate does just that: the first mark is
    // always kept, and a kept candidate yields to the current mark.
    const bool takeCurrent = (target_ - before) > (position - target_) || beforeKept;
    const double chosen = takeCurrent ? position : before;
    Decision decision = Decision::none;
    if (chosen != lastChosen_) {
      decision = takeCurrent ? Decision::keepCurrent : Decision::keepPrevious;
      previousKept_ = takeCurrent;
    }
    lastChosen_ = chosen;
    target_ = advanceTarget(target_, step_, lastChosen_);
    return decision;
  }

 private:
  double step_;
  bool first_ = true;
  double lastChosen_ = 0;
  double target_ = 0;
  double previous_ = 0;  ///< the position taken last
  bool previousKept_ = false;
};

/// Sets `keep` on the selected marks of one block for grid points `step` apart, anchored on
/// its first mark, and returns how many it kept. Every flag must be clear on entry. The
/// block is `count` positions and flags; the arguments travel in registers, where a
/// PendingMarks passed by value goes through memory, a cost a million small blocks feel.
std::uint32_t selectOnGrid(const double* position, std::uint8_t* keep, std::size_t count,
                           double step);
/// The same, for the block `marks`.
inline std::uint32_t selectOnGrid(PendingMarks marks, double step) {
  return selectOnGrid(marks.position.data(), marks.keep.data(), marks.position.size(), step);
}

}  // namespace sparsik
