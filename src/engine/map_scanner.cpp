#include "engine/map_scanner.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/byte_classes.h"
#include "engine/fast_decimal.h"
#include "engine/name_hash.h"
#include "engine/name_order.h"
#include "engine/number_parse.h"
#include "engine/record_reader.h"
#include "engine/worker_pool.h"

namespace sparsik {

// The line pass's view of a segment: the lines that start in it (the first line start at or
// after its first byte, up to the first at or after the next segment's), each read as one
// record when it holds exactly the record's fields.
struct MapScanner::Segment {
  bool ok = true;  ///< every line held no field or one whole record
  /// Every byte looked at is a field's, a tab between two fields or a line feed after one:
  /// each line is its fields joined by single tabs, as the writer writes it.
  bool written = true;
  std::size_t count = 0;
  std::uint64_t lineFeeds = 0;
  std::unique_ptr<double[]> positions;
  std::unique_ptr<std::uint32_t[]> starts;
  std::size_t capacity = 0;
  /// The first record's name, then each change within; their records counted in the segment.
  std::vector<NameChange> names;
  /// The orders, of those the input's names rose in before, in which each of them is greater
  /// than the one before (name_order.h).
  unsigned namesRise = kRiseInEither;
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

// The high bit of each byte of `word` that is one of the six white-space bytes; exact, as no
// sum carries from one byte into the next.
std::uint64_t whiteBytes(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  constexpr std::uint64_t kLow = 0x7f7f7f7f7f7f7f7f;
  // Bytes below n (at most 128): their low bits plus 128 - n stay below 128, and their
  // high bit is clear.
  auto below = [](std::uint64_t bytes, std::uint64_t n) {
    return ~(((bytes & kLow) + (0x80 - n) * kOnes) | bytes) & kHigh;
  };
  return (below(word, 14) & ~below(word, 9)) | below(word ^ (0x20 * kOnes), 1);
}

// The length of the token at `token`, which white space ends before `end`: a word of 8 bytes
// at a time where the text has room.
std::size_t tokenLength(const char* token, const char* end) {
  const char* at = token;
  for (; end - at >= 8; at += 8) {
    if (const std::uint64_t white = whiteBytes(detail::load8(at)); white != 0) {
      return static_cast<std::size_t>(at - token) +
             static_cast<std::size_t>(std::countr_zero(white)) / 8;
    }
  }
  while (!isSpaceByte(*at)) ++at;
  return static_cast<std::size_t>(at - token);
}

// What the line pass needs to know besides the segment.
struct LineScan {
  const char* text;
  std::size_t size;
  std::size_t begin;  ///< the segment's lines: text[begin, end)
  std::size_t end;
  int fieldCount;
  int positionField;
  bool atEnd;         ///< no bytes follow the text: a last line without a line feed is whole
  std::size_t chunk;  ///< bytes classified before their lines are read: 64 to kLineChunk
  /// The orders the input's names have risen in before the batch (BatchFacts::namesRise):
  /// none left, and the names noted are hashed and not compared.
  unsigned namesRise;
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

// The most bytes the line pass classifies before it reads their lines (ReaderSizes::lineChunk):
// few enough that what it notes of them stays in the first-level cache.
constexpr std::size_t kLineChunk = 4096;
constexpr std::size_t kChunkBlocks = kLineChunk / 64;

// The records one segment's lines are read as, noted a chunk at a time and then read in
// passes of one kind each: the conversions of a chunk's position fields depend on nothing
// but their text, so that many are under way at once. `Decimal` converts them.
template <typename Decimal>
class SegmentRecords {
 public:
  SegmentRecords(const LineScan& scan, MapScanner::Segment& segment)
      : text_(scan.text),
        size_(scan.size),
        positions_(segment.positions.get()),
        starts_(segment.starts.get()),
        names_(segment.names),
        namesRise_(scan.namesRise),
        hashNames_(scan.namesRise == 0) {}

  /// Notes one record at the line whose first field is at `first`, its position at `field`.
  /// At most one a line feed of the chunk, and one more, are noted before the next flush.
  void note(std::size_t first, std::size_t field) {
    starts_[count_ + pending_] = static_cast<std::uint32_t>(first);
    fields_[pending_++] = static_cast<std::uint32_t>(field);
  }

