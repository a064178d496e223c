#include "engine/record_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/run_error.h"
#include "test_files.h"

namespace sparsik {
namespace {

using testing::TempDir;

std::vector<std::string> readAll(const std::string& path, int fields) {
  MapSource source = MapSource::open(path);
  RecordReader reader(source, fields);
  MapRecord record;
  std::vector<std::string> joined;
  while (reader.nextBatch()) {
    for (std::size_t i = 0; i < reader.batchSize(); ++i) {
      reader.fields(i, record);
      std::string line;
      for (int f = 0; f < fields; ++f) {
        if (f > 0) line += '|';
        line += record.field[static_cast<std::size_t>(f)];
      }
      joined.push_back(line);
    }
  }
  return joined;
}

struct ReadingCase {
  const char* name;
  std::string content;
  int fields;
  std::vector<std::string> expected;
};

TEST(RecordReader, TokensAndRecordsFollowTheReadingRules) {
  const ReadingCase cases[] = {
      {"final line break", "1 a 0.5 10\n2 b 1 20\n", 4, {"1|a|0.5|10", "2|b|1|20"}},
      {"no final line break drops the last record", "1 a 0.5 10\n2 b 1 20", 4, {"1|a|0.5|10"}},
      {"white space after the last record keeps it",
       "1 a 0.5 10\n2 b 1 20  ",
       4,
       {"1|a|0.5|10", "2|b|1|20"}},
      {"an incomplete last record is dropped", "1 a 0.5 10\n2 b 1\n", 4, {"1|a|0.5|10"}},
      {"empty", "", 4, {}},
      {"white space only", " \t\r\n\v\f", 4, {}},
      {"all six separators", "1\ta\v0.5\f10\r\n2 b\n1\n20\n", 4, {"1|a|0.5|10", "2|b|1|20"}},
      {"lines mean nothing: a missing field shifts",
       "1 a 0.5\n2 b 1 20\n",
       4,
       {
           "1|a|0.5|2",
       }},
      {"six fields", "1 a 0.5 10 A G\n", 6, {"1|a|0.5|10|A|G"}},
      {"other control bytes are token bytes",
       std::string("1 a\0b 0.5 10\n", 13),
       4,
       {std::string("1|a\0b|0.5|10", 12)}},
  };
  TempDir dir;
  for (const ReadingCase& c : cases) {
    EXPECT_EQ(readAll(dir.write("in.map", c.content), c.fields), c.expected) << c.name;
  }
}

// Records that straddle the reader's windows and buffers, and a record longer than either:
// plain files are read through mapped windows, compressed ones through a buffer.
TEST(RecordReader, RecordsAcrossChunkBoundaries) {
  std::string content;
  for (int i = 0; i < 300000; ++i) {
    content += "chr" + std::to_string(i % 7) + " rs" + std::to_string(i) + " 0." +
               std::to_string(i) + " " + std::to_string(i) + "\n";
  }
  const std::string longName(17 << 20, 'x');
  content += "1 " + longName + " 1 1\n2 after 2 2\n";
  TempDir dir;
  for (const std::string& path :
       {dir.write("in.map", content), dir.write("in.gz", testing::gzipped(content)),
        dir.write("in.bgz", testing::bgzfCompressed(content))}) {
    const auto records = readAll(path, 4);
    ASSERT_EQ(records.size(), 300002u) << path;
    EXPECT_EQ(records[123456], "chr4|rs123456|0.123456|123456") << path;
    EXPECT_EQ(records[300000], "1|" + longName + "|1|1") << path;
    EXPECT_EQ(records.back(), "2|after|2|2") << path;
  }
}

TEST(MapSource, CompressedInputReadsAsTheText) {
  const std::string text = "1 a 0.5 10\n2 b 1 20\n";
  const std::string half1 = "1 a 0.5 10\n2 b ", half2 = "1 20\n";
  TempDir dir;
  const std::string expected[] = {"1|a|0.5|10", "2|b|1|20"};
  const std::vector<std::string> want(std::begin(expected), std::end(expected));
  EXPECT_EQ(readAll(dir.write("in.gz", testing::gzipped(text)), 4), want);
  EXPECT_EQ(readAll(dir.write("in.zst", testing::zstdCompressed(text)), 4), want);
  // BGZF blocks are decoded in parallel, whole into the reader's buffer or, when larger
  // than it, in parts; a plain member after them is streamed.
  for (std::size_t blockBytes : {1, 3, 7, 1000}) {
    EXPECT_EQ(readAll(dir.write("in.bgz", testing::bgzfCompressed(text, blockBytes)), 4), want)
        << blockBytes;
  }
  EXPECT_EQ(
      readAll(dir.write("mixed.bgz", testing::bgzfCompressed(half1, 4) + testing::gzipped(half2)),
              4),
      want);
  // bgzip and `cat a.gz b.gz` write several members; zstd likewise several frames.
  EXPECT_EQ(readAll(dir.write("two.gz", testing::gzipped(half1) + testing::gzipped(half2)), 4),
            want);
  EXPECT_EQ(
      readAll(dir.write("two.zst", testing::zstdCompressed(half1) + testing::zstdCompressed(half2)),
              4),
      want);
  // A gzip member whose extra field holds a "BC" subfield that is not BGZF's (512 bytes, not
  // 2) is a plain member, read as one.
  std::string odd = testing::gzipped(text);
  ASSERT_EQ(odd[3], 0) << "a plain header is expected";
  odd[3] = 4;                                                      // FEXTRA
  std::string extra = {'\x04', '\x02', 'B', 'C', '\x00', '\x02'};  // XLEN 516, SLEN 512
  extra += std::string(512, 'x');
  odd.insert(10, extra);
  EXPECT_EQ(readAll(dir.write("odd.gz", odd), 4), want);
  // A frame of one byte hands out that byte on its own.
  EXPECT_EQ(readAll(dir.write("three.zst", testing::zstdCompressed("1 a 0.5 10\n2") +
                                               testing::zstdCompressed(" ") +
                                               testing::zstdCompressed("b 1 20\n")),
                    4),
            want);
}

// A BGZF file larger than the raw buffer the reader tops up (8 MiB) reads as its text: the
// top-up reads no more than the buffer's room (a read past it shows under the address
// sanitizer).
TEST(MapSource, BgzfLargerThanTheRawBufferReadsAsTheText) {
  std::mt19937_64 random(20261223);
  std::string text;
  while (text.size() < (std::size_t{21} << 20)) {
    text += "1 rs" + std::to_string(random()) + " 0." + std::to_string(random() % 1000000) + " " +
            std::to_string(random() % 100000000) + "\n";
  }
  TempDir dir;
  const std::string bgz = testing::bgzfCompressed(text);
  ASSERT_GT(bgz.size(), std::size_t{9} << 20);
  MapSource source = MapSource::open(dir.write("big.bgz", bgz));
  std::string read;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (std::size_t got; (got = source.read(buffer.data(), buffer.size())) > 0;) {
    read.append(buffer.data(), got);
  }
  EXPECT_TRUE(read == text) << read.size() << " bytes read of " << text.size();
}

TEST(MapSource, DamagedCompressedInputIsAnErrorNamingTheFile) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "1 rs" + std::to_string(i) + " 0.5 10\n";
  const std::string gz = testing::gzipped(big);
  const std::string zst = testing::zstdCompressed(big);
  const std::string bgz = testing::bgzfCompressed(big, 5000);
  std::string corruptBgz = bgz;
  corruptBgz[corruptBgz.size() / 2] = static_cast<char>(corruptBgz[corruptBgz.size() / 2] ^ 0x55);
  std::string corrupt = gz;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
  const std::pair<std::string, std::string> cases[] = {
      {"cut.gz", gz.substr(0, gz.size() / 2)},
      {"cut.zst", zst.substr(0, zst.size() / 2)},
      {"bad.gz", corrupt},
      {"trailing.gz", gz + "garbage"},
      {"cut.bgz", bgz.substr(0, bgz.size() / 2)},
      {"cut-in-header.bgz", bgz.substr(0, 10)},
      {"bad.bgz", corruptBgz},
      {"trailing.bgz", bgz + "garbage"},
      {"trailing-header.bgz", bgz + "\x1f\x8b\x08\x04 garbage that is long enough"},
  };
  TempDir dir;
  for (const auto& [name, content] : cases) {
    const std::string path = dir.write(name, content);
    try {
      readAll(path, 4);
      ADD_FAILURE() << name << " was read without an error";
    } catch (const RunError& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind("Cannot read map file: " + path + "!\n", 0), 0u) << message;
      EXPECT_GT(message.size(), ("Cannot read map file: " + path + "!\n").size())
          << "no reason given";
    }
  }
}

