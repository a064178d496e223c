// The survey and the writer at tiny reading sizes, so that every window, chunk, segment,
// batch and checkpoint boundary is crossed on a small map, compared with what the map's own
// lines say the run must write.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "engine/map_writer.h"
#include "engine/run_error.h"
#include "engine/selection.h"
#include "engine/surveyed_map.h"
#include "engine/worker_pool.h"
#include "test_files.h"

namespace sparsik {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A map of `records` records, one a line, with varied separators, missing positions, long
// and short names, several chromosomes and a chromosome that comes back. `records[k]` is the
// tab-joined text the writer must produce for record k.
struct Fixture {
  std::string text;
  std::vector<std::string> records;
  std::vector<bool> missing;
};

// How the fixture's lines are written: with varied white space, or each as the writer writes
// it (its fields joined by tabs), all of them or all but one in 1500.
enum class Lines { varied, asWritten, mostlyAsWritten };

Fixture makeFixture(std::size_t count, int fields, Lines lines = Lines::varied) {
  Fixture f;
  const char* separators[] = {" ", "\t", "  ", " \t ", "\v", "\f"};
  const char* lineEnds[] = {"\n", "\r\n", " \n", "\n\n", "\t\r\n"};
  auto varied = [&](std::size_t k) {
    return lines == Lines::varied || (lines == Lines::mostlyAsWritten && k % 1500 == 700);
  };
  for (std::size_t k = 0; k < count; ++k) {
    // Chromosomes 1, 2, 3, then 1 again.
    const std::size_t chromosome = k < count * 4 / 10    ? 1
                                   : k < count * 7 / 10  ? 2
                                   : k < count * 17 / 20 ? 3
                                                         : 1;
    const bool missing = k % 997 == 5;
    std::vector<std::string> tokens = {
        std::to_string(chromosome),
        "rs" + std::string(k % 11 == 0 ? 90 : 1, 'n') + std::to_string(k),
        missing ? "0" : std::to_string(0.01 * static_cast<double>(k + 1)),
        missing ? "0" : std::to_string(1000 * (k + 1))};
    if (fields == 6) {
      tokens.emplace_back("A");
      tokens.emplace_back("G");
    }
    std::string joined;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      if (t > 0) {
        f.text += varied(k) ? separators[(k + t) % std::size(separators)] : "\t";
        joined += '\t';
      }
      f.text += tokens[t];
      joined += tokens[t];
    }
    f.text += varied(k) ? lineEnds[k % std::size(lineEnds)] : "\n";
    f.records.push_back(joined + "\n");
    f.missing.push_back(missing);
  }
  return f;
}

struct SizeCase {
  const char* name;
  SurveySettings settings;
  std::size_t records;  // enough for the sparsest selection to re-read groups
};

// Reader sizes, how many records (or groups) one task of the survey's counts and the
// writer's re-read takes, and how many records of a batch a piece of the kept text takes; a
// whole scan writes every batch aside, and the kept text goes out in windows of an eighth of
// the reader's.
SurveySettings sized(std::size_t window, std::size_t chunk, std::size_t segment,
                     std::size_t perCheckpoint, std::size_t groupRead, std::size_t perTask,
                     std::size_t groupsPerTask, std::size_t perKeptPiece) {
  SurveySettings settings;
  settings.readerSizes = ReaderSizes{window, chunk, segment};
  settings.recordsPerCheckpoint = perCheckpoint;
  settings.groupReadBytes = groupRead;
  settings.recordsPerTask = perTask;
  settings.groupsPerWriteTask = groupsPerTask;
  settings.recordsPerKeptPiece = perKeptPiece;
  settings.writeAsideBytes = 1;           // every batch of a whole scan written aside
  settings.keptWindowBytes = window / 8;  // a few kept parts to a window
  return settings;
}

const SizeCase kSizes[] = {
    {"defaults", SurveySettings{}, 8000},
    {"two-page windows, tiny segments", sized(8192, 64, 64, 64, 64 << 10, 1000, 2, 2), 8000},
    {"tiny chunks and groups", sized(8192, 40, 100, 3, 7, 3, 1, 1), 2000},
    {"a checkpoint every record", sized(12288, 200, 128, 1, 1, 1, 3, 3), 2000},
    {"odd sizes", sized(16384, 333, 191, 5, 50, 17, 5, 1), 2000},
};