  /// Reads the records noted since the last flush: their positions, then their names, then
  /// the new names' hashes where they are wanted, while the chunk's bytes are at hand.
  void flush() {
    for (std::size_t i = 0; i < pending_; ++i) {
      positions_[count_ + i] = Decimal::parse(text_ + fields_[i], text_ + size_);
    }
    const std::size_t namesBefore = names_.size();
    for (std::size_t r = count_; r < count_ + pending_; ++r) {
      // Mostly the name is the one before: that is checked without measuring the name.
      if (r == 0 || !sameName(starts_[r])) noteName(r, starts_[r]);
    }
    // Apart from the names' loop, so that the hashes of a chunk's names (a million contigs'
    // in all) are worked out side by side rather than each waiting on the last.
    for (std::size_t k = hashNames_ ? namesBefore : names_.size(); k < names_.size(); ++k) {
      NameChange& name = names_[k];
      name.hash = nameHash(std::string_view(text_ + name.nameOffset, name.nameLength));
    }
    count_ += pending_;
    pending_ = 0;
  }

  [[nodiscard]] std::size_t count() const { return count_; }
  /// The orders, of those the input's names rose in before, in which each name noted is
  /// greater than the one noted before it.
  [[nodiscard]] unsigned namesRise() const { return namesRise_; }

 private:
  // True when the first field at text[first] is the last name: its bytes, then white space.
  // A name of at most 16 bytes is compared as two words, where 16 bytes from its start lie
  // in the text: once they match, the name's bytes are a record's first field, which white
  // space follows in the text.
  [[nodiscard]] bool sameName(std::size_t first) const {
    const std::size_t length = lastLength_;
    if (byWords_ && first + 16 <= size_) {
      const char* at = text_ + first;
      return (((detail::load8(at) ^ nameWords_[0]) & nameMasks_[0]) |
              ((detail::load8(at + 8) ^ nameWords_[1]) & nameMasks_[1])) == 0 &&
             isSpaceByte(at[length]);
    }
    return first + length < size_ && isSpaceByte(text_[first + length]) &&
           std::memcmp(text_ + first, text_ + lastOffset_, length) == 0;
  }

  void noteName(std::size_t record, std::size_t first) {
    const std::size_t length = tokenLength(text_ + first, text_ + size_);
    const bool byWords = length <= 16 && first + 16 <= size_;
    std::uint64_t masks[2] = {};
    std::uint64_t words[2] = {};
    if (byWords) {
      auto maskOf = [](std::size_t bytes) {
        return bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
      };
      masks[0] = maskOf(length);
      masks[1] = length > 8 ? maskOf(length - 8) : 0;
      words[0] = detail::load8(text_ + first) & masks[0];
      words[1] = detail::load8(text_ + first + 8) & masks[1];
    }
    if (!names_.empty() && namesRise_ != 0) {
      namesRise_ &=
          ordersRising(compareWithLast(first, length, byWords, words), lastLength_, length);
    }
    // A window's offsets fit in 32 bits, as its record starts do.
    NameChange& name = names_.emplace_back();  // its hash is set by flush
    name.record = static_cast<std::uint32_t>(record);
    name.nameOffset = static_cast<std::uint32_t>(first);
    name.nameLength = static_cast<std::uint32_t>(length);
    lastOffset_ = first;
    lastLength_ = length;
    byWords_ = byWords;
    nameMasks_[0] = masks[0];
    nameMasks_[1] = masks[1];
    nameWords_[0] = words[0];
    nameWords_[1] = words[1];
  }

  // The sign of the last name's byte-wise comparison with the name of `length` bytes at
  // text[first], whose `words` noteName took where `byWords`. Names of at most 16 bytes
  // are compared as their words read most significant byte first: the zeros past a name's
  // end order a name before the longer names it begins, as the bytes do.
  [[nodiscard]] int compareWithLast(std::size_t first, std::size_t length, bool byWords,
                                    const std::uint64_t (&words)[2]) const {
    if (byWords && byWords_) {
      for (std::size_t w = 0; w < 2; ++w) {
        const std::uint64_t last = __builtin_bswap64(nameWords_[w]);
        const std::uint64_t next = __builtin_bswap64(words[w]);
        if (last != next) return last < next ? -1 : 1;
      }
      return lastLength_ < length ? -1 : lastLength_ > length ? 1 : 0;
    }
    return std::string_view(text_ + lastOffset_, lastLength_)
        .compare(std::string_view(text_ + first, length));
  }

