// The SVG picture of a run.
//
// Every chromosome name gets one row: a label, two binned tracks (all markers, kept markers)
// over the chromosome's own position range, and a histogram of the gaps between consecutive
// kept markers. The positions of a chromosome are walked twice: once to find its range and
// gap statistics, once to fill the bins. The drawing is a fixed amount of text per row.
#include "report/plot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>
#include <string_view>
#include <vector>

#include "engine/number_format.h"
#include "engine/output_file.h"

namespace sparsik {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// How much is drawn.
constexpr std::size_t kTrackBins = 280;
constexpr std::size_t kGapBins = 40;
constexpr double kTrackQuantile = 0.95;  // of the non-empty bins, drawn at full height
constexpr std::size_t kMaxRows = 100;    // chromosomes with the most records
constexpr std::size_t kNameLength = 18;
constexpr std::size_t kTooltipLength = 200;
constexpr std::size_t kTitleLength = 110;

// Page layout, in pixels.
constexpr double kWidth = 1000;
constexpr double kHeaderHeight = 84;
constexpr double kRowHeight = 112;
constexpr double kFooterHeight = 34;  // with a note under the rows
constexpr double kMargin = 8;         // without
constexpr double kTrackX = 180;
constexpr double kTrackWidth = 560;  // 2 pixels a bin
constexpr double kHistX = 790;
constexpr double kHistWidth = 160;  // 4 pixels a bin

// Row layout, relative to the top of the row.
constexpr double kAllTop = 20;
constexpr double kKeptTop = 52;
constexpr double kBandHeight = 26;
constexpr double kHistTop = 32;
constexpr double kAxisY = 82;
constexpr double kMinBar = 1.5;  // a non-empty bin stays visible

constexpr std::string_view kStyle =
    "<style>"
    "text{font-family:sans-serif;font-size:10px;fill:#333}"
    ".title{font-size:16px;font-weight:bold}"
    ".sub{font-size:12px}"
    ".name{font-size:12px;font-weight:bold}"
    ".tick{text-anchor:middle;font-size:9px}"
    ".end{text-anchor:end}"
    ".note{fill:#777}"
    ".halo{paint-order:stroke;stroke:#fff;stroke-width:3px;stroke-linejoin:round}"
    ".band{fill:#f1f3f5}"
    ".all{fill:#8c96a3}"
    ".kept{fill:#1f6fb4}"
    ".gap{fill:#7fb2de}"
    ".axis{stroke:#555;stroke-width:1;fill:none}"
    ".mean{stroke:#d62728;stroke-width:1.5;stroke-dasharray:3 2}"
    ".meantext{fill:#d62728}"
    "</style>\n";

// ---- Text ----

// `value` with `decimals` digits after the point; -0 and non-finite values print as 0.
void appendFixed(std::string& out, double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  char buffer[400];  // the fixed form of the largest double has 309 digits
  const char* end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.find_first_not_of("-0.") == std::string_view::npos) text = "0";
  out += text;
}

// A pixel coordinate, to a tenth of a pixel, without a trailing ".0".
void appendCoordinate(std::string& out, double value) {
  const std::size_t start = out.size();
  appendFixed(out, value, 1);
  if (out.size() - start > 2 && out.compare(out.size() - 2, 2, ".0") == 0)
    out.resize(out.size() - 2);
}

