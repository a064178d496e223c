// The reading rules of map records.
//
// The input is a sequence of tokens, maximal runs of bytes other than the six white-space
// bytes; line breaks mean nothing more. A record is the next 4 tokens (6 for .bim input).
// A record during whose reading the input ends is discarded, and reading stops: so a last
// record not followed by white space, or cut short, is never read.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/map_source.h"
#include "engine/shape_facts.h"
#include "engine/text_window.h"

namespace sparsik {

inline constexpr int kMapFields = 4;
inline constexpr int kBimFields = 6;

/// One record's tokens, as views into the reader's current text: valid until the reader moves
/// on to its next batch.
struct MapRecord {
  std::array<std::string_view, kBimFields> field;
};

/// Splits `text[0, size)`, which starts at a record, into its first `count` records of
/// `fieldCount` tokens; false when the text ends before the last of them is complete (white
/// space after its last token).
bool splitRecords(const char* text, std::size_t size, int fieldCount, std::size_t count,
                  std::vector<MapRecord>& records);

/// Splits the complete record that starts at text[start] into `fieldCount` tokens; the text
/// must hold the whole record (white space after its last token).
void splitRecordAt(const char* text, std::size_t size, std::size_t start, int fieldCount,
                   MapRecord& out);

/// Whether a reader also follows the lines of the text for ShapeFacts, which costs one more
/// look at each byte.
enum class ShapeCheck { skip, note };

/// Reads the records of a map a batch at a time, from the start of `source`. Each batch
/// starts at a record, so the records of a batch can be handled independently (and in
/// parallel). A plain file is read through memory-mapped windows, so that its text is
/// neither copied nor held whole; other input is read into a buffer.
class RecordReader {
 public:
  /// Reads records of `fieldCount` (4 or 6) tokens; `source` must be at its first byte.
  RecordReader(MapSource& source, int fieldCount, ReaderSizes sizes = {},
               ShapeCheck shapeCheck = ShapeCheck::skip);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader();

  /// Moves on to the next batch of complete records; false at the end of the input.
  bool nextBatch();
  /// The number of records in the current batch.
  [[nodiscard]] std::size_t batchSize() const { return index_.records(); }
  /// Fields of record `record` of the current batch, into `out`; valid until the next batch.
  void fields(std::size_t record, MapRecord& out) const;

  /// True when the input is a plain file read at known offsets, so that recordOffset()
  /// tells where each record stands in it.
  [[nodiscard]] bool knowsOffsets() const { return windows_.mapped(); }
  /// The file offset of record `record` of the current batch (see knowsOffsets).
  [[nodiscard]] std::uint64_t recordOffset(std::size_t record) const {
    return windows_.offset() + index_.start(record);
  }

  /// The shape of the text (with ShapeCheck::note), complete once nextBatch returned false.
  [[nodiscard]] const ShapeFacts& shape() const { return shape_.facts(); }

 private:
  // Follows the lines of the bytes the current window hands out.
  void noteShape();

  int fieldCount_;
  ShapeCheck shapeCheck_;
  TextWindows windows_;
  RecordIndex index_;
  ShapeTracker shape_;
};

}  // namespace sparsik