  const char* text_;
  std::size_t size_;
  double* positions_;
  std::uint32_t* starts_;
  std::vector<NameChange>& names_;
  std::size_t count_ = 0;
  std::size_t lastOffset_ = 0;  ///< of the last name noted
  std::size_t lastLength_ = 0;
  bool byWords_ = false;             ///< the last name is compared as two words
  std::uint64_t nameWords_[2] = {};  ///< the last name's bytes, when at most 16
  std::uint64_t nameMasks_[2] = {};
  unsigned namesRise_;
  bool hashNames_;
  // The position fields noted since the last flush: a record holds at least two bytes.
  std::uint32_t fields_[kLineChunk / 2 + 2];
  std::size_t pending_ = 0;
};

// Writes base + the offset of each bit set in `bits`, in order, to out[0, popcount): the
// first kAhead whatever the count, so that a count up to kAhead costs no missed branch (up to
// kAhead entries past the last are overwritten). Returns the end of those written.
template <std::size_t kAhead>
inline std::uint32_t* writeBitOffsets(std::uint32_t* out, std::uint32_t base, std::uint64_t bits) {
  const auto n = static_cast<std::size_t>(std::popcount(bits));
  auto write = [&](std::size_t i) {
    // The top bit makes the count plainly nonzero, so that no branch is taken for zero; it
    // changes no offset of a bit that is set.
    out[i] = base + static_cast<std::uint32_t>(std::countr_zero(bits | std::uint64_t{1} << 63));
    bits &= bits - 1;
  };
  for (std::size_t i = 0; i < kAhead; ++i) write(i);
  for (std::size_t i = kAhead; i < n; ++i) write(i);
  return out + n;
}

// The offset in its block of the n-th (from 0) of the bits set in `bits`, which has more
// than n. The lowest bit is cleared n times: pdep would pick it at once but is slow on some
// processors, and n is small.
inline std::size_t nthSetBit(std::uint64_t bits, std::size_t n) {
  for (; n > 0; --n) bits &= bits - 1;
  return static_cast<std::size_t>(std::countr_zero(bits));
}

// The line the pass is in, while its fields are counted piece by piece.
struct OpenLine {
  std::size_t fields = 0;  ///< field starts seen so far
  std::size_t first = 0;   ///< where its first field starts, once seen
  std::size_t field = 0;   ///< where the position field starts, once seen
};

// One chunk's classification: a mask of field starts for each 64-byte block, and where its
// line feeds are.
struct ChunkMasks {
  std::size_t begin = 0;                    ///< the chunk's first byte in the text
  std::uint64_t starts[kChunkBlocks + 1];   ///< the last is 0, for lines that end a chunk
  std::uint32_t lineFeeds[kLineChunk + 4];  ///< offsets in the text
  std::size_t lineFeedCount = 0;

  // The field starts of the 64 bytes from `at` (in the chunk) on.
  [[nodiscard]] std::uint64_t startsFrom(std::size_t at) const {
    const std::size_t block = (at - begin) / 64;
    const std::size_t shift = (at - begin) % 64;
    // Shifted twice so that a shift of 0 takes nothing of the next block.
    return (starts[block] >> shift) | (starts[block + 1] << (63 - shift) << 1);
  }

