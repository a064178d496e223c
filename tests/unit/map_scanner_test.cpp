// The survey's scanner and the record reader against an independent reading of the rules,
// at sizes small enough that records and lines cross every window, chunk and segment edge.
#include "engine/map_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/byte_classes.h"
#include "engine/name_hash.h"
#include "engine/number_parse.h"
#include "engine/record_reader.h"
#include "engine/worker_pool.h"
#include "rising_names.h"
#include "test_files.h"

namespace sparsik {
namespace {

using testing::TempDir;

// Everything the reading pass reports about a map, in comparable form.
struct Reading {
  std::vector<std::uint64_t> positionBits;  ///< bit patterns: -0 and 0 differ
  std::vector<std::pair<std::uint64_t, std::string>> changes;
  std::vector<std::uint64_t> checkpoints;
  std::vector<std::string> fields;  ///< each record's fields joined by tabs
  ShapeFacts shape;

  bool operator==(const Reading&) const = default;
};

std::string joined(const MapRecord& record, int fieldCount) {
  std::string text;
  for (int f = 0; f < fieldCount; ++f) {
    if (f > 0) text += '\t';
    text += record.field[static_cast<std::size_t>(f)];
  }
  return text;
}

void PrintTo(const Reading& r, std::ostream* out) {
  *out << r.positionBits.size() << " records, " << r.changes.size() << " changes, "
       << r.checkpoints.size() << " checkpoints, odd line " << r.shape.firstOddLine << " ("
       << r.shape.firstOddLineFields << " fields), leftover " << r.shape.leftoverTokens;
}

bool white(char c) {
  return isSpaceByte(c);
}

// The rules read straight from their statement, one byte at a time: tokens are runs of
// non-white bytes; a record is the next K tokens, read only when white space follows its
// last; lines are split at line feeds.
Reading referenceReading(std::string_view text, int fieldCount, int positionField,
                         std::size_t every) {
  struct Token {
    std::size_t begin, end;
  };
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < text.size();) {
    if (white(text[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < text.size() && !white(text[i])) ++i;
    tokens.push_back({begin, i});
  }
  std::size_t ended = tokens.size();
  if (ended > 0 && tokens.back().end == text.size()) --ended;
  const auto k = static_cast<std::size_t>(fieldCount);
  const std::size_t records = ended / k;
  Reading reading;
  auto token = [&](std::size_t t) {
    return text.substr(tokens[t].begin, tokens[t].end - tokens[t].begin);
  };
  for (std::size_t r = 0; r < records; ++r) {
    const double p = parseDecimal(token(r * k + static_cast<std::size_t>(positionField)));
    reading.positionBits.push_back(std::bit_cast<std::uint64_t>(p));
    const std::string name(token(r * k));
    if (r == 0 || name != reading.changes.back().second) reading.changes.emplace_back(r, name);
    if (r % every == 0) reading.checkpoints.push_back(tokens[r * k].begin);
    std::string fields(token(r * k));
    for (std::size_t f = 1; f < k; ++f) {
      fields += '\t';
      fields += token(r * k + f);
    }
    reading.fields.push_back(fields);
  }
  reading.shape.leftoverTokens = tokens.size() > records * k;
  std::uint64_t line = 1;
  std::uint64_t fields = 0;
  bool inToken = false;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      if (fields != 0 && fields != k && reading.shape.firstOddLine == 0) {
        reading.shape.firstOddLine = line;
        reading.shape.firstOddLineFields = static_cast<std::uint32_t>(fields);
      }
      ++line;
      fields = 0;
      inToken = false;
      continue;
    }
    if (!white(text[i]) && !inToken) ++fields;
    inToken = !white(text[i]);
  }
  return reading;
}

struct Counts {
  std::size_t linePass = 0;
  std::size_t tokenPass = 0;
};

Reading scannerReading(const std::string& path, int fieldCount, int positionField,
                       std::size_t every, ReaderSizes sizes, Counts* counts = nullptr) {
  MapSource source = MapSource::open(path);
  MapScanner scanner(source, fieldCount, positionField, every, sizes);
  Reading reading;
  BatchFacts facts;
  MapRecord record;
  MapScanner::FieldLookup carried;  // left at the last record of the batch before
  unsigned rising = kRiseInEither;
  while (scanner.nextBatch(facts)) {
    // Each record's fields: in order with the scanner's own lookup, and backwards with one of
    // the caller's; the last record with the lookup of the batch before.
    const std::size_t firstField = reading.fields.size();
    for (std::size_t i = 0; i < facts.count; ++i) {
      scanner.fields(i, record);
      reading.fields.push_back(joined(record, fieldCount));
    }
    scanner.fields(facts.count - 1, record, carried);
    EXPECT_EQ(joined(record, fieldCount), reading.fields.back()) << "a lookup of the batch before";
    MapScanner::FieldLookup backwards;
    for (std::size_t i = facts.count; i-- > 0;) {
      scanner.fields(i, record, backwards);
      EXPECT_EQ(joined(record, fieldCount), reading.fields[firstField + i]) << "backwards";
    }
    scanner.fields(facts.count - 1, record, carried);
    EXPECT_EQ(facts.firstRecord, reading.positionBits.size());
    EXPECT_GT(facts.count, 0u);
    EXPECT_EQ(facts.positions.size(), facts.count);
    for (double p : facts.positions)
      reading.positionBits.push_back(std::bit_cast<std::uint64_t>(p));
    // Each change's name is its record's first field, viewed in the batch's text, and, where
    // names may recur, filed under that name's hash.
    const std::size_t changesBefore = reading.changes.size();
    for (const NameChange& change : facts.changes) {
      scanner.fields(change.record, record);
      EXPECT_EQ(facts.name(change), record.field[0]);
      if (facts.namesRise == 0) {
        EXPECT_EQ(change.hash, nameHash(facts.name(change))) << facts.name(change);
      }
      reading.changes.emplace_back(facts.firstRecord + change.record, facts.name(change));
    }
    // The orders the input's names rise in up to the batch's last, each from the name before.
    for (std::size_t c = std::max<std::size_t>(changesBefore, 1); c < reading.changes.size(); ++c) {
      rising &=
          testing::ordersRisingBetween(reading.changes[c - 1].second, reading.changes[c].second);
    }
    EXPECT_EQ(facts.namesRise, rising)
        << "the names of the batch from record " << facts.firstRecord;
    reading.checkpoints.insert(reading.checkpoints.end(), facts.checkpoints.begin(),
                               facts.checkpoints.end());
  }
  reading.shape = scanner.shape();
  if (counts != nullptr) {
    counts->linePass += scanner.linePassWindows();
    counts->tokenPass += scanner.tokenPassWindows();
  }
  return reading;
}

Reading readerReading(const std::string& path, int fieldCount, int positionField, std::size_t every,
                      ReaderSizes sizes) {
  MapSource source = MapSource::open(path);
  RecordReader reader(source, fieldCount, sizes, ShapeCheck::note);
  Reading reading;
  MapRecord record;
  while (reader.nextBatch()) {
    for (std::size_t i = 0; i < reader.batchSize(); ++i) {
      reader.fields(i, record);
      reading.fields.push_back(joined(record, fieldCount));
      const std::size_t r = reading.positionBits.size();
      const double p = parseDecimal(record.field[static_cast<std::size_t>(positionField)]);
      reading.positionBits.push_back(std::bit_cast<std::uint64_t>(p));
      const std::string name(record.field[0]);
      if (r == 0 || name != reading.changes.back().second) reading.changes.emplace_back(r, name);
      if (reader.knowsOffsets() && r % every == 0) {
        reading.checkpoints.push_back(reader.recordOffset(i));
      }
    }
  }
  reading.shape = reader.shape();
  return reading;
}

// The last two make the line pass classify many chunks of a segment, so that lines cross from
// one chunk to the next.
const ReaderSizes kSizes[] = {
    {1, 1, 5},
    {7, 5, 3},
    {64, 64, 64},
    {100, 37, 50},
    {4096, 300, 17},
    {333, 999, 1000},
    ReaderSizes{},
    {5000, 300, 3000, 64},
    {ReaderSizes{}.window, ReaderSizes{}.chunk, ReaderSizes{}.segment, 128},
};

// Compares every reading of `content` at every size, as a plain file (mapped), gzipped and
// in BGZF blocks of 13 bytes (buffered); checkpoints only where offsets are known.
void expectReadingsAgree(const std::string& label, const std::string& content, int fieldCount,
                         Counts* counts) {
  TempDir dir;
  const std::string plain = dir.write("in.map", content);
  const std::string gz = dir.write("in.map.gz", testing::gzipped(content));
  const std::string bgz = dir.write("in.map.bgz", testing::bgzfCompressed(content, 13));
  for (int positionField : {2, 3}) {
    for (std::size_t every : {std::size_t{1}, std::size_t{3}}) {
      const Reading expected = referenceReading(content, fieldCount, positionField, every);
      Reading expectedCompressed = expected;
      expectedCompressed.checkpoints.clear();
      for (const ReaderSizes& sizes : kSizes) {
        const std::string where =
            label + " at window " + std::to_string(sizes.window) + ", chunk " +
            std::to_string(sizes.chunk) + ", segment " + std::to_string(sizes.segment) +
            ", line chunk " + std::to_string(sizes.lineChunk) + ", field " +
            std::to_string(positionField) + ", every " + std::to_string(every);
        EXPECT_EQ(scannerReading(plain, fieldCount, positionField, every, sizes, counts), expected)
            << where;
        EXPECT_EQ(readerReading(plain, fieldCount, positionField, every, sizes), expected) << where;
        EXPECT_EQ(scannerReading(gz, fieldCount, positionField, every, sizes, counts),
                  expectedCompressed)
            << where << " (gzip)";
        EXPECT_EQ(readerReading(gz, fieldCount, positionField, every, sizes), expectedCompressed)
            << where << " (gzip)";
        EXPECT_EQ(scannerReading(bgz, fieldCount, positionField, every, sizes, counts),
                  expectedCompressed)
            << where << " (BGZF)";
      }
    }
  }
}

struct Fixture {
  const char* name;
  std::string content;
  int fields;
};

// Tiny windows make many tiny parallel loops; a few threads split them as well as many, and
// wake far less. (Run alone, as CTest runs each test, the pool starts here.)
void useFewThreads() {
  setParallelism(3);
}

TEST(MapScanner, FixturesReadAsTheRulesSay) {
  useFewThreads();
  const std::string hugeToken(9000, 'x');
  const Fixture fixtures[] = {
      {"empty", "", 4},
      {"white space only", " \t\r\n\v\f\n\n", 4},
      {"final line break", "1 a 0.5 10\n2 b 1 20\n", 4},
      {"no final line break", "1 a 0.5 10\n2 b 1 20", 4},
      // The last line's name ends where fewer than 8 bytes of the text are left, which are
      // read a byte at a time.
      {"a name of 8 bytes on the shortest last line", "1 a 0.5 10\nabcdefgh b 1 2\n", 4},
      {"spaces after the last record", "1 a 0.5 10\n2 b 1 20  ", 4},
      {"incomplete last record", "1 a 0.5 10\n2 b 1\n", 4},
      {"incomplete last record without a line break", "1 a 0.5 10\n2 b 1 20\n1 c", 4},
      {"all six separators", "1\ta\v0.5\f10\r\n2 b\n1\n20\n3 c 2 30\n", 4},
      {"CRLF", "1 a 0.5 10\r\n1 b 0.7 20\r\n2 c 0.1 30\r\n", 4},
      {"CR only", "1 a 0.5 10\r1 b 0.7 20\r2 c 0.1 30\r", 4},
      {"six fields read as four", "1 a 0.5 10 A G\n1 b 0.7 20 C T\n2 c 0.1 30 A C\n", 4},
      {"bim with a five-field line", "1 a 0.5 10 A G\n1 b 0.7 20 C\n2 c 0.1 30 A C\n3 d 1 1 G T\n",
       6},
      {"six fields", "1 a 0.5 10 A G\n2 b 1 20 C T\n", 6},
      {"blank lines and indents", "\n\n  1 a 0.5 10\n\n\t1 b 0.6 11 \n   \n2 c 7 12\n", 4},
      {"numbers of every form",
       "1 a -0 0\n1 b +1.5 -0.0\n1 c 1e3 1E-2\n1 d 12345678901234567890123 .5\n"
       "1 e NA 5.\n1 f 0x10 inf\n1 g 9007199254740993 1.00000000000000000000000001\n"
       "1 h 1.5x - \n1 i 123456789012345678 0.1234567890123456789012\n",
       4},
      {"huge tokens",
       "1 " + hugeToken + " 0.5 10\n" + hugeToken + " b 1 2\n2 c " + hugeToken + " 3\n", 4},
      {"a line of one huge token", hugeToken + "\n1 a 1 1\n", 4},
      {"a field too many at the end", "1 a 0.5 10\n1 b 0.6 11 extra", 4},
      // Lines of 64 bytes and more, and lines from one chunk into the next, are ended apart
      // from the usual ones: a field too few there stops the line pass just as well.
      {"a long line with a field too few",
       "1 a 0.5 10\n1 " + std::string(80, 'b') + " 0.6\n2 c 0.1 30\n2 d 0.2 40\n", 4},
      {"a line across chunks with a field too few",
       "1 a 0.5 10\n1 " + hugeToken + " 0.6\n2 c 0.1 30\n2 d 0.2 40\n", 4},
      {"a field too many with a break", "1 a 0.5 10\n1 b 0.6 11 extra\n", 4},
      {"many names", "a x 1 1\nb x 1 1\nb x 1 1\nc x 1 1\na x 1 1\nab x 1 1\na x 1 1\n", 4},
      {"names of eight bytes and more",
       "abcdefgh x 1 1\nabcdefgh x 1 1\nabcdefgi x 1 1\nabcdefghi x 1 1\nabcdefghi x 1 1\n"
       "abcdefgh x 1 1\nabcdefg x 1 1\nabcdefg\tx 1 1\nscaffold_000017 x 1 1\nscaffold_000018 x 1 "
       "1\n",
       4},
      {"long names and names that extend them",
       "scaffold_17 x 1 1\nscaffold_17 x 1 1\nscaffold_170 x 1 1\nscaffold_17 x 1 1\n"
       "chr1 x 1 1\nchr10 x 1 1\nchr1 x 1 1\n",
       4},
      {"names one bit apart", "2 x 1 1\n3 x 1 1\nX x 1 1\nY x 1 1\nchr2 x 1 1\nchr3 x 1 1\n", 4},
      {"other control bytes are token bytes", std::string("1 a\0b 0.5 10\n", 13), 4},
      // The bytes beside the white-space ones (8 and 14 beside 9 to 13, 31 and 33 beside the
      // space) belong to tokens.
      {"bytes beside white space are token bytes",
       "1\x08 a\x0e 0.5 10\n\x1f b\x21 1 20\n1\x0e c 2 30\n", 4},
      // The white-space bytes with the high bit set, in names of every length to 17.
      {"bytes 128 above white space are token bytes",
       "1\xa0\x89 a 0.5 10\n\x8a\x8b\x8c\x8d\xa0\xa0\xa0\x89\x8d b 1 20\n"
       "abcdefghijklmno\x8d c 2 30\nabcdefghijklmnop\xa0 d 3 40\n",
       4},
  };
  Counts counts;
  for (const Fixture& f : fixtures) expectReadingsAgree(f.name, f.content, f.fields, &counts);
  EXPECT_GT(counts.linePass, 0u);
  EXPECT_GT(counts.tokenPass, 0u);
}

// The line pass joins its segments' names: a segment's first name is a change only when it
// differs from the last name before it, which may lie in the segment before, before segments
// that hold no record, or in the batch before. Lines of 8 bytes and segments of a few lines put
// each case on a segment edge, segments of a page compare most names within a segment, and
// windows of a page put some on a batch edge.
TEST(MapScanner, SegmentsJoinTheirNamesInOrder) {
  useFewThreads();
  auto lines = [](std::string_view names) {
    std::string text;
    for (char name : names)
      text += name == '.' ? std::string(8, '\n') : name + std::string(" x 1 1\n");
    return text;
  };
  // Names of `length` bytes, each for `run` records in turn, over `records` records.
  auto runs = [](std::size_t records, std::size_t run, std::size_t length) {
    std::string text;
    for (std::size_t r = 0; r < records; ++r) {
      std::string name = std::to_string(r / run);
      text += std::string(length - std::min(length, name.size()), 'c') + name + " x 1 1\n";
    }
    return text;
  };
  // Names that differ from the one before only in their length or in one byte, from the
  // 1st to the 18th (the last among names of one length), each for one to three records; the
  // text ends a few bytes after a name.
  auto prefixes = [] {
    const std::string stem = "abcdefghijklmnopqr";
    std::string text;
    for (std::size_t round = 0; round < 40; ++round) {
      for (std::size_t length = 7; length <= 18; ++length) {
        std::string name = stem.substr(0, length);
        if (round % 3 == 1) name[round % length] = 'Z';
        for (std::size_t r = 0; r <= (round + length) % 3; ++r) text += name + " x 1 1\n";
      }
    }
    for (std::size_t length = 18; length >= 7; --length) {
      std::string name = stem.substr(0, length);
      text += name + " x 1 1\n" + name + " x 1 1\n";
      name.back() = 'Z';
      text += name + " x 1 1\n";
    }
    return text;
  };
  // Names `stem` + 0, 1, ..., `count` - 1, in byte-wise order or as numbered, one or two
  // records each.
  auto numbered = [](std::string_view stem, std::size_t count, bool asBytes) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back(std::string(stem) + std::to_string(i));
    if (asBytes) std::sort(names.begin(), names.end());
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t r = 0; r <= i % 2; ++r) text += names[i] + " x 1 1\n";
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"names in byte-wise order", numbered("ctg", 1200, true)},
      {"names numbered in order, of 4 to 7 bytes", numbered("ctg", 1200, false)},
      {"names numbered in order, of 15 to 18 bytes", numbered("scaffold_00000", 1200, false)},
      {"names in order, then one that comes back", numbered("c", 900, false) + "c5 x 1 1\n"},
      {"the first name of each segment is the last before", lines("aabbccdd")},
      {"the first name of each segment differs from the last before", lines("abcdefgh")},
      {"segments of blank lines between one name", lines("aa...aab")},
      {"segments of blank lines between two names", lines("ab...bc..d")},
      {"blank lines before the input's first record", lines("...aab")},
      {"names that come back", lines("abab.aba")},
      {"batches of names of one byte, in runs of 2 and 3", runs(2000, 2, 1) + runs(2000, 3, 1)},
      {"batches of long names", runs(1500, 2, 12) + runs(1500, 3, 9)},
      {"names of 7 to 18 bytes that share their first bytes", prefixes()},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("in.map", c.text);
    // Segments of a few lines, and of many, whose names are compared within the segment.
    for (std::size_t segment :
         {std::size_t{5}, std::size_t{8}, std::size_t{16}, std::size_t{24}, std::size_t{4096}}) {
      for (std::size_t window : {std::size_t{4096}, ReaderSizes{}.window}) {
        for (std::size_t every : {std::size_t{1}, std::size_t{3}}) {
          const ReaderSizes sizes{window, ReaderSizes{}.chunk, segment};
          Counts counts;
          EXPECT_EQ(scannerReading(path, 4, 2, every, sizes, &counts),
                    referenceReading(c.text, 4, 2, every))
              << c.name << ", segment " << segment << ", window " << window << ", every " << every;
          EXPECT_EQ(counts.tokenPass, 0u) << c.name;
        }
      }
    }
  }
}

