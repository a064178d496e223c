#include "engine/grid_selection.h"

#include <cmath>
#include <limits>

namespace sparsik {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Plain additions are exact by definition; below this many remaining steps they are cheaper
// than working out a stride.
constexpr double kPlainAdditionsLimit = 64.0;

// The upper end of the range of doubles around `x` that share its spacing (ulp), moving up:
// for x > 0 the next power of two above x; for x < 0 the power of two at or above x, beyond
// which the spacing halves.
double spacingRangeEnd(double x) {
  int exponent = 0;
  const double fraction = std::frexp(x, &exponent);  // |fraction| in [0.5, 1)
  if (x > 0) return std::ldexp(1.0, exponent);
  return fraction == -0.5 ? x : -std::ldexp(1.0, exponent - 1);
}

// Tries to take many additions of `step` at once from `target` (which is at most
// `lastChosen`); returns the new target, or `target` itself when no stride is safe.
//
// Within a range of doubles of one spacing u, target + step rounds to target + delta with a
// delta that is a fixed multiple of u (a halfway step settles on one delta after the first
// addition, because round-half-even leaves an even multiple that stays even). So when two
// consecutive additions inside one such range add the same delta, k more additions add
// exactly k * delta, as long as they stay inside the range with room for one more step.
double strideTowards(double target, double step, double lastChosen) {
  const double t1 = target + step;
  const double t2 = t1 + step;
  const double t3 = t2 + step;
  if (!(t3 <= lastChosen)) return target;
  const double delta = t3 - t2;
  if (!(delta > 0) || t2 - t1 != delta) return target;
  const double rangeEnd = spacingRangeEnd(t1);
  if (spacingRangeEnd(t3) != rangeEnd) return target;
  const double limit = std::min(lastChosen, rangeEnd - 4 * (delta + step));
  if (!(limit > t3)) return target;
  double strides = std::floor((limit - t3) / delta);
  if (strides < 1) return target;
  double next = std::fma(strides, delta, t3);
  while (strides >= 1 && next > limit) {  // guard the division's rounding
    strides -= 1;
    next = std::fma(strides, delta, t3);
  }
  return next;
}

}  // namespace

double advanceTarget(double target, double step, double lastChosen) {
  target += step;
  while (lastChosen >= target) {
    if (lastChosen == kInfinity) return kInfinity;
    const double next = target + step;
    if (!(next > target)) return std::nextafter(lastChosen, kInfinity);
    if ((lastChosen - target) > kPlainAdditionsLimit * step) {
      const double strided = strideTowards(target, step, lastChosen);
      if (strided != target) {
        target = strided;
        continue;
      }
    }
    target = next;
  }
  return target;
}

std::uint32_t selectOnGrid(const double* position, std::uint8_t* keep, std::size_t count,
                           double step) {
  GridCursor cursor(step);
  std::uint32_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    switch (cursor.take(position[i])) {
      case GridCursor::Decision::none:
        continue;
      case GridCursor::Decision::keepCurrent:
        keep[i] = 1;
        break;
      case GridCursor::Decision::keepPrevious:
        keep[i - 1] = 1;
        break;
    }
    ++kept;
  }
  return kept;
}

}  // namespace sparsik
