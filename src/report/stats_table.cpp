/*
 * Computes gap statistics for each chromosome and for the whole map and lays them out as a
 * tab-separated table. A first walk over the gaps fills a chromosome's Row and, in the same step,
 * the whole-map Row. A second walk adds the squared deviations, which need the means that the
 * first one yields. Means and deviations are worked out only for a Row with at least one gap;
 * without one, appendRow writes NA for the gap figures.
 */
#include "report/stats_table.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "engine/number_format.h"
#include "engine/output_file.h"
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
    // The empty name makes appendRow write NA in the last column of this row.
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
  out += defined ? formatRoundTrip(value) : "NA";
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

}  // namespace

std::string statsTableText(const MapView& view) {
  Row whole;
  whole.name = "all";
  std::vector<Row> rows;
  rows.reserve(view.chromosomes.size());
  for (const ChromosomeView& chromosome : view.chromosomes)
    rows.push_back(countChromosome(chromosome, whole));
  // Starts only when the whole-map row is complete, since its mean covers every chromosome. Its
  // squares cannot be summed from the rows, which measure from their own means: gaps 2 and 4 on
  // one chromosome and 9 on another give rows of 2 and 0, but around the whole mean of 5 they give
  // 9 + 1 + 16 = 26.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].gaps > 0)
      rows[i].squaredDeviations = squaredDeviations(view.chromosomes[i], rows[i].meanGap());
    if (whole.gaps > 0)
      whole.squaredDeviations += squaredDeviations(view.chromosomes[i], whole.meanGap());
  }
  const std::string_view unit = view.basePairs ? "bp" : "cM";
  std::string text(kHeader);
  for (const Row& row : rows) appendRow(text, row, unit);
  appendRow(text, whole, unit);
  return text;
}

std::string statsTableText(const SurveyedMap& map, const Selection& selection) {
  return statsTableText(viewOf(map, selection));
}

void writeStatsTable(const SurveyedMap& map, const Selection& selection, OutputFile& out) {
  out.write(statsTableText(map, selection));
  out.close();
}

}  // namespace sparsik
