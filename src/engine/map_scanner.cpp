#include "engine/map_scanner.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/byte_classes.h"
#include "engine/fast_decimal.h"
#include "engine/number_parse.h"
#include "engine/record_reader.h"
#include "engine/worker_pool.h"

namespace sparsik {

// The line pass's view of a segment: the lines that start in it (the first line start at or
// after its first byte, up to the first at or after the next segment's), each read as one
// record when it holds exactly the record's fields.
struct MapScanner::Segment {
  struct Name {
    std::size_t record;  ///< in the segment
    std::size_t offset;  ///< in the window's text
    std::size_t length;
  };
  bool ok = true;  ///< every line held no field or one whole record
  std::size_t count = 0;
  std::uint64_t lineFeeds = 0;
  std::unique_ptr<double[]> positions;
  std::unique_ptr<std::uint32_t[]> starts;
  std::size_t capacity = 0;
  std::vector<Name> names;  ///< the first record's name, then each change within
  Name lastName{};
  // The last segment only: the fields of the line after the last line feed, where it starts,
  // and whether they were read as a record (at the end of the input).
  std::size_t tailFields = 0;
  std::size_t tailStart = 0;

  void reserve(std::size_t records) {
    if (records <= capacity) return;
    capacity = std::max(records, capacity * 2);
    positions = std::make_unique_for_overwrite<double[]>(capacity);
    starts = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
  }
};

namespace {

// Records of a window that one task of the token pass converts.
constexpr std::size_t kRecordsPerTask = 16384;

// Where the line after the first line feed at or after text[from] begins; `size` if none.
std::size_t lineStartFrom(const char* text, std::size_t size, std::size_t from) {
  if (from >= size) return size;
  const void* found = std::memchr(text + from, '\n', size - from);
  return found == nullptr ? size
                          : static_cast<std::size_t>(static_cast<const char*>(found) - text) + 1;
}

std::size_t tokenLength(const char* token) {
  const char* end = token;
  while (!isSpaceByte(*end)) ++end;
  return static_cast<std::size_t>(end - token);
}

// What the line pass needs to know besides the segment.
struct LineScan {
  const char* text;
  std::size_t size;
  std::size_t begin;  ///< the segment's lines: text[begin, end)
  std::size_t end;
  int fieldCount;
  int positionField;
  bool atEnd;  ///< no bytes follow the text: a last line without a line feed is whole
};

// The conversions of a position field the line pass is built with.
struct WordDecimal {
  static double parse(const char* token, const char* end) { return parseTokenDecimal(token, end); }
};
#if defined(SPARSIK_X86)
struct Avx2Decimal {
  __attribute__((target("avx2"))) static double parse(const char* token, const char* end) {
    return parseTokenDecimalAvx2(token, end);
  }
};
#endif

// The records one segment's lines are read as, kept where the line pass can hold them in
// registers; `Decimal` converts their position fields.
template <typename Decimal>
class SegmentRecords {
 public:
  SegmentRecords(const LineScan& scan, MapScanner::Segment& segment)
      : text_(scan.text),
        size_(scan.size),
        positions_(segment.positions.get()),
        starts_(segment.starts.get()),
        names_(segment.names) {}

  /// Reads one record at the line whose first field is at `first`, its position at `field`.
  void take(std::size_t first, std::size_t field) {
    positions_[count_] = Decimal::parse(text_ + field, text_ + size_);
    starts_[count_] = static_cast<std::uint32_t>(first);
    // Mostly the name is the one before: that is checked without measuring the name.
    if (count_ == 0 || !sameName(first)) noteName(first);
    ++count_;
  }

  [[nodiscard]] std::size_t count() const { return count_; }
  [[nodiscard]] const MapScanner::Segment::Name& lastName() const { return last_; }