// A map of mostly well-formed lines with the irregularities real files have, mixed in at
// random.
std::string randomMap(std::mt19937_64& random, int fieldCount) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const char* const spaces[] = {" ", "\t", "  ", " \t ", "\v", "\f", "\r"};
  const char* const ends[] = {"\n", "\r\n", " \n", "\n\n"};
  const char* const names[] = {"1", "2", "chr10", "X", "1", "scaffold_77"};
  std::string text;
  const std::size_t lines = pick(120);
  const bool tidy = pick(3) != 0;  // most maps have no odd line at all
  for (std::size_t l = 0; l < lines; ++l) {
    int fields = fieldCount;
    if (!tidy && pick(15) == 0) fields = static_cast<int>(pick(8));
    const std::string_view space = tidy ? " " : spaces[pick(std::size(spaces))];
    if (!tidy && pick(10) == 0) text += space;
    for (int f = 0; f < fields; ++f) {
      if (f > 0) text += space;
      switch (f) {
        case 0:
          text += names[std::min(l / 20, std::size(names) - 1)];
          break;
        case 2:
        case 3:
          text += std::to_string(static_cast<double>(random() % 100000) / 1000.0);
          if (pick(20) == 0) text += "e1";
          break;
        default:
          text += "rs" + std::to_string(random() % 1000);
      }
    }
    text += ends[tidy ? 0 : pick(std::size(ends))];
  }
  if (pick(4) == 0 && !text.empty()) text.pop_back();  // no final line break
  return text;
}

