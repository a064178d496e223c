// The SVG picture: well-formed for any names and positions, bounded in size, and showing
// the chromosomes, tracks, gaps and notes it should.
#include "report/plot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run_error.h"

namespace sparsik {
namespace {

// Builds small marker maps by hand, renders them with plotSvg and searches the resulting SVG text
// for labels, path classes and rectangle positions. The builders append to a map and its selection
// in step, so each test starts from an empty job, adds blocks and then plots. A small XML checker,
// itself tested first, runs on nearly all pictures before their contents are examined. Expected
// numbers are worked out from the positions put in, so changing a block's count, start or step
// means recalculating the strings and pixels below it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A surveyed map and a selection, filled by hand.
struct PlotRun {
  SurveyedMap map;
  // Its keep flags run parallel to map.positions: flag i belongs to position i across all blocks,
  // so the two must grow together.
  Selection selection;
};

// Gives a job with no blocks, names or positions, which is itself a valid input for the plot. The
// path is set because the picture's title shows it.
PlotRun emptyJob(bool basePairs = false) {
  PlotRun run;
  run.map.inputPath = "input.map";
  run.map.useBasePairs = basePairs;
  run.selection.density = 2.4;
  return run;
}

// Appends a block of consecutive records named `name`, with the given positions and keep
// flags, and files it under its name as the survey does.
void addBlock(PlotRun& job, const std::string& name, const std::vector<double>& positions,
              const std::vector<bool>& keep) {
  // A failed ASSERT returns from this helper alone, before anything is appended. The calling test
  // carries on with the job unchanged.
  ASSERT_EQ(positions.size(), keep.size());
  SurveyedMap& map = job.map;
  // A linear search that reuses the index of a known name, so adding "1", "2", "1" gives three
  // blocks but two names, and the first and third block share index 0.
  std::uint32_t nameIndex = 0;
  while (nameIndex < map.chromosomeNames.size() && map.chromosomeNames[nameIndex] != name)
    ++nameIndex;
  if (nameIndex == map.chromosomeNames.size()) map.chromosomeNames.push_back(name);
  // The block records its start as the current size of map.positions, so it has to be pushed
  // before the loop below appends to that vector.
  map.blocks.push_back({nameIndex, static_cast<std::uint32_t>(map.positions.size()),
                        static_cast<std::uint32_t>(positions.size())});
  std::uint32_t kept = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    map.positions.push_back(positions[i]);
    job.selection.keep.push_back(keep[i] ? 1 : 0);
    if (keep[i]) ++kept;
  }
  // Added to rather than assigned, because a job may hold several blocks and this count covers all
  // of them.
  job.selection.keptCount += kept;
  map.totalSnps += static_cast<std::uint32_t>(positions.size());
}

// A block of `count` positions `first`, `first + step`, ..., keeping every `keepEvery`-th.
void addEvenBlock(PlotRun& job, const std::string& name, std::size_t count, double first,
                  double step, std::size_t keepEvery) {
  // The two vectors are sized once and filled by index; keepEvery must not be 0, as it is the
  // divisor of a remainder below.
  std::vector<double> positions(count);
  std::vector<bool> keep(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Multiplying the step by the index, instead of adding the step repeatedly, keeps rounding
    // errors from building up over blocks of up to two million positions.
    positions[i] = first + step * static_cast<double>(i);
    // Index 0 is kept in any non-empty block. With 1000 positions and keepEvery 10, the indexes 0,
    // 10, ..., 990 are kept, which makes 100.
    keep[i] = i % keepEvery == 0;
  }
  addBlock(job, name, positions, keep);
}

std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // The search resumes one character after the last hit, so overlapping matches would count
  // separately.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Empty when `text` is valid UTF-8 holding only characters allowed in XML 1.0.
std::string characterProblem(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone fixes the sequence length. 0xC0 and 0xC1 could only begin overlong forms
    // and bytes above 0xF4 would exceed U+10FFFF, so these get 0, as do stray continuation bytes.
    std::size_t length = b < 0x80                 ? 1
                         : b >= 0xC2 && b <= 0xDF ? 2
                         : b >= 0xE0 && b <= 0xEF ? 3
                         : b >= 0xF0 && b <= 0xF4 ? 4
                                                  : 0;
    if (length == 0 || i + length > text.size()) return "bad UTF-8 lead at " + std::to_string(i);
    // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. A one-byte character is its own code.
    std::uint32_t code = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return "bad UTF-8 continuation at " + std::to_string(i + k);
      code = code << 6 | (c & 0x3F);
    }
    // Indexed by sequence length: the lowest code that really needs that many bytes. A three-byte
    // sequence decoding to less than 0x800 is therefore overlong.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length]) return "overlong UTF-8 at " + std::to_string(i);
    // Surrogates fall into the gap between the ranges. The bytes ED A0 80 have a valid shape but
    // decode to 0xD800, so they are rejected here and not earlier.
    const bool allowed = code == 0x9 || code == 0xA || code == 0xD ||
                         (code >= 0x20 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
                         (code >= 0x10000 && code <= 0x10FFFF);
    if (!allowed) return "character not allowed in XML at " + std::to_string(i);
    i += length;
  }
  return {};
}