 private:
  // True when the first field at text[first] is the last name: its bytes, then white space.
  // A name of at most 8 bytes is compared as one word: a complete record holds at least 8
  // bytes from its start, and a first field that matches 8 bytes has a byte after them.
  [[nodiscard]] bool sameName(std::size_t first) const {
    const std::size_t length = last_.length;
    if (length <= 8 && first + 8 <= size_) {
      return (detail::load8(text_ + first) & nameMask_) == nameWord_ &&
             isSpaceByte(text_[first + length]);
    }
    return first + length < size_ && isSpaceByte(text_[first + length]) &&
           std::memcmp(text_ + first, text_ + last_.offset, length) == 0;
  }

  void noteName(std::size_t first) {
    last_ = MapScanner::Segment::Name{count_, first, tokenLength(text_ + first)};
    names_.push_back(last_);
    if (last_.length <= 8 && first + 8 <= size_) {
      nameMask_ =
          last_.length == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * last_.length)) - 1;
      nameWord_ = detail::load8(text_ + first) & nameMask_;
    }
  }

  const char* text_;
  std::size_t size_;
  double* positions_;
  std::uint32_t* starts_;
  std::vector<MapScanner::Segment::Name>& names_;
  std::size_t count_ = 0;
  MapScanner::Segment::Name last_{};
  std::uint64_t nameWord_ = 0;  ///< the last name's bytes, when at most 8
  std::uint64_t nameMask_ = 0;
};

// Writes base + the offset of each bit set in `bits`, in order, to out[0, popcount): eight or
// sixteen at a time whatever the count, so that how many there are costs no missed branch
// (up to 16 entries past the last are overwritten). Returns the end of those written.
inline std::uint32_t* writeBitOffsets(std::uint32_t* out, std::uint32_t base, std::uint64_t bits) {
  const auto n = static_cast<std::size_t>(std::popcount(bits));
  auto write = [&](std::size_t i) {
    // The top bit makes the count plainly nonzero, so that no branch is taken for zero; it
    // changes no offset of a bit that is set.
    out[i] = base + static_cast<std::uint32_t>(std::countr_zero(bits | std::uint64_t{1} << 63));
    bits &= bits - 1;
  };
  for (std::size_t i = 0; i < 8; ++i) write(i);
  if (n > 8) {
    for (std::size_t i = 8; i < 16; ++i) write(i);
    for (std::size_t i = 16; i < n; ++i) write(i);
  }
  return out + n;
}

// Writes, for each line feed in `lineFeeds`, in order, how many field starts precede it:
// `before` plus those of `starts` below it (up to 2 entries past the last are overwritten).
inline std::uint32_t* writeLineEnds(std::uint32_t* out, std::uint32_t before,
                                    std::uint64_t lineFeeds, std::uint64_t starts) {
  const auto n = static_cast<std::size_t>(std::popcount(lineFeeds));
  auto write = [&](std::size_t i) {
    const std::uint64_t below = ~lineFeeds & (lineFeeds - 1);
    out[i] = before + static_cast<std::uint32_t>(std::popcount(starts & below));
    lineFeeds &= lineFeeds - 1;
  };
  write(0);
  write(1);
  for (std::size_t i = 2; i < n; ++i) write(i);
  return out + n;
}

// Bytes the line pass classifies before it reads their lines: small enough that what it
// notes of them stays in the first-level cache.
constexpr std::size_t kLineChunk = 2048;
// At most this many fields are carried from one chunk to the next, by a line that crosses.
constexpr std::size_t kMaxFields = 16;

