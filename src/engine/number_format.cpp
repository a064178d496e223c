/*
 * Turns doubles and counts into text with std::to_chars, which ignores the locale; the append
 * functions format into a stack buffer and add it to the caller's string, and the format functions
 * wrap them around a new one.
 */
#include "engine/number_format.h"

#include <charconv>
#include <cstring>

namespace sparsik {

void appendGeneral(std::string& out, double value) {
  char buffer[64];
  char* end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6).ptr;
  char* exponent =
      static_cast<char*>(std::memchr(buffer, 'e', static_cast<std::size_t>(end - buffer)));
  // Fixed notation, inf and nan contain no 'e', so they go out unchanged.
  if (exponent == nullptr) {
    out.append(buffer, static_cast<std::size_t>(end - buffer));
    return;
  }
  // to_chars writes at least two exponent digits; the console writes at least three.
  const char* digits = exponent + 2;  // past 'e' and the sign
  out.append(buffer, static_cast<std::size_t>(digits - buffer));
  // For 1e+06, two digits follow the sign, so one zero gives 1e+006; 1e+100 gets none.
  for (auto written = end - digits; written < 3; ++written) out.push_back('0');
  out.append(digits, static_cast<std::size_t>(end - digits));
}

std::string formatGeneral(double value) {
  std::string text;
  appendGeneral(text, value);
  return text;
}

void appendCount(std::string& out, std::uint64_t count) {
  char buffer[24];
  // The largest 64-bit count has 20 digits, so it fits.
  char* end = std::to_chars(buffer, buffer + sizeof buffer, count).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

std::string formatRoundTrip(double value) {
  std::string text;
  appendRoundTrip(text, value);
  return text;
}

void appendRoundTrip(std::string& out, double value) {
  char buffer[64];
  // The exponent is not padded here: 1e6 gives 1e+06, not 1e+006.
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

}  // namespace sparsik
