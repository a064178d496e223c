// The writer: the second read of the input, copying the text of the records to write.
#include "engine/map_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/aside_thread.h"
#include "engine/byte_classes.h"
#include "engine/map_scanner.h"
#include "engine/output_file.h"
#include "engine/record_reader.h"
#include "engine/record_text.h"
#include "engine/run_error.h"
#include "engine/short_copy.h"
#include "engine/worker_pool.h"

namespace sparsik {
namespace {

// Text that a task of the writer collects, for the files to receive in order.
struct TextSink {
  std::string text;
  std::size_t records = 0;
  void write(std::string_view bytes) { text.append(bytes); }
  void put(char c) { text.push_back(c); }
};

// The genetic distance a written record carries when positions come from a genetic map:
// its interpolated cM with six decimals. Records without one keep the text they had.
// Records are asked for in file order, so the block of each is found by walking forward.
class InterpolatedDistance {
 public:
  /// Records from `firstRecord` on are asked for.
  explicit InterpolatedDistance(const SurveyedMap& map, std::size_t firstRecord)
      : map_(map), block_(map.blocks.empty() ? 0 : map.blockOf(firstRecord)) {}

  // The text for record `k`, or an empty view to keep the record's own.
  std::string_view textFor(std::size_t k) {
    if (map_.geneticMap == nullptr) return {};
    while (k >= map_.blocks[block_].first + map_.blocks[block_].count) ++block_;
    double centiMorgans = map_.positions[k];
    if (map_.useBasePairs) {
      // Thinning by base pairs: the position is the base pair, interpolated here.
      const MapChromosome* chromosome = map_.mapChromosomes[map_.blocks[block_].nameIndex];
      std::uint8_t lacking = 0;
      interpolate(chromosome, std::span<const double>(&map_.positions[k], 1),
                  std::span<double>(&centiMorgans, 1), std::span<std::uint8_t>(&lacking, 1));
      if (lacking != 0) return {};
    } else if (map_.isMissing(k)) {
      return {};
    }
    text_.clear();
    appendFixed6(text_, centiMorgans);
    return text_;
  }

 private:
  const SurveyedMap& map_;
  std::size_t block_ = 0;
  std::string text_;
};

RunError fileChanged(const SurveyedMap& map) {
  return RunError(cannotReadMessage(map.inputPath, "the file changed while it was being read"));
}

// Whether record k lacks a position: without such records the positions need not be read
// at all.
bool lacksPosition(const SurveyedMap& map, std::size_t k) {
  return map.missingCount > 0 && map.isMissing(k);
}

// The records the writer needs: the kept ones and the ones with a missing position.
bool needsRecord(const SurveyedMap& map, const Selection& selection, std::size_t k) {
  return selection.isKept(k) || lacksPosition(map, k);
}

// The groups of records (between two checkpoints) that hold a record to write, or nothing
// when reading them one by one would cost more than a scan of the whole text.
std::optional<std::vector<std::size_t>> sparseGroups(const SurveyedMap& map,
                                                     const Selection& selection) {
  const std::size_t groupCount = map.checkpoints.size();
  if (groupCount == 0) return std::nullopt;
  const std::size_t perGroup = map.recordsPerCheckpoint();
  // Reading the groups pays while they are a small share of the file: an eighth on one or
  // two threads, where a read per group costs about what scanning the rest would; half on
  // more, where the groups are read in parallel and a scan's batches wait for each other.
  const std::size_t share = parallelism() >= 4 ? 2 : 8;
  // Which groups hold a record to write, looked at in parallel runs of groups.
  std::vector<std::uint8_t> needed(groupCount, 0);
  constexpr std::size_t kGroupsPerTask = 4096;
  runParallel((groupCount + kGroupsPerTask - 1) / kGroupsPerTask, [&](std::size_t t) {
    for (std::size_t g = t * kGroupsPerTask; g < std::min(groupCount, (t + 1) * kGroupsPerTask);
         ++g) {
      const std::size_t end = std::min(map.recordCount(), (g + 1) * perGroup);
      for (std::size_t k = g * perGroup; k < end; ++k) {
        if (needsRecord(map, selection, k)) {
          needed[g] = 1;
          break;
        }
      }
    }
  });
  std::vector<std::size_t> groups;
  for (std::size_t g = 0; g < groupCount; ++g) {
    if (needed[g] == 0) continue;
    if ((groups.size() + 1) * share >= groupCount) return std::nullopt;
    groups.push_back(g);
  }
  return groups;
}

// Hands record k, whose line in the kept text starts at `start`, to place(k, put), with a
// `put` that writes its SNP name alone to a file.
template <typename Place>
void placeKeptName(const SurveyedMap& map, std::string_view text, std::size_t k, std::size_t start,
                   Place& place) {
  MapRecord record;
  splitRecordAt(text.data(), text.size(), start, map.fieldCount(), record);
  place(k, [&](OutputFile& out) { writeRecord(out, record, map.fieldCount(), true, {}); });
}

// One line of a kept part's text, [begin, end), of the part's record `index`, that the writer
// places by itself.
struct KeptLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint32_t index = 0;
};

// What one part of the kept text holds of the selection, and the lines the writer places one
// by one: with names alone every line it needs, else those of records without a position
// (the kept ones go to the output as they stand, see writeKeptWindows).
struct KeptPartPlan {
  std::vector<KeptLine> lines;
  std::size_t kept = 0;         ///< records the selection keeps
  std::size_t missing = 0;      ///< records without a position
  std::size_t outputBytes = 0;  ///< without names alone: the bytes of the kept lines
};

// Calls visit(i, begin, end) for each line [begin, end) of `part`, its record i, while it
// returns true; true when the part's text holds exactly its records' lines (for a part whose
// line lengths are known: when each still ends in a line feed).
template <typename Visit>
bool forEachKeptLine(const KeptPart& part, Visit&& visit) {
  const std::string_view text = part.text;
  const std::size_t size = part.size();
  if (size == 0) return text.empty();
  if (!part.lineLengths.empty()) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t end = begin + part.lineLengths[i];
      if (end <= begin || end > text.size() || text[end - 1] != '\n') return false;
      if (!visit(i, begin, end)) return false;
      begin = end;
    }
    return begin == text.size();
  }
  std::size_t start = 0;
  std::size_t i = 0;
  bool stopped = false;
  forEachLineEnd(text.data(), text.size(), [&](std::size_t end) {
    stopped = !visit(i, start, end);
    start = end;
    return !stopped && ++i < size;
  });
  return !stopped && i == size && start == text.size();
}

