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

// True when the first field at text[first] is the `length` bytes at text[before]: those
// bytes, then white space. A name of at most 8 bytes is compared as one word (a complete
// line holds at least 8 bytes from its start).
inline bool sameName(const LineScan& scan, std::size_t first, std::size_t before,
                     std::size_t length) {
  if (first + length >= scan.size || !isSpaceByte(scan.text[first + length])) return false;
  if (length <= 8 && first + 8 <= scan.size && before + 8 <= scan.size) {
    const std::uint64_t differ =
        detail::load8(scan.text + first) ^ detail::load8(scan.text + before);
    return (length == 8 ? differ : differ & ((std::uint64_t{1} << (8 * length)) - 1)) == 0;
  }
  return std::memcmp(scan.text + first, scan.text + before, length) == 0;
}

// Reads one record at the line whose first field is at `first`, its position at `field`.
inline void takeRecord(const LineScan& scan, MapScanner::Segment& segment, std::size_t first,
                       std::size_t field) {
  const std::size_t r = segment.count++;
  segment.positions[r] = parseTokenDecimal(scan.text + field, scan.text + scan.size);
  segment.starts[r] = static_cast<std::uint32_t>(first);
  // Mostly the name is the one before: that is checked without measuring the name.
  if (r > 0 && sameName(scan, first, segment.lastName.offset, segment.lastName.length)) return;
  const MapScanner::Segment::Name name{r, first, tokenLength(scan.text + first)};
  segment.names.push_back(name);
  segment.lastName = name;
}

// The line pass over one segment: classifies 64 bytes at a time and walks the field starts
// and line feeds in order. Stops at the first line that holds neither no field nor exactly
// one record's.
template <typename Classifier>
inline void scanSegmentLines(const LineScan& scan, MapScanner::Segment& segment) {
  segment.ok = true;
  segment.count = 0;
  segment.lineFeeds = 0;
  segment.names.clear();
  segment.tailFields = 0;
  if (scan.begin >= scan.end) return;
  const auto fieldCount = static_cast<std::size_t>(scan.fieldCount);
  const auto positionField = static_cast<std::size_t>(scan.positionField);
  // A record with its separators takes at least two bytes a field.
  segment.reserve((scan.end - scan.begin) / (2 * fieldCount) + 2);
  std::uint64_t previousWhite = 1;  // the byte before is a line feed, or there is none
  std::size_t fields = 0;
  std::size_t first = 0;
  std::size_t field = 0;
  for (std::size_t at = scan.begin; at < scan.end; at += 64) {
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
    const std::uint64_t lineFeeds = masks.lineFeed & valid;
    const std::uint64_t starts = ~masks.white & ((masks.white << 1) | previousWhite) & valid;
    previousWhite = masks.white >> 63;
    for (std::uint64_t events = starts | lineFeeds; events != 0; events &= events - 1) {
      const std::uint64_t bit = events & (~events + 1);
      if ((lineFeeds & bit) != 0) {
        if (fields == fieldCount) {
          takeRecord(scan, segment, first, field);
        } else if (fields != 0) {
          segment.ok = false;
          return;
        }
        fields = 0;
        ++segment.lineFeeds;
        continue;
      }
      const std::size_t position = at + static_cast<std::size_t>(std::countr_zero(bit));
      if (fields == 0) first = position;
      if (fields == positionField) field = position;
      if (++fields > fieldCount) {
        segment.ok = false;
        return;
      }
    }
  }
  // Only the last segment can end inside a line.
  if (fields == 0) return;
  if (scan.atEnd && fields == fieldCount && isSpaceByte(scan.text[scan.size - 1])) {
    takeRecord(scan, segment, first, field);
    return;
  }
  segment.tailFields = fields;
  segment.tailStart = first;
}

void scanLinesPortably(const LineScan& scan, MapScanner::Segment& segment) {
#if defined(SPARSIK_X86)
  scanSegmentLines<Sse2Classifier>(scan, segment);
#else
  scanSegmentLines<PortableClassifier>(scan, segment);
#endif
}

#if defined(SPARSIK_X86)
// The same pass built for AVX2: `flatten` brings the whole pass into this function, so that
// the AVX2 classification is inlined into it.
__attribute__((target("avx2"), flatten)) void scanLinesAvx2(const LineScan& scan,
                                                            MapScanner::Segment& segment) {
  scanSegmentLines<Avx2Classifier>(scan, segment);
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
    lastBatchByLines_ = byLines;
    lookupSegment_ = lookupFirst_ = 0;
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

void MapScanner::fields(std::size_t record, MapRecord& out) const {
  std::size_t start = 0;
  if (lastBatchByLines_) {
    // Records are mostly asked for in order: the walk over the segments starts where the
    // last one ended.
    if (record < lookupFirst_) lookupSegment_ = lookupFirst_ = 0;
    while (record >= lookupFirst_ + segments_[lookupSegment_].count) {
      lookupFirst_ += segments_[lookupSegment_++].count;
    }
    start = segments_[lookupSegment_].starts[record - lookupFirst_];
  } else {
    start = index_.start(record);
  }
  splitRecordAt(windows_.text(), windows_.size(), start, fieldCount_, out);
}

}  // namespace sparsik
