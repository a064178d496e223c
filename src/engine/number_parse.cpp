#include "engine/number_parse.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace sparsik {
namespace {

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Powers of ten that are exact doubles.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

double convertGenerally(std::string_view number) {
  std::string_view unsigned_part = number;
  if (unsigned_part.front() == '+') unsigned_part.remove_prefix(1);  // from_chars takes no '+'
  double value = 0.0;
  auto [end, error] =
      std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), value);
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves the value alone out of range; strtod gives +-HUGE_VAL or 0.
    std::string copy(number);
    return std::strtod(copy.c_str(), nullptr);
  }
  (void)end;
  return value;
}

std::string_view skipLeadingSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpaceByte(text[i])) ++i;
  return text.substr(i);
}

}  // namespace

std::size_t decimalPrefixLength(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissaDigits = 0;
  while (i < n && isDigit(text[i])) ++i, ++mantissaDigits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && isDigit(text[i])) ++i, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < n && isDigit(text[j])) {
      while (j < n && isDigit(text[j])) ++j;
      i = j;
    }
  }
  return i;
}

double parseDecimal(std::string_view text) {
  // One pass for the usual case: plain digits with an optional point, no exponent, a
  // mantissa of at most 2^53 (so it is an exact double) and at most 22 fraction digits (so
  // the power of ten is one too). Everything else takes the careful road.
  const char* p = text.data();
  const char* const end = p + text.size();
  bool negative = false;
  if (p != end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  std::uint64_t mantissa = 0;
  int digits = 0;
  int fractionDigits = 0;
  while (p != end && isDigit(*p)) {
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p++ - '0');
    ++digits;
  }
  if (p != end && *p == '.') {
    ++p;
    while (p != end && isDigit(*p)) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p++ - '0');
      ++digits;
      ++fractionDigits;
    }
  }
  if (digits == 0) return 0.0;
  const bool exponentFollows = p != end && (*p == 'e' || *p == 'E');
  if (digits > 19 || mantissa > (std::uint64_t{1} << 53) || fractionDigits > 22 ||
      exponentFollows) {
    return convertGenerally(text.substr(0, decimalPrefixLength(text)));
  }
  // Both operands are exact, so the one division rounds correctly.
  double magnitude = static_cast<double>(mantissa);
  if (fractionDigits > 0) magnitude /= kExactPowersOfTen[fractionDigits];
  return negative ? -magnitude : magnitude;
}

double parseDecimalArgument(std::string_view text) {
  return parseDecimal(skipLeadingSpace(text));
}

std::uint32_t parseCountArgument(std::string_view text) {
  text = skipLeadingSpace(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kLimit) magnitude = kLimit;  // saturate: the result is clamped anyway
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max())
    value = std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min())
    value = std::numeric_limits<std::int32_t>::min();
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

}  // namespace sparsik
