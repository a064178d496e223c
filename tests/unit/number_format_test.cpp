/*
 * Checks the text formatGeneral makes of a double against a table, from signed zeros and
 * infinities to both switches between plain and exponent notation.
 */
#include "engine/number_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace sparsik {
namespace {

TEST(FormatGeneral, SixSignificantDigitsAndThreeDigitExponents) {
  // 999999.5 is rounded to six digits before the notation is chosen, so it reads 1e+006.
  const std::pair<double, const char*> cases[] = {
      {2.4, "2.4"},
      {1.0 / 3, "0.333333"},
      {57.142857, "57.1429"},
      {123456, "123456"},
      {1000000, "1e+006"},
      {1234567, "1.23457e+006"},
      {1e-5, "1e-005"},
      {1.5e6, "1.5e+006"},
      {999999.5, "1e+006"},
      {0.0001, "0.0001"},
      {100, "100"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {1e100, "1e+100"},
      {1.25e-300, "1.25e-300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(formatGeneral(value), expected) << expected;
}

}  // namespace
}  // namespace sparsik
