// Text-to-number conversions of map fields and option values.
#pragma once

#include <cstdint>
#include <string_view>

namespace sparsik {

/// Length of the longest prefix of `text` that forms a decimal floating-point number: an
/// optional sign, digits with an optional decimal point (at least one digit), then an optional
/// exponent (e or E, an optional sign, at least one digit). 0 when there is none. Hexadecimal,
/// "inf" and "nan" texts count only as far as they begin with such a number.
std::size_t decimalPrefixLength(std::string_view text);

/// Converts the leading decimal number of `text` (see decimalPrefixLength) to the nearest
/// double, as strtod would: out-of-range values become +-infinity or 0 (or a subnormal).
/// A text without a leading decimal number gives 0. No white space is skipped.
double parseDecimal(std::string_view text);

/// The value of a -t, -p or -b argument: leading white space is skipped, then parseDecimal.
double parseDecimalArgument(std::string_view text);

/// The value of a -s argument: leading white space is skipped, then an optional sign and
/// decimal digits are read as a signed integer clamped to the signed 32-bit range (no digits
/// give 0); the result is returned as an unsigned 32-bit count (-1 becomes 4294967295).
/// That wrap of negative counts is the historical rule, kept on purpose: the search then
/// refuses the count with its usual message.
std::uint32_t parseCountArgument(std::string_view text);

/// True for the six white-space bytes: space, \t, \n, \v, \f, \r.
constexpr bool isSpaceByte(char c) {
  return c == ' ' || (static_cast<unsigned char>(c) >= 9 && static_cast<unsigned char>(c) <= 13);
}

}  // namespace sparsik