// Adds to `plan` what `part` holds, record k kept where isKept(k) and without a position
// where isMissing(k), and the lines the writer places one by one; false when the part's text
// does not hold exactly its records' lines.
template <typename IsKept, typename IsMissing>
bool planPartLines(const KeptPart& part, IsKept&& isKept, IsMissing&& isMissing, bool namesOnly,
                   KeptPartPlan& plan) {
  return forEachKeptLine(part, [&](std::size_t i, std::size_t begin, std::size_t end) {
    const std::uint32_t k = part.record(i);
    const bool kept = isKept(k);
    const bool missing = isMissing(k);
    plan.kept += kept ? 1 : 0;
    plan.missing += missing ? 1 : 0;
    plan.outputBytes += kept && !namesOnly ? end - begin : 0;
    if (namesOnly ? kept || missing : missing) {
      plan.lines.push_back({begin, end, static_cast<std::uint32_t>(i)});
    }
    return true;
  });
}

// Plans `part`: counts what it holds and lists the lines the writer places one by one.
KeptPartPlan planKeptPart(const SurveyedMap& map, const Selection& selection, bool namesOnly,
                          const KeptPart& part) {
  KeptPartPlan plan;
  const std::size_t size = part.size();
  // Most parts of a kept run of every record hold nothing to write at a low density: their
  // lines are not looked at.
  bool needed = false;
  for (std::size_t i = 0; i < size && !needed; ++i)
    needed = needsRecord(map, selection, part.record(i));
  if (!needed) return plan;
  const bool whole = planPartLines(
      part, [&](std::uint32_t k) { return selection.isKept(k); },
      [&](std::uint32_t k) { return lacksPosition(map, k); }, namesOnly, plan);
  // Text held as the input's own stands for its lines only while the file is unchanged.
  if (!whole) throw fileChanged(map);
  return plan;
}

// Counts what `part` holds of the selection from its records' flags alone, without a look at
// its lines.
KeptPartPlan countKeptPart(const SurveyedMap& map, const Selection& selection,
                           const KeptPart& part) {
  KeptPartPlan plan;
  const std::size_t size = part.size();
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint32_t k = part.record(i);
    plan.kept += selection.isKept(k) ? 1 : 0;
    plan.missing += lacksPosition(map, k) ? 1 : 0;
  }
  return plan;
}

