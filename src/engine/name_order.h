// The orders in which a map's chromosome names may rise, one name change after another.
#pragma once

#include <cstddef>
#include <string_view>

namespace sparsik {

/// Bits of a set of orders: byte-wise (`ctg1`, `ctg10`, `ctg2`), and by length, then bytes
/// (`ctg1`, `ctg2`, `ctg10`).
inline constexpr unsigned kRiseInBytes = 1;
inline constexpr unsigned kRiseInLength = 2;
inline constexpr unsigned kRiseInEither = kRiseInBytes | kRiseInLength;

/// The orders in which a name of `afterLength` bytes is greater than one of `beforeLength`,
/// where `bytes` is the sign of their byte-wise comparison (negative: the one before is less).
constexpr unsigned ordersRising(int bytes, std::size_t beforeLength, std::size_t afterLength) {
  const bool longer = beforeLength < afterLength;
  return (bytes < 0 ? kRiseInBytes : 0u) |
         (longer || (beforeLength == afterLength && bytes < 0) ? kRiseInLength : 0u);
}

/// The orders in which `after` is greater than `before`.
inline unsigned ordersRising(std::string_view before, std::string_view after) {
  return ordersRising(before.compare(after), before.size(), after.size());
}

}  // namespace sparsik
