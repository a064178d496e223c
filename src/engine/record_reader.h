// The reading rules of map records.
//
// The input is a sequence of tokens, maximal runs of bytes other than the six white-space
// bytes; line breaks mean nothing more. A record is the next 4 tokens (6 for .bim input).
// A record during whose reading the input ends is discarded, and reading stops: so a last
// record not followed by white space, or cut short, is never read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/map_source.h"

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

/// Reads the records of a map a batch at a time, from the start of `source`. Each batch
/// starts at a record, so the records of a batch can be handled independently (and in
/// parallel). A plain file is read through memory-mapped windows, so that its text is
/// neither copied nor held whole; other input is read into a buffer.
/// The sizes the reader works in. The defaults suit large maps; tests make them tiny so that
/// every window, chunk and segment boundary is crossed on a small fixture.
struct ReaderSizes {
  std::size_t window = std::size_t{16} << 20;    ///< bytes of a plain file mapped at a time
  std::size_t chunk = std::size_t{4} << 20;      ///< bytes of piped or decoded text read at a time
  std::size_t segment = std::size_t{256} << 10;  ///< bytes of text one indexing task scans
};

class RecordReader {
 public:
  /// Reads records of `fieldCount` (4 or 6) tokens; `source` must be at its first byte.
  RecordReader(MapSource& source, int fieldCount, ReaderSizes sizes = {});
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader();

  /// Moves on to the next batch of complete records; false at the end of the input.
  bool nextBatch();
  /// The number of records in the current batch.
  [[nodiscard]] std::size_t batchSize() const { return batchRecords_; }
  /// Fields of record `record` of the current batch, into `out`; valid until the next batch.
  void fields(std::size_t record, MapRecord& out) const;

  /// True when the input is a plain file read at known offsets, so that recordOffset()
  /// tells where each record stands in it.
  [[nodiscard]] bool knowsOffsets() const { return mappedFd_ >= 0; }
  /// The file offset of record `record` of the current batch (see knowsOffsets).
  [[nodiscard]] std::uint64_t recordOffset(std::size_t record) const {
    return windowOffset_ + recordStarts_[record];
  }

 private:
  // Mapped input: maps the next window, from the first record not handed out.
  bool mapNextWindow();
  void unmap();
  // Buffered input: keeps the bytes of the first record not handed out, reads more behind
  // them; false when the input has ended.
  bool refillBuffer();
  // Finds where the complete records of text_[0, textSize_) start.
  void indexText();

  MapSource& source_;
  int fieldCount_;
  int mappedFd_ = -1;  ///< the plain file read through windows, else -1
  std::uint64_t fileSize_ = 0;
  std::uint64_t windowOffset_ = 0;  ///< file offset of text_ in mapped mode
  void* map_ = nullptr;
  std::size_t mapLength_ = 0;
  std::size_t windowSize_;
  std::size_t capacity_;
  std::size_t segmentSize_;
  std::vector<char> buffer_;  ///< buffered mode: the text
  bool eof_ = false;

  const char* text_ = nullptr;
  std::size_t textSize_ = 0;
  std::unique_ptr<std::uint32_t[]> recordStarts_;  ///< offset of each complete record in text_
  std::size_t recordCapacity_ = 0;
  std::size_t nextRecordStart_ = 0;  ///< offset of the first record not in the batch
  std::vector<std::size_t> segmentTokens_;
  std::size_t batchRecords_ = 0;
};

}  // namespace sparsik
