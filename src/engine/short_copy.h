// Copies of a few bytes, inlined: a name or a record's line, a million times a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sparsik {

/// Copies from[0, n) to to[0, n), which do not overlap, reading and writing nothing
/// outside them. Up to 64 bytes take a few loads and stores of fixed size, which may
/// overlap one another, rather than a call.
inline void copyShort(char* to, const char* from, std::size_t n) {
  auto copyAt = [&](std::size_t at, auto word) {
    std::memcpy(&word, from + at, sizeof word);
    std::memcpy(to + at, &word, sizeof word);
  };
  struct Word16 {
    std::uint64_t a, b;
  };
  if (n >= 16) {
    if (n > 64) {
      std::memcpy(to, from, n);
      return;
    }
    copyAt(0, Word16{});
    if (n > 32) {
      copyAt(16, Word16{});
      copyAt(n - 32, Word16{});
    }
    copyAt(n - 16, Word16{});
  } else if (n >= 8) {
    copyAt(0, std::uint64_t{});
    copyAt(n - 8, std::uint64_t{});
  } else if (n >= 4) {
    copyAt(0, std::uint32_t{});
    copyAt(n - 4, std::uint32_t{});
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace sparsik
