// The SVG picture of a run.
//
// Every chromosome name gets one compact row: a label, a track of all markers and a track of
// the kept markers on one horizontal scale shared by all rows (so that lengths compare),
// and a histogram of the gaps between consecutive kept markers. Each row's positions are
// walked twice: once for its range and gap statistics, once to fill its bins. The drawing
// is a bounded amount of text per row, whatever the number of markers.
#include "report/plot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>
#include <span>
#include <string_view>
#include <vector>

#include "engine/huge_pages.h"
#include "engine/number_format.h"
#include "engine/output_file.h"
#include "engine/worker_pool.h"
#include "report/gap_walk.h"

namespace sparsik {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// How much is drawn.
constexpr std::size_t kTrackBins = 480;      // over the shared scale, 2 pixels a bin
constexpr std::size_t kGapBins = 40;         // 6 pixels a bin
constexpr std::size_t kMaxKeptTicks = 2000;  // a row keeping more is drawn as a density
constexpr double kLargeGap = 3;              // times the row's mean gap
constexpr std::size_t kMaxRows = 100;        // chromosomes with the most records
constexpr std::size_t kNameLength = 18;
constexpr std::size_t kTooltipLength = 200;
constexpr std::size_t kTitleLength = 150;

// Page layout, in pixels.
constexpr double kWidth = 1400;
constexpr double kHeaderHeight = 112;  // title, totals, legend and the top axis
constexpr double kRowHeight = 56;
constexpr double kFooterHeight = 52;  // the bottom axis and a note under it
constexpr double kTrackX = 200;
constexpr double kTrackWidth = 900;
constexpr double kHistX = 1150;
constexpr double kHistWidth = 216;  // the unit name follows it

// Row layout, relative to the top of the row.
constexpr double kAllTop = 4;
constexpr double kKeptTop = 24;
constexpr double kBandHeight = 16;
constexpr double kLargeTop = 41;  // the marks of large gaps, under the kept track
constexpr double kLargeHeight = 3;
constexpr double kHistTop = 4;
constexpr double kHistAxisY = 41;
constexpr double kMinBar = 1.5;  // a non-empty bin stays visible

constexpr std::string_view kStyle =
    "<style>"
    "text{font-family:'DejaVu Sans',sans-serif;font-size:10px;fill:#333}"
    ".title{font-size:16px;font-weight:bold}"
    ".sub{font-size:12px}"
    ".name{font-size:12px;font-weight:bold}"
    ".tick{text-anchor:middle;font-size:9px}"
    ".small{font-size:9px}"
    ".end{text-anchor:end}"
    ".note{fill:#666}"
    ".halo{paint-order:stroke;stroke:#fff;stroke-width:3px;stroke-linejoin:round}"
    ".band{fill:#eef1f4;fill-opacity:0.8}"
    ".all{fill:#8c96a3}"
    ".kept{fill:#1f6fb4}"
    ".keptTick{stroke:#1f6fb4;stroke-width:1;fill:none}"
    ".large{fill:#d62728}"
    ".gap{fill:#7fb2de}"
    ".axis{stroke:#555;stroke-width:1;fill:none}"
    ".grid{stroke:#dde1e6;stroke-width:1;fill:none}"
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

// `value` to three significant digits, for labels that only need to be read.
void appendShort(std::string& out, double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 1e15 ||
      (value != 0 && std::fabs(value) < 1e-4)) {
    appendGeneral(out, value);
    return;
  }
  char buffer[64];
  const char* end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 3).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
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
  // The step is at least the range over `wanted`, so at most wanted + 1 ticks fit; the
  // bound only guards against rounding.
  while (ticks.count <= wanted + 1 && (ticks.firstMultiple + ticks.count) * step <= range.high)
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
// A horizontal axis at height `y` under [x, x + width] with labelled ticks in `unit`, the
// labels above the line when `above`, else below, and the unit name after its end. When
// `gridHeight` is not 0, a grid line runs down from each tick that far.
void appendAxis(std::string& out, const Range& range, const Unit& unit, double x, double y,
                double width, double wantedTicks, bool above, double gridHeight = 0) {
  const Ticks ticks = makeTicks(range, wantedTicks);
  const int decimals = tickDecimals(ticks.step, unit);
  std::string grid;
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
    out += above ? "v-4" : "v4";
    if (gridHeight > 0) {
      grid += 'M';
      appendCoordinate(grid, tickX);
      grid += ' ';
      appendCoordinate(grid, y);
      grid += 'v';
      appendCoordinate(grid, gridHeight);
    }
    openText(labels, tickX, above ? y - 7 : y + 13, "tick");
    appendTickValue(labels, value / unit.scale, decimals);
    labels += "</text>\n";
  }
  out += "\"/>\n";
  if (!grid.empty()) {
    out += "<path class=\"grid\" d=\"";
    out += grid;
    out += "\"/>\n";
  }
  out += labels;
  appendText(out, x + width + 6, y + 3, "note", unit.name);
}

