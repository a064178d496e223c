// The number conversions against the C library on arbitrary bytes.
//
// - parseDecimal gives, bit for bit, what strtod gives for the decimal prefix of the text
//   (decimalPrefixLength), signed zeros, infinities and subnormals included; where strtod
//   itself reads a plain decimal number from the text, that number is the decimal prefix.
// - parseCountArgument gives strtol's value clamped to the signed 32-bit range and cast to
//   unsigned: both skip the same six white-space bytes in the C locale, which this program
//   never leaves, and both stop at a NUL byte or any other byte that is not part of the
//   number.
// - formatGeneral gives the text of printf's "%.6g" with the exponent widened to three digits,
//   so it reads back to the value rounded to six significant digits; it is fed the first eight
//   input bytes as a double and the value parsed from the text.
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "engine/number_format.h"
#include "engine/number_parse.h"

namespace {

using sparsik::isSpaceByte;

std::uint64_t bitsOf(double value) {
  return std::bit_cast<std::uint64_t>(value);
}

// The text with unprintable bytes escaped, for failure messages.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out.push_back(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    }
  }
  return out;
}

[[noreturn]] void fail(const char* what, std::string_view text, const std::string& detail) {
  std::fprintf(stderr, "fuzz_numbers: %s\n  input: \"%s\"\n  %s\n", what, printable(text).c_str(),
               detail.c_str());
  std::abort();
}

std::string describe(const char* label, double value) {
  char line[96];
  std::snprintf(line, sizeof line, "%s %.17g (bits %016" PRIx64 ")", label, value, bitsOf(value));
  return line;
}

bool sameDouble(double a, double b) {
  return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b));
}

void checkParseDecimal(std::string_view text) {
  const std::size_t length = sparsik::decimalPrefixLength(text);
  if (length > text.size()) fail("decimalPrefixLength runs past the text", text, "");
  const std::string prefix(text.substr(0, length));
  char* end = nullptr;
  const double expected = length == 0 ? 0.0 : std::strtod(prefix.c_str(), &end);
  if (length != 0 && end != prefix.c_str() + length) {
    fail("strtod does not read the whole decimal prefix", text,
         "prefix \"" + printable(prefix) + "\"");
  }
  const double actual = sparsik::parseDecimal(text);
  if (bitsOf(actual) != bitsOf(expected)) {
    fail("parseDecimal differs from strtod of the decimal prefix", text,
         describe("parseDecimal", actual) + "\n  " + describe("strtod", expected));
  }
}

// Where strtod, which skips leading white space, reads a plain decimal number from the whole
// text (not a hexadecimal one, nor inf or nan), it reads exactly the decimal prefix after the
// white space, and parseDecimalArgument gives the same value.
void checkParseDecimalArgument(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double viaStrtod = std::strtod(copy.c_str(), &end);
  const auto consumed = static_cast<std::size_t>(end - copy.c_str());
  std::size_t skipped = 0;
  while (skipped < text.size() && isSpaceByte(text[skipped])) ++skipped;
  if (consumed != 0 && consumed < skipped) fail("strtod stopped inside the white space", text, "");
  for (std::size_t i = skipped; i < consumed; ++i) {
    if (std::strchr("0123456789+-.eE", text[i]) == nullptr) return;
  }
  const std::size_t length = sparsik::decimalPrefixLength(text.substr(skipped));
  const std::size_t strtodLength = consumed == 0 ? 0 : consumed - skipped;
  if (length != strtodLength) {
    fail("decimalPrefixLength differs from what strtod reads", text,
         "decimalPrefixLength " + std::to_string(length) + ", strtod reads " +
             std::to_string(strtodLength) + " bytes after " + std::to_string(skipped) +
             " white-space bytes");
  }
  const double actual = sparsik::parseDecimalArgument(text);
  if (bitsOf(actual) != bitsOf(viaStrtod)) {
    fail("parseDecimalArgument differs from strtod", text,
         describe("parseDecimalArgument", actual) + "\n  " + describe("strtod", viaStrtod));
  }
}

void checkParseCount(std::string_view text) {
  const std::string copy(text);
  long value = std::strtol(copy.c_str(), nullptr, 10);
  if (value > std::numeric_limits<std::int32_t>::max()) {
    value = std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    value = std::numeric_limits<std::int32_t>::min();
  }
  const auto expected = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
  const std::uint32_t actual = sparsik::parseCountArgument(text);
  if (actual != expected) {
    fail("parseCountArgument differs from strtol clamped to int32", text,
         "parseCountArgument " + std::to_string(actual) + ", strtol gives " +
             std::to_string(expected));
  }
}

// printf's "%.6g" with at least three exponent digits.
std::string expectedGeneral(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  std::string text(buffer);
  const std::size_t e = text.find('e');
  if (e != std::string::npos) {
    const std::size_t digits = e + 2;  // past 'e' and the sign
    if (text.size() - digits < 3) text.insert(digits, 3 - (text.size() - digits), '0');
  }
  return text;
}

void checkFormatGeneral(double value, std::string_view text) {
  const std::string actual = sparsik::formatGeneral(value);
  const std::string expected = expectedGeneral(value);
  const double readBack = std::strtod(actual.c_str(), nullptr);
  const double rounded = std::strtod(expected.c_str(), nullptr);
  if (!sameDouble(readBack, rounded)) {
    fail("formatGeneral does not read back to the value rounded to 6 digits", text,
         describe("value", value) + "\n  formatGeneral \"" + actual + "\", %.6g \"" + expected +
             "\"");
  }
  if (actual != expected) {
    fail("formatGeneral differs from %.6g with a three-digit exponent", text,
         describe("value", value) + "\n  formatGeneral \"" + actual + "\", expected \"" + expected +
             "\"");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkParseDecimal(text);
  checkParseDecimalArgument(text);
  checkParseCount(text);
  if (size >= 8) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, data, sizeof bits);
    checkFormatGeneral(std::bit_cast<double>(bits), text);
  }
  checkFormatGeneral(sparsik::parseDecimal(text), text);
  return 0;
}