// A map whose every line is one record is read by the line pass alone: the fast path is
// taken, not merely correct. A .map and a .bim, whose lines end in one-byte alleles; small
// line chunks make lines cross from chunk to chunk. Long names make lines of every length
// from about 20 to 210 bytes, so that lines of exactly 64 bytes and fields that start 64 or
// 128 bytes into their line come up, and chromosome names of every length to 42 bytes.
TEST(MapScanner, TidyMapsTakeTheLinePass) {
  useFewThreads();
  struct Tidy {
    int fields;
    const char* end;  ///< after the base-pair position
    bool longNames;
  };
  for (const Tidy tidy : {Tidy{4, "\n", false}, Tidy{6, "\tA\tG\n", false}, Tidy{4, "\n", true},
                          Tidy{6, "\tA\tG\n", true}}) {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
      // Some names hold the bytes beside the white-space ones, which must not split them.
      // With long names, chromosome names of 1 to 42 bytes too, a new one every 500 records,
      // so that some end at a word's end.
      const int block = i / 500;
      const std::string chromosome =
          tidy.longNames
              ? std::string(static_cast<std::size_t>(block % 41), 'c') + std::to_string(block)
              : std::to_string(1 + i / 1000);
      text += chromosome + "\trs" + (i % 4 == 0 ? "\x08\x0e\x1f\x21" : "") +
              std::string(tidy.longNames ? static_cast<std::size_t>(i % 151) : 0, 'n') +
              std::to_string(i) + "\t0." + std::to_string(i) + "\t" + std::to_string(1000 + i) +
              tidy.end;
    }
    TempDir dir;
    for (const std::string& path :
         {dir.write("in.map", text), dir.write("in.map.gz", testing::gzipped(text))}) {
      for (const ReaderSizes& sizes :
           {ReaderSizes{}, ReaderSizes{4096, 4096, 512}, ReaderSizes{4096, 4096, 2048, 64}}) {
        for (int positionField : {2, 3}) {
          Reading expected = referenceReading(text, tidy.fields, positionField, 64);
          if (path.ends_with(".gz")) expected.checkpoints.clear();  // offsets are not known
          Counts counts;
          EXPECT_EQ(scannerReading(path, tidy.fields, positionField, 64, sizes, &counts), expected)
              << path << " at window " << sizes.window;
          EXPECT_EQ(counts.tokenPass, 0u)
              << path << " at window " << sizes.window << ", " << tidy.fields
              << " fields, line chunk " << sizes.lineChunk;
          EXPECT_GT(counts.linePass, 0u) << path;
        }
      }
    }
  }
}