// The length of the UTF-8 sequence at `i` when it encodes a character allowed in XML 1.0,
// else 0.
std::size_t xmlCharacterLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0x100u;
  };
  const auto within = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
  const unsigned b0 = byte(i);
  if (b0 < 0x80) return b0 >= 0x20 || b0 == 0x09 || b0 == 0x0A || b0 == 0x0D ? 1 : 0;
  const unsigned b1 = byte(i + 1);
  if (within(b0, 0xC2, 0xDF)) return within(b1, 0x80, 0xBF) ? 2 : 0;
  const unsigned b2 = byte(i + 2);
  if (within(b0, 0xE0, 0xEF)) {
    const unsigned low = b0 == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    const unsigned high = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!within(b1, low, high) || !within(b2, 0x80, 0xBF)) return 0;
    if (b0 == 0xEF && b1 == 0xBF && b2 >= 0xBE) return 0;  // U+FFFE and U+FFFF
    return 3;
  }
  const unsigned b3 = byte(i + 3);
  if (within(b0, 0xF0, 0xF4)) {
    const unsigned low = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned high = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    return within(b1, low, high) && within(b2, 0x80, 0xBF) && within(b3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Appends arbitrary bytes as XML character data: &, <, >, " and ' as references, tab, line
// feed and carriage return as spaces, and each byte that does not begin a valid UTF-8
// sequence of an XML 1.0 character as U+FFFD. A text longer than `maxCharacters` characters
// is cut there and ends in an ellipsis.
void appendEscaped(std::string& out, std::string_view text, std::size_t maxCharacters) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); ++written) {
    if (written == maxCharacters) {
      out += "\u2026";
      return;
    }
    const std::size_t length = xmlCharacterLength(text, i);
    if (length == 0) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    if (length == 1) {
      switch (text[i]) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        case '\t':
        case '\n':
        case '\r':
          out += ' ';
          break;
        default:
          out += text[i];
      }
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
}

// Opens a <text> element at (x, y) with the classes `classes` (none when empty).
void openText(std::string& out, double x, double y, std::string_view classes) {
  out += "<text x=\"";
  appendCoordinate(out, x);
  out += "\" y=\"";
  appendCoordinate(out, y);
  if (!classes.empty()) {
    out += "\" class=\"";
    out += classes;
  }
  out += "\">";
}

// A <text> element holding `content`, which must already be valid character data.
void appendText(std::string& out, double x, double y, std::string_view classes,
                std::string_view content) {
  openText(out, x, y, classes);
  out += content;
  out += "</text>\n";
}

void appendRect(std::string& out, double x, double y, double width, double height,
                std::string_view cssClass) {
  out += "<rect x=\"";
  appendCoordinate(out, x);
  out += "\" y=\"";
  appendCoordinate(out, y);
  out += "\" width=\"";
  appendCoordinate(out, width);
  out += "\" height=\"";
  appendCoordinate(out, height);
  out += "\" class=\"";
  out += cssClass;
  out += "\"/>\n";
}

// ---- Scales ----

// A closed interval of positions or gaps with a non-zero width.
struct Range {
  double low = 0;
  double high = 1;

  // 0 at `low`, 1 at `high`; computed on halves so that no difference overflows.
  [[nodiscard]] double fraction(double value) const {
    return (value * 0.5 - low * 0.5) / (high * 0.5 - low * 0.5);
  }
};

// [low, high] for finite low <= high, widened around its centre when it is too narrow to be
// divided into bins and ticks (a single position, or all gaps equal).
Range makeRange(double low, double high) {
  const double magnitude = std::max(std::fabs(low), std::fabs(high));
  const double halfWidth = high * 0.5 - low * 0.5;
  if (halfWidth > magnitude * 1e-9 && halfWidth > 1e-12) return {low, high};
  const double centre = low * 0.5 + high * 0.5;
  const double widening = std::max(std::fabs(centre) * 0.01, 1.0);
  const double largest = std::numeric_limits<double>::max();
  return {std::max(centre - widening, -largest), std::min(centre + widening, largest)};
}

// The unit tick labels are printed in: cM, or bp, kb or Mb as suits the tick step.
struct Unit {
  double scale;
  const char* name;
};

Unit unitFor(bool basePairs, double step) {
  if (!basePairs) return {1, "cM"};
  if (step >= 1e5) return {1e6, "Mb"};
  if (step >= 1e2) return {1e3, "kb"};
  return {1, "bp"};
}

// Ticks at whole multiples of a step of 1, 2 or 5 times a power of ten.
struct Ticks {
  double firstMultiple = 0;
  double step = 1;
  int count = 0;
};

