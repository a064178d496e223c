// The text of the input a window at a time, and the token index that finds where its
// records start. Shared by RecordReader and MapScanner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/map_source.h"

namespace sparsik {

/// The sizes the reader works in. The defaults suit large maps; tests make them tiny so that
/// every window, chunk and segment boundary is crossed on a small fixture.
struct ReaderSizes {
  std::size_t window = std::size_t{16} << 20;    ///< bytes of a plain file mapped at a time
  std::size_t chunk = std::size_t{4} << 20;      ///< bytes of piped or decoded text read at a time
  std::size_t segment = std::size_t{256} << 10;  ///< bytes of text one indexing task scans
  /// Bytes MapScanner's line pass classifies before it reads their lines (a multiple of 64
  /// and at most 4096; others are brought into that range).
  std::size_t lineChunk = 4096;
  /// Bytes a window or buffer grows to at most for a record that does not fit it: a longer
  /// record is refused, as a window's offsets are counted in 32 bits.
  std::size_t longestRecord = std::size_t{1} << 31;
};

/// The plain-file window (ReaderSizes::window) for a reader of `workers` threads: 2 MiB a
/// worker, from 4 to 16 MiB. A batch's arrays are fresh memory the first time, and each
/// batch costs the same few parallel loops whatever its size: with few workers the first
/// weighs more, with many the second. Any window reads the same map.
std::size_t windowBytesForWorkers(std::size_t workers);

/// Decodes a source on a thread of its own, a chunk ahead of its reader, so that decoding
/// overlaps the parsing of the chunk before.
class Prefetcher {
 public:
  Prefetcher(MapSource& source, std::size_t chunk);
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;
  ~Prefetcher();

  /// Copies up to `size` of the next decoded bytes to `out`; 0 at the end of the input.
  /// Rethrows, once the bytes before it are handed out, what the decoding threw.
  std::size_t read(char* out, std::size_t size);

 private:
  void decode();

  MapSource& source_;
  std::size_t chunk_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> full_;
  std::vector<std::vector<char>> spare_;
  std::vector<char> current_;
  std::size_t currentPos_ = 0;
  bool end_ = false;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

/// The input's text in windows: a plain file through memory-mapped windows, so that its text
/// is neither copied nor held whole; other input read into a buffer. Each window starts with
/// the bytes the one before left unread.
class TextWindows {
 public:
  /// `source` must be at its first byte.
  TextWindows(MapSource& source, ReaderSizes sizes);
  TextWindows(const TextWindows&) = delete;
  TextWindows& operator=(const TextWindows&) = delete;
  ~TextWindows();

  /// Moves to the next window, which begins with the current one's bytes from `keepFrom` on
  /// (ignored on the first call). `held` says whether the current window held a complete
  /// record: when it did not, the next one is made larger. False when no bytes are left to
  /// look at. The last window is atEnd(); a buffered input that learns of its end only after
  /// its last bytes shows the unread ones once more (perhaps none) as an atEnd() window.
  bool advance(std::size_t keepFrom, bool held);

  [[nodiscard]] const char* text() const { return text_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  /// No bytes follow this window's.
  [[nodiscard]] bool atEnd() const { return eof_; }
  /// The text is the plain file's, read through memory maps.
  [[nodiscard]] bool mapped() const { return fd_ >= 0; }
  /// Where the window starts in the plain file or, buffered, in the decoded bytes.
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  /// Keeps the current window's text, a plain file's mapping, readable for as long as the
  /// result is kept, past later windows (null for buffered text).
  [[nodiscard]] std::shared_ptr<const void> hold() const { return map_; }

 private:
  bool mapNext(std::size_t keepFrom, bool held);
  bool refill(std::size_t keepFrom);
  // The size for a window or buffer of `size` bytes that held no whole record: twice as
  // large, up to the longest record taken; throws RunError, naming the input, past it.
  [[nodiscard]] std::size_t grown(std::size_t size) const;

  MapSource& source_;
  std::unique_ptr<Prefetcher> prefetcher_;  ///< decoding ahead, for gzip and Zstandard
  int fd_ = -1;                             ///< the plain file read through windows, else -1
  std::uint64_t fileSize_ = 0;
  std::uint64_t offset_ = 0;
  /// The current window's mapping, unmapped once neither this nor a holder keeps it.
  std::shared_ptr<const void> map_;
  std::size_t windowSize_;
  std::size_t capacity_;
  std::size_t longest_;
  std::vector<char> buffer_;
  bool started_ = false;
  bool eof_ = false;
  const char* text_ = nullptr;
  std::size_t size_ = 0;
};

/// Where the complete records of a text start, found by counting tokens: exact for any
/// text that starts at a record (or at white space before one).
class RecordIndex {
 public:
  RecordIndex(int fieldCount, std::size_t segmentSize)
      : fieldCount_(fieldCount), segmentSize_(segmentSize) {}

  /// Indexes text[0, size), in parallel segments.
  void build(const char* text, std::size_t size);
  /// The complete records (white space after their last token).
  [[nodiscard]] std::size_t records() const { return records_; }
  /// Offset of record `r`'s first token.
  [[nodiscard]] std::uint32_t start(std::size_t r) const { return starts_[r]; }
  /// Offset of the first token not in a complete record, else the text's size.
  [[nodiscard]] std::size_t nextStart() const { return nextStart_; }

 private:
  int fieldCount_;
  std::size_t segmentSize_;
  std::unique_ptr<std::uint32_t[]> starts_;
  std::size_t capacity_ = 0;
  std::size_t records_ = 0;
  std::size_t nextStart_ = 0;
  std::vector<std::size_t> segmentTokens_;
};

/// Bit i set when bytes[i] is one of the six white-space bytes.
std::uint64_t whiteSpaceMask(const char* bytes);

/// Calls emit(offset, starts) for each 64-byte block of bytes[0, size), `starts` having bit i
/// set where a token starts at offset + i; `previousWhite` is 1 when the byte before `bytes`
/// is white space (or there is none). Reads nothing past bytes[size - 1].
template <typename Emit>
void forEachTokenStartBlock(const char* bytes, std::size_t size, std::uint64_t previousWhite,
                            Emit&& emit) {
  std::size_t offset = 0;
  for (; offset + 64 <= size; offset += 64) {
    const std::uint64_t white = whiteSpaceMask(bytes + offset);
    emit(offset, ~white & ((white << 1) | previousWhite));
    previousWhite = white >> 63;
  }
  if (offset < size) {
    // The last bytes go through a copy, so that nothing past the text is read.
    char tail[64] = {};
    const std::size_t left = size - offset;
    std::memcpy(tail, bytes + offset, left);
    const std::uint64_t white = whiteSpaceMask(tail);
    emit(offset, ~white & ((white << 1) | previousWhite) & ((std::uint64_t{1} << left) - 1));
  }
}

}  // namespace sparsik