  // Adds the field starts in text[from, to), both in the chunk, to `line`.
  void addFields(OpenLine& line, std::size_t from, std::size_t to,
                 std::size_t positionField) const {
    for (std::size_t at = from; at < to;) {
      const std::size_t length = std::min<std::size_t>(64, to - at);
      std::uint64_t bits = startsFrom(at);
      if (length < 64) bits &= (std::uint64_t{1} << length) - 1;
      if (bits != 0) {
        const auto n = static_cast<std::size_t>(std::popcount(bits));
        if (line.fields == 0) line.first = at + static_cast<std::size_t>(std::countr_zero(bits));
        if (positionField >= line.fields && positionField < line.fields + n) {
          line.field = at + nthSetBit(bits, positionField - line.fields);
        }
        line.fields += n;
      }
      at += length;
    }
  }
};

// Classifies text[begin, end) of the segment, which `scan` holds, into `chunk`.
// `previousWhite` says whether the byte before is white space, and is left so for the next.
// Sets bits of `unwritten` for white space the writer would not write: any but a tab or a
// line feed, and any that follows white space (or starts the segment).
template <typename Classifier>
inline void classifyChunk(const LineScan& scan, std::size_t begin, std::size_t end,
                          std::uint64_t& previousWhite, std::uint64_t& unwritten,
                          ChunkMasks& chunk) {
  chunk.begin = begin;
  std::uint32_t* lineFeeds = chunk.lineFeeds;
  std::size_t block = 0;
  for (std::size_t at = begin; at < end; at += 64, ++block) {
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
    const std::uint64_t afterWhite = (masks.white << 1) | previousWhite;
    chunk.starts[block] = ~masks.white & afterWhite & valid;
    unwritten |= masks.white & (afterWhite | ~(masks.tab | masks.lineFeed)) & valid;
    previousWhite = masks.white >> 63;
    lineFeeds =
        writeBitOffsets<2>(lineFeeds, static_cast<std::uint32_t>(at), masks.lineFeed & valid);
  }
  chunk.starts[block] = 0;
  chunk.lineFeedCount = static_cast<std::size_t>(lineFeeds - chunk.lineFeeds);
}

// The line pass over one segment, a chunk at a time: the chunk is classified into masks of
// field starts and a list of line feeds, then each line is read from the starts before its
// line feed, most in one look at 64 bytes. Stops at the first line that holds neither no
// field nor exactly one record's. `kFields` and `kPosition` are the record's, or 0 to read
// them from `scan`.
template <typename Classifier, typename Decimal, std::size_t kFields, std::size_t kPosition>
inline void scanSegmentLines(const LineScan& scan, MapScanner::Segment& segment) {
  segment.ok = true;
  segment.written = true;  // also for a segment with no line at all
  segment.count = 0;
  segment.lineFeeds = 0;
  segment.names.clear();
  segment.namesRise = kRiseInEither;
  segment.tailFields = 0;
  if (scan.begin >= scan.end) return;
  const std::size_t fieldCount = kFields != 0 ? kFields : static_cast<std::size_t>(scan.fieldCount);
  const std::size_t positionField =
      kPosition != 0 ? kPosition : static_cast<std::size_t>(scan.positionField);
  // A record with its separators takes at least two bytes a field.
  segment.reserve((scan.end - scan.begin) / (2 * fieldCount) + 2);
  SegmentRecords<Decimal> records(scan, segment);
  ChunkMasks chunk;
  OpenLine line;                    // the line that starts before the chunk and is not ended
  std::uint64_t previousWhite = 1;  // the byte before is a line feed, or there is none
  std::uint64_t unwritten = 0;
  // Ends `line` at a line feed: false when it holds fields, but not one record's.
  auto endLine = [&] {
    if (line.fields == fieldCount) {
      records.note(line.first, line.field);
    } else if (line.fields != 0) {
      return false;
    }
    line.fields = 0;
    return true;
  };
  for (std::size_t begin = scan.begin; begin < scan.end; begin += scan.chunk) {
    const std::size_t end = std::min(scan.end, begin + scan.chunk);
    classifyChunk<Classifier>(scan, begin, end, previousWhite, unwritten, chunk);
    const std::uint32_t* feeds = chunk.lineFeeds;
    const std::uint32_t* const feedsEnd = feeds + chunk.lineFeedCount;
    segment.lineFeeds += chunk.lineFeedCount;
    std::size_t lineStart = begin;
    if (line.fields > 0 && feeds != feedsEnd) {  // the line from the chunk before ends here
      chunk.addFields(line, begin, *feeds, positionField);
      if (!endLine()) {
        segment.ok = false;
        return;
      }
      lineStart = *feeds++ + 1;
    }
    for (; feeds != feedsEnd; ++feeds) {
      const std::size_t lineFeed = *feeds;
      if (lineFeed - lineStart < 64) {  // the usual line: one look at its starts
        const std::uint64_t own =
            chunk.startsFrom(lineStart) & ((std::uint64_t{1} << (lineFeed - lineStart)) - 1);
        const auto fields = static_cast<std::size_t>(std::popcount(own));
        if (fields == fieldCount) {
          records.note(lineStart + static_cast<std::size_t>(std::countr_zero(own)),
                       lineStart + nthSetBit(own, positionField));
        } else if (fields != 0) {
          segment.ok = false;
          return;
        }
      } else {
        chunk.addFields(line, lineStart, lineFeed, positionField);
        if (!endLine()) {
          segment.ok = false;
          return;
        }
      }
      lineStart = lineFeed + 1;
    }
    records.flush();
    chunk.addFields(line, lineStart, end, positionField);
    if (line.fields > fieldCount) {
      segment.ok = false;
      return;
    }
  }
  // Only the last segment can end inside a line.
  if (scan.atEnd && line.fields == fieldCount && isSpaceByte(scan.text[scan.size - 1])) {
    records.note(line.first, line.field);
    records.flush();
    line.fields = 0;
  }
  segment.count = records.count();
  segment.namesRise = records.namesRise();
  segment.written = unwritten == 0;
  if (line.fields == 0) return;
  segment.tailFields = line.fields;
  segment.tailStart = line.first;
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
      lineChunk_(std::clamp<std::size_t>((sizes.lineChunk + 63) / 64 * 64, 64, kLineChunk)),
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
    facts.namesRise = namesRise_;
    facts.nameText = windows_.text();
    facts.checkpoints.clear();
    facts.virtualCheckpoints.clear();
    // The line pass needs the window to start a line, as far as fields go; once an odd line
    // is found the lines no longer matter for the shape.
    const bool linesAligned = shape_.oddLineFound() || shape_.fieldsInLine() == 0;
    const bool byLines = linesAligned && scanLines(facts);
    if (!byLines) scanTokens(facts);
    held = facts.count > 0;
    lastBatchByLines_ = byLines;
    lastCount_ = facts.count;
    lastBatchAsWritten_ = byLines && held && linesAsWritten(facts.count, segmentsUsed_);
    namesRise_ = facts.namesRise;
    if (held) {
      ++batches_;
      ++(byLines ? linePassWindows_ : tokenPassWindows_);
      recordsBefore_ += facts.count;
      return true;
    }
  }
}

// Where one segment's part of a line-pass batch goes: the batch's indexes of its first record,
// change and checkpoint. Every name a segment lists is a change but maybe its
// first, which the name before decides.
struct MapScanner::Share {
  std::size_t record = 0;
  std::size_t change = 0;
  std::size_t checkpoint = 0;
  bool skipsFirstName = false;         ///< the segment's first name is the one before
  unsigned namesRise = kRiseInEither;  ///< of the input's changes before the share's
};

std::vector<std::uint64_t>* MapScanner::checkpointsOf(BatchFacts& facts) const {
  if (source_.isBgzf()) return &facts.virtualCheckpoints;
  return knowsOffsets() ? &facts.checkpoints : nullptr;
}

std::size_t MapScanner::firstCheckpoint(std::size_t first) const {
  const std::uint64_t global = recordsBefore_ + first;
  return static_cast<std::size_t>((checkpointEvery_ - global % checkpointEvery_) %
                                  checkpointEvery_);
}

std::size_t MapScanner::checkpointCount(std::size_t first, std::size_t count) const {
  const std::size_t at = firstCheckpoint(first);
  return at < count ? (count - at - 1) / checkpointEvery_ + 1 : 0;
}

template <typename StartOf>
void MapScanner::writeCheckpoints(std::uint64_t* out, std::size_t first, std::size_t count,
                                  StartOf startOf) const {
  for (std::size_t i = firstCheckpoint(first); i < count; i += checkpointEvery_) {
    const std::uint64_t offset = windows_.offset() + startOf(i);
    // Every byte of the window has been decoded, so its block is known.
    *out++ = source_.isBgzf() ? source_.virtualOffset(offset).value_or(0) : offset;
  }
}

template <typename StartOf>
void MapScanner::noteCheckpoints(BatchFacts& facts, std::size_t count, StartOf startOf) {
  std::vector<std::uint64_t>* checkpoints = checkpointsOf(facts);
  if (checkpoints == nullptr) return;
  checkpoints->resize(checkpointCount(0, count));
  writeCheckpoints(checkpoints->data(), 0, count, startOf);
}

bool MapScanner::isNameChange(std::size_t record, std::string_view name,
                              std::string_view before) const {
  return recordsBefore_ + record == 0 || name != before;
}

void MapScanner::noteName(BatchFacts& facts, std::size_t record, std::string_view name) {
  const std::string_view before =
      facts.changes.empty() ? std::string_view(lastName_) : facts.name(facts.changes.back());
  if (!isNameChange(record, name, before)) return;
  if (facts.namesRise != 0 && recordsBefore_ + record > 0) {
    facts.namesRise &= ordersRising(before, name);
  }
  // A window's offsets fit in 32 bits, as its record starts do.
  facts.changes.push_back(NameChange{static_cast<std::uint32_t>(record),
                                     static_cast<std::uint32_t>(name.data() - windows_.text()),
                                     static_cast<std::uint32_t>(name.size()), nameHash(name)});
}

std::vector<MapScanner::Share> MapScanner::shareBatch(std::size_t segments) const {
  const char* text = windows_.text();
  std::vector<Share> shares(segments + 1);
  std::string_view before = lastName_;  // the last name of the segments so far
  shares[0].namesRise = namesRise_;
  for (std::size_t s = 0; s < segments; ++s) {
    const Segment& segment = segments_[s];
    Share& share = shares[s];
    std::size_t changes = segment.names.size();
    unsigned rising = share.namesRise;
    if (!segment.names.empty()) {
      const NameChange& first = segment.names.front();
      const std::string_view name(text + first.nameOffset, first.nameLength);
      share.skipsFirstName = !isNameChange(share.record + first.record, name, before);
      if (share.skipsFirstName) --changes;
      // The input's first name has none before it.
      if (rising != 0 && !share.skipsFirstName &&
          recordsBefore_ + share.record + first.record > 0) {
        rising &= ordersRising(before, name);
      }
      rising &= segment.namesRise;
      before =
          std::string_view(text + segment.names.back().nameOffset, segment.names.back().nameLength);
    }
    Share& next = shares[s + 1];
    next.namesRise = rising;
    next.record = share.record + segment.count;
    next.change = share.change + changes;
    next.checkpoint = share.checkpoint + checkpointCount(share.record, segment.count);
  }
  return shares;
}

void MapScanner::joinSegment(const Segment& segment, const Share& share, BatchFacts& facts,
                             std::uint64_t* checkpoints, bool hashNames) const {
  std::copy_n(segment.positions.get(), segment.count, facts.positions.data() + share.record);
  std::size_t change = share.change;
  for (std::size_t n = share.skipsFirstName ? 1 : 0; n < segment.names.size(); ++n) {
    NameChange& joined = facts.changes[change++];
    joined = segment.names[n];
    joined.record += static_cast<std::uint32_t>(share.record);
    if (hashNames) joined.hash = nameHash(facts.name(joined));
  }
  if (checkpoints == nullptr) return;
  writeCheckpoints(checkpoints + share.checkpoint, share.record, segment.count,
                   [&](std::size_t i) { return segment.starts[i]; });
}

void MapScanner::sizeBatch(BatchFacts& facts, const Share& whole,
                           std::vector<std::uint64_t>* checkpoints) {
  // Side by side: what a resize costs is mostly the zeros it writes, on pages new to the
  // process in the first batch.
  runParallel(3, [&](std::size_t t) {
    switch (t) {
      case 0:
        facts.positions.resize(whole.record);
        break;
      case 1:
        facts.changes.resize(whole.change);
        break;
      default:
        if (checkpoints != nullptr) checkpoints->resize(whole.checkpoint);
    }
  });
}

bool MapScanner::scanLines(BatchFacts& facts) {
  const char* text = windows_.text();
  const std::size_t size = windows_.size();
  const std::size_t segments = std::max<std::size_t>(1, (size + segmentSize_ - 1) / segmentSize_);
  if (segments_.size() < segments) segments_.resize(segments);
  segmentsUsed_ = segments;
  auto lineStart = [&](std::size_t s) {
    return s == 0 ? 0 : s >= segments ? size : lineStartFrom(text, size, s * segmentSize_ - 1);
  };
  runParallel(segments, [&](std::size_t s) {
    const LineScan scan{text,        size,           lineStart(s),     lineStart(s + 1),
                        fieldCount_, positionField_, windows_.atEnd(), lineChunk_,
                        namesRise_};
    scanSegment(scan, segments_[s]);
  });
  std::uint64_t lineFeeds = 0;
  for (std::size_t s = 0; s < segments; ++s) {
    if (!segments_[s].ok) return false;
    lineFeeds += segments_[s].lineFeeds;
  }
  const std::vector<Share> shares = shareBatch(segments);
  const Share& whole = shares[segments];
  if (whole.record == 0) return false;  // the token pass decides how the window grows

  // The batch: each segment's positions, name changes and checkpoints copied to its share.
  facts.count = whole.record;
  facts.namesRise = whole.namesRise;
  // While the names rise no hash is wanted; once they stop, the line pass takes each as it
  // reads the name, and the batch in which they stop has them taken as it is joined.
  const bool hashesInJoin = namesRise_ != 0 && facts.namesRise == 0;
  std::vector<std::uint64_t>* checkpoints = checkpointsOf(facts);
  sizeBatch(facts, whole, checkpoints);
  runParallel(segments, [&](std::size_t s) {
    joinSegment(segments_[s], shares[s], facts,
                checkpoints != nullptr ? checkpoints->data() : nullptr, hashesInJoin);
  });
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
      for (std::size_t i = begin; i < end; ++i) {
        splitRecordAt(text, size, index_.start(i), fieldCount_, record);
        facts.positions[i] = parseDecimal(record.field[positionField]);
        // A task's first record is always a candidate: noteName compares it with the name
        // before, which may lie in another task.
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
    noteCheckpoints(facts, count, [&](std::size_t i) { return index_.start(i); });
    if (!facts.changes.empty()) lastName_.assign(facts.name(facts.changes.back()));
  }
  if (!windows_.atEnd()) {
    shape_.feed(text, nextStart_);
    return;
  }
  shape_.feed(text, size);
  shape_.finish(nextStart_ < size);
}

std::size_t MapScanner::startOf(std::size_t record, FieldLookup& lookup) const {
  if (!lastBatchByLines_) return index_.start(record);
  // Records are mostly asked for in order: the walk over the segments starts where the last
  // one ended.
  if (lookup.batch != batches_ || record < lookup.first) lookup = FieldLookup{batches_, 0, 0};
  while (record >= lookup.first + segments_[lookup.segment].count) {
    lookup.first += segments_[lookup.segment++].count;
  }
  return segments_[lookup.segment].starts[record - lookup.first];
}

void MapScanner::fields(std::size_t record, MapRecord& out, FieldLookup& lookup) const {
  splitRecordAt(windows_.text(), windows_.size(), startOf(record, lookup), fieldCount_, out);
}

bool MapScanner::linesAsWritten(std::size_t count, std::size_t segments) {
  if (!knowsOffsets()) return false;
  for (std::size_t s = 0; s < segments; ++s) {
    if (!segments_[s].written) return false;
  }
  // The last record may end the input with other white space than a line feed.
  FieldLookup lookup;
  const std::size_t last = startOf(count - 1, lookup);
  const void* lineFeed = std::memchr(windows_.text() + last, '\n', windows_.size() - last);
  if (lineFeed == nullptr) return false;
  linesEnd_ = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - windows_.text()) + 1;
  return true;
}

std::string_view MapScanner::recordLines(std::size_t first, std::size_t end,
                                         FieldLookup& lookup) const {
  const std::size_t from = startOf(first, lookup);
  return {windows_.text() + from, lineEndBefore(end, lookup) - from};
}

std::size_t MapScanner::lineEndBefore(std::size_t record, FieldLookup& lookup) const {
  // Each line ends where the next record starts: no blank line lies between them.
  return record == lastCount_ ? linesEnd_ : startOf(record, lookup);
}

bool MapScanner::lineLengths(std::size_t first, std::size_t end, std::uint8_t* out,
                             FieldLookup& lookup) const {
  std::size_t start = startOf(first, lookup);
  std::size_t r = first;
  auto put = [&](std::size_t next) {
    if (next - start > 255) return false;
    *out++ = static_cast<std::uint8_t>(next - start);
    start = next;
    return true;
  };
  if (lastBatchByLines_) {
    // Segment by segment, from the starts the line pass noted, without a look-up a record.
    while (r < end) {
      const Segment& segment = segments_[lookup.segment];
      const std::size_t last = std::min(end, lookup.first + segment.count);
      for (; r + 1 < last; ++r) {
        if (!put(segment.starts[r + 1 - lookup.first])) return false;
      }
      if (r + 1 == end) break;
      // The segment's last record ends where the next segment's first starts.
      if (!put(startOf(r + 1, lookup))) return false;
      ++r;
    }
  }
  for (; r < end; ++r) {
    if (!put(lineEndBefore(r + 1, lookup))) return false;
  }
  return true;
}

}  // namespace sparsik