Ticks makeTicks(const Range& range, double wanted) {
  const double raw = (range.high * 0.5 - range.low * 0.5) / wanted * 2;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double ratio = raw / power;
  double step = power * (ratio <= 1 ? 1 : ratio <= 2 ? 2 : ratio <= 5 ? 5 : 10);
  if (!std::isfinite(step) || !(step > 0)) step = raw;
  Ticks ticks;
  ticks.step = step;
  ticks.firstMultiple = std::ceil(range.low / step);
  while (ticks.count < 12 && (ticks.firstMultiple + ticks.count) * step <= range.high)
    ++ticks.count;
  return ticks;
}

// Digits after the point that tell ticks `step` apart, in the unit's scale.
int tickDecimals(double step, const Unit& unit) {
  const double exponent = std::floor(std::log10(step / unit.scale) + 1e-9);
  return exponent >= 0 ? 0 : static_cast<int>(std::min(-exponent, 15.0));
}

// A tick label: `decimals` digits after the point, or six significant digits with an
// exponent for a value too large to print in full.
void appendTickValue(std::string& out, double value, int decimals) {
  if (std::fabs(value) < 1e15) {
    appendFixed(out, value, decimals);
  } else {
    appendGeneral(out, value);
  }
}

// A horizontal axis at height `y` under [x, x + width] with labelled ticks and the unit name;
// returns the unit.
Unit appendAxis(std::string& out, const Range& range, bool basePairs, double x, double y,
                double width, double wantedTicks) {
  const Ticks ticks = makeTicks(range, wantedTicks);
  const Unit unit = unitFor(basePairs, ticks.step);
  const int decimals = tickDecimals(ticks.step, unit);
  out += "<path class=\"axis\" d=\"M";
  appendCoordinate(out, x);
  out += ' ';
  appendCoordinate(out, y);
  out += 'H';
  appendCoordinate(out, x + width);
  std::string labels;
  for (int i = 0; i < ticks.count; ++i) {
    const double value = (ticks.firstMultiple + i) * ticks.step;
    const double tickX = x + width * range.fraction(value);
    out += 'M';
    appendCoordinate(out, tickX);
    out += ' ';
    appendCoordinate(out, y);
    out += "v4";
    openText(labels, tickX, y + 14, "tick");
    appendTickValue(labels, value / unit.scale, decimals);
    labels += "</text>\n";
  }
  out += "\"/>\n";
  out += labels;
  appendText(out, x + width + 5, y + 4, "note", unit.name);
  return unit;
}

// The count drawn at full height: the `quantile` of the non-empty bins (1: the fullest), so
// that a few spikes (a densely typed region) do not flatten the rest of a track.
std::uint32_t fullHeightCount(const std::vector<std::uint32_t>& counts, double quantile) {
  std::vector<std::uint32_t> filled;
  std::copy_if(counts.begin(), counts.end(), std::back_inserter(filled),
               [](std::uint32_t count) { return count != 0; });
  if (filled.empty()) return 0;
  const auto rank =
      static_cast<std::size_t>(std::ceil(quantile * static_cast<double>(filled.size())));
  const auto nth = filled.begin() +
                   static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(rank, 1, filled.size()) - 1);
  std::nth_element(filled.begin(), nth, filled.end());
  return *nth;
}

// A filled outline of `counts` as bars over [x, x + width] rising from `baseY`: a bin with
// fullHeightCount(counts, quantile) or more is `height` tall. One path, with one step for
// each change of height.
void appendBars(std::string& out, const std::vector<std::uint32_t>& counts, double quantile,
                double x, double baseY, double width, double height, std::string_view cssClass) {
  const std::uint32_t highest = fullHeightCount(counts, quantile);
  if (highest == 0) return;
  const double binWidth = width / static_cast<double>(counts.size());
  out += "<path class=\"";
  out += cssClass;
  out += "\" d=\"M";
  appendCoordinate(out, x);
  out += ' ';
  appendCoordinate(out, baseY);
  double currentY = baseY;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    double y = baseY;
    if (counts[i] != 0) {
      const double share =
          std::min(1.0, static_cast<double>(counts[i]) / static_cast<double>(highest));
      y = std::round((baseY - std::max(kMinBar, height * share)) * 10) / 10;
    }
    if (y == currentY) continue;
    if (i != 0) {
      out += 'H';
      appendCoordinate(out, x + binWidth * static_cast<double>(i));
    }
    out += 'V';
    appendCoordinate(out, y);
    currentY = y;
  }
  out += 'H';
  appendCoordinate(out, x + width);
  out += 'V';
  appendCoordinate(out, baseY);
  out += "Z\"/>\n";
}

