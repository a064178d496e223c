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

/// One record's tokens; the views stay valid until the next call of RecordReader::next.
struct MapRecord {
  std::array<std::string_view, kBimFields> field;
};

/// The offsets in `bytes[0, size)` where a token starts or ends (the first byte of a token,
/// the first white-space byte after one), taking the byte before `bytes` as white space.
std::vector<std::uint32_t> findTokenBoundaries(const char* bytes, std::size_t size);

/// Reads the records of a map a batch at a time, from the start of `source`. Each batch
/// starts at a record, so the records of a batch can be handled independently (and in
/// parallel). A plain file is read through memory-mapped windows, so its text is neither
/// copied nor held whole; other input is read into a buffer.
class RecordReader {
 public:
  /// Reads records of `fieldCount` (4 or 6) tokens; `source` must be at its first byte.
  RecordReader(MapSource& source, int fieldCount);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader();

  /// Moves on to the next batch of complete records; false at the end of the input.
  bool nextBatch();
  /// The number of records in the current batch.
  [[nodiscard]] std::size_t batchSize() const { return batchRecords_; }
  /// Field `f` of record `record` of the current batch; valid until the next batch.
  [[nodiscard]] std::string_view field(std::size_t record, int f) const {
    const std::size_t index =
        (record * static_cast<std::size_t>(fieldCount_) + static_cast<std::size_t>(f)) * 2;
    const std::uint32_t* at = boundaries_.get() + index;
    return std::string_view(text_ + at[0], at[1] - at[0]);
  }
  /// Copies the fields of record `record` of the current batch into `out`.
  void fields(std::size_t record, MapRecord& out) const {
    for (int f = 0; f < fieldCount_; ++f) out.field[static_cast<std::size_t>(f)] = field(record, f);
  }

  /// Reads the next complete record into `record`; false at the end of the input.
  bool next(MapRecord& record) {
    if (nextRecord_ == batchRecords_) {
      if (!nextBatch()) return false;
    }
    fields(nextRecord_++, record);
    return true;
  }

 private:
  // Where the next batch starts, relative to the text of the current one.
  [[nodiscard]] std::size_t consumedBytes() const;
  // Buffered input: keeps the bytes of the first record not handed out, reads more behind
  // them; false when the input has ended.
  bool refillBuffer();
  // Mapped input: maps the next window, from the first record not handed out.
  bool mapNextWindow();
  void unmap();
  // Finds the token boundaries of text_[0, textSize_).
  void indexText();

  MapSource& source_;
  int fieldCount_;
  int mappedFd_ = -1;  ///< the plain file read through windows, else -1
  std::uint64_t fileSize_ = 0;
  std::uint64_t windowOffset_ = 0;  ///< file offset of text_ in mapped mode
  void* map_ = nullptr;
  std::size_t mapLength_ = 0;
  std::size_t windowSize_;

  std::vector<char> buffer_;  ///< buffered mode: the text
  std::size_t capacity_;
  bool eof_ = false;

  const char* text_ = nullptr;
  std::size_t textSize_ = 0;
  std::unique_ptr<std::uint32_t[]> boundaries_;  ///< token starts and ends, alternating
  std::size_t boundaryCount_ = 0;
  std::size_t boundaryCapacity_ = 0;
  std::vector<std::size_t> segmentStarts_;
  std::size_t batchRecords_ = 0;
  std::size_t nextRecord_ = 0;
};

}  // namespace sparsik