std::string readRest(MapSource& source) {
  std::string text;
  std::vector<char> buffer(std::size_t{1} << 16);
  for (std::size_t got; (got = source.read(buffer.data(), buffer.size())) > 0;) {
    text.append(buffer.data(), got);
  }
  return text;
}

// Opens `content` as the read end of a pipe that a thread fills, as a shell pipe would.
class PipedInput {
 public:
  explicit PipedInput(std::string content) : content_(std::move(content)) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("no pipe");
    readEnd_ = ends[0];
    writer_ = std::thread([this, fd = ends[1]] {
      std::size_t at = 0;
      // The first bytes one at a time, as a slow producer sends them: the reader then gets
      // reads of a single byte, which its spool must keep too.
      for (; at < std::min<std::size_t>(content_.size(), 6); ++at) {
        if (::write(fd, content_.data() + at, 1) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      while (at < content_.size()) {
        const ssize_t put = ::write(fd, content_.data() + at, content_.size() - at);
        if (put <= 0) break;
        at += static_cast<std::size_t>(put);
      }
      ::close(fd);
    });
  }
  ~PipedInput() {
    writer_.join();
    ::close(readEnd_);
  }
  [[nodiscard]] std::string path() const { return "/proc/self/fd/" + std::to_string(readEnd_); }

 private:
  std::string content_;
  int readEnd_ = -1;
  std::thread writer_;
};

// Text that compresses poorly, so that its compressed forms exceed the reading buffers.
std::string noisyText(std::size_t lines) {
  std::mt19937_64 random(3);
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += std::to_string(random() % 23) + " rs" + std::to_string(random()) + " " +
            std::to_string(random() % 100000) + "." + std::to_string(random() % 1000000) + " " +
            std::to_string(random() % 300000000) + "\n";
  }
  return text;
}