// ---- The data of one chromosome ----

bool isPlaced(double position) {
  return position != 0 && std::isfinite(position);
}

// What the first walk over a chromosome's records finds.
struct ChromosomeSummary {
  std::uint32_t nameIndex = 0;
  std::vector<std::uint32_t> blocks;  ///< in file order
  std::size_t records = 0;
  std::size_t placed = 0;  ///< records with a finite, non-zero position
  std::size_t kept = 0;
  double lowest = kInfinity;
  double highest = -kInfinity;
  std::size_t gapCount = 0;
  double gapSum = 0;
  double smallestGap = kInfinity;
  double largestGap = -kInfinity;

  [[nodiscard]] double meanGap() const { return gapSum / static_cast<double>(gapCount); }
};

// Calls `visit(position, kept)` for every record of `blocks`, in file order.
template <typename Visit>
void forEachRecord(const ThinningJob& job, const std::vector<std::uint32_t>& blocks,
                   Visit&& visit) {
  for (std::uint32_t index : blocks) {
    const ChromosomeBlock& block = job.blocks[index];
    for (std::size_t k = block.first; k < block.first + block.count; ++k) {
      visit(job.marks.position[k], job.marks.keep[k] != 0);
    }
  }
}

// Feeds the gaps between consecutive kept positions, as the console statistics count them
// (a kept record without a position counts as at 0), skipping gaps that are not finite.
class GapWalk {
 public:
  template <typename Visit>
  void add(double position, Visit&& visit) {
    if (started_) {
      const double gap = position - previous_;
      if (std::isfinite(gap)) visit(gap);
    }
    started_ = true;
    previous_ = position;
  }

 private:
  bool started_ = false;
  double previous_ = 0;
};

// The chromosome names in order of first appearance, each with its blocks.
std::vector<ChromosomeSummary> groupBlocks(const ThinningJob& job) {
  std::vector<ChromosomeSummary> chromosomes(job.chromosomeNames.size());
  for (std::uint32_t b = 0; b < job.blocks.size(); ++b) {
    const ChromosomeBlock& block = job.blocks[b];
    if (block.nameIndex >= chromosomes.size()) continue;
    ChromosomeSummary& chromosome = chromosomes[block.nameIndex];
    chromosome.nameIndex = block.nameIndex;
    chromosome.blocks.push_back(b);
    chromosome.records += block.count;
  }
  std::erase_if(chromosomes, [](const ChromosomeSummary& c) { return c.blocks.empty(); });
  return chromosomes;
}

// The first walk: counts, position range and gap statistics.
void summarize(const ThinningJob& job, ChromosomeSummary& c) {
  GapWalk gaps;
  forEachRecord(job, c.blocks, [&](double position, bool kept) {
    if (kept) {
      ++c.kept;
      gaps.add(position, [&](double gap) {
        ++c.gapCount;
        c.gapSum += gap;
        c.smallestGap = std::min(c.smallestGap, gap);
        c.largestGap = std::max(c.largestGap, gap);
      });
    }
    if (!isPlaced(position)) return;
    ++c.placed;
    c.lowest = std::min(c.lowest, position);
    c.highest = std::max(c.highest, position);
  });
}

// The histogram's range: from 0 or the smallest gap to the largest, but no further from 0
// than three times the mean, so that a few huge gaps do not squeeze the rest into one bin.
Range gapRange(const ChromosomeSummary& c) {
  double low = std::min(0.0, c.smallestGap);
  double high = std::max(0.0, c.largestGap);
  const double limit = std::fabs(c.meanGap()) * 3;
  if (std::isfinite(limit) && limit > 0) {
    low = std::max(low, -limit);
    high = std::min(high, limit);
  }
  return makeRange(low, high);
}