// The vector classifiers give the byte-at-a-time one's masks, on random bytes drawn mostly
// from the white-space ones and their neighbours, and the line ends of a text are its line
// feeds, at every length around a block.
TEST(ByteClasses, VectorFormsGiveTheByteAtATimeMasks) {
  std::mt19937_64 random(20261223);
  const char near[] = {' ', '\t', '\n', '\v', '\f', '\r', '\x08', '\x0e', '\x1f', '!', 'a', '\0'};
  for (int round = 0; round < 2000; ++round) {
    char bytes[64];
    for (char& byte : bytes) {
      byte = random() % 4 == 0 ? static_cast<char>(random()) : near[random() % sizeof near];
    }
    const ByteMasks expected = PortableClassifier::classify(bytes);
    std::uint64_t white = 0;
    std::uint64_t feeds = 0;
    std::uint64_t tabs = 0;
    for (int i = 0; i < 64; ++i) {
      const char c = bytes[i];
      if (c == ' ' || (c >= '\t' && c <= '\r')) white |= std::uint64_t{1} << i;
      if (c == '\n') feeds |= std::uint64_t{1} << i;
      if (c == '\t') tabs |= std::uint64_t{1} << i;
    }
    ASSERT_EQ(expected.white, white) << round;
    ASSERT_EQ(expected.lineFeed, feeds) << round;
    ASSERT_EQ(expected.tab, tabs) << round;
#if defined(SPARSIK_X86)
    const ByteMasks sse2 = Sse2Classifier::classify(bytes);
    EXPECT_EQ(sse2.white, white) << round;
    EXPECT_EQ(sse2.lineFeed, feeds) << round;
    EXPECT_EQ(sse2.tab, tabs) << round;
    if (hasAvx2()) {
      const ByteMasks avx2 = Avx2Classifier::classify(bytes);
      EXPECT_EQ(avx2.white, white) << round;
      EXPECT_EQ(avx2.lineFeed, feeds) << round;
      EXPECT_EQ(avx2.tab, tabs) << round;
    }
#endif
    // The line ends of a text of up to three blocks and a part, read from a copy that ends
    // there; the walk stops once told to, after the first `wanted`.
    std::string text(static_cast<std::size_t>(random() % 230), ' ');
    for (char& c : text) c = near[random() % sizeof near];
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') ends.push_back(i + 1);
    }
    const std::size_t wanted = 1 + static_cast<std::size_t>(random() % 40);
    if (ends.size() > wanted) ends.resize(wanted);
    std::vector<std::size_t> found;
    forEachLineEnd(text.data(), text.size(), [&](std::size_t end) {
      found.push_back(end);
      return found.size() < wanted;
    });
    EXPECT_EQ(found, ends) << round;
  }
}

