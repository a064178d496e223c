// The one walk over the gaps between consecutive kept positions, shared by the statistics
// block, the table and the picture.
#pragma once

namespace sparsik {

/// Fed the kept positions of one chromosome in file order, calls `visit(start, gap)` for each
/// gap: `start` is the position the gap begins at and `gap` the signed difference to the next
/// kept position. Every position takes part, missing (0) and non-finite ones included; a
/// reader that must leave some out (the picture skips gaps that are not finite) filters on
/// `start` and `gap` itself.
class GapWalk {
 public:
  template <typename Visit>
  void add(double position, Visit&& visit) {
    if (started_) visit(previous_, position - previous_);
    started_ = true;
    previous_ = position;
  }

 private:
  bool started_ = false;
  double previous_ = 0;
};

}  // namespace sparsik
