/*
 * Finds the first line with an unexpected field count by turning text into 64-bit masks, one bit
 * per byte. Segments are summarised in parallel without knowing their line number, then joined
 * serially in text order, which supplies it. The open line's field count and whether the last byte
 * was white carry over between calls, so text must arrive in order, and finish comes last to judge
 * an unterminated line.
 */
#include "engine/shape_facts.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "engine/byte_classes.h"
#include "engine/number_parse.h"
#include "engine/worker_pool.h"

namespace sparsik {
namespace {

ByteMasks classify(const char* bytes) {
#if defined(SPARSIK_X86)
  return Sse2Classifier::classify(bytes);
#else
  return PortableClassifier::classify(bytes);
#endif
}

std::uint32_t saturated(std::uint64_t fields) {
  // Capped rather than cut off, since 2^32 + 4 would otherwise wrap to 4.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(fields, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

ShapeTracker::Summary ShapeTracker::summarise(const char* bytes, std::size_t size,
                                              std::uint64_t previousWhite) const {
  Summary summary;
  std::uint64_t fields = 0;
  auto visit = [&](ByteMasks masks, std::uint64_t valid) {
    // A field starts at a non-white byte whose predecessor is white. For "a b\n" after white
    // space, white is 1010 and the starts are 0101: two fields.
    const std::uint64_t starts = ~masks.white & ((masks.white << 1) | previousWhite) & valid;
    previousWhite = masks.white >> 63;
    std::uint64_t lineFeeds = masks.lineFeed & valid;
    std::uint64_t before = starts;
    while (lineFeeds != 0) {
      const std::uint64_t below = (lineFeeds & -lineFeeds) - 1;  // bytes before this line feed
      fields += static_cast<std::uint64_t>(std::popcount(before & below));
      before &= ~below;
      // The line ended here may have begun in an earlier segment, so its count is only reported,
      // and join judges the sum.
      if (summary.lineFeeds == 0) {
        summary.fieldsBeforeFirstLineFeed = fields;
      } else if (summary.oddFields == 0 && fields != 0 && fields != fieldCount_) {
        summary.oddFields = fields;
        summary.oddLineFeedsBefore = summary.lineFeeds;
      }
      ++summary.lineFeeds;
      fields = 0;
      lineFeeds &= lineFeeds - 1;
    }
    fields += static_cast<std::uint64_t>(std::popcount(before));
  };
  std::size_t offset = 0;
  for (; offset + 64 <= size; offset += 64) visit(classify(bytes + offset), ~std::uint64_t{0});
  if (offset < size) {
    char tail[64] = {};
    const std::size_t left = size - offset;
    std::memcpy(tail, bytes + offset, left);
    // The mask hides the zero padding, which would otherwise count as a field after a final white
    // byte; `left` is 1 to 63, so the shift is defined.
    visit(classify(tail), (std::uint64_t{1} << left) - 1);
  }
  if (summary.lineFeeds == 0) {
    summary.fieldsBeforeFirstLineFeed = fields;
  } else {
    summary.fieldsAfterLastLineFeed = fields;
  }
  return summary;
}

void ShapeTracker::join(const Summary& summary) {
  if (summary.lineFeeds == 0) {
    fieldsInLine_ += summary.fieldsBeforeFirstLineFeed;
    return;
  }
  noteOddLine(0, fieldsInLine_ + summary.fieldsBeforeFirstLineFeed);
  if (summary.oddFields != 0) noteOddLine(summary.oddLineFeedsBefore, summary.oddFields);
  line_ += summary.lineFeeds;
  fieldsInLine_ = summary.fieldsAfterLastLineFeed;
}

void ShapeTracker::feed(const char* text, std::size_t size) {
  if (oddLineFound() || size == 0) return;
  const std::size_t segments = (size + segmentSize_ - 1) / segmentSize_;
  summaries_.resize(segments);
  runParallel(segments, [&](std::size_t s) {
    const std::size_t begin = s * segmentSize_;
    // Peeking at the byte before the segment keeps a token cut by the boundary from counting
    // twice.
    const std::uint64_t white = begin == 0 ? previousWhite_ : isSpaceByte(text[begin - 1]);
    summaries_[s] = summarise(text + begin, std::min(segmentSize_, size - begin), white);
  });
  for (const Summary& summary : summaries_) {
    join(summary);
    if (oddLineFound()) return;
  }
  previousWhite_ = isSpaceByte(text[size - 1]);
}

void ShapeTracker::passLines(std::uint64_t lineFeeds) {
  line_ += lineFeeds;
  fieldsInLine_ = 0;
  previousWhite_ = true;
}

void ShapeTracker::noteOddLine(std::uint64_t lineFeedsAhead, std::uint64_t fields) {
  // Blank lines are never odd, and the first find stands.
  if (oddLineFound() || fields == 0 || fields == fieldCount_) return;
  facts_.firstOddLine = line_ + lineFeedsAhead;
  facts_.firstOddLineFields = saturated(fields);
}

void ShapeTracker::finish(bool leftoverTokens) {
  noteOddLine(0, fieldsInLine_);  // the last line, when no line feed ends it
  fieldsInLine_ = 0;
  facts_.leftoverTokens = leftoverTokens;
}

}  // namespace sparsik