// The plans of every part of a complete kept text, made in parallel, when they hold every
// record the writer needs; nothing otherwise (the input must then be read again). Without
// `lookAtLines` the plans only count (countKeptPart).
std::optional<std::vector<KeptPartPlan>> planKeptText(const SurveyedMap& map,
                                                      const Selection& selection, bool namesOnly,
                                                      bool lookAtLines,
                                                      const StreamedText& before = {}) {
  if (!map.keptText.complete || before.parts > map.keptText.parts.size()) return std::nullopt;
  const std::span<const KeptPart> parts =
      std::span<const KeptPart>(map.keptText.parts).subspan(before.parts);
  std::vector<KeptPartPlan> plans(parts.size());
  runParallel(parts.size(), [&](std::size_t p) {
    plans[p] = lookAtLines ? planKeptPart(map, selection, namesOnly, parts[p])
                           : countKeptPart(map, selection, parts[p]);
  });
  std::uint64_t kept = before.kept;
  std::uint64_t missing = before.missing;
  for (const KeptPartPlan& plan : plans) {
    kept += plan.kept;
    missing += plan.missing;
  }
  if (kept != selection.countKept() || missing != map.missingCount) return std::nullopt;
  return plans;
}

// Hands the records the writer needs, from the text the survey kept, to the files, their
// names alone, one by one through place (see placeKeptName).
template <typename Place>
void placeKeptNames(const SurveyedMap& map, const std::vector<KeptPartPlan>& plans, Place&& place) {
  for (std::size_t p = 0; p < plans.size(); ++p) {
    const KeptPart& part = map.keptText.parts[p];
    for (const KeptLine& line : plans[p].lines) {
      placeKeptName(map, part.text, part.record(line.index), line.begin, place);
    }
  }
}

// Calls visit(i, begin, end) for each line of `part` as forEachKeptLine does, and
// run(begin, end) for each run [begin, end) of consecutive lines that the selection keeps, in
// order, while both return true; true when the part's text holds exactly its records' lines
// and no call stopped the walk.
template <typename Visit, typename Run>
bool forEachKeptRun(const KeptPart& part, const KeepFlags& keep, Visit&& visit, Run&& run) {
  std::size_t runStart = 0;
  std::size_t runEnd = 0;
  const bool whole = forEachKeptLine(part, [&](std::size_t i, std::size_t begin, std::size_t end) {
    if (!visit(i, begin, end)) return false;
    if (keep[part.record(i)] == 0) return true;
    if (begin != runEnd) {
      if (runEnd > runStart && !run(runStart, runEnd)) return false;
      runStart = begin;
    }
    runEnd = end;
    return true;
  });
  return whole && (runEnd == runStart || run(runStart, runEnd));
}

// Copies the kept lines of `part` into [to, to + bytes), each run of consecutive ones at
// once; false when they do not fill it exactly (the text changed since it was planned).
bool copyKeptLines(const KeptPart& part, const KeepFlags& keep, char* to, std::size_t bytes) {
  char* const end = to + bytes;
  const char* const text = part.text.data();
  const bool whole = forEachKeptRun(
      part, keep, [](std::size_t, std::size_t, std::size_t) { return true; },
      [&](std::size_t begin, std::size_t runEnd) {
        if (runEnd - begin > static_cast<std::size_t>(end - to)) return false;
        copyShort(to, text + begin, runEnd - begin);
        to += runEnd - begin;
        return true;
      });
  return whole && to == end;
}

// Copies the kept lines of `parts`, as `plans` planned them, one part after the other into
// `buffer`, resized to their sum (its room is the caller's to take), the parts in parallel,
// each at the offset the parts before it take, the workers doing `after` once it is done;
// false when a part's text does not fill its plan (the text changed since it was planned).
template <typename Buffer>
bool copyKeptParts(std::span<const KeptPart> parts, std::span<const KeptPartPlan> plans,
                   const KeepFlags& keep, Buffer& buffer, AfterLoop after) {
  std::vector<std::size_t> offsets(plans.size() + 1, 0);
  for (std::size_t p = 0; p < plans.size(); ++p) {
    offsets[p + 1] = offsets[p] + plans[p].outputBytes;
  }
  buffer.resize(offsets.back());
  std::atomic<bool> changed{false};
  runParallel(
      plans.size(),
      [&](std::size_t p) {
        if (plans[p].kept == 0) return;
        if (!copyKeptLines(parts[p], keep, buffer.data() + offsets[p],
                           offsets[p + 1] - offsets[p])) {
          changed.store(true, std::memory_order_relaxed);
        }
      },
      after);
  return !changed.load(std::memory_order_relaxed);
}

