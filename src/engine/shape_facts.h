// What the reading pass notices about the shape of the text, beside the records it reads:
// lines whose field count is not the record width, and tokens left over at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sparsik {

/// Facts about the input's shape, complete once the input has been read to its end. Lines
/// are split at line feeds and counted from 1; fields at white space. Reading itself does not
/// depend on lines: these are for warnings.
struct ShapeFacts {
  /// The first line holding at least one field whose field count is not the record width
  /// (4, or 6 for .bim), 0 when there is none; and that line's field count (saturated).
  std::uint64_t firstOddLine = 0;
  std::uint32_t firstOddLineFields = 0;
  /// Tokens are left at the end that form no record that is read: an incomplete last record,
  /// or a last record not followed by white space.
  bool leftoverTokens = false;

  bool operator==(const ShapeFacts&) const = default;
};

/// Follows the lines of the input through the bytes it is given, in order, to find the first
/// odd line. Once that is found it takes no more notice of the bytes.
class ShapeTracker {
 public:
  ShapeTracker(int fieldCount, std::size_t segmentSize)
      : fieldCount_(static_cast<std::uint64_t>(fieldCount)), segmentSize_(segmentSize) {}

  /// Takes in the next `size` bytes of the input (scanned in parallel segments).
  void feed(const char* text, std::size_t size);
  /// Takes in bytes known to hold `lineFeeds` line feeds, no odd line, and to end with white
  /// space, the line after the last line feed holding no field yet.
  void passLines(std::uint64_t lineFeeds);
  /// Notes line `lineFeedsAhead` line feeds past the current one as odd with `fields`
  /// fields, unless an odd line was found before.
  void noteOddLine(std::uint64_t lineFeedsAhead, std::uint64_t fields);
  /// The input has ended; `leftoverTokens` says whether tokens formed no record.
  void finish(bool leftoverTokens);

  [[nodiscard]] bool oddLineFound() const { return facts_.firstOddLine != 0; }
  /// Fields seen so far on the current line.
  [[nodiscard]] std::uint64_t fieldsInLine() const { return fieldsInLine_; }
  [[nodiscard]] const ShapeFacts& facts() const { return facts_; }

 private:
  // What one segment's bytes say about lines, to be joined in order.
  struct Summary {
    std::uint64_t lineFeeds = 0;
    std::uint64_t fieldsBeforeFirstLineFeed = 0;
    std::uint64_t fieldsAfterLastLineFeed = 0;
    std::uint64_t oddLineFeedsBefore = 0;  ///< line feeds before the segment's first odd line
    std::uint64_t oddFields = 0;           ///< that line's field count; 0: none in the segment
  };
  Summary summarise(const char* bytes, std::size_t size, std::uint64_t previousWhite) const;
  void join(const Summary& summary);

  std::uint64_t fieldCount_;
  std::size_t segmentSize_;
  std::uint64_t line_ = 1;
  std::uint64_t fieldsInLine_ = 0;
  bool previousWhite_ = true;
  std::vector<Summary> summaries_;
  ShapeFacts facts_;
};

}  // namespace sparsik
