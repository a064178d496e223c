// Number texts of the console.
#pragma once

#include <cstdint>
#include <string>

namespace sparsik {

/// `value` in the general format with six significant digits, as the console prints every
/// real number: trailing zeros and a bare decimal point dropped, exponent form when the
/// decimal exponent is below -4 or at least 6, the exponent with its sign and at least three
/// digits: 2.4, 0.333333, 57.1429, 123456, 1e+006, 1.23457e+006, 1e-005. Infinities and NaN
/// print as inf, -inf, nan and -nan. The three-digit exponent is deliberate: it is what the
/// tool has always printed, and scripts read it.
std::string formatGeneral(double value);

/// Appends formatGeneral(value) to `out`.
void appendGeneral(std::string& out, double value);

/// Appends `count` in plain decimal to `out`.
void appendCount(std::string& out, std::uint64_t count);

/// `value` as the shortest text that reads back to the same double (for machine-read files).
std::string formatRoundTrip(double value);

/// Appends formatRoundTrip(value) to `out`.
void appendRoundTrip(std::string& out, double value);

}  // namespace sparsik
