// The orders in which one chromosome name is greater than another, from their definitions,
// for the tests of what the scanner and the name table make of them.
#pragma once

#include <string>
#include <utility>

#include "engine/name_order.h"

namespace sparsik::testing {

/// kRiseInBytes where `after` sorts after `before` as strings of unsigned bytes, and
/// kRiseInLength where it is longer, or as long and after it so.
inline unsigned ordersRisingBetween(const std::string& before, const std::string& after) {
  return (before < after ? kRiseInBytes : 0u) |
         (std::pair(before.size(), before) < std::pair(after.size(), after) ? kRiseInLength : 0u);
}

}  // namespace sparsik::testing