TEST(SurveyAndWriter, TinySizesGiveWhatTheLinesSay) {
  testing::TempDir dir;
  for (int fields : {4, 6}) {
    for (const SizeCase& size : kSizes) {
      const Fixture f = makeFixture(size.records, fields);
      const std::string name = fields == 6 ? "in.bim" : "in.map";
      const std::string plain = dir.write(name, f.text);
      const std::string gz = dir.write(name + ".gz", testing::gzipped(f.text));
      const SurveyedMap reference = surveyMap(plain, MapSource::open(plain), SurveySettings{});
      ASSERT_EQ(reference.totalSnps, size.records);
      for (const std::string& input : {plain, gz}) {
        const SurveyedMap map = surveyMap(input, MapSource::open(input), size.settings);
        const std::string label = std::string(size.name) + " " + input;
        // The survey finds the same map whatever the sizes.
        ASSERT_EQ(map.positions.size(), reference.positions.size()) << label;
        EXPECT_TRUE(
            std::equal(map.positions.begin(), map.positions.end(), reference.positions.begin()))
            << label;
        ASSERT_EQ(map.blocks.size(), reference.blocks.size()) << label;
        for (std::size_t b = 0; b < map.blocks.size(); ++b) {
          EXPECT_EQ(map.blocks[b].first, reference.blocks[b].first) << label;
          EXPECT_EQ(map.blockName(b), reference.blockName(b)) << label;
        }
        EXPECT_EQ(map.recurringNames, reference.recurringNames) << label;
        EXPECT_EQ(map.missingCount, reference.missingCount) << label;
        // Sparse densities take the re-read of groups, dense ones the scan.
        for (double density : {0.02, 0.3, 50.0}) {
          const Selection selection = selectAtDensity(map, density);
          std::string expectedOutput;
          std::string expectedMissing;
          for (std::size_t k = 0; k < f.records.size(); ++k) {
            if (selection.isKept(k)) expectedOutput += f.records[k];
            if (f.missing[k]) expectedMissing += f.records[k];
          }
          const std::string out = (dir.path() / "out.txt").string();
          const std::string side = (dir.path() / "side.txt").string();
          OutputFiles outputs;
          const std::size_t groupsRead =
              writeThinnedMap(map, selection, outputs, out, side, false).groupsRead;
          outputs.commitAll();
          // The sparsest selection of a plain file re-reads groups; a dense one scans.
          if (input == plain && density == 0.02) {
            EXPECT_GT(groupsRead, 0u) << label;
          }
          if (density == 50.0) {
            EXPECT_EQ(groupsRead, 0u) << label;
          }
          EXPECT_EQ(readFile(out), expectedOutput) << label << " density " << density;
          EXPECT_EQ(readFile(side), expectedMissing) << label << " density " << density;

          // A survey that knows the density keeps the records' text as it reads, batch by
          // batch, and the writer reads nothing again.
          SurveySettings keeping = size.settings;
          keeping.keepTextAtDensity = density;
          const SurveyedMap kept = surveyMap(input, MapSource::open(input), keeping);
          ASSERT_TRUE(kept.keptText.complete) << label;
          OutputFiles keptOutputs;
          const WriteReport report =
              writeThinnedMap(kept, selectAtDensity(kept, density), keptOutputs, out, side, false);
          keptOutputs.commitAll();
          EXPECT_EQ(report.source, WriteReport::Source::keptText) << label << " " << density;
          EXPECT_EQ(readFile(out), expectedOutput) << label << " kept, density " << density;
          EXPECT_EQ(readFile(side), expectedMissing) << label << " kept, density " << density;
        }
      }
    }
  }
}

// A stream writes the kept text while the survey reads, batch by batch, and the writer goes
// on after the parts it wrote: at tiny sizes every batch hands parts over. Where the kept
// text cannot serve the rest (the collection given up past its limit, names alone, one walk)
// the writer drops what the stream wrote and writes it all; the files are the same in every
// case, from plain and compressed input, and no temporary is left.
TEST(SurveyAndWriter, TextStreamedWhileReadingGivesWhatTheLinesSay) {
  testing::TempDir dir;
  const std::string out = (dir.path() / "out.txt").string();
  const std::string side = (dir.path() / "side.txt").string();
  const SizeCase& tiny = kSizes[1];
  for (int fields : {4, 6}) {
    for (Lines lines : {Lines::varied, Lines::asWritten, Lines::mostlyAsWritten}) {
      const Fixture f = makeFixture(3000, fields, lines);
      const std::string name = fields == 6 ? "in.bim" : "in.map";
      const std::string plain = dir.write(name, f.text);
      const std::string gz = dir.write(name + ".gz", testing::gzipped(f.text));
      for (const std::string& input : {plain, gz}) {
        for (double density : {0.02, 0.3, 50.0}) {
          const SurveyedMap reference = surveyMap(input, MapSource::open(input), tiny.settings);
          const Selection selection = selectAtDensity(reference, density);
          // A line's SNP name alone, its second field.
          auto nameOf = [](const std::string& line) {
            const std::size_t from = line.find('\t') + 1;
            return line.substr(from, line.find('\t', from) - from) + "\n";
          };
          std::string expectedOutput;
          std::string expectedNames;
          std::string expectedMissing;
          std::string expectedMissingNames;
          for (std::size_t k = 0; k < f.records.size(); ++k) {
            if (selection.isKept(k)) {
              expectedOutput += f.records[k];
              expectedNames += nameOf(f.records[k]);
            }
            if (f.missing[k]) {
              expectedMissing += f.records[k];
              expectedMissingNames += nameOf(f.records[k]);
            }
          }
          // Only the input's own text is streamed: a plain file whose lines are as written,
          // where the grid keeps enough of each batch for the survey to hold it.
          const bool holdsText = input == plain && lines != Lines::varied && density == 50.0;
          struct Variant {
            const char* name;
            std::size_t heldLimit;
            std::size_t keptLimit;
            std::size_t streamLimit;
            bool namesOnly;
            bool oneWalk;
            bool goesOn;    // the writer goes on after what the stream wrote
            bool complete;  // the kept text holds every record to write
          };
          const std::size_t plenty = std::size_t{64} << 20;
          const std::size_t all = std::size_t{256} << 20;
          const Variant variants[] = {
              {"held", all, plenty, plenty, false, false, holdsText, true},
              {"held, the stream's bytes spent after a part", all, plenty, 1, false, false, false,
               true},
              {"held, the stream's bytes spent after a few parts", all, plenty, 20000, false, false,
               holdsText, true},
              {"copied", 0, plenty, plenty, false, false, false, true},
              // The copies of the odd lines' batches pass the kept text's limit after the
              // first batches were written: the writer drops them and reads the input again.
              // Lines all as written are held whole, and never given up.
              {"held, then given up", all, 1, plenty, false, false,
               holdsText && lines == Lines::asWritten, lines == Lines::asWritten},
              {"names only", all, plenty, plenty, true, false, false, true},
              {"one walk", all, plenty, plenty, false, true, false, true},
          };
          for (const Variant& v : variants) {
            SurveySettings keeping = tiny.settings;
            keeping.keepTextAtDensity = density;
            keeping.heldTextLimit = v.heldLimit;
            keeping.keptTextLimit = v.keptLimit;
            keeping.keptTextInOneWalk = v.oneWalk;
            const std::string where = std::to_string(fields) + " fields, " + input + ", density " +
                                      std::to_string(density) + ", " + v.name;
            OutputFiles outputs;
            KeptTextStream stream(outputs, out, side, v.streamLimit);
            const SurveyedMap map = surveyMap(input, MapSource::open(input), keeping, &stream);
            if (v.keptLimit == plenty) {
              EXPECT_EQ(map.keptText.complete, v.complete) << where;
            }
            writeThinnedMap(map, selectAtDensity(map, density), outputs, out, side, v.namesOnly,
                            &stream);
            if (v.goesOn) {
              EXPECT_GT(stream.written().parts, 0u) << where;
            } else {
              EXPECT_EQ(stream.written().parts, 0u) << where;
            }
            outputs.commitAll();
            EXPECT_EQ(readFile(out), v.namesOnly ? expectedNames : expectedOutput) << where;
            EXPECT_EQ(readFile(side), v.namesOnly ? expectedMissingNames : expectedMissing)
                << where;
            for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
              EXPECT_NE(entry.path().filename().string().front(), '.')
                  << where << ": " << entry.path() << " was left";
            }
          }
        }
      }
    }
  }
}

