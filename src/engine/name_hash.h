// The hash chromosome names are filed under in the name table, taken by the reading pass
// where a name's bytes are at hand (NameChange::hash).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "engine/fast_decimal.h"

namespace sparsik {

/// Every byte counts, and names of at most 16 bytes (nearly every chromosome and contig name)
/// take a few instructions rather than a call. Reads only the name's own bytes.
inline std::uint32_t nameHash(std::string_view name) {
  const std::size_t n = name.size();
  if (n > 16) return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
  auto loadHalfWord = [](const char* at) {
    std::uint32_t half;
    std::memcpy(&half, at, sizeof half);
    return std::uint64_t{half};
  };
  // Two words that, with the length, tell every name of up to 16 bytes apart: its first and
  // last 8 bytes (overlapping below 16), 4 bytes of each end below 8, the first, middle and
  // last byte below 4.
  const char* bytes = name.data();
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (n >= 8) {
    first = detail::load8(bytes);
    last = detail::load8(bytes + n - 8);
  } else if (n >= 4) {
    first = loadHalfWord(bytes);
    last = loadHalfWord(bytes + n - 4);
  } else if (n > 0) {
    first = std::uint64_t{static_cast<unsigned char>(bytes[0])} << 16 |
            std::uint64_t{static_cast<unsigned char>(bytes[n / 2])} << 8 |
            static_cast<unsigned char>(bytes[n - 1]);
  }
  // Mixed so that the top bits (the shard) and the low bits (the slot) each depend on every
  // byte.
  std::uint64_t h = first * 0x9e3779b97f4a7c15u ^ std::rotl(last * 0xc2b2ae3d27d4eb4fu, 31) ^ n;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9u;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
}

}  // namespace sparsik
