// The kept text collected in pieces of a batch, taken at once or in any order, against the
// batch taken whole, on maps of many short blocks read in tiny batches.
#include "engine/kept_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/selection.h"
#include "engine/surveyed_map.h"
#include "engine/worker_pool.h"
#include "test_files.h"

namespace sparsik {
namespace {

// A map of blocks of 1 to 6 records, with names that come back, missing positions (0) and
// positions that repeat or fall back; `lines[k]` is record k's fields joined by tabs.
struct ShortBlocks {
  std::string text;
  std::vector<std::string> lines;
};

// With `asWritten`, every line is as the writer writes it; else some are joined by spaces, or
// end in one.
ShortBlocks shortBlocks(std::mt19937_64& random, std::size_t records, int fields,
                        bool asWritten = false) {
  ShortBlocks map;
  double position = 0;
  std::size_t left = 0;
  std::string name;
  for (std::size_t k = 0; k < records; ++k) {
    if (left == 0) {
      left = 1 + random() % 6;
      const std::uint64_t n = random() % 40;
      name = n == 0 ? std::string(90, 'n') : std::to_string(n);  // one long name
      position = static_cast<double>(random() % 50) / 10;
    }
    --left;
    const std::uint64_t roll = random() % 10;
    position += roll == 0 ? -0.3 : roll == 1 ? 0 : static_cast<double>(random() % 90) / 100;
    const bool missing = random() % 7 == 0;
    const std::string tokens[] = {name,
                                  std::to_string(k),
                                  missing ? std::string("0") : std::to_string(position),
                                  std::to_string(1000 + k),
                                  "A",
                                  "G"};
    std::string line;
    for (int f = 0; f < fields; ++f) {
      if (f > 0) line += '\t';
      line.append(tokens[f]);
    }
    map.lines.push_back(line);
    if (!asWritten) std::replace(line.begin(), line.end(), '\t', k % 3 == 0 ? ' ' : '\t');
    map.text.append(line).append(k % 4 == 0 && !asWritten ? " \n" : "\n");
  }
  return map;
}

enum class Order { whole, parallel, reversed };

// The collector's settings for a reading of a map.
struct Collecting {
  double step;
  std::size_t limit;
  std::size_t perPiece;
  Order order;
  std::size_t heldLimit = 0;
};

// The pieces a batch is to be cut into: one, and one more at each block start that is the
// first at or after a multiple of `perPiece`.
std::size_t expectedPieces(const BatchFacts& facts, std::size_t perPiece) {
  std::set<std::size_t> cuts;
  for (std::size_t multiple = perPiece; multiple < facts.count; multiple += perPiece) {
    for (const NameChange& change : facts.changes) {
      if (change.record >= multiple) {
        cuts.insert(change.record);
        break;
      }
    }
  }
  return 1 + cuts.size();
}

// Kept records and their lines, in one each.
struct Joined {
  std::vector<std::uint32_t> records;
  std::string text;
};

// What a collection kept, its parts joined, and the grid's flags it set.
struct Collected {
  bool complete = false;
  Joined all;
  KeepFlags marks;
};

Collected joined(const KeptText& kept) {
  Collected collected{kept.complete, {}, {}};
  for (const KeptPart& part : kept.parts) {
    EXPECT_NE(part.size(), 0U);
    // Each part's text holds a line for each of its records.
    EXPECT_EQ(static_cast<std::size_t>(std::count(part.text.begin(), part.text.end(), '\n')),
              part.size());
    for (std::size_t i = 0; i < part.size(); ++i) collected.all.records.push_back(part.record(i));
    collected.all.text += part.text;
  }
  return collected;
}

Collected collect(const std::string& path, int fields, ReaderSizes sizes, const Collecting& c) {
  MapSource source = MapSource::open(path);
  MapScanner scanner(source, fields, 2, 64, sizes);
  KeptTextCollector collector(c.step, 1.0, c.limit, c.perPiece, c.heldLimit);
  BatchFacts facts;
  while (scanner.nextBatch(facts)) {
    if (c.order == Order::whole) {
      collector.take(scanner, facts);
      continue;
    }
    const std::size_t pieces = collector.plan(scanner, facts);
    if (pieces > 0) {
      EXPECT_EQ(pieces, expectedPieces(facts, std::max<std::size_t>(1, c.perPiece))) << c.perPiece;
    }
    if (c.order == Order::parallel) {
      runParallel(pieces, [&](std::size_t p) { collector.takePiece(scanner, facts, p); });
    } else {
      for (std::size_t p = pieces; p-- > 0;) collector.takePiece(scanner, facts, p);
    }
    collector.join(scanner);
  }
  Collected collected = joined(collector.finish());
  collected.marks = collector.takeMarks();
  return collected;
}

// Every record the grid keeps, and every one without a position, is kept as its own line;
// the flags set on the way are the grid's, record for record.
void expectHoldsTheSelection(const Collected& collected, const ShortBlocks& map,
                             const std::string& path, double density, const std::string& label) {
  const Joined& kept = collected.all;
  const SurveyedMap surveyed = surveyMap(path, MapSource::open(path), SurveySettings{});
  const Selection selection = selectAtDensity(surveyed, density);
  EXPECT_TRUE(std::equal(collected.marks.begin(), collected.marks.end(), selection.keep.begin(),
                         selection.keep.end()))
      << label;
  std::vector<bool> isKept(map.lines.size());
  std::string lines;
  for (std::uint32_t k : kept.records) {
    isKept[k] = true;
    lines += map.lines[k] + "\n";
  }
  EXPECT_TRUE(std::is_sorted(kept.records.begin(), kept.records.end()));
  EXPECT_EQ(std::adjacent_find(kept.records.begin(), kept.records.end()), kept.records.end());
  EXPECT_EQ(kept.text, lines);
  for (std::size_t k = 0; k < map.lines.size(); ++k) {
    if (selection.isKept(k) || surveyed.isMissing(k)) {
      EXPECT_TRUE(isKept[k]) << label << ", record " << k;
    }
  }
}

// The parts handed out as final as the batches come are the parts so far but those holding
// the last record read, whose flag the next batch may still set; their flags are those the
// whole read ends with; each call hands out at least the last call's, and at a grid step of
// exactly 1 as at any other. Copied parts (a batch in one piece) and held ones alike.
TEST(KeptTextCollector, FinalPartsAreThoseTheNextBatchCannotChange) {
  setParallelism(4);
  std::mt19937_64 random(20270103);
  testing::TempDir dir;
  constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  for (const bool asWritten : {false, true}) {
    const ShortBlocks map = shortBlocks(random, 3000, 4, asWritten);
    const std::string path = dir.write("in.map", map.text);
    for (double density : {0.7, 1.0, 1000.0}) {
      const std::string where =
          std::string(asWritten ? "as written" : "copied") + ", density " + std::to_string(density);
      MapSource source = MapSource::open(path);
      MapScanner scanner(source, 4, 2, 64, ReaderSizes{4096, 64, 64});
      KeptTextCollector collector(gridStep(density, false), 1.0, kNoLimit, 1 << 15, kNoLimit);
      BatchFacts facts;
      std::size_t read = 0;
      std::size_t handedOut = 0;
      std::vector<std::pair<std::uint32_t, std::uint8_t>> flagsHandedOut;
      while (scanner.nextBatch(facts)) {
        collector.take(scanner, facts);
        read += facts.count;
        const std::span<const KeptPart> parts = collector.finalParts();
        ASSERT_GE(parts.size(), handedOut) << where;
        for (std::size_t p = handedOut; p < parts.size(); ++p) {
          for (std::size_t i = 0; i < parts[p].size(); ++i) {
            const std::uint32_t k = parts[p].record(i);
            ASSERT_LT(k + std::size_t{1}, read) << where << ", part " << p;
            flagsHandedOut.emplace_back(k, collector.marks()[k]);
          }
        }
        handedOut = parts.size();
      }
      EXPECT_GT(handedOut, 1u) << where;
      const KeptText kept = collector.finish();
      const KeepFlags marks = collector.takeMarks();
      ASSERT_TRUE(kept.complete) << where;
      EXPECT_GT(kept.parts.size(), handedOut) << where;  // the last part is never final
      for (const auto& [k, flag] : flagsHandedOut) EXPECT_EQ(marks[k], flag) << where << ", " << k;
    }
  }
}

TEST(KeptText, LengthRoomsAreTheirOwnFromTheFirst) {
  // Rooms for one length first (a map of one record), then growing and shrinking batches,
  // past a store's end: each room holds its lengths whatever the later ones write.
  KeptText kept;
  std::vector<std::pair<std::uint8_t*, std::size_t>> rooms;
  for (std::size_t count : {1, 1, 100, 5000, 1, 70000, 3}) {
    std::uint8_t* room = kept.addLengths(count);
    std::fill(room, room + count, static_cast<std::uint8_t>(rooms.size() + 1));
    rooms.emplace_back(room, count);
  }
  for (std::size_t k = 0; k < rooms.size(); ++k) {
    const auto [room, count] = rooms[k];
    EXPECT_EQ(std::count(room, room + count, static_cast<std::uint8_t>(k + 1)),
              static_cast<std::ptrdiff_t>(count))
        << "room " << k;
  }
}

TEST(ParallelKeptText, PiecesKeepWhatTheWholeBatchKeeps) {
  setParallelism(4);
  std::mt19937_64 random(20261223);
  testing::TempDir dir;
  constexpr std::size_t kOnePiece = std::numeric_limits<std::size_t>::max();
  struct Reading {
    bool compressed;
    ReaderSizes sizes;
  };
  // Batches of a page, by the line pass in many segments and in one; batches of a few
  // records, decoded a chunk at a time.
  const Reading readings[] = {
      {false, {4096, 64, 64}}, {false, {4096, 64, 4096}}, {true, {4096, 64, 64}}};
  // Lines as the writer writes them are copied as they stand rather than formatted: the same
  // text.
  for (const bool asWritten : {false, true}) {
    for (int fields : {4, 6}) {
      const ShortBlocks map = shortBlocks(random, 2000, fields, asWritten);
      const std::string name = fields == 6 ? "in.bim" : "in.map";
      const std::string plain = dir.write(name, map.text);
      const std::string gz = dir.write(name + ".gz", testing::gzipped(map.text));
      for (const Reading& reading : readings) {
        if (reading.compressed && asWritten) continue;  // decoded text is formatted as usual
        const std::string& path = reading.compressed ? gz : plain;
        for (double density : {0.7, 3.0}) {
          const double step = gridStep(density, false);
          const std::string label = path + " at segment " + std::to_string(reading.sizes.segment) +
                                    ", density " + std::to_string(density);
          const Collected collected =
              collect(path, fields, reading.sizes, {step, kOnePiece, kOnePiece, Order::whole});
          ASSERT_TRUE(collected.complete) << label;
          const Joined& whole = collected.all;
          expectHoldsTheSelection(collected, map, path, density, label);
          // Within the limit, at it exactly, one byte over it, and far over it.
          for (std::size_t limit : {whole.text.size() + 1, whole.text.size(), whole.text.size() - 1,
                                    whole.text.size() / 3}) {
            const bool within = limit >= whole.text.size();
            // A piece of 0 records is taken for one of a record.
            for (std::size_t perPiece : {0, 1, 2, 3, 5, 1 << 15}) {
              for (Order order : {Order::whole, Order::parallel, Order::reversed}) {
                const std::string where = label + ", limit " + std::to_string(limit) +
                                          ", pieces of " + std::to_string(perPiece) + ", order " +
                                          std::to_string(static_cast<int>(order));
                const Collected kept =
                    collect(path, fields, reading.sizes, {step, limit, perPiece, order});
                EXPECT_EQ(kept.complete, within) << where;
                EXPECT_EQ(kept.all.records, within ? whole.records : std::vector<std::uint32_t>{})
                    << where;
                EXPECT_EQ(kept.all.text, within ? whole.text : std::string{}) << where;
                EXPECT_EQ(kept.marks, within ? collected.marks : KeepFlags{}) << where;
              }
            }
          }
        }
      }
    }
  }
}

// A plain file as written is held as it stands where the grid keeps many records of a
// batch: all of the batch's records, each with its own line, in parts of the piece size
// whatever the blocks. Held text passes no copy limit, but only `heldLimit` bytes are held;
// the batches past it are copied. Keeping every record (step 0) holds every batch, or gives
// up at the first it cannot hold.
TEST(ParallelKeptText, LinesAsWrittenAreHeldWhereMuchIsKept) {
  setParallelism(4);
  std::mt19937_64 random(20261224);
  testing::TempDir dir;
  constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  const ReaderSizes sizes{4096, 64, 64};
  for (int fields : {4, 6}) {
    const ShortBlocks map = shortBlocks(random, 2000, fields, true);
    const std::string path = dir.write(fields == 6 ? "in.bim" : "in.map", map.text);
    std::vector<std::uint32_t> everyRecord(map.lines.size());
    std::string allLines;
    for (std::size_t k = 0; k < map.lines.size(); ++k) {
      everyRecord[k] = static_cast<std::uint32_t>(k);
      allLines += map.lines[k] + "\n";
    }
    for (double density : {0.7, 3.0, 1000.0}) {
      const double step = gridStep(density, false);
      for (std::size_t held : {kNoLimit, map.text.size() / 2}) {
        for (std::size_t perPiece : {1, 7, 1 << 15}) {
          for (Order order : {Order::whole, Order::parallel}) {
            const std::string where = path + ", density " + std::to_string(density) +
                                      ", held up to " + std::to_string(held) + ", pieces of " +
                                      std::to_string(perPiece);
            const Collected kept =
                collect(path, fields, sizes, {step, kNoLimit, perPiece, order, held});
            ASSERT_TRUE(kept.complete) << where;
            expectHoldsTheSelection(kept, map, path, density, where);
            // The densest grid keeps so much of each batch that every one is held, up to
            // the limit.
            if (density == 1000.0 && held == kNoLimit) {
              EXPECT_EQ(kept.all.records, everyRecord) << where;
            }
          }
          const Collected every =
              collect(path, fields, sizes, {0.0, 0, perPiece, Order::whole, held});
          EXPECT_EQ(every.complete, held == kNoLimit) << path << ", every record, " << held;
          EXPECT_EQ(every.all.records,
                    held == kNoLimit ? everyRecord : std::vector<std::uint32_t>{});
          EXPECT_EQ(every.all.text, held == kNoLimit ? allLines : std::string{});
          EXPECT_TRUE(every.marks.empty());  // no grid to mark
        }
      }
    }
  }
}

}  // namespace
}  // namespace sparsik