// A batch is as written when every record is a line of fields joined by single tabs: then
// its record lines are its text as it stands, and held text outlives the batch. Each case is
// read in one batch and in batches of a few lines, as a plain file and gzipped (never as
// written: its text is not a file's own).
TEST(MapScanner, LinesAsWrittenAreTheTextAsItStands) {
  useFewThreads();
  const std::string good = "1\trs1\t0.5\t100\n1\trs2\t0.6\t200\n2\trs3\t0.1\t50\n";
  struct Case {
    std::string text;
    bool asWritten;
  };
  const Case cases[] = {
      {good, true},
      {good + "2\trs4\t0.2\t60 \n", false},   // a space before the line feed
      {good + "2\trs4\t0.2\t60\t\n", false},  // a tab before it
      {good + "2\trs4\t0.2\t60\r\n", false},  // a carriage return
      {good + "\n2\trs4\t0.2\t60\n", false},  // a blank line
      {good + "2\t\trs4\t0.2\t60\n", false},  // two tabs
      {good + "2 rs4\t0.2\t60\n", false},     // a space between fields
      {" " + good, false},                    // white space before the first field
      {good + "2\trs4\t0.2\t60\t", false},    // the last record ends the file with a tab
      {good + "2\trs4\t0.2\t60", true},       // an unfinished last line is not read
  };
  TempDir dir;
  for (const Case& c : cases) {
    for (const std::string& path :
         {dir.write("in.map", c.text), dir.write("in.map.gz", testing::gzipped(c.text))}) {
      for (const ReaderSizes& sizes : {ReaderSizes{}, ReaderSizes{40, 40, 16, 64}}) {
        MapSource source = MapSource::open(path);
        MapScanner scanner(source, 4, 2, 64, sizes);
        BatchFacts facts;
        bool allAsWritten = true;
        std::string lines;
        std::vector<std::shared_ptr<const void>> held;
        std::vector<std::string_view> heldLines;
        while (scanner.nextBatch(facts)) {
          allAsWritten = allAsWritten && scanner.lastBatchAsWritten();
          if (!scanner.lastBatchAsWritten()) continue;
          MapScanner::FieldLookup lookup;
          for (std::size_t r = 0; r < facts.count; ++r) {
            MapRecord record;
            scanner.fields(r, record);
            EXPECT_EQ(scanner.recordLines(r, r + 1, lookup), joined(record, 4) + "\n") << path;
          }
          heldLines.push_back(scanner.recordLines(0, facts.count, lookup));
          held.push_back(scanner.holdText());
        }
        const bool plain = !path.ends_with(".gz");
        EXPECT_EQ(allAsWritten, c.asWritten && plain) << c.text << " in " << path;
        if (!allAsWritten) continue;
        EXPECT_EQ(heldLines.size() > 1, sizes.window == 40) << path;
        // The held batches, read after the last, are the text's complete lines.
        for (std::string_view batch : heldLines) lines += batch;
        EXPECT_EQ(lines, c.text.substr(0, c.text.rfind('\n') + 1)) << path;
      }
    }
  }
}

