// The conversion of a position field in place, for the reading pass.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/number_parse.h"

namespace sparsik {

/// The value of the token that starts at `token`: bit for bit parseDecimal of the whole
/// token. The token must be followed in memory by a white-space byte, as every field of a
/// complete record is.
///
/// It takes the same road as parseDecimal: plain digits with an optional point, at most 19
/// digits, a mantissa of at most 2^53 and at most 22 fraction digits are converted as the
/// exact mantissa divided by an exact power of ten, one correctly rounded division. Any
/// other token (an exponent, more digits, trailing letters, no digits) goes to parseDecimal.
inline double parseTokenDecimal(const char* token) {
  static constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - '0'); };
  const char* p = token;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  std::uint64_t mantissa = 0;
  int digits = 0;
  int fractionDigits = 0;
  for (unsigned d; (d = digit(*p)) < 10; ++p, ++digits) mantissa = mantissa * 10 + d;
  if (*p == '.') {
    ++p;
    for (unsigned d; (d = digit(*p)) < 10; ++p, ++digits, ++fractionDigits) {
      mantissa = mantissa * 10 + d;
    }
  }
  if (isSpaceByte(*p) && digits > 0 && digits <= 19 && mantissa <= (std::uint64_t{1} << 53) &&
      fractionDigits <= 22) {
    double magnitude = static_cast<double>(mantissa);
    if (fractionDigits > 0) magnitude /= kExactPowersOfTen[fractionDigits];
    return negative ? -magnitude : magnitude;
  }
  const char* end = p;
  while (!isSpaceByte(*end)) ++end;
  return parseDecimal(std::string_view(token, static_cast<std::size_t>(end - token)));
}

}  // namespace sparsik