// Parts whose text does not hold their records' lines (a file changed under its mapping) stop
// the stream before it writes or opens anything, for the writer to find; so do parts whose
// records the flags do not cover, and copies, which the survey may still give up.
TEST(SurveyAndWriter, AStreamStopsAtTextItDidNotExpect) {
  testing::TempDir dir;
  const std::string out = (dir.path() / "out.txt").string();
  const std::string side = (dir.path() / "side.txt").string();
  const KeepFlags marks(4, 1);
  const std::vector<double> positions{1, 2, 0, 4};
  KeptPart whole;
  whole.text = "1\ta\t1\t1\n1\tb\t2\t2\n";
  whole.runFirst = 0;
  whole.runCount = 2;
  KeptPart short_ = whole;
  short_.runFirst = 2;
  short_.runCount = 2;
  short_.text = "1\tc\t0\t3\n";  // one line for two records
  KeptPart beyond = whole;
  beyond.runFirst = 3;  // records 3 and 4, past the flags
  // A copy (records listed) is not streamed, nor anything after it.
  const std::vector<std::uint32_t> listed{0, 1};
  KeptPart copied = whole;
  copied.records = listed;
  for (const KeptPart& odd : {short_, beyond, copied}) {
    OutputFiles outputs;
    KeptTextStream stream(outputs, out, side, std::size_t{64} << 20);
    const std::vector<KeptPart> parts{odd, whole};
    stream.partsFinal(std::span<const KeptPart>(parts).first(1), marks, positions);
    stream.partsFinal(parts, marks, positions);
    stream.finish();
    EXPECT_EQ(stream.written().parts, 0u);
    EXPECT_EQ(stream.output(), nullptr);
    EXPECT_EQ(stream.missingFile(), nullptr);
  }
  // The whole part alone goes out: its kept lines, and none to the side file; a later call
  // hands over the next part, whose record without a position goes to the side file too.
  OutputFiles outputs;
  KeptTextStream stream(outputs, out, side, std::size_t{64} << 20);
  KeptPart next;
  next.text = "1\tc\t0\t3\n1\td\t4\t4\n";
  next.runFirst = 2;
  next.runCount = 2;
  const std::vector<KeptPart> parts{whole, next};
  stream.partsFinal(std::span<const KeptPart>(parts).first(1), marks, positions);
  stream.finish();
  EXPECT_EQ(stream.written().parts, 1u);
  EXPECT_EQ(stream.written().kept, 2u);
  EXPECT_EQ(stream.written().missing, 0u);
  EXPECT_EQ(stream.missingFile(), nullptr);
  stream.partsFinal(parts, marks, positions);
  stream.finish();
  EXPECT_EQ(stream.written().parts, 2u);
  EXPECT_EQ(stream.written().kept, 4u);
  EXPECT_EQ(stream.written().missing, 1u);
  outputs.commitAll();
  EXPECT_EQ(readFile(out), std::string(whole.text) + std::string(next.text));
  EXPECT_EQ(readFile(side), "1\tc\t0\t3\n");
}

// A whole scan cuts a batch into runs of about a quarter of a worker's share: batches of a
// few records, fewer than four or eight a worker, are taken whole all the same.
TEST(SurveyAndWriter, AScanOfAFewRecordsTakesThemAll) {
  testing::TempDir dir;
  const std::string out = (dir.path() / "out.txt").string();
  const std::string side = (dir.path() / "side.txt").string();
  for (std::size_t count = 1; count <= 160; ++count) {
    const Fixture f = makeFixture(count, 4, Lines::asWritten);
    const std::string input = dir.write("in.map.gz", testing::gzipped(f.text));
    const SurveyedMap map = surveyMap(input, MapSource::open(input), SurveySettings{});
    const Selection selection = selectAtDensity(map, 1000.0);
    OutputFiles outputs;
    const WriteReport report = writeThinnedMap(map, selection, outputs, out, side, false);
    outputs.commitAll();
    EXPECT_EQ(report.source, WriteReport::Source::scan) << count;
    std::string expected;
    for (std::size_t k = 0; k < count; ++k) {
      if (selection.isKept(k)) expected += f.records[k];
    }
    EXPECT_EQ(readFile(out), expected) << count << " records";
  }
}

