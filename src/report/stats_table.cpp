#include "report/stats_table.h"

#include <cmath>
#include <vector>

#include "engine/number_format.h"
#include "engine/output_file.h"

namespace sparsik {
namespace {

// Counts and gap figures of one chromosome, or of the whole map.
struct Row {
  std::string name;
  std::uint64_t markersRead = 0;
  std::uint64_t markersWithPosition = 0;
  std::uint64_t kept = 0;
  std::uint64_t gaps = 0;
  double gapSum = 0;
  double squaredDeviations = 0;
  double minimumGap = 0;
  double maximumGap = 0;
  double largestGapStart = 0;
};

void addGap(Row& row, double start, double gap) {
  if (row.gaps == 0 || gap < row.minimumGap) row.minimumGap = gap;
  if (row.gaps == 0 || gap > row.maximumGap) {
    row.maximumGap = gap;
    row.largestGapStart = start;
  }
  row.gapSum += gap;
  ++row.gaps;
}

double meanGap(const Row& row) {
  return row.gapSum / static_cast<double>(row.kept - 1);
}

void appendReal(std::string& out, bool defined, double value) {
  out += defined ? formatRoundTrip(value) : "NA";
}

void appendRow(std::string& out, const Row& row) {
  const bool spaced = row.kept >= 2;
  const bool gapped = row.gaps > 0;
  out += row.name;
  for (std::uint64_t count : {row.markersRead, row.markersWithPosition, row.kept}) {
    out += '\t';
    appendCount(out, count);
  }
  out += '\t';
  appendReal(out, spaced, spaced ? meanGap(row) : 0);
  out += '\t';
  appendReal(out, spaced,
             spaced ? std::sqrt(row.squaredDeviations / static_cast<double>(row.kept - 1)) : 0);
  out += '\t';
  appendReal(out, gapped, row.minimumGap);
  out += '\t';
  appendReal(out, gapped, row.maximumGap);
  out += '\t';
  appendReal(out, gapped, row.largestGapStart);
  out += '\n';
}

}  // namespace

std::string statsTableText(const ThinningJob& job) {
  std::string text =
      "chromosome\tmarkers_read\tmarkers_with_position\tkept\tmean_gap\tsd_gap\tmin_gap\tmax_gap\t"
      "largest_gap_start\n";
  Row whole;
  whole.name = "all";
  std::vector<Row> rows;
  for (const auto& [name, list] : job.keptPositions) {
    Row row;
    row.name = name;
    for (std::uint32_t index : list.blockIndices) {
      const ChromosomeBlock& block = job.blocks[index];
      row.markersRead += block.count;
      row.kept += block.keptCount;
      for (std::size_t k = block.first; k < block.first + block.count; ++k) {
        if (job.marks.position[k] != 0) ++row.markersWithPosition;
      }
    }
    job.forEachGap(list, [&](double start, double gap) {
      addGap(row, start, gap);
      addGap(whole, start, gap);
    });
    if (row.kept >= 2) {
      const double mean = meanGap(row);
      job.forEachGap(
          list, [&](double, double gap) { row.squaredDeviations += (gap - mean) * (gap - mean); });
    }
    whole.markersRead += row.markersRead;
    whole.markersWithPosition += row.markersWithPosition;
    whole.kept += row.kept;
    rows.push_back(std::move(row));
  }
  // The whole map divides by the kept count minus one, as the console does.
  if (whole.kept >= 2) {
    const double mean = meanGap(whole);
    for (const auto& [name, list] : job.keptPositions) {
      job.forEachGap(list, [&](double, double gap) {
        whole.squaredDeviations += (gap - mean) * (gap - mean);
      });
    }
  }
  for (const Row& row : rows) appendRow(text, row);
  appendRow(text, whole);
  return text;
}

void writeStatsTable(const ThinningJob& job, OutputFile& out) {
  out.write(statsTableText(job));
  out.close();
}

void writeStatsTable(const ThinningJob& job, const std::string& path) {
  OutputFile out(path);
  writeStatsTable(job, out);
  out.commit();
}

}  // namespace sparsik
