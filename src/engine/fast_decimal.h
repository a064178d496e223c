// The conversion of a position field in place, for the reading pass.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/number_parse.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

namespace detail {

inline std::uint64_t load8(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The number of leading decimal digits of the 8 bytes in `word` (first byte lowest).
inline int leadingDigits(std::uint64_t word) {
  constexpr std::uint64_t kLow = 0x0f0f0f0f0f0f0f0f, kHigh = 0xf0f0f0f0f0f0f0f0;
  // A byte is a digit when its high nibble is 3 and its low nibble is below 10; no sum
  // carries from one byte into the next.
  const std::uint64_t wrong =
      ((word & kHigh) ^ 0x3030303030303030) | (((word & kLow) + 0x0606060606060606) & kHigh);
  const std::uint64_t flags =
      (((wrong & 0x7f7f7f7f7f7f7f7f) + 0x7f7f7f7f7f7f7f7f) | wrong) & 0x8080808080808080;
  return flags == 0 ? 8 : std::countr_zero(flags) / 8;
}

// The value of the first `n` (1 to 8) digits of `word`.
inline std::uint64_t digitsValue(std::uint64_t word, int n) {
  std::uint64_t v = (word & 0x0f0f0f0f0f0f0f0f) << (8 * (8 - n));  // the digits end the word
  v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ff;
  v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffff;
  return (v * 10000 + (v >> 32)) & 0xffffffff;
}

// Reads a run of at most 15 digits at `p` into `value`, returning its length; 16 (and no
// value) when the run is longer. `p` must have 16 readable bytes.
inline int digitRun(const char* p, std::uint64_t& value) {
  const std::uint64_t first = load8(p);
  const int n = leadingDigits(first);
  if (n < 8) {
    value = n == 0 ? 0 : digitsValue(first, n);
    return n;
  }
  const std::uint64_t second = load8(p + 8);
  const int m = leadingDigits(second);
  if (m == 8) return 16;
  constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  value = digitsValue(first, 8) * kPowers[m] + (m == 0 ? 0 : digitsValue(second, m));
  return 8 + m;
}

}  // namespace detail

/// parseTokenDecimal, eight digits at a time where `end - token` leaves room to read ahead:
/// the same mantissa, digit count and fraction length, so the same value bit for bit.
/// Bytes up to `end` must be readable.
inline double parseTokenDecimal(const char* token, const char* end) {
  if (end - token < 40) return parseTokenDecimal(token);
  static constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  static constexpr std::uint64_t kPowers[] = {1,
                                              10,
                                              100,
                                              1000,
                                              10000,
                                              100000,
                                              1000000,
                                              10000000,
                                              100000000,
                                              1000000000,
                                              10000000000,
                                              100000000000,
                                              1000000000000,
                                              10000000000000,
                                              100000000000000,
                                              1000000000000000};
  const char* p = token;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  std::uint64_t whole = 0;
  const int wholeDigits = detail::digitRun(p, whole);
  if (wholeDigits == 16) return parseTokenDecimal(token);
  p += wholeDigits;
  std::uint64_t fraction = 0;
  int fractionDigits = 0;
  if (*p == '.') {
    ++p;
    fractionDigits = detail::digitRun(p, fraction);
    if (fractionDigits == 16) return parseTokenDecimal(token);
    p += fractionDigits;
  }
  const int digits = wholeDigits + fractionDigits;
  if (!isSpaceByte(*p) || digits == 0 || digits > 19) return parseTokenDecimal(token);
  // At most 19 digits: the mantissa fits, exactly as the digit loop builds it.
  const std::uint64_t mantissa = whole * kPowers[fractionDigits] + fraction;
  if (mantissa > (std::uint64_t{1} << 53)) return parseTokenDecimal(token);
  double magnitude = static_cast<double>(mantissa);
  if (fractionDigits > 0) magnitude /= kExactPowersOfTen[fractionDigits];
  return negative ? -magnitude : magnitude;
}

#if defined(__x86_64__) || defined(__i386__)

/// parseTokenDecimal(token, end) with AVX2 and its narrower forms: call only where the
/// processor runs AVX2 code. A token of at most 16 digits with an optional point, all within
/// its first 16 bytes, is read from one 16-byte load: the digits are moved to the end of a
/// register, the point squeezed out, and summed two, four and eight at a time. That is the
/// same mantissa and fraction length, so the same value. Any other token (a sign, more
/// digits, a mantissa above 2^53) goes to parseTokenDecimal. Bytes up to `end` must be
/// readable.
__attribute__((target("avx2"))) inline double parseTokenDecimalAvx2(const char* token,
                                                                    const char* end) {
  if (end - token < 40) return parseTokenDecimal(token, end);
  static constexpr double kExactPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const __m128i digits =
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(token)), _mm_set1_epi8('0'));
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digits, _mm_set1_epi8(9)), digits);
  // Bits 16 and up are set: no run of digits reaches past the load.
  const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(isDigit));
  const auto wholeDigits = static_cast<unsigned>(std::countr_zero(others));
  unsigned after = wholeDigits;  // the byte after the number
  if (token[wholeDigits] == '.') {
    after = static_cast<unsigned>(std::countr_zero(others & ~((2u << wholeDigits) - 1)));
  }
  const unsigned fractionDigits = after == wholeDigits ? 0 : after - wholeDigits - 1;
  const unsigned count = wholeDigits + fractionDigits;
  if (after >= 16 || count == 0 || !isSpaceByte(token[after])) {
    return parseTokenDecimal(token, end);
  }
  // Byte j of the aligned digits is digit j - (16 - count), skipping the point; none (zero)
  // before the first.
  const __m128i k =
      _mm_sub_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                   _mm_set1_epi8(static_cast<char>(16 - count)));
  const __m128i pastPoint = _mm_cmpgt_epi8(k, _mm_set1_epi8(static_cast<char>(wholeDigits - 1)));
  const __m128i index =
      _mm_or_si128(_mm_sub_epi8(k, pastPoint), _mm_cmpgt_epi8(_mm_setzero_si128(), k));
  const __m128i aligned = _mm_shuffle_epi8(digits, index);
  const __m128i pairs = _mm_maddubs_epi16(
      aligned, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
  const __m128i eights = _mm_madd_epi16(_mm_packus_epi32(fours, fours),
                                        _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
  const std::uint64_t mantissa =
      std::uint64_t{static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights))} * 100000000 +
      static_cast<std::uint32_t>(_mm_extract_epi32(eights, 1));
  if (mantissa > (std::uint64_t{1} << 53)) return parseTokenDecimal(token, end);
  double magnitude = static_cast<double>(mantissa);
  if (fractionDigits > 0) magnitude /= kExactPowersOfTen[fractionDigits];
  return magnitude;
}

#endif

}  // namespace sparsik