// Hands the lines that `plans` list for `parts` (the lines without a position, for lines as
// they stand) to place(line), part by part, in order.
template <typename Place>
void placePlannedLines(std::span<const KeptPart> parts, std::span<const KeptPartPlan> plans,
                       Place&& place) {
  for (std::size_t p = 0; p < plans.size(); ++p) {
    for (const KeptLine& line : plans[p].lines) {
      place(parts[p].text.substr(line.begin, line.end - line.begin));
    }
  }
}

// Writes the kept text's lines as they are (not names alone) a window at a time. The kept
// lines of a window's parts, about `windowBytes` in all, are copied into one buffer in
// parallel, each part at the offset the parts before it take, and the buffer goes out whole;
// then the window's lines without a position go to the side file, through
// placeMissing(line). With `writeAside` the buffer is written on a thread of its own while
// the next window is copied (only for a file without an encoder, as an encoder compresses
// with the worker pool). Returns the records written to the output.
template <typename PlaceMissing>
std::size_t writeKeptWindows(const SurveyedMap& map, const Selection& selection,
                             const std::vector<KeptPartPlan>& plans, std::size_t firstPart,
                             OutputFile& output, std::size_t windowBytes, bool writeAside,
                             PlaceMissing&& placeMissing) {
  const std::span<const KeptPart> parts =
      std::span<const KeptPart>(map.keptText.parts).subspan(firstPart);
  // The windows, each parts [cuts[w], cuts[w + 1]), and the largest one's bytes.
  std::vector<std::size_t> cuts{0};
  std::size_t largest = 0;
  std::size_t total = 0;
  for (std::size_t bytes = 0, p = 0; p < plans.size(); ++p) {
    if (p > cuts.back() && bytes + plans[p].outputBytes > windowBytes) {
      cuts.push_back(p);
      bytes = 0;
    }
    bytes += plans[p].outputBytes;
    total += plans[p].outputBytes;
    largest = std::max(largest, bytes);
  }
  cuts.push_back(plans.size());
  output.expect(total);
  using Buffer = std::vector<char, UninitialisedAllocator<char>>;
  std::array<Buffer, 2> buffers;
  AsideThread writing;  // the window before, being written aside
  std::size_t kept = 0;
  for (std::size_t w = 0; w + 1 < cuts.size(); ++w) {
    const std::size_t first = cuts[w];
    const std::size_t count = cuts[w + 1] - first;
    const std::span<const KeptPart> windowParts = parts.subspan(first, count);
    const std::span<const KeptPartPlan> windowPlans =
        std::span<const KeptPartPlan>(plans).subspan(first, count);
    for (const KeptPartPlan& plan : windowPlans) kept += plan.kept;
    Buffer& buffer = buffers[w % 2];
    if (buffer.capacity() < largest) {
      buffer.reserve(largest);
      faultInHugePages(buffer.data(), buffer.capacity());
    }
    // The workers sleep once a window is copied: the writes they would spin beside set the
    // pace.
    const bool copied =
        copyKeptParts(windowParts, windowPlans, selection.keep, buffer, AfterLoop::sleep);
    writing.wait();  // in order, and its failure first
    if (!copied) throw fileChanged(map);
    const std::string_view bytes(buffer.data(), buffer.size());
    if (writeAside && w + 2 < cuts.size()) {
      writing.start([&output, bytes] { output.write(bytes); });
    } else {
      output.write(bytes);
    }
    placePlannedLines(windowParts, windowPlans, placeMissing);
  }
  writing.wait();
  return kept;
}

// Writes the kept text's lines as they are (not names alone) in one walk of each part's lines
// on this thread: each run of consecutive kept lines goes to the output as it stands, and
// each line without a position to the side file through placeMissing(line). For a single
// worker, to which a plan of windows to copy in parallel only adds a second walk. Returns
// the records written to the output.
template <typename PlaceMissing>
std::size_t writeKeptInOneWalk(const SurveyedMap& map, const Selection& selection,
                               const std::vector<KeptPartPlan>& plans, OutputFile& output,
                               PlaceMissing&& placeMissing) {
  std::size_t written = 0;
  for (std::size_t p = 0; p < plans.size(); ++p) {
    if (plans[p].kept + plans[p].missing == 0) continue;
    const KeptPart& part = map.keptText.parts[p];
    const std::string_view text = part.text;
    // The plan counted the part's records without a position: most parts have none.
    const bool holdsMissing = plans[p].missing > 0;
    const bool whole = forEachKeptRun(
        part, selection.keep,
        [&](std::size_t i, std::size_t begin, std::size_t end) {
          if (holdsMissing && map.isMissing(part.record(i))) {
            placeMissing(text.substr(begin, end - begin));
          }
          return true;
        },
        [&](std::size_t begin, std::size_t end) {
          output.write(text.substr(begin, end - begin));
          return true;
        });
    // Text held as the input's own stands for its lines only while the file is unchanged;
    // with a line for each record, the plan counted these very records.
    if (!whole) throw fileChanged(map);
    written += plans[p].kept;
  }
  return written;
}