// What the second walk over a chromosome's records fills.
struct ChromosomeBins {
  Range track;
  std::vector<std::uint32_t> all = std::vector<std::uint32_t>(kTrackBins);
  std::vector<std::uint32_t> kept = std::vector<std::uint32_t>(kTrackBins);
  Range gaps;
  std::vector<std::uint32_t> gapCounts = std::vector<std::uint32_t>(kGapBins);
  std::size_t gapsBelow = 0;  ///< gaps left of the histogram's range
  std::size_t gapsAbove = 0;  ///< gaps right of it
};

// The bin of `fraction` among `bins`; 1 falls in the last one.
std::size_t binOf(double fraction, std::size_t bins) {
  if (!(fraction > 0)) return 0;
  const double scaled = std::min(fraction, 1.0) * static_cast<double>(bins);
  return std::min(static_cast<std::size_t>(scaled), bins - 1);
}

// The second walk: the track and gap bins of a chromosome with at least one placed record.
ChromosomeBins binChromosome(const ThinningJob& job, const ChromosomeSummary& c) {
  ChromosomeBins bins;
  bins.track = makeRange(c.lowest, c.highest);
  if (c.gapCount > 0) bins.gaps = gapRange(c);
  GapWalk gaps;
  forEachRecord(job, c.blocks, [&](double position, bool kept) {
    if (kept) {
      gaps.add(position, [&](double gap) {
        const double fraction = bins.gaps.fraction(gap);
        if (fraction < 0) {
          ++bins.gapsBelow;
        } else if (fraction > 1) {
          ++bins.gapsAbove;
        } else {
          ++bins.gapCounts[binOf(fraction, kGapBins)];
        }
      });
    }
    if (!isPlaced(position)) return;
    const std::size_t bin = binOf(bins.track.fraction(position), kTrackBins);
    ++bins.all[bin];
    if (kept) ++bins.kept[bin];
  });
  return bins;
}

// ---- Drawing ----

// The label column: the name and the counts.
void appendLabel(std::string& out, const ThinningJob& job, const ChromosomeSummary& c) {
  openText(out, 10, 16, "name");
  appendEscaped(out, job.chromosomeNames[c.nameIndex], kNameLength);
  out += "</text>\n";
  std::string line;
  appendCount(line, c.records);
  line += c.records == 1 ? " marker" : " markers";
  appendText(out, 10, 34, "", line);
  line.clear();
  appendCount(line, c.kept);
  line += " kept";
  appendText(out, 10, 48, "", line);
  if (c.placed < c.records) {
    line.clear();
    appendCount(line, c.records - c.placed);
    line += " without position";
    appendText(out, 10, 62, "note", line);
  }
}

// The two tracks and their axis.
void appendTracks(std::string& out, const ThinningJob& job, const ChromosomeBins& bins) {
  appendText(out, kTrackX - 5, kAllTop + 17, "end", "all");
  appendText(out, kTrackX - 5, kKeptTop + 17, "end", "kept");
  appendRect(out, kTrackX, kAllTop, kTrackWidth, kBandHeight, "band");
  appendRect(out, kTrackX, kKeptTop, kTrackWidth, kBandHeight, "band");
  appendBars(out, bins.all, kTrackQuantile, kTrackX, kAllTop + kBandHeight, kTrackWidth,
             kBandHeight, "all");
  appendBars(out, bins.kept, kTrackQuantile, kTrackX, kKeptTop + kBandHeight, kTrackWidth,
             kBandHeight, "kept");
  appendAxis(out, bins.track, job.useBasePairs, kTrackX, kAxisY, kTrackWidth, 8);
}

