/*
 * Checks that the in-place token conversions return the same double, bit for bit, as parseDecimal.
 * Both tests, one over a fixed list and one over random tokens, feed expectSameAsParseDecimal,
 * which takes parseDecimal as the reference and lays the token out in a tight and a roomy buffer
 * before it calls the fast versions. The AVX2 version is compared just on x86 processors that
 * report the feature at run time.
 */
#include "engine/fast_decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>

#include "engine/number_parse.h"

namespace sparsik {
namespace {

// Comparing bits tells -0 from 0 and lets a NaN equal the same NaN, neither of which == on doubles
// would do.
std::uint64_t bits(double value) {
  return std::bit_cast<std::uint64_t>(value);
}

// Both in-place conversions of `token` (followed by a space, and by room enough for the
// word-at-a-time reads or not) against parseDecimal.
void expectSameAsParseDecimal(const std::string& token) {
  const std::uint64_t expected = bits(parseDecimal(token));
  const std::string tight = token + " ";
  const std::string roomy = token + "\t" + std::string(48, 'x');
  EXPECT_EQ(bits(parseTokenDecimal(tight.data())), expected) << token;
  EXPECT_EQ(bits(parseTokenDecimal(tight.data(), tight.data() + tight.size())), expected) << token;
  EXPECT_EQ(bits(parseTokenDecimal(roomy.data(), roomy.data() + roomy.size())), expected) << token;
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_EQ(bits(parseTokenDecimalAvx2(tight.data(), tight.data() + tight.size())), expected)
        << token;
    EXPECT_EQ(bits(parseTokenDecimalAvx2(roomy.data(), roomy.data() + roomy.size())), expected)
        << token;
  }
#endif
}

TEST(ParseTokenDecimal, EqualsParseDecimalOnEveryForm) {
  const char* const tokens[] = {
      "0",
      "-0",
      "+0",
      "-0.0",
      "1",
      "12345678",
      "123456789",
      "1234567890123456",
      "12345678901234567",
      "9007199254740992",
      "9007199254740993",
      "900719925474099.3",
      "0.1",
      ".5",
      "5.",
      "-.",
      ".",
      "-",
      "+",
      "158.394460",
      "152509313",
      "0.000001",
      "1234567.12345678",
      "0.12345678901234567890123",
      "99999999999999999999",
      "1e3",
      "1E-2",
      "1.5e",
      "NA",
      "nan",
      "inf",
      "0x10",
      "1.5x",
      "12a",
      "1.2.3",
      "00000000000000000001",
      "-123456789012345678",
      "1234567890.123456789",
  };
  for (const char* token : tokens) expectSameAsParseDecimal(token);
}

TEST(ParseTokenDecimal, EqualsParseDecimalOnRandomTokens) {
  std::mt19937_64 random(12);
  // The run has 0 to `most` digits, so a token may end up as a lone sign or point, or empty.
  auto digits = [&](std::size_t most) {
    std::string run(random() % (most + 1), '0');
    for (char& c : run) c = static_cast<char>('0' + random() % 10);
    return run;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string token;
    if (random() % 4 == 0) token += random() % 2 == 0 ? '-' : '+';
    token += digits(random() % 3 == 0 ? 20 : 9);
    if (random() % 2 == 0) {
      token += '.';
      token += digits(random() % 3 == 0 ? 24 : 8);
    }
    if (random() % 20 == 0) {
      token += 'e';
      token += digits(3);
    }
    // '/' and ':' are the ASCII neighbours of '0' and '9', and the last two bytes have the high
    // bit set, so a digit test that is off by one or mishandles signed chars shows here.
    if (random() % 30 == 0) token += static_cast<char>("x:/.\x80\xff"[random() % 6]);
    expectSameAsParseDecimal(token);
  }
}

}  // namespace
}  // namespace sparsik