// The lengths of a batch's lines are those of its records' lines as they stand, from any
// record to the next, the one after or the batch's end, across the line pass's segments;
// none are given for a range with a line longer than 255 bytes.
TEST(MapScanner, LineLengthsAreTheLinesOfTheBatch) {
  useFewThreads();
  std::string text;
  for (int k = 0; k < 300; ++k) {
    // Names of 1 to 250 bytes, and one of 300: lines of 10 to 263 bytes, and one of 313.
    const std::size_t length = k == 150 ? 300 : 1 + static_cast<std::size_t>(k * 37 % 250);
    text += std::to_string(1 + k / 100) + "\t" + std::string(length, 'n') + "\t0." +
            std::to_string(k) + "\t" + std::to_string(k + 1) + "\n";
  }
  TempDir dir;
  const std::string path = dir.write("in.map", text);
  for (const ReaderSizes& sizes :
       {ReaderSizes{}, ReaderSizes{40, 40, 16, 64}, ReaderSizes{4096, 4096, 64, 64}}) {
    MapSource source = MapSource::open(path);
    MapScanner scanner(source, 4, 2, 64, sizes);
    BatchFacts facts;
    std::size_t batches = 0;
    while (scanner.nextBatch(facts)) {
      ++batches;
      ASSERT_TRUE(scanner.lastBatchAsWritten());
      MapScanner::FieldLookup lookup;
      std::vector<std::size_t> expected;
      for (std::size_t r = 0; r < facts.count; ++r) {
        expected.push_back(scanner.recordLines(r, r + 1, lookup).size());
      }
      for (std::size_t first = 0; first < facts.count; ++first) {
        for (std::size_t end : {first + 1, first + 2, facts.count}) {
          if (end > facts.count) continue;
          const std::string where = path + " in windows of " + std::to_string(sizes.window) +
                                    ", batch " + std::to_string(batches) + ", records " +
                                    std::to_string(first) + " to " + std::to_string(end);
          std::vector<std::uint8_t> lengths(end - first);
          MapScanner::FieldLookup own;
          const bool known = scanner.lineLengths(first, end, lengths.data(), own);
          const bool short_ = std::all_of(expected.begin() + static_cast<std::ptrdiff_t>(first),
                                          expected.begin() + static_cast<std::ptrdiff_t>(end),
                                          [](std::size_t length) { return length <= 255; });
          ASSERT_EQ(known, short_) << where;
          if (!known) continue;
          for (std::size_t r = first; r < end; ++r) {
            ASSERT_EQ(lengths[r - first], expected[r]) << where << ", record " << r;
          }
        }
      }
    }
    EXPECT_EQ(batches > 1, sizes.window != ReaderSizes{}.window) << path;
    EXPECT_EQ(scanner.linePassWindows(), batches) << path;
  }
}