// The gap histogram with its mean, its highest count and the gaps outside its range.
void appendHistogram(std::string& out, const ThinningJob& job, const ChromosomeSummary& c,
                     const ChromosomeBins& bins) {
  std::string text = "gaps between kept markers: ";
  appendCount(text, c.gapCount);
  appendText(out, kHistX, 16, "", text);
  if (c.gapCount == 0) {
    appendText(out, kHistX, kHistTop + 20, "note",
               c.kept < 2 ? "fewer than two kept markers" : "no gap is finite");
    return;
  }
  const double baseY = kAxisY - 1;
  const double barHeight = baseY - kHistTop;
  appendRect(out, kHistX, kHistTop, kHistWidth, barHeight, "band");
  appendBars(out, bins.gapCounts, 1.0, kHistX, baseY, kHistWidth, barHeight, "gap");
  const Unit unit = appendAxis(out, bins.gaps, job.useBasePairs, kHistX, kAxisY, kHistWidth, 5);

  text = "max ";
  appendCount(text, *std::max_element(bins.gapCounts.begin(), bins.gapCounts.end()));
  appendText(out, kHistX + 3, kHistTop + 9, "note halo", text);

  const double mean = c.meanGap();
  const double fraction = bins.gaps.fraction(mean);
  if (std::isfinite(mean) && fraction >= 0 && fraction <= 1) {
    const double meanX = kHistX + kHistWidth * fraction;
    out += "<path class=\"mean\" d=\"M";
    appendCoordinate(out, meanX);
    out += ' ';
    appendCoordinate(out, kHistTop - 2);
    out += 'V';
    appendCoordinate(out, kAxisY);
    out += "\"/>\n";
    const bool leftOfLine = fraction > 0.55;
    openText(out, meanX + (leftOfLine ? -3 : 3), kHistTop - 4,
             leftOfLine ? "meantext end" : "meantext");
    out += "mean ";
    appendGeneral(out, mean / unit.scale);
    out += ' ';
    out += unit.name;
    out += "</text>\n";
  }
  if (bins.gapsAbove + bins.gapsBelow > 0) {
    text.clear();
    appendCount(text, bins.gapsAbove + bins.gapsBelow);
    text += " off scale";
    appendText(out, kHistX + kHistWidth - 2, kHistTop + 9, "end note halo", text);
  }
}

// One row, drawn in a group moved down to `top`.
void appendChromosome(std::string& out, const ThinningJob& job, const ChromosomeSummary& c,
                      double top) {
  out += "<g transform=\"translate(0 ";
  appendCoordinate(out, top);
  out += ")\"><title>";
  appendEscaped(out, job.chromosomeNames[c.nameIndex], kTooltipLength);
  out += "</title>\n";
  appendLabel(out, job, c);
  if (c.placed == 0) {
    appendText(out, kTrackX, kAllTop + 17, "note", "no marker has a position");
  } else {
    const ChromosomeBins bins = binChromosome(job, c);
    appendTracks(out, job, bins);
    appendHistogram(out, job, c, bins);
  }
  out += "</g>\n";
}

// The swatch and caption of one legend entry; returns where the next one starts.
double appendLegendEntry(std::string& out, double x, std::string_view cssClass,
                         std::string_view caption, double captionWidth) {
  if (cssClass == "mean") {
    out += "<path class=\"mean\" d=\"M";
    appendCoordinate(out, x + 6);
    out += " 57v12\"/>\n";
  } else {
    appendRect(out, x, 58, 12, 10, cssClass);
  }
  appendText(out, x + 17, 67, "", caption);
  return x + 17 + captionWidth;
}