// What one task of the writer writes: the kept records and the missing ones.
struct WrittenText {
  TextSink kept;
  TextSink missing;
};

// Makes `parts` hold `count` empty parts. The room their text took is kept: memory used again
// costs far less than fresh memory, whose pages must first be faulted in.
void clearParts(std::vector<WrittenText>& parts, std::size_t count) {
  parts.resize(count);
  for (WrittenText& part : parts) {
    for (TextSink* sink : {&part.kept, &part.missing}) {
      sink->text.clear();
      sink->records = 0;
    }
  }
}

// Writes record k, whose fields are `record`, as text to what `part` collects for the output
// and the side file.
void writeAsText(const SurveyedMap& map, const Selection& selection, bool namesOnly, std::size_t k,
                 const MapRecord& record, InterpolatedDistance& distance, WrittenText& part) {
  const std::string_view fieldThree = distance.textFor(k);
  for (TextSink* sink :
       {selection.isKept(k) ? &part.kept : nullptr, map.isMissing(k) ? &part.missing : nullptr}) {
    if (sink == nullptr) continue;
    writeRecord(*sink, record, map.fieldCount(), namesOnly, fieldThree);
    ++sink->records;
  }
}

// The records the writer needs, scanning the whole text with the survey's own reading pass:
// each batch's records are looked through and written out as text in parallel runs, handed
// to emit(const WrittenText&) in order. With `emitAside`, a batch with much text to write is
// handed over on a thread of its own while the next is read, so that its writes cost the
// reading nothing: only for files without an encoder, as an encoder compresses with the
// worker pool, which the reading holds. A batch with little costs less to write than a thread
// to start.
template <typename Emit>
void scanRecords(const SurveyedMap& map, const Selection& selection, bool namesOnly, bool emitAside,
                 Emit&& emit) {
  MapSource& input = map.input;
  input.rewind();
  MapScanner scanner(input, map.fieldCount(), positionField(map.settings),
                     map.recordsPerCheckpoint(), map.settings.readerSizes);
  BatchFacts facts;
  const std::size_t mostPerTask = std::max<std::size_t>(1, map.settings.recordsPerTask);
  std::size_t base = 0;
  const std::size_t recordCount = map.recordCount();
  // Two sets of parts in turn: one being handed over while the other is filled.
  std::array<std::vector<WrittenText>, 2> sets;
  std::size_t turn = 0;
  AsideThread handing;  // the batch before, being handed over aside
  while (scanner.nextBatch(facts)) {
    const std::size_t count = facts.count;
    if (count > recordCount - base) throw fileChanged(map);
    // A batch holds a few hundred thousand records: enough runs that every thread has some.
    const std::size_t perTask = std::min(mostPerTask, count / (4 * parallelism()) + 1);
    std::vector<WrittenText>& parts = sets[turn];
    turn ^= 1;
    clearParts(parts, (count + perTask - 1) / perTask);
    runParallel(parts.size(), [&](std::size_t t) {
      const std::size_t end = std::min(count, (t + 1) * perTask);
      InterpolatedDistance distance(map, base + t * perTask);
      MapScanner::FieldLookup lookup;
      MapRecord record;
      for (std::size_t i = t * perTask; i < end; ++i) {
        if (!needsRecord(map, selection, base + i)) continue;
        scanner.fields(i, record, lookup);
        writeAsText(map, selection, namesOnly, base + i, record, distance, parts[t]);
      }
    });
    auto handOver = [&emit, &parts] {
      for (const WrittenText& part : parts) emit(part);
    };
    handing.wait();  // in order, and its failure first
    std::size_t bytes = 0;
    for (const WrittenText& part : parts) bytes += part.kept.text.size() + part.missing.text.size();
    if (emitAside && bytes >= map.settings.writeAsideBytes) {
      handing.start(handOver);
    } else {
      handOver();
    }
    base += count;
  }
  handing.wait();
  if (base != recordCount) throw fileChanged(map);
}