// The line pass over one segment, a chunk at a time: first every field start and, for each
// line feed, the number of starts before it are noted; then each line is read from its share
// of the starts. Stops at the first line that holds neither no field nor exactly one
// record's. `kFields` and `kPosition` are the record's, or 0 to read them from `scan`.
template <typename Classifier, typename Decimal, std::size_t kFields, std::size_t kPosition>
inline void scanSegmentLines(const LineScan& scan, MapScanner::Segment& segment) {
  segment.ok = true;
  segment.count = 0;
  segment.lineFeeds = 0;
  segment.names.clear();
  segment.tailFields = 0;
  if (scan.begin >= scan.end) return;
  const std::size_t fieldCount = kFields != 0 ? kFields : static_cast<std::size_t>(scan.fieldCount);
  const std::size_t positionField =
      kPosition != 0 ? kPosition : static_cast<std::size_t>(scan.positionField);
  // A record with its separators takes at least two bytes a field.
  segment.reserve((scan.end - scan.begin) / (2 * fieldCount) + 2);
  SegmentRecords<Decimal> records(scan, segment);
  // The starts of the line still open, then those of the chunk; a 64-byte block holds at
  // most 32 starts and 64 line feeds.
  std::uint32_t starts[kMaxFields + kLineChunk / 2 + 16];
  std::uint32_t lineEnds[kLineChunk + 2];
  std::size_t open = 0;             // starts of the line still open, at starts[0, open)
  std::uint64_t previousWhite = 1;  // the byte before is a line feed, or there is none
  for (std::size_t chunk = scan.begin; chunk < scan.end; chunk += kLineChunk) {
    const std::size_t chunkEnd = std::min(scan.end, chunk + kLineChunk);
    std::uint32_t* startsEnd = starts + open;
    std::uint32_t* lineEndsEnd = lineEnds;
    for (std::size_t at = chunk; at < chunkEnd; at += 64) {
      const std::size_t left = scan.end - at;
      const char* bytes = scan.text + at;
      char copy[64];
      if (scan.size - at < 64) {  // nothing past the text is read
        std::memset(copy, ' ', sizeof copy);
        std::memcpy(copy, bytes, scan.size - at);
        bytes = copy;
      }
      const ByteMasks masks = Classifier::classify(bytes);
      const std::uint64_t valid = left >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1;
      const std::uint64_t feeds = masks.lineFeed & valid;
      const std::uint64_t blockStarts = ~masks.white & ((masks.white << 1) | previousWhite) & valid;
      previousWhite = masks.white >> 63;
      lineEndsEnd = writeLineEnds(lineEndsEnd, static_cast<std::uint32_t>(startsEnd - starts),
                                  feeds, blockStarts);
      startsEnd = writeBitOffsets(startsEnd, static_cast<std::uint32_t>(at), blockStarts);
    }
    segment.lineFeeds += static_cast<std::uint64_t>(lineEndsEnd - lineEnds);
    std::size_t lineStart = 0;
    for (const std::uint32_t* end = lineEnds; end != lineEndsEnd; ++end) {
      const std::size_t fields = *end - lineStart;
      if (fields == fieldCount) {
        records.take(starts[lineStart], starts[lineStart + positionField]);
      } else if (fields != 0) {
        segment.ok = false;
        return;
      }
      lineStart = *end;
    }
    open = static_cast<std::size_t>(startsEnd - starts) - lineStart;
    if (open > fieldCount) {
      segment.ok = false;
      return;
    }
    std::memmove(starts, starts + lineStart, open * sizeof starts[0]);
  }
  segment.count = records.count();
  segment.lastName = records.lastName();
  // Only the last segment can end inside a line.
  if (open == 0) return;
  if (scan.atEnd && open == fieldCount && isSpaceByte(scan.text[scan.size - 1])) {
    records.take(starts[0], starts[positionField]);
    segment.count = records.count();
    segment.lastName = records.lastName();
    return;
  }
  segment.tailFields = open;
  segment.tailStart = starts[0];
}

// The pass for `Classifier`, with the record's shape fixed where it is one of the usual.
template <typename Classifier, typename Decimal>
inline void scanSegmentShaped(const LineScan& scan, MapScanner::Segment& segment) {
  if (scan.fieldCount == 6 && scan.positionField == 3) {
    scanSegmentLines<Classifier, Decimal, 6, 3>(scan, segment);
  } else if (scan.fieldCount == 4 && scan.positionField == 3) {
    scanSegmentLines<Classifier, Decimal, 4, 3>(scan, segment);
  } else {
    scanSegmentLines<Classifier, Decimal, 0, 0>(scan, segment);
  }
}

