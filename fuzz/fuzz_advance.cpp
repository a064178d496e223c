// advanceTarget against plain repeated addition.
//
// Two triples (target, step, lastChosen) come from each input:
// - a shaped one, built to be one that plain addition resolves within kAdditionLimit
//   additions and that exercises the strides: targets near powers of two and of either sign,
//   steps relative to the target's spacing (halfway steps included) or to its magnitude, and
//   a last chosen position a given number of steps away, nudged by a few ulps;
// - the raw bits of the input as three doubles, any values at all (negative, zero, NaN,
//   infinite, any gap).
// Where plain addition gets to an end within kAdditionLimit additions (it passes lastChosen,
// or it stops moving, where the result is the smallest double above lastChosen, +infinity for
// +infinity) the result must be bit for bit that end. Otherwise the result must lie above
// lastChosen and at or above where the additions got to. A hang shows up as a timeout.
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/grid_selection.h"

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr long kAdditionLimit = 100000;

std::uint64_t bitsOf(double value) {
  return std::bit_cast<std::uint64_t>(value);
}

// Reads the input front to back; bytes past its end read as zero.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint64_t take(int byteCount) {
    std::uint64_t value = 0;
    for (int i = 0; i < byteCount; ++i) {
      const std::uint64_t byte = pos_ < size_ ? data_[pos_] : 0;
      ++pos_;
      value |= byte << (8 * i);
    }
    return value;
  }
  double takeDouble() { return std::bit_cast<double>(take(8)); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Triple {
  double target;
  double step;
  double lastChosen;
};

// The outcome of plain repeated addition, as far as kAdditionLimit additions take it.
struct PlainOutcome {
  bool resolved;  ///< it got to an end: `target` is the result
  double target;  ///< the result, or where the additions got to
};

PlainOutcome addPlainly(Triple t) {
  double target = t.target + t.step;
  for (long n = 1; t.lastChosen >= target; ++n) {
    if (t.lastChosen == kInfinity) return {true, kInfinity};
    const double next = target + t.step;
    // Once an addition leaves the target where it is, or moves it down, no later one passes
    // lastChosen.
    if (!(next > target)) return {true, std::nextafter(t.lastChosen, kInfinity)};
    if (n == kAdditionLimit) return {false, target};
    target = next;
  }
  return {true, target};
}

[[noreturn]] void fail(const char* what, Triple t, double actual, double expected) {
  std::fprintf(stderr,
               "fuzz_advance: %s\n"
               "  target     %.17g (bits %016" PRIx64
               ")\n"
               "  step       %.17g (bits %016" PRIx64
               ")\n"
               "  lastChosen %.17g (bits %016" PRIx64
               ")\n"
               "  advanceTarget %.17g (bits %016" PRIx64
               ")\n"
               "  additions     %.17g (bits %016" PRIx64 ")\n",
               what, t.target, bitsOf(t.target), t.step, bitsOf(t.step), t.lastChosen,
               bitsOf(t.lastChosen), actual, bitsOf(actual), expected, bitsOf(expected));
  std::abort();
}

void check(Triple t) {
  const double actual = sparsik::advanceTarget(t.target, t.step, t.lastChosen);
  const PlainOutcome plain = addPlainly(t);
  if (plain.resolved) {
    const bool same =
        bitsOf(actual) == bitsOf(plain.target) || (std::isnan(actual) && std::isnan(plain.target));
    if (!same) fail("advanceTarget differs from repeated addition", t, actual, plain.target);
    return;
  }
  // The additions went on past the limit: they move up steadily from a finite lastChosen.
  if (!(actual > t.lastChosen))
    fail("advanceTarget stops at or below lastChosen", t, actual, plain.target);
  if (!(actual >= plain.target)) {
    fail("advanceTarget falls behind the additions", t, actual, plain.target);
  }
}

// `x` moved by `ulps` representable doubles (negative: down).
double nudge(double x, int ulps) {
  for (; ulps > 0; --ulps) x = std::nextafter(x, kInfinity);
  for (; ulps < 0; ++ulps) x = std::nextafter(x, -kInfinity);
  return x;
}

double spacingOf(double x) {
  const double magnitude = std::fabs(x);
  return std::nextafter(magnitude, kInfinity) - magnitude;
}

double makeTarget(ByteReader& in, unsigned shape) {
  const bool negative = (in.take(1) & 1) != 0;
  double magnitude = 0.0;
  switch (shape & 3) {
    case 0:  // any finite value
      magnitude = std::fabs(in.takeDouble());
      break;
    case 1: {  // a few ulps from a power of two, subnormals to the largest
      const int exponent = static_cast<int>(in.take(2) % 2099) - 1074;
      magnitude = nudge(std::ldexp(1.0, exponent), static_cast<int>(in.take(1) % 33) - 16);
      break;
    }
    case 2:  // a position as a map holds it: a decimal with a few places
      magnitude = static_cast<double>(in.take(4)) / 1000.0;
      break;
    default:  // zero or one of the smallest doubles
      magnitude = static_cast<double>(in.take(1) % 8) * std::numeric_limits<double>::denorm_min();
      break;
  }
  return negative ? -magnitude : magnitude;
}

double makeStep(ByteReader& in, unsigned shape, double target) {
  switch ((shape >> 2) & 3) {
    case 0:  // any positive value
      return std::fabs(in.takeDouble());
    case 1: {  // a multiple of the target's spacing: 0.5, 1.5, 2.5 ... are halfway steps
      const double multiple = static_cast<double>(in.take(2) % 4096) / 8.0;
      return spacingOf(target) * multiple;
    }
    case 2: {  // a fraction of the target's magnitude, so the additions cross binades
      const int shift = static_cast<int>(in.take(1) % 64);
      const double fraction = 1.0 + static_cast<double>(in.take(2)) / 65536.0;
      const double base = target == 0 ? 1.0 : std::fabs(target);
      return std::ldexp(base * fraction, -shift);
    }
    default: {  // a grid step as the program computes it, 1 / density (times 10^6)
      const double density = static_cast<double>(in.take(3) % 100000 + 1) / 100.0;
      const double step = 1.0 / density;
      return (in.take(1) & 1) != 0 ? step * 1000000.0 : step;
    }
  }
}

Triple makeShaped(ByteReader& in) {
  const auto shape = static_cast<unsigned>(in.take(1));
  Triple t{};
  t.target = makeTarget(in, shape);
  t.step = makeStep(in, shape, t.target);
  const auto steps = static_cast<double>(in.take(3) % (kAdditionLimit + 1));
  const int ulps = static_cast<int>(in.take(1) % 65) - 32;
  t.lastChosen = nudge(
      (shape & 0x10) != 0 ? std::fma(steps, t.step, t.target) : t.target + steps * t.step, ulps);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader raw(data, size);
  Triple any{};
  any.target = raw.takeDouble();
  any.step = raw.takeDouble();
  any.lastChosen = raw.takeDouble();
  check(any);

  ByteReader shaped(data, size);
  const Triple t = makeShaped(shaped);
  if (std::isfinite(t.target) && std::isfinite(t.step) && std::isfinite(t.lastChosen) &&
      t.step > 0 && t.target + t.step > t.target) {
    check(t);
  }
  return 0;
}