// Empty when `text` at `at` starts a predefined entity or a character reference.
bool startsReference(std::string_view text, std::size_t at) {
  // Near the end of the text substr returns a shorter piece, which simply compares unequal. For
  // character references just the opening "&#" is compared.
  for (std::string_view entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#"}) {
    if (text.substr(at, entity.size()) == entity) return true;
  }
  return false;
}

// A tiny well-formedness check: valid characters, one root <svg>, balanced tags, quoted
// attributes without '<', and '&' only as a reference. Empty when it finds nothing wrong.
std::string xmlProblem(std::string_view svg) {
  // Runs first, so the scan below can go byte by byte: the markup characters are ASCII and never
  // occur inside a valid multi-byte sequence.
  if (std::string problem = characterProblem(svg); !problem.empty()) return problem;
  std::vector<std::string> open;
  std::size_t roots = 0;
  std::size_t i = 0;
  // Without a closing "?>" the sum npos + 2 wraps round to 1, and the '?' found there is then
  // reported as text outside the root.
  if (svg.starts_with("<?xml")) i = svg.find("?>") + 2;
  while (i < svg.size()) {
    if (svg[i] != '<') {
      if (svg[i] == '&' && !startsReference(svg, i)) return "bare & at " + std::to_string(i);
      if (svg[i] == '>') return "bare > at " + std::to_string(i);
      // A line feed is the one character accepted outside the root element, for instance after the
      // closing tag.
      if (open.empty() && svg[i] != '\n') return "text outside the root at " + std::to_string(i);
      ++i;
      continue;
    }
    if (svg.substr(i, 4) == "<!--") {
      i = svg.find("-->", i);
      if (i == std::string_view::npos) return "unclosed comment";
      i += 3;
      continue;
    }
    const bool closing = svg.substr(i, 2) == "</";
    // The name starts after "<" or "</" and ends at a space, slash, '>' or line feed; skipping two
    // characters for a closing tag keeps its own slash from ending the name at once.
    std::size_t nameEnd = svg.find_first_of(" />\n", i + (closing ? 2 : 1));
    if (nameEnd == std::string_view::npos) return "unfinished tag";
    const std::string name(svg.substr(i + (closing ? 2 : 1), nameEnd - i - (closing ? 2 : 1)));
    if (name.empty()) return "tag without a name at " + std::to_string(i);
    std::size_t k = nameEnd;
    char quote = 0;
    // Finds the '>' that ends the tag. While quote holds an opening quote character, a '>' belongs
    // to the attribute value and is passed over, and only the same quote character closes the
    // value.
    for (; k < svg.size() && (quote != 0 || svg[k] != '>'); ++k) {
      if (quote != 0) {
        if (svg[k] == quote)
          quote = 0;
        else if (svg[k] == '<')
          return "< in an attribute at " + std::to_string(k);
        else if (svg[k] == '&' && !startsReference(svg, k))
          return "bare & in an attribute at " + std::to_string(k);
      } else if (svg[k] == '"' || svg[k] == '\'') {
        quote = svg[k];
      } else if (svg[k] == '<') {
        return "< inside a tag at " + std::to_string(k);
      }
    }
    if (k == svg.size()) return "unclosed tag " + name;
    const bool selfClosing = svg[k - 1] == '/';
    if (closing) {
      // Tags must close in reverse order of opening: in "<svg><g></svg>" the top of the stack is g
      // when </svg> arrives, so the mismatch is found there.
      if (open.empty() || open.back() != name) return "unbalanced </" + name + ">";
      open.pop_back();
    } else {
      // The counter rises only when the stack is empty, thanks to the short circuit, so nested
      // elements are not counted as roots. In "<svg/><svg/>" the second tag raises it to 2.
      if (open.empty() && ++roots > 1) return "more than one root";
      if (open.empty() && name != "svg") return "root is not svg but " + name;
      // A self-closing element never goes on the stack, since no closing tag will come to remove
      // it.
      if (!selfClosing) open.push_back(name);
    }
    i = k + 1;
  }
  if (!open.empty()) return "unclosed <" + open.back() + ">";
  if (roots != 1) return "no root element";
  return {};
}