// Reads group g's records (from its checkpoint to the next) into `records`, whose views
// point into `text`.
void readGroup(const SurveyedMap& map, int fd, std::size_t g, std::vector<char>& text,
               std::vector<MapRecord>& records) {
  const std::size_t perGroup = map.recordsPerCheckpoint();
  const std::size_t first = g * perGroup;
  const std::size_t end = std::min(map.recordCount(), first + perGroup);
  // Read from the group's first record until all of its records are complete. The group
  // ends where the next begins, so its span is read at once; the last group reads on.
  std::size_t have = 0;
  std::size_t wanted = text.size();
  if (g + 1 < map.checkpoints.size() && map.checkpoints[g + 1] > map.checkpoints[g]) {
    wanted = static_cast<std::size_t>(map.checkpoints[g + 1] - map.checkpoints[g]);
    if (wanted > text.size()) text.resize(wanted);
  }
  while (!splitRecords(text.data(), have, map.fieldCount(), end - first, records)) {
    if (have == wanted) wanted = std::max(text.size(), 2 * wanted);
    if (wanted > text.size()) text.resize(wanted);
    const ssize_t got = ::pread(fd, text.data() + have, wanted - have,
                                static_cast<off_t>(map.checkpoints[g] + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) map.input.failRead(std::strerror(errno));
    if (got == 0) throw fileChanged(map);
    have += static_cast<std::size_t>(got);
  }
}

// The records the writer needs from `groups`, read from their checkpoints: runs of groups
// are read and written out as text in parallel, and handed to emit(const WrittenText&) in
// order, a bounded number of runs at a time.
template <typename Emit>
void readGroups(const SurveyedMap& map, const Selection& selection,
                const std::vector<std::size_t>& groups, bool namesOnly, Emit&& emit) {
  const int fd = map.input.directDescriptor();
  if (fd < 0 || map.input.directSize() != map.surveyedSize) throw fileChanged(map);
  const std::size_t perTask = std::max<std::size_t>(1, map.settings.groupsPerWriteTask);
  const std::size_t tasks = (groups.size() + perTask - 1) / perTask;
  const std::size_t perWave = 4 * parallelism();
  std::vector<WrittenText> parts;
  for (std::size_t wave = 0; wave < tasks; wave += perWave) {
    clearParts(parts, std::min(perWave, tasks - wave));
    runParallel(parts.size(), [&](std::size_t i) {
      const std::size_t from = (wave + i) * perTask;
      const std::size_t to = std::min(groups.size(), from + perTask);
      std::vector<char> text(std::max<std::size_t>(1, map.settings.groupReadBytes));
      std::vector<MapRecord> records;
      const std::size_t perGroup = map.recordsPerCheckpoint();
      InterpolatedDistance distance(map, groups[from] * perGroup);
      WrittenText& part = parts[i];
      for (std::size_t n = from; n < to; ++n) {
        readGroup(map, fd, groups[n], text, records);
        const std::size_t first = groups[n] * perGroup;
        const std::size_t end = std::min(map.recordCount(), first + perGroup);
        for (std::size_t k = first; k < end; ++k) {
          if (needsRecord(map, selection, k)) {
            writeAsText(map, selection, namesOnly, k, records[k - first], distance, part);
          }
        }
      }
    });
    for (const WrittenText& part : parts) emit(part);
  }
}

}  // namespace

struct KeptTextStream::State {
  using Buffer = std::vector<char, UninitialisedAllocator<char>>;
  std::array<Buffer, 2> buffers;
  std::size_t calls = 0;
  AsideThread writing;  ///< the buffer before, being written to the output
  std::vector<KeptPartPlan> plans;
};

KeptTextStream::KeptTextStream(OutputFiles& outputs, std::string outputPath,
                               std::string missingPath, std::size_t byteLimit)
    : outputs_(outputs),
      outputPath_(std::move(outputPath)),
      missingPath_(std::move(missingPath)),
      byteLimit_(byteLimit),
      state_(std::make_unique<State>()) {}

KeptTextStream::~KeptTextStream() {
  state_->writing.finish();
}