void scanLinesPortably(const LineScan& scan, MapScanner::Segment& segment) {
#if defined(SPARSIK_X86)
  scanSegmentShaped<Sse2Classifier, WordDecimal>(scan, segment);
#else
  scanSegmentShaped<PortableClassifier, WordDecimal>(scan, segment);
#endif
}

#if defined(SPARSIK_X86)
// The same pass built for AVX2: `flatten` brings the whole pass into this function, so that
// the AVX2 classification is inlined into it.
__attribute__((target("avx2"), flatten)) void scanLinesAvx2(const LineScan& scan,
                                                            MapScanner::Segment& segment) {
  scanSegmentShaped<Avx2Classifier, Avx2Decimal>(scan, segment);
}
#endif

void scanSegment(const LineScan& scan, MapScanner::Segment& segment) {
#if defined(SPARSIK_X86)
  if (hasAvx2()) {
    scanLinesAvx2(scan, segment);
    return;
  }
#endif
  scanLinesPortably(scan, segment);
}

}  // namespace

MapScanner::MapScanner(MapSource& source, int fieldCount, int positionField,
                       std::size_t checkpointEvery, ReaderSizes sizes)
    : source_(source),
      fieldCount_(fieldCount),
      positionField_(positionField),
      checkpointEvery_(checkpointEvery),
      segmentSize_(sizes.segment),
      windows_(source, sizes),
      index_(fieldCount, sizes.segment),
      shape_(fieldCount, sizes.segment) {}

MapScanner::~MapScanner() = default;

bool MapScanner::nextBatch(BatchFacts& facts) {
  bool held = true;
  for (;;) {
    if (!windows_.advance(nextStart_, held)) return false;
    facts.count = 0;
    facts.firstRecord = recordsBefore_;
    facts.changes.clear();
    facts.names.clear();
    facts.checkpoints.clear();
    facts.virtualCheckpoints.clear();
    // The line pass needs the window to start a line, as far as fields go; once an odd line
    // is found the lines no longer matter for the shape.
    const bool linesAligned = shape_.oddLineFound() || shape_.fieldsInLine() == 0;
    const bool byLines = linesAligned && scanLines(facts);
    if (!byLines) scanTokens(facts);
    held = facts.count > 0;
    if (held) {
      ++(byLines ? linePassWindows_ : tokenPassWindows_);
      recordsBefore_ += facts.count;
      return true;
    }
  }
}

template <typename StartOf>
void MapScanner::noteCheckpoints(BatchFacts& facts, std::size_t first, std::size_t count,
                                 StartOf startOf) {
  const bool virtualOffsets = source_.isBgzf();
  if (!knowsOffsets() && !virtualOffsets) return;
  const std::uint64_t global = recordsBefore_ + first;
  for (std::size_t i = (checkpointEvery_ - global % checkpointEvery_) % checkpointEvery_; i < count;
       i += checkpointEvery_) {
    const std::uint64_t offset = windows_.offset() + startOf(i);
    if (virtualOffsets) {
      // Every byte of the window has been decoded, so its block is known.
      facts.virtualCheckpoints.push_back(source_.virtualOffset(offset).value_or(0));
    } else {
      facts.checkpoints.push_back(offset);
    }
  }
}

void MapScanner::noteName(BatchFacts& facts, std::size_t record, std::string_view name) {
  const bool first = recordsBefore_ + record == 0;
  const std::string_view before =
      facts.changes.empty() ? std::string_view(lastName_) : facts.name(facts.changes.back());
  if (!first && name == before) return;
  facts.changes.push_back(NameChange{record, facts.names.size(), name.size()});
  facts.names.append(name);
}