// True when `token` appears in `text` as a word of its own (not inside another word).
bool containsWord(std::string_view text, std::string_view token) {
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (std::size_t at = text.find(token); at != std::string_view::npos;
       at = text.find(token, at + 1)) {
    // Digits and signs do not count as letters, so "-inf" and "nan,0" are found while "info" is
    // not. Both ends of the text act as word boundaries.
    const bool startsWord = at == 0 || !isLetter(text[at - 1]);
    const bool endsWord = at + token.size() == text.size() || !isLetter(text[at + token.size()]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

void expectWellFormed(const std::string& svg) {
  // Comparing with the empty string, rather than testing a bool, makes a failure print the
  // checker's message with its byte offset.
  EXPECT_EQ(xmlProblem(svg), "");
  EXPECT_FALSE(containsWord(svg, "nan")) << "a NaN was printed";
  EXPECT_FALSE(containsWord(svg, "inf")) << "an infinity was printed";
}

// The later tests rely on xmlProblem, so it must be shown to reject input too. The broken samples
// reach different branches: an unbalanced tag, a bare &, a '<' in an attribute, a control
// character, an invalid lead byte and a second root.
TEST(PlotCheck, TheCheckerCatchesBrokenXml) {
  EXPECT_EQ(xmlProblem("<svg><g></g></svg>"), "");
  EXPECT_NE(xmlProblem("<svg><g></svg>"), "");
  EXPECT_NE(xmlProblem("<svg><text>a & b</text></svg>"), "");
  EXPECT_NE(xmlProblem("<svg><text x=\"<\"/></svg>"), "");
  EXPECT_NE(xmlProblem("<svg>\x01</svg>"), "");
  EXPECT_NE(xmlProblem("<svg>\xff</svg>"), "");
  EXPECT_NE(xmlProblem("<svg/><svg/>"), "");
}

TEST(Plot, DrawsTracksHistogramAndMeanOfAChromosome) {
  PlotRun job = emptyJob();
  addEvenBlock(job, "22", 1000, 0.5, 0.1, 10);  // kept every 1 cM
  const std::string svg = plotSvg(job.map, job.selection);
  expectWellFormed(svg);
  EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_NE(svg.find("Sparsik: input.map"), std::string::npos);
  EXPECT_NE(svg.find("class=\"name\">22</text>"), std::string::npos);
  EXPECT_NE(svg.find("1000 markers"), std::string::npos);
  EXPECT_NE(svg.find("100 kept"), std::string::npos);
  // 100 kept markers leave 99 gaps of 1 cM, so none exceeds three times the mean.
  EXPECT_NE(svg.find("99 gaps, 0 over 3\u00D7 the mean"), std::string::npos);
  EXPECT_NE(svg.find(">mean 1 cM<"), std::string::npos);
  EXPECT_NE(svg.find("class=\"all\" d=\"M"), std::string::npos);
  // Including d="M in the search counts elements that carry path data, not a mere mention of the
  // class name elsewhere in the picture.
  EXPECT_EQ(countOf(svg, "class=\"keptTick\" d=\"M"), 2u);  // the legend's and the row's
  EXPECT_EQ(countOf(svg, "class=\"kept\" d=\"M"), 0u);      // 100 kept: drawn as ticks
  EXPECT_NE(svg.find("all markers per 0.209 cM bin"), std::string::npos);  // 0 to 100.4 cM
  EXPECT_NE(svg.find("class=\"gap\" d=\"M"), std::string::npos);
  EXPECT_NE(svg.find("class=\"mean\" d=\"M"), std::string::npos);
  EXPECT_NE(svg.find(">cM</text>"), std::string::npos);
  EXPECT_NE(svg.find("class=\"tick\">40</text>"), std::string::npos);  // a track tick
  EXPECT_EQ(countOf(svg, "<g transform="), 1u);
}

TEST(Plot, LabelsBasePairAxesInMegabases) {
  PlotRun job = emptyJob(true);
  addEvenBlock(job, "chr1", 5000, 1e6, 1e4, 50);  // 1 Mb to 51 Mb, kept every 0.5 Mb
  const std::string svg = plotSvg(job.map, job.selection);
  expectWellFormed(svg);
  EXPECT_NE(svg.find(">Mb</text>"), std::string::npos);
  EXPECT_NE(svg.find(">mean 0.5 Mb<"), std::string::npos);
  // The axes are labelled in Mb, yet the text still names bp, the unit of the input's positions.
  EXPECT_NE(svg.find("positions in bp"), std::string::npos);
}

TEST(Plot, EscapesNamesAndInputPath) {
  PlotRun job = emptyJob();
  job.map.inputPath = "dir/a&b<c>.map";
  addEvenBlock(job, "x<&\"'>y", 10, 1, 1, 2);
  // Each of the seven bytes after "bad" must become a U+FFFD of its own: a control character, an
  // invalid lead, the three bytes of an encoded surrogate, and a sequence cut off after two of its
  // three bytes.
  addEvenBlock(job, std::string("bad\x01\xff\xed\xa0\x80\xe2\x82", 10), 10, 1, 1, 2);
  // The explicit length of 11 is needed because the string would otherwise end at the NUL. The NUL
  // is replaced by U+FFFD, whereas the tab becomes a space.
  addEvenBlock(job, std::string("nul\0tab\tend", 11), 10, 1, 1, 2);
  addEvenBlock(job, "\xce\xb1\xce\xb2 \xef\xbf\xbe", 10, 1, 1, 2);      // alpha beta, U+FFFE
  addEvenBlock(job, "\xe1\x80\x80|\xe1\x41\x80", 10, 1, 1, 2);          // U+1000, then a bad lead
  addEvenBlock(job, "\xf0\x9f\x98\x80|\xf1\x41\x80\x80", 10, 1, 1, 2);  // U+1F600, a bad lead
  addEvenBlock(job, std::string(5000, 'n'), 10, 1, 1, 2);
  const std::string svg = plotSvg(job.map, job.selection);
  expectWellFormed(svg);
  EXPECT_NE(svg.find("dir/a&amp;b&lt;c&gt;.map"), std::string::npos);
  EXPECT_NE(svg.find("x&lt;&amp;&quot;&apos;&gt;y"), std::string::npos);
  EXPECT_NE(svg.find("bad\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD</text>"), std::string::npos);
  EXPECT_NE(svg.find("nul\uFFFDtab end"), std::string::npos);
  EXPECT_NE(svg.find("\xce\xb1\xce\xb2 \uFFFD"), std::string::npos);
  // A bad lead costs one byte only: E1 is replaced, the 41 after it survives as the letter A, and
  // the 80 left on its own is replaced too.
  EXPECT_NE(svg.find(">\xe1\x80\x80|\uFFFDA\uFFFD</text>"), std::string::npos);
  EXPECT_NE(svg.find(">\xf0\x9f\x98\x80|\uFFFDA\uFFFD\uFFFD</text>"), std::string::npos);
  EXPECT_NE(svg.find(std::string(18, 'n') + "\u2026</text>"), std::string::npos);  // shortened
  EXPECT_LT(svg.size(), 50000u);
}

TEST(Plot, EmptyInputGivesAPictureSayingSo) {
  const PlotRun job = emptyJob();
  const std::string svg = plotSvg(job.map, job.selection);
  expectWellFormed(svg);
  // The counts are still printed for an empty map, next to the sentence that replaces the rows.
  EXPECT_NE(svg.find("0 markers on 0 chromosomes"), std::string::npos);
  EXPECT_NE(svg.find("The input has no markers."), std::string::npos);
  EXPECT_EQ(countOf(svg, "<g transform="), 0u);
}

TEST(Plot, ChromosomesWithoutGapsOrPositions) {
  PlotRun job = emptyJob();
  // Four ways to have no gap to draw: a single marker, none kept, no usable position at all, and
  // three markers on one spot of which one is kept.
  addBlock(job, "one", {12.5}, {true});
  addBlock(job, "keptNone", {1, 2, 3}, {false, false, false});
  addBlock(job, "missing", {0, 0}, {true, false});
  addBlock(job, "sameSpot", {4, 4, 4}, {true, false, false});
  const std::string svg = plotSvg(job.map, job.selection);
  expectWellFormed(svg);
  EXPECT_EQ(countOf(svg, "<g transform="), 4u);
  // "one", "keptNone" and "sameSpot" get this note. "missing" gets the next one instead, because a
  // position of 0 means that there is none.
  EXPECT_EQ(countOf(svg, "fewer than two kept markers"), 3u);
  EXPECT_EQ(countOf(svg, "no marker has a position"), 1u);
  EXPECT_NE(svg.find("2 without position"), std::string::npos);
  EXPECT_NE(svg.find(">1 marker, 1 kept<"), std::string::npos);
  EXPECT_EQ(countOf(svg, "class=\"mean\" d=\"M"), 1u);  // the legend's only
}

TEST(Plot, SkipsMissingAndNonFinitePositionsAndSurvivesExtremes) {
  PlotRun job = emptyJob();
  // Negative positions are real ones, so -5, 3, 10 and 20 remain usable here, while 0 and the
  // non-finite values are dropped even where their keep flag is set.
  addBlock(job, "odd", {0, -5, kInf, 3, std::nan(""), -kInf, 10, 0, 20},
           {true, true, true, true, true, false, true, true, true});
  // The distance between the first two positions, 3.4e308, is beyond the largest double, so a
  // plain subtraction gives infinity. The next blocks go to the other extreme, with spans near or
  // below the smallest normal double.
  addBlock(job, "huge", {-1.7e308, 1.7e308, 1e-310}, {true, true, true});
  addBlock(job, "tiny", {1e-300, 2e-300, 3e-300}, {true, true, true});
  addBlock(job, "largest", {1.7976931348623157e308}, {true});
  addBlock(job, "subnormal", {4.9e-324, 1e-323}, {true, true});
  addBlock(job, "descending", {30, 20, 10}, {true, true, true});
  addBlock(job, "equalGaps", {1, 2, 3, 4}, {true, true, true, true});
  const std::string svg = plotSvg(job.map, job.selection);
  expectWellFormed(svg);
  EXPECT_NE(svg.find("5 without position"), std::string::npos);  // 0, inf, nan, -inf, 0
  EXPECT_NE(svg.find(">mean 1 cM<"), std::string::npos);
  // Gaps follow the input order without sorting: 30, 20, 10 gives two gaps of -10, and the mean
  // keeps its sign.
  EXPECT_NE(svg.find(">mean -10 cM<"), std::string::npos);
}

TEST(Plot, ANameInSeveralBlocksIsOneChromosome) {
  PlotRun job = emptyJob();
  addEvenBlock(job, "1", 1000, 1, 0.1, 10);
  addEvenBlock(job, "2", 500, 1, 0.1, 10);
  // The last kept marker of the first block lies at 100 and this block starts at 101, so the gap
  // across the boundary counts as well: 100 + 50 kept markers give 149 gaps.
  addEvenBlock(job, "1", 500, 101, 0.1, 10);
  const std::string svg = plotSvg(job.map, job.selection);
  expectWellFormed(svg);
  EXPECT_EQ(countOf(svg, "<g transform="), 2u);
  EXPECT_EQ(countOf(svg, "class=\"name\">1</text>"), 1u);
  EXPECT_NE(svg.find("1500 markers"), std::string::npos);
  EXPECT_NE(svg.find("150 kept"), std::string::npos);
  EXPECT_NE(svg.find("149 gaps"), std::string::npos);
  EXPECT_LT(svg.find("class=\"name\">1</text>"), svg.find("class=\"name\">2</text>"));
}

TEST(Plot, SizeDependsOnChromosomesNotMarkers) {
  PlotRun small = emptyJob();
  // Both maps cover about 100 cM and keep 100 markers 1 cM apart (20 × 0.05 and 20000 × 0.00005).
  // Only the number of markers differs, by a factor of 1000, so any growth in size comes from
  // that.
  addEvenBlock(small, "1", 2000, 0.001, 0.05, 20);
  PlotRun large = emptyJob();
  addEvenBlock(large, "1", 2000000, 0.001, 0.00005, 20000);
  const std::string smallSvg = plotSvg(small.map, small.selection);
  const std::string largeSvg = plotSvg(large.map, large.selection);
  expectWellFormed(largeSvg);
  EXPECT_LT(largeSvg.size(), 30000u);
  EXPECT_LT(largeSvg.size(), smallSvg.size() + 5000);

  PlotRun many = emptyJob();
  for (int c = 1; c <= 20; ++c) addEvenBlock(many, std::to_string(c), 100000, 0.001, 0.002, 400);
  const std::string manySvg = plotSvg(many.map, many.selection);
  expectWellFormed(manySvg);
  EXPECT_LT(manySvg.size(), 20u * 30000u);
}

TEST(Plot, DrawsAtMostAHundredChromosomesTheLargest) {
  PlotRun job = emptyJob();
  for (int c = 0; c < 150; ++c) {
    std::string name = "c";
    name += std::to_string(c);  // not "c" + ...: GCC 12 warns falsely of an overlapping copy
    addEvenBlock(job, name, c == 149 ? 50 : 10, 1, 1, 2);
  }
  const std::string svg = plotSvg(job.map, job.selection);
  expectWellFormed(svg);
  EXPECT_EQ(countOf(svg, "<g transform="), 100u);
  EXPECT_NE(svg.find("class=\"name\">c149</text>"), std::string::npos);  // the largest
  // Besides c149 there is room for 99 of the equally large chromosomes. Ties go to the earlier
  // ones, so c0 to c98 are drawn and c99 is the first left out; the 50 omitted have 10 markers
  // each, hence 500.
  EXPECT_EQ(svg.find("class=\"name\">c99</text>"), std::string::npos);   // left out
  EXPECT_NE(svg.find("50 more chromosomes with 500 markers are not drawn"), std::string::npos);
  // The rows' summaries made in parallel tasks of one and of seven chromosomes are the same.
  const MapView view = viewOf(job.map, job.selection);
  for (std::size_t perTask : {std::size_t{1}, std::size_t{7}}) {
    EXPECT_EQ(plotSvg(view, perTask), svg) << perTask;
  }
}

// The x and width attributes of the rect elements with class `cssClass`, in order.
std::vector<std::pair<double, double>> rectsOf(const std::string& svg, std::string_view cssClass) {
  std::vector<std::pair<double, double>> rects;
  // The search relies on the attribute order in the output: x right after "<rect", class last,
  // width between them. Writing the attributes in another order breaks this helper, not the
  // picture.
  const std::string suffix = "\" class=\"" + std::string(cssClass) + "\"/>";
  for (std::size_t end = svg.find(suffix); end != std::string::npos;
       end = svg.find(suffix, end + 1)) {
    const std::size_t start = svg.rfind("<rect x=\"", end);
    const std::string element = svg.substr(start, end - start);
    // Skips the nine characters of the opening up to the quote; stod then reads the number and
    // stops at the closing quote.
    const double x = std::stod(element.substr(9));
    const double width = std::stod(element.substr(element.find("width=\"") + 7));
    rects.emplace_back(x, width);
  }
  return rects;
}

TEST(Plot, RowsShareOneScaleFromZero) {
  PlotRun job = emptyJob();
  addEvenBlock(job, "long", 101, 0, 1, 10);   // 0 (missing) to 100 cM
  addEvenBlock(job, "short", 51, 50, 1, 10);  // 50 to 100 cM
  addEvenBlock(job, "half", 50, 1, 1, 10);    // 1 to 50 cM
  const std::string svg = plotSvg(job.map, job.selection);
  expectWellFormed(svg);
  const auto bands = rectsOf(svg, "band");
  // Two track bands a row, then the histogram's: the long row spans 1 to 100 cM of 900 px
  // from x = 200.
  ASSERT_EQ(bands.size(), 9u);
  // 900 px for 0 to 100 cM is 9 px per cM. A start at 1 cM lands on 200 + 9 = 209 and the 99 cM up
  // to 100 are 891 px wide; the short row starts at 200 + 450 = 650.
  EXPECT_NEAR(bands[0].first, 209, 0.05);
  EXPECT_NEAR(bands[0].second, 891, 0.05);
  EXPECT_NEAR(bands[3].first, 650, 0.05);
  EXPECT_NEAR(bands[3].second, 450, 0.05);
  EXPECT_NEAR(bands[6].first, 209, 0.05);
  EXPECT_NEAR(bands[6].second, 441, 0.05);
  EXPECT_EQ(bands[1], bands[0]);  // the kept track over the same extent
  // One axis at the top and one at the bottom, both in cM.
  EXPECT_EQ(countOf(svg, ">cM</text>"), 2u + 3u);  // and one under each histogram
  EXPECT_EQ(countOf(svg, "class=\"tick\">100</text>"), 2u);
}

TEST(Plot, KeptMarkersAreTicksUpToTwoThousandElseADensity) {
  struct Case {
    std::size_t kept;
    bool ticks;
  };
  // 2000 and 2001 stand on either side of the limit, which itself still gives ticks.
  for (const Case c : {Case{1, true}, Case{2000, true}, Case{2001, false}}) {
    PlotRun job = emptyJob();
    // Twice as many markers as wanted, keeping every second one, gives exactly c.kept kept
    // markers.
    addEvenBlock(job, "1", c.kept * 2, 1, 0.01, 2);
    const std::string svg = plotSvg(job.map, job.selection);
    expectWellFormed(svg);
    // The legend contributes one tick path in all cases, so a row drawn as a density leaves a
    // count of 1.
    EXPECT_EQ(countOf(svg, "class=\"keptTick\" d=\"M"), c.ticks ? 2u : 1u) << c.kept;
    EXPECT_EQ(countOf(svg, "class=\"kept\" d=\"M"), c.ticks ? 0u : 1u) << c.kept;
    if (c.ticks) {
      // One tick a kept marker: they are at least 0.1 px apart here.
      const std::size_t row = svg.rfind("class=\"keptTick\" d=\"M");
      // Starts beyond the quote that opens the path data, so the next quote found is the one that
      // closes it.
      const std::size_t end = svg.find('"', row + 22);
      EXPECT_EQ(countOf(std::string_view(svg).substr(row, end - row), "v16"), c.kept);
    }
  }
}

TEST(Plot, MarksGapsOverThreeTimesTheMeanAndCountsThemOffScale) {
  PlotRun job = emptyJob();
  // Kept every 1 cM from 1 to 30, then one gap of 30 cM to 60: the mean is 59 / 30 cM.
  std::vector<double> positions;
  for (int p = 1; p <= 30; ++p) positions.push_back(p);
  positions.push_back(60);
  addBlock(job, "1", positions, std::vector<bool>(positions.size(), true));
  addEvenBlock(job, "even", 10, 1, 1, 1);
  const std::string svg = plotSvg(job.map, job.selection);
  expectWellFormed(svg);
  // The mean is about 1.97 cM and three times that is 5.9, so the gap of 30 is marked and the 29
  // gaps of 1 are not.
  EXPECT_NE(svg.find("30 gaps, 1 over 3\u00D7 the mean"), std::string::npos);
  EXPECT_NE(svg.find("9 gaps, 0 over 3\u00D7 the mean"), std::string::npos);
  EXPECT_NE(svg.find(">1 off scale<"), std::string::npos);
  EXPECT_EQ(countOf(svg, "off scale<"), 1u);
  const auto large = rectsOf(svg, "large");
  // Asserted rather than expected, since large[1] is read next and would be out of bounds with
  // fewer elements.
  ASSERT_EQ(large.size(), 2u);  // the legend's, and the gap from 30 to 60 cM of 0 to 60
  EXPECT_NEAR(large[1].first, 200 + 450, 1);
  EXPECT_NEAR(large[1].second, 450, 1.5);
  EXPECT_NE(svg.find("\u201Coff scale\u201D counts the gaps beyond"), std::string::npos);
}

TEST(Plot, AxisTicksAndUnits) {
  struct Case {
    const char* what;
    bool basePairs;
    std::vector<double> positions;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      // 0 to 120 cM over 12 wanted ticks: a step of 10 and the tick at the end.
      {"cM ticks", false, {1, 60, 120}, {"class=\"tick\">10</text>", "class=\"tick\">120</text>"}},
      // Gaps of 10 bp: the histogram's axis and mean in bp.
      {"bp gaps", true, {1000, 1010, 1020, 1030}, {">mean 10 bp<", ">bp</text>", ">Mb</text>"}},
  };
  for (const Case& c : cases) {
    PlotRun job = emptyJob(c.basePairs);
    addBlock(job, "1", c.positions, std::vector<bool>(c.positions.size(), true));
    const std::string svg = plotSvg(job.map, job.selection);
    expectWellFormed(svg);
    for (const std::string& part : c.parts)
      EXPECT_NE(svg.find(part), std::string::npos) << c.what << ": " << part;
  }
}

TEST(Plot, LargeGapAtTheStartOfTheScaleAndGapsAroundAMeanOfZero) {
  PlotRun job = emptyJob();
  // From -10 (the scale's start) a gap of 30, then nine of 1: the mean is 3.9.
  std::vector<double> positions = {-10};
  for (int p = 20; p <= 29; ++p) positions.push_back(p);
  addBlock(job, "1", positions, std::vector<bool>(positions.size(), true));
  // Gaps of 5 and -5: the mean is 0, so the histogram spans -5 to 5 and nothing is off it.
  addBlock(job, "2", {10, 15, 10}, {true, true, true});
  const std::string svg = plotSvg(job.map, job.selection);
  expectWellFormed(svg);
  const auto large = rectsOf(svg, "large");
  ASSERT_EQ(large.size(), 2u);  // the legend's and the gap from -10 to 20
  EXPECT_NEAR(large[1].first, 200, 0.05);
  // The scale runs from -10 to 29, which is 39 cM, so the gap of 30 takes 30/39 of 900 px, about
  // 692 px.
  EXPECT_NEAR(large[1].second, 900.0 * 30 / 39, 1.5);
  EXPECT_EQ(countOf(svg, "off scale<"), 1u);  // row 1's gap of 30; none on row 2
  // Three times a mean of 0 is 0, yet the gap of 5 must not be counted as exceeding it.
  EXPECT_NE(svg.find("2 gaps, 0 over 3\u00D7 the mean"), std::string::npos);
}

TEST(Plot, WritePlotWritesTheFileOrThrows) {
  PlotRun job = emptyJob();
  addEvenBlock(job, "22", 100, 1, 0.1, 10);
  // The process id keeps test processes running at the same time from writing to one file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("sparsik_plot_test_" + std::to_string(::getpid()) + ".svg");
  {
    // The inner scope destroys the output object after the commit and before the file is read
    // back.
    OutputFile out(path.string());
    writePlot(job.map, job.selection, out);
    out.commit();
  }
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // Removed before the comparison, so a mismatch leaves no file behind in the temporary directory.
  std::filesystem::remove(path);
  EXPECT_EQ(written, plotSvg(job.map, job.selection));
  // Opening and writing both stand inside the block, so the test accepts a RunError from either
  // step.
  EXPECT_THROW(
      {
        OutputFile out("/nonexistent-directory/plot.svg");
        writePlot(job.map, job.selection, out);
      },
      RunError);
}

}  // namespace
}  // namespace sparsik

namespace sparsik {
namespace {

// Whole ticks get whole labels: ten-cM steps print as 10, 20, not 10.0, 20.0.
TEST(Plot, TickLabelsCarryOnlyTheDigitsTheStepNeeds) {
  PlotRun job = emptyJob();
  addEvenBlock(job, "22", 1000, 0.5, 0.1, 10);  // 0.5 to 100.4 cM
  const std::string svg = plotSvg(job.map, job.selection);
  // The angle brackets pin down the complete label: a bare 10 would also match inside "100" or
  // "1000 markers".
  EXPECT_NE(svg.find(">10<"), std::string::npos);
  EXPECT_EQ(svg.find(">10.0<"), std::string::npos);
}

}  // namespace
}  // namespace sparsik
