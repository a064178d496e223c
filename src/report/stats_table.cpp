#include "report/stats_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/aside_thread.h"
#include "engine/number_format.h"
#include "engine/output_file.h"
#include "engine/worker_pool.h"
#include "report/gap_walk.h"

namespace sparsik {
namespace {

// The column order must match the order in which appendRow writes its eleven fields.
constexpr std::string_view kHeader =
    "chromosome\tmarkers_read\tmarkers_with_position\tkept\tmean_gap\tsd_gap\tmin_gap\tmax_gap\t"
    "largest_gap_start\tunit\tlargest_gap_chromosome\n";

// Counts and gap figures of one chromosome, or of the whole map.
struct Row {
  // Refers to characters held elsewhere, so a row must not outlive the view it was built from.
  std::string_view name;
  std::uint64_t markersRead = 0;
  std::uint64_t markersWithPosition = 0;
  std::uint64_t kept = 0;
  std::uint64_t gaps = 0;
  double gapSum = 0;
  double squaredDeviations = 0;
  double minimumGap = 0;
  double maximumGap = 0;
  double largestGapStart = 0;
  std::string_view largestGapChromosome;  ///< empty on a chromosome's own row

  [[nodiscard]] double meanGap() const { return gapSum / static_cast<double>(gaps); }
};

// Calls `visit(start, gap)` for each gap between consecutive kept positions of `chromosome`.
template <typename Visit>
void forEachGap(const ChromosomeView& chromosome, Visit&& visit) {
  // A new walk for each call keeps a gap from spanning two chromosomes.
  GapWalk walk;
  chromosome.forEachMarker([&](double position, bool kept) {
    if (kept) walk.add(position, visit);
  });
}

void addCounts(Row& whole, const Row& row) {
  whole.markersRead += row.markersRead;
  whole.markersWithPosition += row.markersWithPosition;
  whole.kept += row.kept;
}

void addGap(Row& row, double start, double gap, std::string_view chromosome) {
  // The first gap is taken whatever its value, so the zero defaults never compete with real gaps;
  // this is why the counter goes up last. Equal gaps keep the earliest start: gaps of 2, 5 and 5
  // starting at 0, 2 and 7 report 2 as the start of the largest.
  if (row.gaps == 0 || gap < row.minimumGap) row.minimumGap = gap;
  if (row.gaps == 0 || gap > row.maximumGap) {
    row.maximumGap = gap;
    row.largestGapStart = start;
    row.largestGapChromosome = chromosome;
  }
  row.gapSum += gap;
  ++row.gaps;
}

// The counts and the first walk over the gaps of one chromosome, added to its row and, when
// given, to the whole map's.
Row countChromosome(const ChromosomeView& chromosome, Row* whole) {
  Row row;
  row.name = chromosome.name;
  row.markersRead = chromosome.markers;
  row.kept = chromosome.kept;
  chromosome.forEachMarker([&](double position, bool) {
    if (position != 0) ++row.markersWithPosition;
  });
  forEachGap(chromosome, [&](double start, double gap) {
    addGap(row, start, gap, {});
    if (whole != nullptr) addGap(*whole, start, gap, chromosome.name);
  });
  if (whole != nullptr) addCounts(*whole, row);
  return row;
}

// The second walk: squared deviations of the chromosome's gaps from `mean`.
double squaredDeviations(const ChromosomeView& chromosome, double mean) {
  double sum = 0;
  forEachGap(chromosome, [&](double, double gap) { sum += (gap - mean) * (gap - mean); });
  return sum;
}

void appendField(std::string& out, bool defined, double value) {
  out += '\t';
  if (defined) {
    appendRoundTrip(out, value);
  } else {
    out += "NA";
  }
}

std::string_view unitOf(const MapView& view) {
  return view.basePairs ? "bp" : "cM";
}

void appendRow(std::string& out, const Row& row, std::string_view unit) {
  const bool gapped = row.gaps > 0;
  out += row.name;
  for (std::uint64_t count : {row.markersRead, row.markersWithPosition, row.kept}) {
    out += '\t';
    appendCount(out, count);
  }
  appendField(out, gapped, gapped ? row.meanGap() : 0);
  // Divides by the number of gaps, so a single gap gives a deviation of 0 and not NA.
  appendField(out, gapped,
              gapped ? std::sqrt(row.squaredDeviations / static_cast<double>(row.gaps)) : 0);
  appendField(out, gapped, row.minimumGap);
  appendField(out, gapped, row.maximumGap);
  appendField(out, gapped, row.largestGapStart);
  out += '\t';
  out += unit;
  out += '\t';
  out += row.largestGapChromosome.empty() ? "NA" : row.largestGapChromosome;
  out += '\n';
}

// `chromosome`'s row, with its deviations; its counts and gaps added to `whole` when given.
Row chromosomeRow(const ChromosomeView& chromosome, Row* whole) {
  Row row = countChromosome(chromosome, whole);
  if (row.gaps > 0) row.squaredDeviations = squaredDeviations(chromosome, row.meanGap());
  return row;
}

// The whole map's deviations from its mean, a walk of every chromosome's gaps in order.
void addWholeDeviations(const MapView& view, Row& whole) {
  if (whole.gaps == 0) return;
  for (const ChromosomeView& chromosome : view.chromosomes)
    whole.squaredDeviations += squaredDeviations(chromosome, whole.meanGap());
}

// Calls `emit(line)` for each line of the table of `view`, in order, on this thread: each
// chromosome's walk adds to the whole map's row as it goes.
template <typename Emit>
void emitTable(const MapView& view, Emit&& emit) {
  emit(kHeader);
  const std::string_view unit = unitOf(view);
  // One line's text, used again for every row, and no list of rows: a million contigs'
  // table is 37 MB and its rows 100, which would each take fresh pages.
  std::string line;
  Row whole;
  whole.name = "all";
  for (const ChromosomeView& chromosome : view.chromosomes) {
    line.clear();
    appendRow(line, chromosomeRow(chromosome, &whole), unit);
    emit(std::string_view(line));
  }
  addWholeDeviations(view, whole);
  line.clear();
  appendRow(line, whole, unit);
  emit(std::string_view(line));
}

// The whole map's gap figures: every chromosome's gaps in order, then their deviations from
// the mean, as emitTable adds them.
Row wholeGaps(const MapView& view) {
  Row whole;
  whole.name = "all";
  for (const ChromosomeView& chromosome : view.chromosomes) {
    forEachGap(chromosome,
               [&](double start, double gap) { addGap(whole, start, gap, chromosome.name); });
  }
  addWholeDeviations(view, whole);
  return whole;
}

// As emitTable, with the chromosomes' rows made in parallel, `rowsPerTask` to a task, a wave
// of tasks at a time. A wave's texts are emitted on a thread of their own while the tasks
// make the next wave's (two waves' texts, each used again two waves on), and the whole map's
// walks, which add its sums in order, take a third thread from the start.
template <typename Emit>
void emitTableInParallel(const MapView& view, std::size_t rowsPerTask, Emit&& emit) {
  Row whole;
  AsideThread wholeWalk;
  wholeWalk.start([&] { whole = wholeGaps(view); });
  emit(kHeader);
  const std::string_view unit = unitOf(view);
  const std::size_t rows = view.chromosomes.size();
  const std::size_t slots = std::max<std::size_t>(1, parallelism());
  std::array<std::vector<std::string>, 2> texts{std::vector<std::string>(slots),
                                                std::vector<std::string>(slots)};
  std::vector<Row> counts(slots);
  AsideThread emitting;  // the wave before
  const std::size_t wave = slots * rowsPerTask;
  for (std::size_t first = 0, w = 0; first < rows; first += wave, ++w) {
    std::vector<std::string>& waveTexts = texts[w % 2];
    const std::size_t tasks = (std::min(wave, rows - first) + rowsPerTask - 1) / rowsPerTask;
    runParallel(tasks, [&](std::size_t t) {
      // Built in the task's own text and counts, not in the lists, whose neighbouring entries
      // share cache lines with the other tasks'.
      std::string text = std::move(waveTexts[t]);
      text.clear();
      Row taskCounts = counts[t];
      const std::size_t from = first + t * rowsPerTask;
      for (std::size_t i = from; i < std::min(rows, from + rowsPerTask); ++i) {
        const Row row = chromosomeRow(view.chromosomes[i], nullptr);
        addCounts(taskCounts, row);
        appendRow(text, row, unit);
      }
      waveTexts[t] = std::move(text);
      counts[t] = taskCounts;
    });
    emitting.wait();  // in order, and its failure first
    emitting.start([&emit, &waveTexts, tasks] {
      for (std::size_t t = 0; t < tasks; ++t) emit(std::string_view(waveTexts[t]));
    });
  }
  emitting.wait();
  wholeWalk.wait();
  for (const Row& taskCounts : counts) addCounts(whole, taskCounts);
  std::string line;
  appendRow(line, whole, unit);
  emit(std::string_view(line));
}

// Rows a parallel task makes: enough that a task is worth its dispatch, few enough that a
// wave's texts stay small.
constexpr std::size_t kRowsPerTask = 4096;

// The rows a task makes for `view`, or 0 to make them in one walk: on one worker, or for the
// usual map's few chromosomes, the one walk is quicker.
std::size_t rowsPerTaskFor(const MapView& view) {
  return parallelism() >= 2 && view.chromosomes.size() >= 2 * kRowsPerTask ? kRowsPerTask : 0;
}

// emitTable, or with `rowsPerTask` above 0 emitTableInParallel.
template <typename Emit>
void emitTableIn(const MapView& view, std::size_t rowsPerTask, Emit&& emit) {
  if (rowsPerTask == 0) {
    emitTable(view, emit);
  } else {
    emitTableInParallel(view, rowsPerTask, emit);
  }
}

}  // namespace

std::string statsTableText(const MapView& view, std::size_t rowsPerTask) {
  std::string text;
  emitTableIn(view, rowsPerTask, [&](std::string_view line) { text += line; });
  return text;
}

std::string statsTableText(const SurveyedMap& map, const Selection& selection) {
  const MapView view = viewOf(map, selection);
  return statsTableText(view, rowsPerTaskFor(view));
}

void writeStatsTable(const SurveyedMap& map, const Selection& selection, OutputFile& out) {
  const MapView view = viewOf(map, selection);
  emitTableIn(view, rowsPerTaskFor(view), [&](std::string_view line) { out.write(line); });
  out.close();
}

}  // namespace sparsik
