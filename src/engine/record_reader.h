// The reading rules of map records.
//
// The input is a sequence of tokens, maximal runs of bytes other than the six white-space
// bytes; line breaks mean nothing more. A record is the next 4 tokens (6 for .bim input).
// A record during whose reading the input ends is discarded, and reading stops: so a last
// record not followed by white space, or cut short, is never read.
#pragma once

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/map_source.h"
#include "engine/number_parse.h"

namespace sparsik {

inline constexpr int kMapFields = 4;
inline constexpr int kBimFields = 6;

/// One record's tokens; the views stay valid until the next call of RecordReader::next.
struct MapRecord {
  std::array<std::string_view, kBimFields> field;
};

class RecordReader {
 public:
  /// Reads records of `fieldCount` (4 or 6) tokens from the current position of `source`.
  RecordReader(MapSource& source, int fieldCount) : source_(source), fieldCount_(fieldCount) {}

  /// Reads the next complete record into `record`; false at the end of the input.
  bool next(MapRecord& record) {
    for (;;) {
      if (scanRecord(record)) return true;
      if (eof_ || !refill()) return false;
    }
  }

 private:
  static constexpr std::size_t kChunkSize = std::size_t{4} << 20;

  // Scans one record from the buffered bytes. A record counts only when a white-space byte
  // follows its last token within the buffer; otherwise false, with the record left unread.
  bool scanRecord(MapRecord& record) {
    const char* p = buffer_.data() + pos_;
    const char* const end = buffer_.data() + end_;
    for (int f = 0; f < fieldCount_; ++f) {
      while (p != end && isSpaceByte(*p)) ++p;
      const char* start = p;
      while (p != end && !isSpaceByte(*p)) ++p;
      if (p == end) return false;
      record.field[static_cast<std::size_t>(f)] =
          std::string_view(start, static_cast<std::size_t>(p - start));
    }
    pos_ = static_cast<std::size_t>(p - buffer_.data());
    return true;
  }

  // Keeps the unread bytes, reads more behind them; false when the input has ended.
  bool refill() {
    const std::size_t keep = end_ - pos_;
    if (buffer_.empty()) buffer_.resize(kChunkSize);
    if (keep == buffer_.size()) buffer_.resize(buffer_.size() * 2);  // one record fills it
    std::memmove(buffer_.data(), buffer_.data() + pos_, keep);
    pos_ = 0;
    end_ = keep;
    std::size_t got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
    if (got == 0) {
      eof_ = true;
      return false;
    }
    end_ += got;
    return true;
  }

  MapSource& source_;
  int fieldCount_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace sparsik
