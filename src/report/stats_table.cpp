#include "report/stats_table.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "engine/number_format.h"
#include "engine/output_file.h"
#include "report/gap_walk.h"

namespace sparsik {
namespace {

constexpr std::string_view kHeader =
    "chromosome\tmarkers_read\tmarkers_with_position\tkept\tmean_gap\tsd_gap\tmin_gap\tmax_gap\t"
    "largest_gap_start\tunit\tlargest_gap_chromosome\n";

// Counts and gap figures of one chromosome, or of the whole map.
struct Row {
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
  GapWalk walk;
  chromosome.forEachMarker([&](double position, bool kept) {
    if (kept) walk.add(position, visit);
  });
}

void addGap(Row& row, double start, double gap, std::string_view chromosome) {
  if (row.gaps == 0 || gap < row.minimumGap) row.minimumGap = gap;
  if (row.gaps == 0 || gap > row.maximumGap) {
    row.maximumGap = gap;
    row.largestGapStart = start;
    row.largestGapChromosome = chromosome;
  }
  row.gapSum += gap;
  ++row.gaps;
}

// The counts and the first walk over the gaps of one chromosome, added to its row and to
// the whole map's.
Row countChromosome(const ChromosomeView& chromosome, Row& whole) {
  Row row;
  row.name = chromosome.name;
  row.markersRead = chromosome.markers;
  row.kept = chromosome.kept;
  chromosome.forEachMarker([&](double position, bool) {
    if (position != 0) ++row.markersWithPosition;
  });
  forEachGap(chromosome, [&](double start, double gap) {
    addGap(row, start, gap, {});
    addGap(whole, start, gap, chromosome.name);
  });
  whole.markersRead += row.markersRead;
  whole.markersWithPosition += row.markersWithPosition;
  whole.kept += row.kept;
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

void appendRow(std::string& out, const Row& row, std::string_view unit) {
  const bool gapped = row.gaps > 0;
  out += row.name;
  for (std::uint64_t count : {row.markersRead, row.markersWithPosition, row.kept}) {
    out += '\t';
    appendCount(out, count);
  }
  appendField(out, gapped, gapped ? row.meanGap() : 0);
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

// Calls `emit(line)` for each line of the table of `view`, in order.
template <typename Emit>
void emitTable(const MapView& view, Emit&& emit) {
  emit(kHeader);
  const std::string_view unit = view.basePairs ? "bp" : "cM";
  // One line's text, used again for every row, and no list of rows: a million contigs'
  // table is 37 MB and its rows 100, which would each take fresh pages.
  std::string line;
  Row whole;
  whole.name = "all";
  for (const ChromosomeView& chromosome : view.chromosomes) {
    Row row = countChromosome(chromosome, whole);
    if (row.gaps > 0) row.squaredDeviations = squaredDeviations(chromosome, row.meanGap());
    line.clear();
    appendRow(line, row, unit);
    emit(std::string_view(line));
  }
  if (whole.gaps > 0) {
    for (const ChromosomeView& chromosome : view.chromosomes)
      whole.squaredDeviations += squaredDeviations(chromosome, whole.meanGap());
  }
  line.clear();
  appendRow(line, whole, unit);
  emit(std::string_view(line));
}

}  // namespace

std::string statsTableText(const MapView& view) {
  std::string text;
  emitTable(view, [&](std::string_view line) { text += line; });
  return text;
}

std::string statsTableText(const SurveyedMap& map, const Selection& selection) {
  return statsTableText(viewOf(map, selection));
}

void writeStatsTable(const SurveyedMap& map, const Selection& selection, OutputFile& out) {
  emitTable(viewOf(map, selection), [&](std::string_view line) { out.write(line); });
  out.close();
}

}  // namespace sparsik