// The title, the run's totals and the legend.
void appendHeader(std::string& out, const ThinningJob& job,
                  const std::vector<ChromosomeSummary>& chromosomes) {
  std::size_t records = 0;
  std::size_t kept = 0;
  for (const ChromosomeSummary& c : chromosomes) {
    records += c.records;
    kept += c.kept;
  }
  openText(out, 10, 26, "title");
  out += "Sparsik: ";
  appendEscaped(out, job.inputPath, kTitleLength);
  out += "</text>\n";

  std::string line;
  appendCount(line, records);
  line += records == 1 ? " marker on " : " markers on ";
  appendCount(line, chromosomes.size());
  line += chromosomes.size() == 1 ? " chromosome, " : " chromosomes, ";
  appendCount(line, kept);
  line += " kept";
  if (records > 0) {
    line += " (";
    appendGeneral(line, static_cast<double>(kept) * 100 / static_cast<double>(records));
    line += "%)";
  }
  line += " \u00B7 density ";
  appendGeneral(line, job.density);
  line +=
      job.useBasePairs ? " per 10^6 bp \u00B7 positions in bp" : " per cM \u00B7 positions in cM";
  appendText(out, 10, 46, "sub", line);

  double x = 10;
  x = appendLegendEntry(out, x, "all", "all markers", 70);
  x = appendLegendEntry(out, x, "kept", "kept markers", 76);
  x = appendLegendEntry(out, x, "gap", "gaps between kept markers", 136);
  x = appendLegendEntry(out, x, "mean", "mean gap", 56);
  line = "tracks: markers in ";
  appendCount(line, kTrackBins);
  line += " bins over each chromosome's range; the fullest 5% of a row's bins reach its top";
  appendText(out, x + 10, 67, "note", line);
}

// Indices of the chromosomes drawn: the kMaxRows with the most records, in their order.
std::vector<std::size_t> chooseRows(const std::vector<ChromosomeSummary>& chromosomes) {
  std::vector<std::size_t> rows(chromosomes.size());
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  if (rows.size() <= kMaxRows) return rows;
  std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
    return chromosomes[a].records > chromosomes[b].records;
  });
  rows.resize(kMaxRows);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The note under the rows about chromosomes left out, or about an empty input.
void appendFooter(std::string& out, const std::vector<ChromosomeSummary>& chromosomes,
                  const std::vector<std::size_t>& rows, double top) {
  if (chromosomes.empty()) {
    appendText(out, 10, top + 20, "sub", "The input has no markers.");
    return;
  }
  if (rows.size() == chromosomes.size()) return;
  std::size_t records = 0;
  for (const ChromosomeSummary& c : chromosomes) records += c.records;
  for (std::size_t row : rows) records -= chromosomes[row].records;
  std::string line;
  appendCount(line, chromosomes.size() - rows.size());
  line += " more chromosomes with ";
  appendCount(line, records);
  line += " markers are not drawn: only the ";
  appendCount(line, rows.size());
  line += " with the most markers are.";
  appendText(out, 10, top + 20, "sub", line);
}

}  // namespace

std::string plotSvg(const ThinningJob& job) {
  std::vector<ChromosomeSummary> chromosomes = groupBlocks(job);
  for (ChromosomeSummary& c : chromosomes) summarize(job, c);
  const std::vector<std::size_t> rows = chooseRows(chromosomes);
  const double rowsTop = kHeaderHeight;
  const bool footer = rows.size() < chromosomes.size() || chromosomes.empty();
  const double height =
      rowsTop + kRowHeight * static_cast<double>(rows.size()) + (footer ? kFooterHeight : kMargin);

  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
      "width=\"";
  appendCoordinate(out, kWidth);
  out += "\" height=\"";
  appendCoordinate(out, height);
  out += "\" viewBox=\"0 0 ";
  appendCoordinate(out, kWidth);
  out += ' ';
  appendCoordinate(out, height);
  out += "\">\n<title>Sparsik: ";
  appendEscaped(out, job.inputPath, kTooltipLength);
  out += "</title>\n";
  out += kStyle;
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  appendHeader(out, job, chromosomes);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    appendChromosome(out, job, chromosomes[rows[r]], rowsTop + kRowHeight * static_cast<double>(r));
  }
  appendFooter(out, chromosomes, rows, rowsTop + kRowHeight * static_cast<double>(rows.size()));
  out += "</svg>\n";
  return out;
}

void writePlot(const ThinningJob& job, OutputFile& out) {
  out.write(plotSvg(job));
  out.close();
}

void writePlot(const ThinningJob& job, const std::string& path) {
  OutputFile out(path);
  writePlot(job, out);
  out.commit();
}

}  // namespace sparsik