// Every kind of input gives the same bytes again after a rewind, also from the middle of a
// member, frame or block (past the first raw buffer, with the next one being read ahead),
// and from the copy a pipe leaves in its spool.
TEST(MapSource, RewindMidStreamGivesTheSameBytes) {
  const std::string text = noisyText(120000);  // about 7 MB, 2.8 MB as gzip
  TempDir dir;
  const std::pair<std::string, std::string> forms[] = {
      {"in.map", text},
      {"in.gz", testing::gzipped(text)},
      {"in.bgz", testing::bgzfCompressed(text)},
      {"in.zst", testing::zstdCompressed(text)},
  };
  for (const auto& [name, bytes] : forms) {
    for (bool piped : {false, true}) {
      const std::string label = name + (piped ? " through a pipe" : "");
      std::unique_ptr<PipedInput> pipe;
      std::string path = dir.write(name, bytes);
      if (piped) {
        pipe = std::make_unique<PipedInput>(bytes);
        path = pipe->path();
      }
      MapSource source = MapSource::open(path);
      std::vector<char> part(text.size() / 2);
      std::size_t got = 0;
      while (got < part.size()) {
        const std::size_t n = source.read(part.data() + got, part.size() - got);
        ASSERT_GT(n, 0u) << label;
        got += n;
      }
      EXPECT_EQ(std::string(part.data(), got), text.substr(0, got)) << label;
      if (piped) {
        readRest(source);  // a pipe is rewound once it has been read to its end
      }
      source.rewind();
      EXPECT_TRUE(readRest(source) == text) << label;
      source.rewind();
      EXPECT_TRUE(readRest(source) == text) << label << ", twice";
    }
  }
}

// Damage past the first raw buffers of a stream decoded on one thread (read a buffer ahead)
// is still an error, raised where the bytes before it are read.
TEST(MapSource, DamageFarIntoAStreamIsAnError) {
  const std::string text = noisyText(120000);
  const std::string gz = testing::gzipped(text);
  const std::string zst = testing::zstdCompressed(text);
  ASSERT_GT(gz.size(), std::size_t{3} << 19);  // more than one and a half raw buffers
  ASSERT_GT(zst.size(), std::size_t{3} << 19);
  std::string bad = gz;
  bad[bad.size() * 7 / 8] = static_cast<char>(bad[bad.size() * 7 / 8] ^ 0x55);
  const std::pair<std::string, std::string> cases[] = {
      {"cut.gz", gz.substr(0, gz.size() * 7 / 8)},
      {"cut.zst", zst.substr(0, zst.size() * 7 / 8)},
      {"bad.gz", bad},
  };
  TempDir dir;
  for (const auto& [name, bytes] : cases) {
    MapSource source = MapSource::open(dir.write(name, bytes));
    std::string read;
    try {
      read = readRest(source);
      ADD_FAILURE() << name << " was read without an error";
    } catch (const RunError& error) {
      EXPECT_NE(std::string(error.what()).find("the "), std::string::npos) << error.what();
    }
  }
}

// A gzip member whose extra field holds a "BC" subfield of another length is not a BGZF
// block: it is streamed like any gzip.
TEST(MapSource, BcSubfieldOfAnotherLengthIsNotBgzf) {
  const std::string text = "1 a 0.5 10\n2 b 1 20\n";
  const std::string body = testing::deflated(text, -15);
  std::string member("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x08\0BC\x04\0\0\0\x10\0", 20);
  member += body;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  for (std::uint32_t value : {crc, static_cast<std::uint32_t>(text.size())}) {
    for (int b = 0; b < 4; ++b) member += static_cast<char>((value >> (8 * b)) & 0xff);
  }
  TempDir dir;
  MapSource source = MapSource::open(dir.write("in.gz", member));
  EXPECT_FALSE(source.isBgzf());
  EXPECT_EQ(readRest(source), text);
}