// For BGZF input each checkpoint is a virtual offset, and seeking to it continues the text at
// the checkpoint's record: also from the middle of a block, and at every reader size.
TEST(MapScanner, BgzfCheckpointsSeekToTheirRecords) {
  useFewThreads();
  std::mt19937_64 random(5);
  std::string text;
  for (int round = 0; round < 8; ++round) text += randomMap(random, 4);
  const Reading expected = referenceReading(text, 4, 2, 3);
  ASSERT_GT(expected.checkpoints.size(), 100u);
  TempDir dir;
  for (std::size_t blockBytes : {std::size_t{37}, std::size_t{65280}}) {
    const std::string path = dir.write("in.bgz", testing::bgzfCompressed(text, blockBytes));
    for (const ReaderSizes& sizes :
         {ReaderSizes{64, 64, 64}, ReaderSizes{100, 37, 50}, ReaderSizes{}}) {
      MapSource source = MapSource::open(path);
      std::vector<std::uint64_t> offsets;
      {
        MapScanner scanner(source, 4, 2, 3, sizes);
        BatchFacts facts;
        while (scanner.nextBatch(facts)) {
          EXPECT_TRUE(facts.checkpoints.empty());
          offsets.insert(offsets.end(), facts.virtualCheckpoints.begin(),
                         facts.virtualCheckpoints.end());
        }
      }
      ASSERT_EQ(offsets.size(), expected.checkpoints.size()) << blockBytes;
      source.rewind();
      for (std::size_t k = 0; k < offsets.size(); k += 7) {
        ASSERT_TRUE(source.seekVirtual(offsets[k]));
        char bytes[24];
        std::size_t got = 0;
        for (std::size_t n;
             got < sizeof bytes && (n = source.read(bytes + got, sizeof bytes - got)) > 0;) {
          got += n;
        }
        EXPECT_EQ(std::string_view(bytes, got),
                  std::string_view(text).substr(expected.checkpoints[k], sizeof bytes))
            << "checkpoint " << k << ", blocks of " << blockBytes;
      }
    }
  }
  // Other input cannot seek by virtual offset.
  MapSource plain = MapSource::open(dir.write("in.map", text));
  EXPECT_FALSE(plain.seekVirtual(0));
}

TEST(MapScanner, RandomMapsReadAsTheRulesSay) {
  useFewThreads();
  std::mt19937_64 random(20261222);
  Counts counts;
  for (int round = 0; round < 40; ++round) {
    const int fieldCount = round % 4 == 0 ? 6 : 4;
    expectReadingsAgree("random map " + std::to_string(round), randomMap(random, fieldCount),
                        fieldCount, &counts);
  }
  EXPECT_GT(counts.linePass, 0u);
  EXPECT_GT(counts.tokenPass, 0u);
}

}  // namespace
}  // namespace sparsik