// A filled outline of `counts` as bars over [x, x + width] rising from `baseY`, the largest
// count `height` tall. One path, with one step for each change of height.
void appendBars(std::string& out, const std::vector<std::uint32_t>& counts, double x, double baseY,
                double width, double height, std::string_view cssClass) {
  const std::uint32_t highest = *std::max_element(counts.begin(), counts.end());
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
      const double share = static_cast<double>(counts[i]) / static_cast<double>(highest);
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

// Runs of set cells of `cells` (one a pixel from `x`) as rectangles from `top`, `height` tall.
void appendRuns(std::string& out, const std::vector<bool>& cells, double x, double top,
                double height, std::string_view cssClass) {
  for (std::size_t i = 0; i < cells.size();) {
    if (!cells[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < cells.size() && cells[end]) ++end;
    appendRect(out, x + static_cast<double>(i), top, static_cast<double>(end - i), height,
               cssClass);
    i = end;
  }
}

// ---- The data of one chromosome ----

bool isPlaced(double position) {
  return position != 0 && std::isfinite(position);
}

// What the first walk over a chromosome's records finds.
struct ChromosomeSummary {
  const ChromosomeView* view = nullptr;
  std::size_t placed = 0;  ///< records with a finite, non-zero position
  double lowest = kInfinity;
  double highest = -kInfinity;
  std::size_t gapCount = 0;
  double gapSum = 0;
  double smallestGap = kInfinity;
  double largestGap = -kInfinity;

  [[nodiscard]] std::size_t records() const { return view->markers; }
  [[nodiscard]] std::size_t kept() const { return view->kept; }
  [[nodiscard]] double meanGap() const { return gapSum / static_cast<double>(gapCount); }
  // Gaps longer than this are marked on the kept track; infinite when none can be.
  [[nodiscard]] double largeGap() const {
    const double mean = meanGap();
    return gapCount > 0 && std::isfinite(mean) && mean > 0 ? mean * kLargeGap : kInfinity;
  }
};

// The first walk: position range and gap statistics.
ChromosomeSummary summarize(const ChromosomeView& view) {
  ChromosomeSummary c;
  c.view = &view;
  GapWalk gaps;
  view.forEachMarker([&](double position, bool kept) {
    if (kept) {
      gaps.add(position, [&](double, double gap) {
        if (!std::isfinite(gap)) return;  // no bin and no mean can hold it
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
  return c;
}

// The histogram's range: from 0 or the smallest gap to the largest, but no further from 0
// than three times the mean, so that a few huge gaps do not squeeze the rest into one bin.
Range gapRange(const ChromosomeSummary& c) {
  double low = std::min(0.0, c.smallestGap);
  double high = std::max(0.0, c.largestGap);
  const double limit = std::fabs(c.meanGap()) * kLargeGap;
  if (std::isfinite(limit) && limit > 0) {
    low = std::max(low, -limit);
    high = std::min(high, limit);
  }
  return makeRange(low, high);
}

// What the second walk over a chromosome's records fills.
struct ChromosomeBins {
  std::vector<std::uint32_t> all = std::vector<std::uint32_t>(kTrackBins);
  std::vector<std::uint32_t> kept = std::vector<std::uint32_t>(kTrackBins);
  std::vector<bool> keptTicks = std::vector<bool>(static_cast<std::size_t>(kTrackWidth) * 10);
  std::vector<bool> largeGaps = std::vector<bool>(static_cast<std::size_t>(kTrackWidth));
  std::size_t largeGapCount = 0;
  Range gaps;
  std::vector<std::uint32_t> gapCounts = std::vector<std::uint32_t>(kGapBins);
  std::size_t gapsOffScale = 0;  ///< gaps outside the histogram's range
};

// The bin of `fraction` among `bins`; 1 falls in the last one.
std::size_t binOf(double fraction, std::size_t bins) {
  if (!(fraction > 0)) return 0;
  const double scaled = std::min(fraction, 1.0) * static_cast<double>(bins);
  return std::min(static_cast<std::size_t>(scaled), bins - 1);
}

// Sets the cells of `cells` that [from, to] (fractions of the scale) covers.
void markSpan(std::vector<bool>& cells, double from, double to) {
  const std::size_t first = binOf(std::min(from, to), cells.size());
  const std::size_t last = binOf(std::max(from, to), cells.size());
  for (std::size_t i = first; i <= last; ++i) cells[i] = true;
}

// The second walk: the track and gap bins of a chromosome with at least one placed record,
// on the shared scale `track`.
ChromosomeBins binChromosome(const ChromosomeSummary& c, const Range& track) {
  ChromosomeBins bins;
  if (c.gapCount > 0) bins.gaps = gapRange(c);
  const double large = c.largeGap();
  GapWalk gaps;
  c.view->forEachMarker([&](double position, bool kept) {
    if (kept) {
      gaps.add(position, [&](double start, double gap) {
        if (!std::isfinite(gap)) return;
        const double fraction = bins.gaps.fraction(gap);
        if (fraction < 0 || fraction > 1) {
          ++bins.gapsOffScale;
        } else {
          ++bins.gapCounts[binOf(fraction, kGapBins)];
        }
        if (gap > large) {
          ++bins.largeGapCount;
          if (isPlaced(start) && isPlaced(start + gap))
            markSpan(bins.largeGaps, track.fraction(start), track.fraction(start + gap));
        }
      });
    }
    if (!isPlaced(position)) return;
    const double fraction = track.fraction(position);
    ++bins.all[binOf(fraction, kTrackBins)];
    if (kept) {
      ++bins.kept[binOf(fraction, kTrackBins)];
      bins.keptTicks[binOf(fraction, bins.keptTicks.size())] = true;
    }
  });
  return bins;
}

// The scale all rows share: from 0 (or the lowest position, if below) to the highest.
Range sharedRange(std::span<const ChromosomeSummary> rows) {
  double low = 0;
  double high = -kInfinity;
  for (const ChromosomeSummary& c : rows) {
    if (c.placed == 0) continue;
    low = std::min(low, c.lowest);
    high = std::max(high, c.highest);
  }
  return makeRange(low, std::max(low, high));
}

// Positions on the shared scale are labelled in cM, or in Mb in base-pair mode.
Unit positionUnit(bool basePairs) {
  return basePairs ? Unit{1e6, "Mb"} : Unit{1, "cM"};
}

// ---- Drawing ----

// The label column: the name, the counts and the number of large gaps.
void appendLabel(std::string& out, const ChromosomeSummary& c, std::size_t largeGaps) {
  openText(out, 10, 14, "name");
  appendEscaped(out, c.view->name, kNameLength);
  out += "</text>\n";
  std::string line;
  appendCount(line, c.records());
  line += c.records() == 1 ? " marker, " : " markers, ";
  appendCount(line, c.kept());
  line += " kept";
  appendText(out, 10, 28, "", line);
  if (c.gapCount > 0) {
    line.clear();
    appendCount(line, c.gapCount);
    line += c.gapCount == 1 ? " gap, " : " gaps, ";
    appendCount(line, largeGaps);
    line += " over 3\u00D7 the mean";
    appendText(out, 10, 40, "small", line);
  }
  if (c.placed < c.records()) {
    line.clear();
    appendCount(line, c.records() - c.placed);
    line += " without position";
    appendText(out, 10, 51, "small note", line);
  }
}

// The count of a track's fullest bin, after the track's end.
void appendBinMaximum(std::string& out, const std::vector<std::uint32_t>& counts, double top) {
  std::string text;
  appendCount(text, *std::max_element(counts.begin(), counts.end()));
  appendText(out, kTrackX + kTrackWidth + 4, top + kBandHeight - 4, "small note", text);
}

// The band of a track over the chromosome's extent on the shared scale.
void appendBand(std::string& out, const ChromosomeSummary& c, const Range& track, double top) {
  const double from = kTrackX + kTrackWidth * track.fraction(c.lowest);
  const double to = kTrackX + kTrackWidth * track.fraction(c.highest);
  appendRect(out, from, top, std::max(to - from, 1.0), kBandHeight, "band");
}

// One vertical tick for each set cell (a tenth of a pixel) of `cells`.
void appendTicks(std::string& out, const std::vector<bool>& cells, double top) {
  out += "<path class=\"keptTick\" d=\"";
  const double cellWidth = kTrackWidth / static_cast<double>(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i]) continue;
    out += 'M';
    appendCoordinate(out, kTrackX + cellWidth * (static_cast<double>(i) + 0.5));
    out += ' ';
    appendCoordinate(out, top);
    out += 'v';
    appendCoordinate(out, kBandHeight);
  }
  out += "\"/>\n";
}

// The two tracks on the shared scale and the marks of large gaps.
void appendTracks(std::string& out, const ChromosomeSummary& c, const ChromosomeBins& bins,
                  const Range& track) {
  appendText(out, kTrackX - 5, kAllTop + 12, "small end", "all");
  appendText(out, kTrackX - 5, kKeptTop + 12, "small end", "kept");
  appendBand(out, c, track, kAllTop);
  appendBand(out, c, track, kKeptTop);
  appendBars(out, bins.all, kTrackX, kAllTop + kBandHeight, kTrackWidth, kBandHeight, "all");
  appendBinMaximum(out, bins.all, kAllTop);
  if (c.kept() <= kMaxKeptTicks) {
    if (c.kept() > 0) appendTicks(out, bins.keptTicks, kKeptTop);
  } else {
    appendBars(out, bins.kept, kTrackX, kKeptTop + kBandHeight, kTrackWidth, kBandHeight, "kept");
    appendBinMaximum(out, bins.kept, kKeptTop);
  }
  appendRuns(out, bins.largeGaps, kTrackX, kLargeTop, kLargeHeight, "large");
}

// The gap histogram with its mean, its highest count and the gaps outside its range.
void appendHistogram(std::string& out, const ChromosomeSummary& c, const ChromosomeBins& bins,
                     bool basePairs) {
  if (c.gapCount == 0) {
    appendText(out, kHistX, kHistTop + 14, "note",
               c.kept() < 2 ? "fewer than two kept markers" : "no gap is finite");
    return;
  }
  const double baseY = kHistAxisY - 1;
  const double barHeight = baseY - kHistTop;
  appendRect(out, kHistX, kHistTop, kHistWidth, barHeight, "band");
  appendBars(out, bins.gapCounts, kHistX, baseY, kHistWidth, barHeight, "gap");
  const Unit unit = unitFor(basePairs, makeTicks(bins.gaps, 4).step);
  appendAxis(out, bins.gaps, unit, kHistX, kHistAxisY, kHistWidth, 4, false);

  std::string text = "max ";
  appendCount(text, *std::max_element(bins.gapCounts.begin(), bins.gapCounts.end()));
  appendText(out, kHistX + 3, kHistTop + 9, "small note halo", text);

  const double mean = c.meanGap();
  const double fraction = bins.gaps.fraction(mean);
  if (std::isfinite(mean) && fraction >= 0 && fraction <= 1) {
    const double meanX = kHistX + kHistWidth * fraction;
    out += "<path class=\"mean\" d=\"M";
    appendCoordinate(out, meanX);
    out += ' ';
    appendCoordinate(out, kHistTop);
    out += 'V';
    appendCoordinate(out, kHistAxisY);
    out += "\"/>\n";
    const bool leftOfLine = fraction > 0.55;
    openText(out, meanX + (leftOfLine ? -3 : 3), kHistTop + 21,
             leftOfLine ? "small meantext halo end" : "small meantext halo");
    out += "mean ";
    appendShort(out, mean / unit.scale);
    out += ' ';
    out += unit.name;
    out += "</text>\n";
  }
  if (bins.gapsOffScale > 0) {
    text.clear();
    appendCount(text, bins.gapsOffScale);
    text += " off scale";
    appendText(out, kHistX + kHistWidth - 2, kHistTop + 9, "small end note halo", text);
  }
}

// One row, drawn in a group moved down to `top`.
void appendChromosome(std::string& out, const ChromosomeSummary& c, const Range& track,
                      bool basePairs, double top) {
  out += "<g transform=\"translate(0 ";
  appendCoordinate(out, top);
  out += ")\"><title>";
  appendEscaped(out, c.view->name, kTooltipLength);
  out += "</title>\n";
  if (c.placed == 0) {
    appendLabel(out, c, 0);
    appendText(out, kTrackX, kAllTop + 12, "note", "no marker has a position");
  } else {
    const ChromosomeBins bins = binChromosome(c, track);
    appendLabel(out, c, bins.largeGapCount);
    appendTracks(out, c, bins, track);
    appendHistogram(out, c, bins, basePairs);
  }
  out += "</g>\n";
}

// The swatch and caption of one legend entry at height `y`; returns where the next starts.
double appendLegendEntry(std::string& out, double x, double y, std::string_view cssClass,
                         std::string_view caption) {
  if (cssClass == "mean") {
    out += "<path class=\"mean\" d=\"M";
    appendCoordinate(out, x + 6);
    out += ' ';
    appendCoordinate(out, y - 10);
    out += "v12\"/>\n";
  } else if (cssClass == "keptTick") {
    out += "<path class=\"keptTick\" d=\"M";
    appendCoordinate(out, x + 2);
    out += ' ';
    appendCoordinate(out, y - 9);
    out += "v10m4 -10v10m5 -10v10\"/>\n";
  } else {
    appendRect(out, x, y - 9, 12, cssClass == "large" ? kLargeHeight + 1 : 10, cssClass);
  }
  appendText(out, x + 17, y, "", caption);
  // A caption's width, estimated at 6 pixels a character (the style's 10 px sans serif).
  const auto characters = static_cast<double>(
      std::count_if(caption.begin(), caption.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
  return x + 17 + characters * 6 + 16;
}

// The width of one track bin on the shared scale, as text in the scale's unit.
std::string binWidthText(const Range& track, const Unit& unit) {
  std::string text;
  // Halved first, so that the width of the widest range does not overflow.
  const double half = track.high * 0.5 - track.low * 0.5;
  appendShort(text, half / static_cast<double>(kTrackBins) * 2 / unit.scale);
  text += ' ';
  text += unit.name;
  return text;
}

// The title, the run's totals and the legend.
void appendHeader(std::string& out, const MapView& view,
                  std::span<const ChromosomeSummary> chromosomes, const Range& track) {
  std::size_t records = 0;
  std::size_t kept = 0;
  for (const ChromosomeSummary& c : chromosomes) {
    records += c.records();
    kept += c.kept();
  }
  openText(out, 10, 24, "title");
  out += "Sparsik: ";
  appendEscaped(out, view.inputPath, kTitleLength);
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
  appendGeneral(line, view.density);
  line += view.basePairs ? " per 10^6 bp \u00B7 positions in bp" : " per cM \u00B7 positions in cM";
  appendText(out, 10, 43, "sub", line);
  if (chromosomes.empty()) return;

  const std::string bin = binWidthText(track, positionUnit(view.basePairs));
  double x = 10;
  x = appendLegendEntry(out, x, 64, "all", "all markers per " + bin + " bin");
  x = appendLegendEntry(out, x, 64, "keptTick", "kept markers, one line each");
  x = appendLegendEntry(out, x, 64, "kept", "kept per bin, where a row keeps over 2000");
  x = appendLegendEntry(out, x, 64, "large", "gap over 3\u00D7 the row's mean gap");
  x = appendLegendEntry(out, x, 64, "gap", "histogram of gaps between kept markers");
  appendLegendEntry(out, x, 64, "mean", "mean gap");
  appendText(out, 10, 80, "note",
             "All rows share one scale. The number after a track is its fullest bin. "
             "A histogram reaches 3\u00D7 its row's mean gap; \u201Coff scale\u201D counts the "
             "gaps beyond that (the red marks) or below 0 (positions out of order).");
}

// Indices of the chromosomes drawn: the kMaxRows with the most records, in their order.
std::vector<std::size_t> chooseRows(std::span<const ChromosomeSummary> chromosomes) {
  std::vector<std::size_t> rows;
  if (chromosomes.size() <= kMaxRows) {
    rows.resize(chromosomes.size());
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    return rows;
  }
  // The most records first, the earlier of two alike. One walk in order keeps the kMaxRows
  // first so far in a heap whose top is the last of them, so that a million contigs are each
  // looked at once and seldom moved.
  const auto before = [&](std::size_t a, std::size_t b) {
    const std::size_t recordsA = chromosomes[a].records();
    const std::size_t recordsB = chromosomes[b].records();
    return recordsA != recordsB ? recordsA > recordsB : a < b;
  };
  rows.reserve(kMaxRows);
  for (std::size_t i = 0; i < chromosomes.size(); ++i) {
    if (rows.size() < kMaxRows) {
      rows.push_back(i);
      std::push_heap(rows.begin(), rows.end(), before);
    } else if (before(i, rows.front())) {
      std::pop_heap(rows.begin(), rows.end(), before);
      rows.back() = i;
      std::push_heap(rows.begin(), rows.end(), before);
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The note under the rows about chromosomes left out, or about an empty input.
void appendFooter(std::string& out, std::span<const ChromosomeSummary> chromosomes,
                  const std::vector<std::size_t>& rows, double top) {
  if (chromosomes.empty()) {
    appendText(out, 10, top + 20, "sub", "The input has no markers.");
    return;
  }
  if (rows.size() == chromosomes.size()) return;
  std::size_t records = 0;
  for (const ChromosomeSummary& c : chromosomes) records += c.records();
  for (std::size_t row : rows) records -= chromosomes[row].records();
  std::string line;
  appendCount(line, chromosomes.size() - rows.size());
  line += " more chromosomes with ";
  appendCount(line, records);
  line += " markers are not drawn: only the ";
  appendCount(line, rows.size());
  line += " with the most markers are.";
  appendText(out, 10, top + 42, "sub", line);
}

}  // namespace

std::string plotSvg(const MapView& view, std::size_t summariesPerTask) {
  // Each chromosome's first walk is its own: a million contigs' are made in parallel, into
  // room faulted in a huge page a task, rather than 72 MB of summaries on one thread.
  const std::size_t count = view.chromosomes.size();
  std::vector<ChromosomeSummary, UninitialisedAllocator<ChromosomeSummary>> all(count);
  faultInHugePages(all.data(), count * sizeof(ChromosomeSummary));
  runInRuns(count, summariesPerTask, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) all[i] = summarize(view.chromosomes[i]);
  });
  const std::vector<std::size_t> rows = chooseRows(all);
  std::vector<ChromosomeSummary> drawn;
  for (std::size_t row : rows) drawn.push_back(all[row]);
  const Range track = sharedRange(drawn);
  const Unit unit = positionUnit(view.basePairs);
  const double rowsBottom = kHeaderHeight + kRowHeight * static_cast<double>(rows.size());
  const double height = rowsBottom + kFooterHeight;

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
  appendEscaped(out, view.inputPath, kTooltipLength);
  out += "</title>\n";
  out += kStyle;
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  appendHeader(out, view, all, track);
  if (!drawn.empty()) {
    const double axisTop = kHeaderHeight - 4;
    appendAxis(out, track, unit, kTrackX, axisTop, kTrackWidth, 12, true, rowsBottom - axisTop);
    appendAxis(out, track, unit, kTrackX, rowsBottom + 2, kTrackWidth, 12, false);
  }
  for (std::size_t r = 0; r < drawn.size(); ++r) {
    appendChromosome(out, drawn[r], track, view.basePairs,
                     kHeaderHeight + kRowHeight * static_cast<double>(r));
  }
  appendFooter(out, all, rows, rowsBottom);
  out += "</svg>\n";
  return out;
}

std::string plotSvg(const SurveyedMap& map, const Selection& selection) {
  return plotSvg(viewOf(map, selection));
}

void writePlot(const SurveyedMap& map, const Selection& selection, OutputFile& out) {
  out.write(plotSvg(map, selection));
  out.close();
}

}  // namespace sparsik