// bgzip ends every file with an empty block; BGZF read to its end without one was most
// likely cut at a block's edge. Read with a buffer smaller than a block (handed out in
// parts) and with a large one (blocks decoded together).
TEST(MapSource, BgzfWithoutItsEndMarkerIsNoticedAtTheEnd) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "1 rs" + std::to_string(i) + " 0.5 10\n";
  const std::string bgz = testing::bgzfCompressed(text, 100);
  constexpr std::size_t kMarker = 28;
  const std::string unmarked = bgz.substr(0, bgz.size() - kMarker);
  const std::size_t firstBlock =
      (static_cast<unsigned char>(bgz[16]) |
       static_cast<std::size_t>(static_cast<unsigned char>(bgz[17])) << 8) +
      1;
  struct Case {
    const char* name;
    std::string bytes;
    bool unmarkedEnd;
  };
  const Case cases[] = {
      {"bgzip's output", bgz, false},
      {"one block of all", testing::bgzfCompressed(text), false},
      {"no marker", unmarked, true},
      {"only the first block", bgz.substr(0, firstBlock), true},
      {"two files, each marked", bgz + bgz, false},
      {"two files, the second unmarked", bgz + unmarked, true},
      {"an unmarked file then a marked one", unmarked + bgz, false},
      {"BGZF then a plain member", unmarked + testing::gzipped(text), false},
      {"gzip", testing::gzipped(text), false},
      {"Zstandard", testing::zstdCompressed(text), false},
      {"plain", text, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    for (std::size_t bufferSize : {std::size_t{7}, std::size_t{1} << 16}) {
      MapSource source = MapSource::open(dir.write("in.gz", c.bytes));
      std::vector<char> buffer(bufferSize);
      ASSERT_GT(source.read(buffer.data(), buffer.size()), 0u) << c.name;
      EXPECT_FALSE(source.endsWithoutBgzfEndMarker()) << c.name << ", before the end";
      while (source.read(buffer.data(), buffer.size()) > 0) {
      }
      EXPECT_EQ(source.endsWithoutBgzfEndMarker(), c.unmarkedEnd) << c.name << ", " << bufferSize;
      source.rewind();
      ASSERT_GT(source.read(buffer.data(), buffer.size()), 0u) << c.name;
      EXPECT_FALSE(source.endsWithoutBgzfEndMarker()) << c.name << ", read again";
    }
  }
}

// A compressed file that ends one byte past a whole number of the raw buffer's 1 MiB reads
// whole: the last read of the file, a single byte, is input like any other.
TEST(MapSource, AReadOfOneLastByteIsInput) {
  const std::string text = "1 a 0.5 10\n2 b 1 20\n";
  const std::string body = testing::deflated(text, -15);
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  std::string member("\x1f\x8b\x08\x10\0\0\0\0\0\xff", 10);  // a comment follows
  constexpr std::size_t kSize = (std::size_t{1} << 20) + 1;
  member += std::string(kSize - member.size() - 1 - body.size() - 8, 'c');
  member += '\0';
  member += body;
  for (std::uint32_t value : {crc, static_cast<std::uint32_t>(text.size())}) {
    for (int b = 0; b < 4; ++b) member += static_cast<char>((value >> (8 * b)) & 0xff);
  }
  ASSERT_EQ(member.size(), kSize);
  TempDir dir;
  MapSource source = MapSource::open(dir.write("in.gz", member));
  EXPECT_EQ(readRest(source), text);
}

// A BGZF block may hold 65,536 bytes, one more than 16 bits count: its size's third byte is
// then set (bgzip writes at most 65,280).
TEST(MapSource, BgzfBlocksOfTheLargestSizeReadWhole) {
  const std::string text = noisyText(3000);
  ASSERT_GT(text.size(), std::size_t{2} << 16);
  TempDir dir;
  MapSource source = MapSource::open(dir.write("in.bgz", testing::bgzfCompressed(text, 65536)));
  EXPECT_TRUE(readRest(source) == text);
}

TEST(MapSource, RewindStartsAgain) {
  TempDir dir;
  MapSource source = MapSource::open(dir.write("in.gz", testing::gzipped("1 a 0.5 10\n")));
  char buffer[64];
  const std::size_t first = source.read(buffer, sizeof buffer);
  source.rewind();
  EXPECT_EQ(source.read(buffer, sizeof buffer), first);
  EXPECT_EQ(std::string(buffer, first), "1 a 0.5 10\n");
}

}  // namespace
}  // namespace sparsik
