// Classification of 64 bytes of map text at a time: which bytes are white space and which
// are line feeds or tabs, as bit masks (bit i for byte i). An SSE2 form, which every x86-64
// processor has, and an AVX2 form for those that have it (see hasAvx2).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/number_parse.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SPARSIK_X86 1
#endif

namespace sparsik {

struct ByteMasks {
  std::uint64_t white = 0;     ///< one of the six white-space bytes
  std::uint64_t lineFeed = 0;  ///< '\n'
  std::uint64_t tab = 0;       ///< '\t'
};

#if defined(SPARSIK_X86)

/// The masks of bytes[0, 64), with SSE2.
struct Sse2Classifier {
  static ByteMasks classify(const char* bytes) {
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i four = _mm_set1_epi8(4);
    const __m128i lf = _mm_set1_epi8('\n');
    ByteMasks masks;
    for (int part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
      // \t \n \v \f \r are 9 to 13: v - 9 is at most 4, unsigned.
      const __m128i offset = _mm_sub_epi8(v, tab);
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(offset, four), offset);
      const __m128i white = _mm_or_si128(_mm_cmpeq_epi8(v, space), control);
      const auto whiteBits = static_cast<std::uint16_t>(_mm_movemask_epi8(white));
      const auto lfBits = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
      const auto tabBits = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tab)));
      masks.white |= std::uint64_t{whiteBits} << (16 * part);
      masks.lineFeed |= std::uint64_t{lfBits} << (16 * part);
      masks.tab |= std::uint64_t{tabBits} << (16 * part);
    }
    return masks;
  }
};

/// The masks of bytes[0, 64), with AVX2: call only where hasAvx2() holds.
struct Avx2Classifier {
  __attribute__((target("avx2"))) static ByteMasks classify(const char* bytes) {
    const __m256i space = _mm256_set1_epi8(' ');
    const __m256i tab = _mm256_set1_epi8('\t');
    const __m256i four = _mm256_set1_epi8(4);
    const __m256i lf = _mm256_set1_epi8('\n');
    ByteMasks masks;
    for (int part = 0; part < 2; ++part) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * part));
      const __m256i offset = _mm256_sub_epi8(v, tab);
      const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(offset, four), offset);
      const __m256i white = _mm256_or_si256(_mm256_cmpeq_epi8(v, space), control);
      const auto whiteBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(white));
      const auto lfBits =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)));
      const auto tabBits =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, tab)));
      masks.white |= std::uint64_t{whiteBits} << (32 * part);
      masks.lineFeed |= std::uint64_t{lfBits} << (32 * part);
      masks.tab |= std::uint64_t{tabBits} << (32 * part);
    }
    return masks;
  }
};

/// True when the processor runs AVX2 code and the environment does not set
/// SPARSIK_NO_AVX2, with which the SSE2 forms run instead (so that the test suite can run
/// them on a machine that has AVX2). Read once.
inline bool hasAvx2() {
  static const bool has =
      __builtin_cpu_supports("avx2") && std::getenv("SPARSIK_NO_AVX2") == nullptr;
  return has;
}

#endif

/// The masks of bytes[0, 64), one byte at a time: the reference the vector forms must equal,
/// and the form used where they do not exist.
struct PortableClassifier {
  static ByteMasks classify(const char* bytes) {
    ByteMasks masks;
    for (int i = 0; i < 64; ++i) {
      if (isSpaceByte(bytes[i])) masks.white |= std::uint64_t{1} << i;
      if (bytes[i] == '\n') masks.lineFeed |= std::uint64_t{1} << i;
      if (bytes[i] == '\t') masks.tab |= std::uint64_t{1} << i;
    }
    return masks;
  }
};

/// Calls visit(end) for each line feed of text[0, size), in order, with the offset just
/// past it, until visit returns false. Classifies 64 bytes at a time; reads nothing past
/// the text.
template <typename Visit>
void forEachLineEnd(const char* text, std::size_t size, Visit&& visit) {
#if defined(SPARSIK_X86)
  using Classifier = Sse2Classifier;
#else
  using Classifier = PortableClassifier;
#endif
  for (std::size_t at = 0; at < size; at += 64) {
    std::uint64_t feeds = 0;
    if (size - at >= 64) {
      feeds = Classifier::classify(text + at).lineFeed;
    } else {
      char tail[64] = {};
      std::memcpy(tail, text + at, size - at);
      feeds = Classifier::classify(tail).lineFeed;
    }
    for (; feeds != 0; feeds &= feeds - 1) {
      if (!visit(at + static_cast<std::size_t>(std::countr_zero(feeds)) + 1)) return;
    }
  }
}

}  // namespace sparsik