// The stream keeps a failure to open or write a file for the writer to throw, as the writer
// would have met it; the survey itself ends as it would.
TEST(SurveyAndWriter, AStreamThatCannotWriteFailsTheRunInTheWriter) {
  testing::TempDir dir;
  const Fixture f = makeFixture(kSizes[1].records, 4, Lines::asWritten);
  const std::string input = dir.write("in.map", f.text);
  const std::string missingDirectory = (dir.path() / "none" / "out.txt").string();
  const std::string side = (dir.path() / "side.txt").string();
  const std::string directory = (dir.path() / "a directory").string();
  std::filesystem::create_directory(directory);
  struct Case {
    std::string out;
    std::string side;
    std::string message;
  };
  const Case cases[] = {
      {missingDirectory, side,
       "Cannot write file: " + missingDirectory + "!\nNo such file or directory\n"},
      {(dir.path() / "out.txt").string(), directory,
       "Cannot write file: " + directory + "!\nIs a directory\n"},
  };
  for (const Case& c : cases) {
    SurveySettings settings = kSizes[1].settings;
    settings.keepTextAtDensity = 50.0;
    OutputFiles outputs;
    KeptTextStream stream(outputs, c.out, c.side, std::size_t{64} << 20);
    const SurveyedMap map = surveyMap(input, MapSource::open(input), settings, &stream);
    try {
      writeThinnedMap(map, selectAtDensity(map, 50.0), outputs, c.out, c.side, false, &stream);
      ADD_FAILURE() << c.out << " and " << c.side << " were written";
    } catch (const RunError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// The groups re-read from their checkpoints go in waves of a few tasks a thread; a last wave
// with fewer tasks than the others must take only the groups that are left. Two threads make
// waves of 8 tasks; the 35 groups that hold a record at 1 per cM, in tasks of one group and
// of three, leave a part of a wave at the end.
TEST(SurveyAndWriter, GroupsReadInWavesGiveWhatTheLinesSay) {
  // CTest runs each test in its own process, so the pool starts here.
  if (!setParallelism(2)) GTEST_SKIP() << "the pool was started by an earlier test";
  const Fixture f = makeFixture(3000, 4);
  testing::TempDir dir;
  const std::string path = dir.write("in.map", f.text);
  const std::string out = (dir.path() / "out.txt").string();
  const std::string side = (dir.path() / "side.txt").string();
  const std::size_t perWave = 4 * parallelism();
  for (const std::size_t perTask : {std::size_t{1}, std::size_t{3}}) {
    SurveySettings settings;
    settings.recordsPerCheckpoint = 1;
    settings.groupsPerWriteTask = perTask;
    const SurveyedMap map = surveyMap(path, MapSource::open(path), settings);
    const Selection selection = selectAtDensity(map, 1.0);
    std::string expectedOutput;
    std::string expectedMissing;
    for (std::size_t k = 0; k < f.records.size(); ++k) {
      if (selection.isKept(k)) expectedOutput += f.records[k];
      if (f.missing[k]) expectedMissing += f.records[k];
    }
    OutputFiles outputs;
    const WriteReport report = writeThinnedMap(map, selection, outputs, out, side, false);
    outputs.commitAll();
    const std::string label = std::to_string(perTask) + " groups a task";
    ASSERT_EQ(report.source, WriteReport::Source::groups) << label;
    const std::size_t tasks = (report.groupsRead + perTask - 1) / perTask;
    EXPECT_GT(tasks, perWave) << label;
    EXPECT_NE(tasks % perWave, 0u) << label << ": " << tasks << " tasks";
    EXPECT_EQ(readFile(out), expectedOutput) << label;
    EXPECT_EQ(readFile(side), expectedMissing) << label;
  }
}

// A plain file whose lines are as the writer writes them is kept as it stands: held whole
// where the grid keeps many of its records (within the held limit), its kept lines copied
// where it keeps few, and every record held for a run without a grid. A batch with an odd line
// is formatted as usual, but gives up the keeping of every record.
TEST(SurveyAndWriter, TextKeptAsItStandsGivesWhatTheLinesSay) {
  testing::TempDir dir;
  const std::string out = (dir.path() / "out.txt").string();
  const std::string side = (dir.path() / "side.txt").string();
  for (int fields : {4, 6}) {
    for (Lines lines : {Lines::asWritten, Lines::mostlyAsWritten}) {
      for (const SizeCase& size : kSizes) {
        const Fixture f = makeFixture(size.records, fields, lines);
        const std::string name = fields == 6 ? "in.bim" : "in.map";
        const std::string plain = dir.write(name, f.text);
        const std::string label = std::string(size.name) + ", " + std::to_string(fields) +
                                  " fields" +
                                  (lines == Lines::asWritten ? "" : ", an odd line in 1500");
        for (double density : {0.02, 0.3, 50.0}) {
          std::string expectedOutput;
          std::string expectedMissing;
          const SurveyedMap reference = surveyMap(plain, MapSource::open(plain), size.settings);
          const Selection selection = selectAtDensity(reference, density);
          for (std::size_t k = 0; k < f.records.size(); ++k) {
            if (selection.isKept(k)) expectedOutput += f.records[k];
            if (f.missing[k]) expectedMissing += f.records[k];
          }
          auto expectWritten = [&](const SurveyedMap& map, const std::string& where) {
            OutputFiles outputs;
            const WriteReport report =
                writeThinnedMap(map, selectAtDensity(map, density), outputs, out, side, false);
            outputs.commitAll();
            EXPECT_EQ(readFile(out), expectedOutput) << where;
            EXPECT_EQ(readFile(side), expectedMissing) << where;
            return report;
          };
          auto heldParts = [](const SurveyedMap& map) {
            return std::count_if(map.keptText.parts.begin(), map.keptText.parts.end(),
                                 [](const KeptPart& part) { return part.records.empty(); });
          };
          const std::string at = label + ", density " + std::to_string(density);
          // Held parts know their lines' lengths for a writer of one walk alone.
          auto partsWithLengths = [](const SurveyedMap& map) {
            return std::count_if(map.keptText.parts.begin(), map.keptText.parts.end(),
                                 [](const KeptPart& part) { return !part.lineLengths.empty(); });
          };
          // Nothing held, a third of the file (some batches held, the rest copied, when
          // batches are small), and all of it; for windows and for one walk.
          for (std::size_t held : {std::size_t{0}, f.text.size() / 3, f.text.size()}) {
            for (bool oneWalk : {false, true}) {
              SurveySettings keeping = size.settings;
              keeping.keepTextAtDensity = density;
              keeping.heldTextLimit = held;
              keeping.keptTextInOneWalk = oneWalk;
              const SurveyedMap kept = surveyMap(plain, MapSource::open(plain), keeping);
              const std::string where =
                  at + ", held up to " + std::to_string(held) + (oneWalk ? ", in one walk" : "");
              ASSERT_TRUE(kept.keptText.complete) << where;
              EXPECT_FALSE(kept.keptText.everyRecord) << where;
              if (held == 0 || density == 0.02) {
                EXPECT_EQ(heldParts(kept), 0) << where;
              }
              if (held == f.text.size() && lines == Lines::asWritten && density == 50.0) {
                EXPECT_GT(heldParts(kept), 0) << where;
              }
              EXPECT_EQ(partsWithLengths(kept), oneWalk ? heldParts(kept) : 0) << where;
              EXPECT_EQ(expectWritten(kept, where).source, WriteReport::Source::keptText) << where;
            }
          }
          for (std::size_t held : {f.text.size(), f.text.size() - 1}) {
            for (bool oneWalk : {false, true}) {
              SurveySettings keeping = size.settings;
              keeping.keepEveryRecord = true;
              keeping.heldTextLimit = held;
              keeping.keptTextInOneWalk = oneWalk;
              const SurveyedMap kept = surveyMap(plain, MapSource::open(plain), keeping);
              const std::string where = at + ", every record held up to " + std::to_string(held) +
                                        (oneWalk ? ", in one walk" : "");
              const bool whole = lines == Lines::asWritten && held == f.text.size();
              EXPECT_EQ(kept.keptText.complete, whole) << where;
              EXPECT_EQ(kept.keptText.everyRecord, whole) << where;
              if (whole) {
                EXPECT_EQ(static_cast<std::size_t>(heldParts(kept)), kept.keptText.parts.size())
                    << where;
              }
              EXPECT_EQ(partsWithLengths(kept), oneWalk ? heldParts(kept) : 0) << where;
              const WriteReport report = expectWritten(kept, where);
              // A few groups are read again rather than all of the text looked at.
              if (whole && report.groupsRead == 0) {
                EXPECT_EQ(report.source, WriteReport::Source::keptText) << where;
              }
            }
          }
        }
      }
    }
  }
}

// Held text whose part holds a line too long for its length in a byte (a name of 300 bytes)
// keeps no lengths for that part alone, which the writer's one walk then takes by its line
// feeds, between parts taken by their lengths: the output is the kept lines all the same.
TEST(SurveyAndWriter, AHeldPartWithALongLineIsWalkedByItsLineFeeds) {
  testing::TempDir dir;
  std::vector<std::string> lines;
  std::string text;
  for (int k = 0; k < 3000; ++k) {
    const std::string name = k == 1500 ? std::string(300, 'n') : "rs" + std::to_string(k);
    lines.push_back("1\t" + name + "\t" + std::to_string(k + 1) + "\t" + std::to_string(k + 1) +
                    "\n");
    text += lines.back();
  }
  const std::string path = dir.write("in.map", text);
  const std::string out = (dir.path() / "out.txt").string();
  const std::string side = (dir.path() / "side.txt").string();
  SurveySettings settings;
  settings.keepEveryRecord = true;
  settings.keptTextInOneWalk = true;
  settings.recordsPerKeptPiece = 64;
  const SurveyedMap map = surveyMap(path, MapSource::open(path), settings);
  ASSERT_TRUE(map.keptText.everyRecord);
  const auto withLengths =
      std::count_if(map.keptText.parts.begin(), map.keptText.parts.end(),
                    [](const KeptPart& part) { return !part.lineLengths.empty(); });
  EXPECT_EQ(static_cast<std::size_t>(withLengths), map.keptText.parts.size() - 1);
  const Selection selection = selectAtDensity(map, 50.0);
  std::string expected;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (selection.isKept(k)) expected += lines[k];
  }
  OutputFiles outputs;
  const WriteReport report = writeThinnedMap(map, selection, outputs, out, side, false);
  outputs.commitAll();
  EXPECT_EQ(report.source, WriteReport::Source::keptText);
  EXPECT_EQ(readFile(out), expected);
}

// A dense selection scans the whole input again, each batch's text written to plain files
// while the next batch is read, or writes the text the survey kept a window at a time, each
// window written while the next is copied: a file that refuses the bytes still fails the run
// with its name, whether the writes fail in a batch before the last (2 MB to write, past the
// file's buffer) or only in the last (a record of a 100 KB name, on a chromosome of its own,
// after less than the buffer holds).
TEST(SurveyAndWriter, AWriteRefusedDuringTheScanFailsTheRun) {
  testing::TempDir dir;
  const std::string side = (dir.path() / "side.txt").string();
  const std::string lastLong =
      makeFixture(3000, 4).text + "9 rs" + std::string(100000, 'n') + " 1.5 1500\n";
  for (const std::string& text : {makeFixture(60000, 4).text, lastLong}) {
    const std::string path = dir.write("in.map", text);
    SurveySettings settings;
    settings.readerSizes.window = std::size_t{64} << 10;  // batches of about 64 KiB
    settings.writeAsideBytes = 1;                         // each written aside
    settings.keptWindowBytes = std::size_t{64} << 10;
    for (const auto& [keptAt, oneWalk] :
         {std::pair{0.0, false}, std::pair{50.0, false}, std::pair{50.0, true}}) {
      settings.keepTextAtDensity = keptAt;
      settings.keptTextInOneWalk = oneWalk;
      const SurveyedMap map = surveyMap(path, MapSource::open(path), settings);
      OutputFiles outputs;
      try {
        const WriteReport report =
            writeThinnedMap(map, selectAtDensity(map, 50.0), outputs, "/dev/full", side, false);
        ADD_FAILURE() << "/dev/full took the bytes, " << text.size() << " bytes read, from "
                      << static_cast<int>(report.source);
      } catch (const RunError& error) {
        EXPECT_STREQ(error.what(), "Cannot write file: /dev/full!\nNo space left on device\n")
            << text.size() << " kept at " << keptAt;
      }
    }
  }
}

// The kept text stands in for the input only when it holds every record to write.
TEST(SurveyAndWriter, KeptTextIsUsedOnlyWhenItHoldsEveryRecord) {
  const Fixture f = makeFixture(3000, 6);
  testing::TempDir dir;
  const std::string path = dir.write("in.bim", f.text);
  const std::string out = (dir.path() / "out.txt").string();
  const std::string side = (dir.path() / "side.txt").string();
  struct Case {
    const char* name;
    double keptAt;
    std::size_t limit;
    std::size_t perPiece;  ///< records of a batch a piece of the kept text takes
    bool morgans;
    double writtenAt;
    WriteReport::Source source;
  };
  constexpr std::size_t kPiece = SurveySettings{}.recordsPerKeptPiece;
  const Case cases[] = {
      {"kept for a sparser grid", 0.02, std::size_t{32} << 20, kPiece, false, 50.0,
       WriteReport::Source::scan},
      {"over its limit", 50.0, 1000, kPiece, false, 50.0, WriteReport::Source::scan},
      {"over its limit, in pieces of a record", 50.0, 1000, 1, false, 50.0,
       WriteReport::Source::scan},
      {"Morgans read as cM", 0.3, std::size_t{32} << 20, kPiece, true, 0.3,
       WriteReport::Source::keptText},
      {"Morgans read as cM, in pieces of two records", 0.3, std::size_t{32} << 20, 2, true, 0.3,
       WriteReport::Source::keptText},
  };
  for (const Case& c : cases) {
    SurveySettings plain;
    plain.morgans = c.morgans;
    const SurveyedMap reference = surveyMap(path, MapSource::open(path), plain);
    OutputFiles referenceOutputs;
    writeThinnedMap(reference, selectAtDensity(reference, c.writtenAt), referenceOutputs, out, side,
                    true);
    referenceOutputs.commitAll();
    const std::string expectedOutput = readFile(out);
    const std::string expectedMissing = readFile(side);

    SurveySettings keeping = plain;
    keeping.keepTextAtDensity = c.keptAt;
    keeping.keptTextLimit = c.limit;
    keeping.recordsPerKeptPiece = c.perPiece;
    const SurveyedMap map = surveyMap(path, MapSource::open(path), keeping);
    EXPECT_EQ(map.keptText.complete, c.limit > 1000) << c.name;
    OutputFiles outputs;
    const WriteReport report =
        writeThinnedMap(map, selectAtDensity(map, c.writtenAt), outputs, out, side, true);
    outputs.commitAll();
    EXPECT_EQ(report.source, c.source) << c.name;
    EXPECT_EQ(readFile(out), expectedOutput) << c.name;
    EXPECT_EQ(readFile(side), expectedMissing) << c.name;
  }
}

// The kept text's lines go out in runs: a run of lines for the output alone is broken by a
// record the run does not write, by one with a missing position (kept or not), and names-only
// output writes no line as it is. Each case's letters are its records: K kept, M missing, B
// both, k in the kept text but not written; a record marked - is not in the kept text. The
// lines go out in windows of one part (the least a window takes), of a few, or of all, or in
// one walk of the lines.
TEST(SurveyAndWriter, KeptTextRunsBreakWhereTheOutputAloneDoesNot) {
  const char* const cases[] = {"KKKK", "KKkKK", "KKMKK", "KKBKK",  "kKKMKk", "KkKkK",
                               "MKKM", "BBKK",  "kkMk",  "K-KK-K", "-KK-",   "K"};
  testing::TempDir dir;
  const std::string out = (dir.path() / "out.txt").string();
  const std::string side = (dir.path() / "side.txt").string();
  // The kept text in one part, and in parts of two lines, which a run may not cross.
  for (const std::string marks : cases) {
    // Window 0: the lines in one walk instead.
    for (const auto& [namesOnly, perPart, window] :
         {std::tuple{false, 1000, 1}, std::tuple{true, 1000, 1}, std::tuple{false, 2, 1},
          std::tuple{false, 2, 40}, std::tuple{false, 2, 1000}, std::tuple{true, 2, 1},
          std::tuple{false, 1000, 0}, std::tuple{false, 2, 0}, std::tuple{false, 1, 0}}) {
      SurveyedMap map;
      map.settings.keptWindowBytes = static_cast<std::size_t>(window);
      map.settings.keptTextInOneWalk = window == 0;
      Selection selection;
      std::string expectedOutput;
      std::string expectedMissing;
      std::vector<std::uint32_t> partRecords;
      std::string partText;
      for (std::size_t k = 0; k < marks.size(); ++k) {
        const bool missing = marks[k] == 'M' || marks[k] == 'B';
        const bool kept = marks[k] == 'K' || marks[k] == 'B';
        map.positions.push_back(missing ? 0 : static_cast<double>(k + 1));
        map.missingCount += missing ? 1 : 0;
        selection.keep.push_back(kept ? 1 : 0);
        selection.keptCount += kept ? 1 : 0;
        const std::string name = "rs" + std::to_string(k);
        const std::string line = "1\t" + name + "\t" + std::to_string(missing ? 0 : k + 1) + "\t" +
                                 std::to_string(k) + "\n";
        if (marks[k] != '-') {
          if (partRecords.size() == static_cast<std::size_t>(perPart)) {
            map.keptText.append(partRecords, partText);
            partRecords.clear();
            partText.clear();
          }
          partRecords.push_back(static_cast<std::uint32_t>(k));
          partText += line;
        }
        const std::string written = namesOnly ? name + "\n" : line;
        if (kept) expectedOutput += written;
        if (missing) expectedMissing += written;
      }
      if (!partRecords.empty()) map.keptText.append(partRecords, partText);
      map.keptText.complete = true;
      std::filesystem::remove(side);
      OutputFiles outputs;
      const WriteReport report = writeThinnedMap(map, selection, outputs, out, side, namesOnly);
      outputs.commitAll();
      const std::string label = marks + (namesOnly ? ", names only" : "") + ", parts of " +
                                std::to_string(perPart) +
                                (window == 0 ? std::string(", in one walk")
                                             : ", windows of " + std::to_string(window) + " bytes");
      EXPECT_EQ(report.source, WriteReport::Source::keptText) << label;
      EXPECT_EQ(readFile(out), expectedOutput) << label;
      EXPECT_EQ(std::filesystem::exists(side), map.missingCount > 0) << label;
      EXPECT_EQ(readFile(side), expectedMissing) << label;
    }
  }
}

// An input shortened under text held as the file's own ends the run at the writer's first
// read past the new end, with the message of the survey's own read, and leaves none of the
// outputs' temporaries behind (nor any earlier output changed). The child is forked, so that
// it writes where this test looks.
TEST(SurveyAndWriter, AnInputShortenedUnderHeldTextEndsTheRunWithoutATrace) {
  const Fixture tidy = makeFixture(8000, 4, Lines::asWritten);
  testing::TempDir dir;
  const std::string path = dir.write("tidy.map", tidy.text);
  const std::string out = dir.write("out.txt", "earlier\n");
  const std::string side = (dir.path() / "side.txt").string();
  auto writeShortened = [&] {
    SurveySettings holding;
    holding.keepEveryRecord = true;
    const SurveyedMap map = surveyMap(path, MapSource::open(path), holding);
    if (!map.keptText.everyRecord) std::_Exit(5);
    std::filesystem::resize_file(path, 4096);
    OutputFiles outputs;
    writeThinnedMap(map, selectAtDensity(map, 50.0), outputs, out, side, false);
    outputs.commitAll();
    std::_Exit(0);
  };
  EXPECT_EXIT(writeShortened(), ::testing::ExitedWithCode(1),
              "the file was shortened while it was being read");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out.txt", "tidy.map"}));
  EXPECT_EQ(readFile(out), "earlier\n");
}

TEST(SurveyAndWriter, AnInputChangedAfterTheSurveyIsAnError) {
  const Fixture f = makeFixture(8000, 4);
  testing::TempDir dir;
  const std::string out = (dir.path() / "out.txt").string();
  const std::string side = (dir.path() / "side.txt").string();
  struct Change {
    const char* name;
    void (*apply)(const std::string& path, const Fixture& f);
  };
  const Change changes[] = {
      {"appended", [](const std::string& path,
                      const Fixture&) { std::ofstream(path, std::ios::app) << "9 extra 1 1\n"; }},
      {"shortened",
       [](const std::string& path, const Fixture& fixture) {
         std::filesystem::resize_file(path, fixture.text.size() / 2);
       }},
      // The same size, but the records of the second half run into one long token, so the
      // re-read of a group there meets the end of the file.
      {"overwritten",
       [](const std::string& path, const Fixture& fixture) {
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(static_cast<std::streamoff>(fixture.text.size() / 2));
         file << std::string(fixture.text.size() - fixture.text.size() / 2, 'x');
       }},
  };
  for (double density : {0.02, 50.0}) {  // the re-read of groups, and the scan
    {
      const std::string path = dir.write("in.map", f.text);
      const SurveyedMap map = surveyMap(path, MapSource::open(path), SurveySettings{});
      OutputFiles outputs;
      const std::size_t groupsRead =
          writeThinnedMap(map, selectAtDensity(map, density), outputs, out, side, false).groupsRead;
      EXPECT_EQ(groupsRead > 0, density < 1) << "the path taken at " << density;
    }
    for (const Change& change : changes) {
      const std::string path = dir.write("in.map", f.text);
      const SurveyedMap map = surveyMap(path, MapSource::open(path), SurveySettings{});
      const Selection selection = selectAtDensity(map, density);
      change.apply(path, f);
      try {
        OutputFiles outputs;
        writeThinnedMap(map, selection, outputs, out, side, false);
        ADD_FAILURE() << change.name << " at " << density << " was not noticed";
      } catch (const RunError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot read map file: " + path + "!\nthe file changed while it was being read\n")
            << change.name << " at " << density;
      }
    }
  }
  // Text held as the file's own: a change is noticed by the file's stamp, also one that
  // keeps every line where it was (a byte of a name), and by the lines themselves. The file is
  // made older first, so that a change within the clock's step still moves its stamp. (A file
  // shortened under held text ends the process, as it does under the survey's read.)
  const Fixture tidy = makeFixture(8000, 4, Lines::asWritten);
  const Change heldChanges[] = {
      changes[2],
      {"a byte of a name",
       [](const std::string& path, const Fixture&) {
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(3);  // "1\trs": the first name's first digit
         file << 'x';
       }},
  };
  for (const auto& [change, oneWalk] :
       {std::pair{heldChanges[0], false}, std::pair{heldChanges[1], false},
        std::pair{heldChanges[0], true}, std::pair{heldChanges[1], true}}) {
    const std::string path = dir.write("tidy.map", tidy.text);
    std::filesystem::last_write_time(
        path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
    SurveySettings holding;
    holding.keepEveryRecord = true;
    holding.keptTextInOneWalk = oneWalk;
    const SurveyedMap map = surveyMap(path, MapSource::open(path), holding);
    ASSERT_TRUE(map.keptText.everyRecord);
    change.apply(path, tidy);
    try {
      OutputFiles outputs;
      writeThinnedMap(map, selectAtDensity(map, 50.0), outputs, out, side, false);
      ADD_FAILURE() << "held text " << change.name << " was not noticed";
    } catch (const RunError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot read map file: " + path + "!\nthe file changed while it was being read\n")
          << change.name;
    }
  }
}

// A kept part whose text holds fewer or more lines than its records (held text changed
// under a stamp that did not move) ends the run as a changed file, whether the lines go out
// in windows or in one walk, and for names alone; so does a held part whose lines' lengths
// run past its text, fall short of it, or end a line where the text has no line feed.
TEST(SurveyAndWriter, KeptLinesThatAreNotTheRecordsEndTheRun) {
  testing::TempDir dir;
  const std::string out = (dir.path() / "out.txt").string();
  const std::string side = (dir.path() / "side.txt").string();
  const std::string two = "1\ta\t1\t1\n1\tb\t2\t2\n";
  const std::string three = two + "1\tc\t3\t3\n";
  const std::string four = three + "1\td\t4\t4\n";
  struct Part {
    std::string text;
    std::vector<std::uint8_t> lengths;  // none: a copied part, found by its line feeds
  };
  const Part parts[] = {
      {two, {}}, {four, {}}, {two, {8, 8, 8}}, {four, {8, 8, 8}}, {three, {7, 9, 8}}};
  for (const Part& part : parts) {
    const std::string& text = part.text;
    for (const auto& [namesOnly, oneWalk] :
         {std::pair{false, false}, std::pair{false, true}, std::pair{true, false}}) {
      SurveyedMap map;
      map.inputPath = "in.map";
      map.settings.keptTextInOneWalk = oneWalk;
      Selection selection;
      for (int k = 0; k < 3; ++k) {
        map.positions.push_back(k + 1.0);
        selection.keep.push_back(1);
      }
      selection.keptCount = 3;
      const std::vector<std::uint32_t> records{0, 1, 2};
      if (part.lengths.empty()) {
        map.keptText.append(records, text);
      } else {
        map.keptText.appendRun(0, 3, text, std::make_shared<int>(0), part.lengths);
      }
      map.keptText.complete = true;
      try {
        OutputFiles outputs;
        writeThinnedMap(map, selection, outputs, out, side, namesOnly);
        ADD_FAILURE() << text << (oneWalk ? " in one walk" : "") << " with " << part.lengths.size()
                      << " lengths was written";
      } catch (const RunError& error) {
        EXPECT_STREQ(error.what(),
                     "Cannot read map file: in.map!\nthe file changed while it was "
                     "being read\n");
      }
    }
  }
}

TEST(SurveyAndWriter, ASelectionThatTheTextDoesNotMatchIsAnInternalError) {
  const Fixture f = makeFixture(200, 4);
  testing::TempDir dir;
  const std::string path = dir.write("in.map", f.text);
  const SurveyedMap map = surveyMap(path, MapSource::open(path), SurveySettings{});
  Selection selection = selectAtDensity(map, 1.0);
  ++selection.keptCount;  // says one more than its flags
  OutputFiles outputs;
  EXPECT_THROW(writeThinnedMap(map, selection, outputs, (dir.path() / "o").string(),
                               (dir.path() / "s").string(), false),
               RunError);
}

}  // namespace
}  // namespace sparsik