bool MapScanner::scanLines(BatchFacts& facts) {
  const char* text = windows_.text();
  const std::size_t size = windows_.size();
  const std::size_t segments = std::max<std::size_t>(1, (size + segmentSize_ - 1) / segmentSize_);
  if (segments_.size() < segments) segments_.resize(segments);
  auto lineStart = [&](std::size_t s) {
    return s == 0 ? 0 : s >= segments ? size : lineStartFrom(text, size, s * segmentSize_ - 1);
  };
  runParallel(segments, [&](std::size_t s) {
    const LineScan scan{text,        size,           lineStart(s),    lineStart(s + 1),
                        fieldCount_, positionField_, windows_.atEnd()};
    scanSegment(scan, segments_[s]);
  });
  std::size_t count = 0;
  std::uint64_t lineFeeds = 0;
  for (std::size_t s = 0; s < segments; ++s) {
    if (!segments_[s].ok) return false;
    count += segments_[s].count;
    lineFeeds += segments_[s].lineFeeds;
  }
  if (count == 0) return false;  // the token pass decides how the window grows

  // The batch: positions copied in parallel, names and checkpoints joined in order.
  facts.count = count;
  facts.positions.resize(count);
  std::vector<std::size_t> base(segments + 1, 0);
  for (std::size_t s = 0; s < segments; ++s) base[s + 1] = base[s] + segments_[s].count;
  runParallel(segments, [&](std::size_t s) {
    std::copy_n(segments_[s].positions.get(), segments_[s].count, facts.positions.data() + base[s]);
  });
  for (std::size_t s = 0; s < segments; ++s) {
    const Segment& segment = segments_[s];
    for (const Segment::Name& name : segment.names) {
      noteName(facts, base[s] + name.record, std::string_view(text + name.offset, name.length));
    }
    noteCheckpoints(facts, base[s], segment.count,
                    [&](std::size_t i) { return segment.starts[i]; });
  }
  // The segment whose lines reach the end of the text holds its unfinished line, if any;
  // the segments after it hold no line at all.
  const Segment* tail = nullptr;
  for (std::size_t s = 0; s < segments; ++s) {
    if (segments_[s].tailFields > 0) tail = &segments_[s];
  }
  nextStart_ = tail != nullptr ? tail->tailStart : size;
  if (!facts.changes.empty()) lastName_.assign(facts.name(facts.changes.back()));

  if (!shape_.oddLineFound()) shape_.passLines(lineFeeds);
  if (windows_.atEnd()) {
    shape_.noteOddLine(0, tail != nullptr ? tail->tailFields : 0);
    shape_.finish(nextStart_ < size);
  }
  return true;
}

void MapScanner::scanTokens(BatchFacts& facts) {
  const char* text = windows_.text();
  const std::size_t size = windows_.size();
  index_.build(text, size);
  const std::size_t count = index_.records();
  nextStart_ = index_.nextStart();
  if (count > 0) {
    facts.count = count;
    facts.positions.resize(count);
    const std::size_t tasks = (count + kRecordsPerTask - 1) / kRecordsPerTask;
    std::vector<std::vector<std::size_t>> changes(tasks);
    const auto positionField = static_cast<std::size_t>(positionField_);
    runParallel(tasks, [&](std::size_t t) {
      const std::size_t begin = t * kRecordsPerTask;
      const std::size_t end = std::min(count, begin + kRecordsPerTask);
      MapRecord record;
      std::string_view before;
      if (begin > 0) {
        splitRecordAt(text, size, index_.start(begin - 1), fieldCount_, record);
        before = record.field[0];
      }
      for (std::size_t i = begin; i < end; ++i) {
        splitRecordAt(text, size, index_.start(i), fieldCount_, record);
        facts.positions[i] = parseDecimal(record.field[positionField]);
        if (i == begin || record.field[0] != before) changes[t].push_back(i);
        before = record.field[0];
      }
    });
    MapRecord record;
    for (const std::vector<std::size_t>& starts : changes) {
      for (std::size_t i : starts) {
        splitRecordAt(text, size, index_.start(i), fieldCount_, record);
        noteName(facts, i, record.field[0]);
      }
    }
    noteCheckpoints(facts, 0, count, [&](std::size_t i) { return index_.start(i); });
    if (!facts.changes.empty()) lastName_.assign(facts.name(facts.changes.back()));
  }
  if (!windows_.atEnd()) {
    shape_.feed(text, nextStart_);
    return;
  }
  shape_.feed(text, size);
  shape_.finish(nextStart_ < size);
}

}  // namespace sparsik