void KeptTextStream::partsFinal(std::span<const KeptPart> parts, const KeepFlags& marks,
                                std::span<const double> positions) {
  if (stopped_ || failure_ || parts.size() <= written_.parts) return;
  // The read never waits for the writes: parts that come while the last ones are still being
  // written are taken with the next (or left to the writer).
  if (state_->writing.busy()) return;
  // Only the input's own text held (runs of every record), up to the byte limit: a copy is
  // what the survey makes of text it may still give up, which the writer would then drop.
  const std::span<const KeptPart> fresh = parts.subspan(written_.parts);
  std::size_t held = 0;
  while (held < fresh.size() && fresh[held].records.empty() &&
         handedBytes_ + fresh[held].text.size() <= byteLimit_) {
    handedBytes_ += fresh[held].text.size();
    ++held;
  }
  if (held < fresh.size()) stopped_ = true;  // the rest is the writer's
  if (held == 0) return;
  try {
    writeParts(fresh.first(held), marks, positions);
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void KeptTextStream::writeParts(std::span<const KeptPart> parts, const KeepFlags& marks,
                                std::span<const double> positions) {
  // Records rise from part to part: flags and positions for the last one cover them all.
  const std::uint64_t end = parts.back().record(parts.back().size() - 1) + std::uint64_t{1};
  if (end > marks.size() || end > positions.size()) {
    stopped_ = true;  // not to be: left to the writer
    return;
  }
  // What each part holds, as the writer plans it: the bytes of its kept lines and its lines
  // without a position.
  std::vector<KeptPartPlan>& plans = state_->plans;
  plans.assign(parts.size(), KeptPartPlan{});
  std::atomic<bool> unexpected{false};
  runParallel(parts.size(), [&](std::size_t p) {
    const bool whole = planPartLines(
        parts[p], [&](std::uint32_t k) { return marks[k] != 0; },
        [&](std::uint32_t k) { return positions[k] == 0; }, /*namesOnly=*/false, plans[p]);
    if (!whole) unexpected.store(true, std::memory_order_relaxed);
  });
  // Left for the writer, which reads the text again as planned and says what is wrong.
  if (unexpected.load(std::memory_order_relaxed)) {
    stopped_ = true;
    return;
  }
  std::size_t bytes = 0;
  for (const KeptPartPlan& plan : plans) bytes += plan.outputBytes;
  State::Buffer& buffer = state_->buffers[state_->calls++ % 2];
  if (buffer.capacity() < bytes) {
    // Room for a batch a little larger than this one, as the next batches may be.
    buffer = State::Buffer();
    buffer.reserve(bytes + bytes / 4);
    faultInHugePages(buffer.data(), buffer.capacity());
  }
  if (!copyKeptParts(parts, plans, marks, buffer, AfterLoop::spin)) {
    stopped_ = true;
    return;
  }
  state_->writing.wait();  // in order, and its failure first
  if (output_ == nullptr) output_ = &outputs_.open(outputPath_);
  const std::string_view text(buffer.data(), buffer.size());
  OutputFile& output = *output_;
  state_->writing.start([&output, text] { output.write(text); });
  placePlannedLines(parts, plans, [&](std::string_view line) {
    if (missing_ == nullptr) missing_ = &outputs_.open(missingPath_);
    missing_->write(line);
  });
  for (const KeptPartPlan& plan : plans) {
    written_.kept += plan.kept;
    written_.missing += plan.missing;
  }
  written_.parts += parts.size();
}

void KeptTextStream::finish() {
  try {
    state_->writing.wait();
  } catch (...) {
    if (!failure_) failure_ = std::current_exception();
  }
  if (failure_) std::rethrow_exception(failure_);
}

void KeptTextStream::discard() {
  state_->writing.finish();
  if (output_ != nullptr) outputs_.discard(*output_);
  if (missing_ != nullptr) outputs_.discard(*missing_);
  output_ = nullptr;
  missing_ = nullptr;
  written_ = {};
}

const char* defaultMissingFileName(bool useBasePairs) {
  return useBasePairs ? "missingBasePairPosition.txt" : "missingGeneticDis.txt";
}

std::optional<std::string> refusalToLoseFiles(const MapSource& input,
                                              const std::vector<std::string>& paths) {
  if (input.isOpen() && input.isRegularFile()) {
    for (const std::string& path : paths) {
      if (namesSameFile(path, input.device(), input.inode())) {
        return "Refusing to overwrite the input map file: " + path + "!\n";
      }
    }
  }
  // Two outputs in one regular file would overwrite each other.
  for (std::size_t later = 1; later < paths.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      if (wouldShareRegularFile(paths[earlier], paths[later])) {
        return "Refusing to write two output files to one file: " + paths[later] + "!\n";
      }
    }
  }
  return std::nullopt;
}

void refuseToLoseFiles(const SurveyedMap& map, const std::vector<std::string>& paths) {
  if (std::optional<std::string> refusal = refusalToLoseFiles(map.input, paths)) {
    throw RunError(std::move(*refusal));
  }
}

WriteReport writeThinnedMap(const SurveyedMap& map, const Selection& selection,
                            OutputFiles& outputs, const std::string& outputPath,
                            const std::string& missingPath, bool namesOnly,
                            KeptTextStream* stream) {
  // What a stream wrote while the survey read: the writer goes on after it where the kept
  // text serves the rest in windows, and drops it otherwise.
  StreamedText streamed;
  if (stream != nullptr) {
    stream->finish();
    streamed = stream->written();
  }
  // Text kept for every record costs a look at all of it; a few groups read again cost less.
  std::optional<std::vector<std::size_t>> groups;
  if (map.keptText.everyRecord && map.input.isOpen()) groups = sparseGroups(map, selection);
  const bool oneWalk = map.settings.keptTextInOneWalk && !namesOnly;
  auto plans = groups ? std::nullopt
                      : planKeptText(map, selection, namesOnly, /*lookAtLines=*/!oneWalk, streamed);
  if (streamed.parts > 0 && (!plans || namesOnly || oneWalk)) {
    stream->discard();
    streamed = {};
    if (!groups) plans = planKeptText(map, selection, namesOnly, /*lookAtLines=*/!oneWalk);
  }
  const bool goesOn = streamed.parts > 0;
  OutputFile& output = goesOn ? *stream->output() : outputs.open(outputPath);
  OutputFile* missing = goesOn ? stream->missingFile() : nullptr;
  std::size_t keptWritten = goesOn ? streamed.kept : 0;
  std::size_t missingWritten = goesOn ? streamed.missing : 0;
  // The side file, opened at its first record.
  auto sideFile = [&]() -> OutputFile& {
    if (missing == nullptr) missing = &outputs.open(missingPath);
    return *missing;
  };
  // Record k goes to the output when it is kept and to the side file when its position is
  // missing; `put(file)` writes it.
  auto place = [&](std::size_t k, auto&& put) {
    if (selection.isKept(k)) {
      put(output);
      ++keptWritten;
    }
    if (map.isMissing(k)) {
      put(sideFile());
      ++missingWritten;
    }
  };
  // What the parallel readers wrote, in order, to the files.
  auto emit = [&](const WrittenText& part) {
    output.write(part.kept.text);
    keptWritten += part.kept.records;
    if (part.missing.records == 0) return;
    sideFile().write(part.missing.text);
    missingWritten += part.missing.records;
  };
  WriteReport report;
  if (plans) {
    // Held text is the file as it is now: before and after it is written, the file must
    // still be the one the survey read.
    auto unchanged = [&] {
      if (map.keptText.holdsInput() && map.input.directStamp() != map.keptText.inputStamp) {
        throw fileChanged(map);
      }
    };
    unchanged();
    auto placeMissing = [&](std::string_view line) {
      sideFile().write(line);
      ++missingWritten;
    };
    if (namesOnly) {
      placeKeptNames(map, *plans, place);
    } else if (oneWalk) {
      keptWritten += writeKeptInOneWalk(map, selection, *plans, output, placeMissing);
    } else {
      keptWritten += writeKeptWindows(
          map, selection, *plans, streamed.parts, output, map.settings.keptWindowBytes,
          encodingForName(outputPath) == OutputEncoding::plain, placeMissing);
    }
    unchanged();
    report.source = WriteReport::Source::keptText;
  } else if (map.input.isOpen()) {
    if (!groups) groups = sparseGroups(map, selection);
    if (groups) {
      readGroups(map, selection, *groups, namesOnly, emit);
      report.source = WriteReport::Source::groups;
      report.groupsRead = groups->size();
    } else {
      const bool plain = encodingForName(outputPath) == OutputEncoding::plain &&
                         encodingForName(missingPath) == OutputEncoding::plain;
      scanRecords(map, selection, namesOnly, plain, emit);
    }
  }
  // Every record the selection keeps must have been found in the text, and no other.
  if (keptWritten != selection.countKept() || missingWritten != map.missingCount) {
    throw RunError("Internal error: " + std::to_string(keptWritten) + " kept and " +
                   std::to_string(missingWritten) + " missing records were written, where " +
                   std::to_string(selection.countKept()) + " and " +
                   std::to_string(map.missingCount) + " were selected from " + map.inputPath +
                   "!\n");
  }
  output.close();
  if (missing != nullptr) missing->close();
  return report;
}

}  // namespace sparsik
