/*
 * Checks how text becomes numbers, by tables of edge cases and by comparison with strtod on
 * generated text. decimalPrefixLength tells how much of a text parseDecimal reads, so each table
 * row checks the two together. The argument readers differ from them: one skips leading white
 * space, and the other turns an integer into 32 unsigned bits.
 */
#include "engine/number_parse.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace sparsik {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct DecimalCase {
  const char* text;
  double expected;
  // Characters read from the start, sign and exponent included; 0 means no number, and the value
  // is then 0. In "1e+" the exponent has no digits, so only the 1 counts.
  std::size_t prefix;
};

TEST(ParseDecimal, ReadsOnlyTheLeadingDecimalNumber) {
  const DecimalCase cases[] = {
      {"2.4", 2.4, 3},
      {"0.50", 0.5, 4},
      {"-.5", -0.5, 3},
      {"+.5", 0.5, 3},
      {"5.", 5.0, 2},
      {"00012", 12.0, 5},
      {"1e5x", 1e5, 3},
      {"1E-3", 1e-3, 4},
      {"1e", 1.0, 1},
      {"1e+", 1.0, 1},
      {"2.5e+3cM", 2500, 6},
      {"12abc", 12, 2},
      {"0x1A", 0.0, 1},
      {"inf", 0.0, 0},
      {"-infinity", 0.0, 0},
      {"nan", 0.0, 0},
      {"NA", 0.0, 0},
      {".", 0.0, 0},
      {"-", 0.0, 0},
      {"", 0.0, 0},
      {"+-1", 0.0, 0},
      {"1e999", kInf, 5},
      {"-1e999", -kInf, 6},
      {"1e-400", 0.0, 6},
      {"16051347", 16051347, 8},
      {"0.000000", 0.0, 8},
      {"123456789012345678901234", 1.2345678901234568e23, 24},
  };
  for (const DecimalCase& c : cases) {
    EXPECT_EQ(decimalPrefixLength(c.text), c.prefix) << c.text;
    EXPECT_EQ(parseDecimal(c.text), c.expected) << c.text;
  }
  // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign bit is checked apart.
  EXPECT_TRUE(std::signbit(parseDecimal("-0")));
  EXPECT_EQ(parseDecimal("4e-320"), std::strtod("4e-320", nullptr));  // subnormal, as strtod
}

// The quick conversion of short numbers must round exactly as strtod does.
TEST(ParseDecimal, AgreesWithStrtodBitForBit) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937_64 random(20261222);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    if (random() % 4 == 0) text += '-';
    const int intDigits = static_cast<int>(random() % 12);
    const int fracDigits = static_cast<int>(random() % 12);
    for (int d = 0; d < intDigits; ++d) text += static_cast<char>('0' + random() % 10);
    // With no integer digits, a point and at least one digit follow, so a text is never without
    // digits.
    if (fracDigits > 0 || intDigits == 0) {
      text += '.';
      for (int d = 0; d < std::max(fracDigits, 1); ++d)
        text += static_cast<char>('0' + random() % 10);
    }
    if (random() % 8 == 0) {
      text += 'e';
      text += std::to_string(static_cast<int>(random() % 80) - 40);
    }
    const double expected = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parseDecimal(text)),
              std::bit_cast<std::uint64_t>(expected))
        << text;
  }
}

TEST(ParseDecimalArgument, SkipsLeadingWhiteSpace) {
  EXPECT_EQ(parseDecimalArgument(" \t\n2.5"), 2.5);
  EXPECT_EQ(parseDecimalArgument("x2.5"), 0.0);
}

TEST(ParseCountArgument, ReadsLikeStrtolClampedToInt32) {
  // The value is clamped as a signed number, then taken as unsigned: -1 becomes 4294967295, while
  // 2147483648 stops at 2147483647.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"10", 10},
      {" +5", 5},
      {"12x", 12},
      {"-1", 4294967295u},
      {"2147483647", 2147483647u},
      {"2147483648", 2147483647u},
      {"99999999999999999999999", 2147483647u},
      {"-2147483648", 2147483648u},
      {"-2147483649", 2147483648u},
      {"abc", 0},
      {"", 0},
      {"1.5e3", 1},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseCountArgument(text), expected) << text;
}

}  // namespace
}  // namespace sparsik
