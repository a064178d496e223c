#include "engine/genetic_map.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/map_source.h"
#include "engine/number_parse.h"
#include "engine/run_error.h"
#include "engine/worker_pool.h"

namespace sparsik {

std::string cannotReadGeneticMapMessage(const std::string& path) {
  return "Cannot read genetic map file: " + path + "!\n";
}

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
  throw RunError(cannotReadGeneticMapMessage(path) + reason + "\n");
}

// The input's "Cannot read map file" errors of MapSource, told as genetic-map errors.
[[noreturn]] void rethrowAsGeneticMap(const std::string& path, const RunError& error) {
  const std::string message = error.what();
  const std::string inputPrefix = cannotReadMessage(path);
  if (message.starts_with(inputPrefix)) {
    throw RunError(cannotReadGeneticMapMessage(path) + message.substr(inputPrefix.size()));
  }
  throw error;
}

// The decoded bytes of a map file, appended to a buffer as they are needed.
class DecodedFile {
 public:
  explicit DecodedFile(const std::string& path) : path_(path) {
    try {
      source_ = MapSource::open(path);
    } catch (const RunError& error) {
      rethrowAsGeneticMap(path, error);
    }
  }

  // Appends decoded bytes to `buffer` until it holds `size` bytes or the file has ended.
  void fill(std::string& buffer, std::size_t size) {
    while (!ended_ && buffer.size() < size) {
      const std::size_t kept = buffer.size();
      buffer.resize(size);
      std::size_t got = 0;
      try {
        got = source_.read(buffer.data() + kept, size - kept);
      } catch (const RunError& error) {
        rethrowAsGeneticMap(path_, error);
      }
      buffer.resize(kept + got);
      ended_ = got == 0;
    }
  }

  [[nodiscard]] bool ended() const { return ended_; }

 private:
  std::string path_;
  MapSource source_;
  bool ended_ = false;
};

// The white-space separated fields of a line, at most `kMaxFields` of them counted in full.
constexpr std::size_t kMaxFields = 8;
struct Fields {
  std::array<std::string_view, kMaxFields> field;
  std::size_t count = 0;  ///< every field of the line, even past kMaxFields
};

Fields splitFields(std::string_view line) {
  Fields out;
  std::size_t k = 0;
  while (k < line.size()) {
    while (k < line.size() && isSpaceByte(line[k])) ++k;
    if (k == line.size()) break;
    const std::size_t begin = k;
    while (k < line.size() && !isSpaceByte(line[k])) ++k;
    if (out.count < kMaxFields) out.field[out.count] = line.substr(begin, k - begin);
    ++out.count;
  }
  return out;
}

// Where a layout keeps its columns.
struct LayoutColumns {
  GeneticMapLayout layout;
  std::array<std::string_view, 4> header;  ///< empty for the headerless PLINK map
  std::size_t fieldCount;
  int chromosome;  ///< -1: the file holds one chromosome, named by the caller
  int basePairs;
  int centiMorgans;
};

constexpr std::array<LayoutColumns, 5> kLayouts = {{
    {GeneticMapLayout::shapeit, {"pos", "chr", "cM", ""}, 3, 1, 0, 2},
    {GeneticMapLayout::combined,
     {"chr", "position", "COMBINED_rate(cM/Mb)", "Genetic_Map(cM)"},
     4,
     0,
     1,
     3},
    {GeneticMapLayout::hapMap,
     {"Chromosome", "Position(bp)", "Rate(cM/Mb)", "Map(cM)"},
     4,
     0,
     1,
     3},
    {GeneticMapLayout::perChromosome,
     {"position", "COMBINED_rate(cM/Mb)", "Genetic_Map(cM)", ""},
     3,
     -1,
     0,
     2},
    {GeneticMapLayout::plinkMap, {"", "", "", ""}, 4, 0, 3, 2},
}};

constexpr const char* kKnownLayouts =
    "its first line is none of the headers `pos chr cM`, "
    "`chr position COMBINED_rate(cM/Mb) Genetic_Map(cM)`, "
    "`Chromosome Position(bp) Rate(cM/Mb) Map(cM)`, "
    "`position COMBINED_rate(cM/Mb) Genetic_Map(cM)` (one file per chromosome, named with @), "
    "nor a row of a PLINK map (chromosome, name, cM, bp)";

// True when `text` is a whole decimal number.
bool isNumber(std::string_view text) {
  return !text.empty() && decimalPrefixLength(text) == text.size();
}

// True when `fields` are the header of `columns` (which the PLINK map has none of).
bool isHeader(const LayoutColumns& columns, const Fields& fields) {
  if (columns.layout == GeneticMapLayout::plinkMap || fields.count != columns.fieldCount) {
    return false;
  }
  for (std::size_t f = 0; f < columns.fieldCount; ++f) {
    if (fields.field[f] != columns.header[f]) return false;
  }
  return true;
}

// The layout the first line tells; nullptr for none.
const LayoutColumns* detectLayout(const Fields& first) {
  for (const LayoutColumns& columns : kLayouts) {
    if (isHeader(columns, first)) return &columns;
    const bool plinkRow = columns.layout == GeneticMapLayout::plinkMap &&
                          first.count == columns.fieldCount && isNumber(first.field[2]) &&
                          isNumber(first.field[3]);
    if (plinkRow) return &columns;
  }
  return nullptr;
}

std::string lineReason(std::uint64_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// The value of the field `text` of a row; false, with `reason` set, unless it is a whole,
// finite number.
bool rowNumber(std::string_view text, const char* what, double& value, std::string& reason) {
  value = isNumber(text) ? parseDecimal(text) : std::nan("");
  if (std::isfinite(value)) return true;
  reason = std::string("the ") + what + " `" + std::string(text) + "` is not a finite number";
  return false;
}

bool startsWithChr(std::string_view name) {
  return name.size() > 3 && (name[0] == 'c' || name[0] == 'C') &&
         (name[1] == 'h' || name[1] == 'H') && (name[2] == 'r' || name[2] == 'R');
}

std::string upperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Other spellings a per-chromosome file of the input chromosome `name` may be named by, the
// name itself first.
std::vector<std::string> fileSpellings(const std::string& name) {
  std::vector<std::string> out{name};
  auto add = [&out](std::string spelling) {
    if (std::find(out.begin(), out.end(), spelling) == out.end())
      out.push_back(std::move(spelling));
  };
  const std::string key = chromosomeKey(name);
  if (key == "23") add("X");
  if (key == "24") add("Y");
  if (key == "25") add("XY");
  if (key == "26") {
    add("MT");
    add("M");
  }
  add(key);
  return out;
}

std::string replaceAll(std::string_view pattern, std::string_view by) {
  std::string out;
  for (char c : pattern) {
    if (c == '@') {
      out += by;
    } else {
      out += c;
    }
  }
  return out;
}

// The first existing file of the pattern for the input chromosome `name`, if any.
std::optional<std::string> perChromosomeFile(const std::string& pattern, const std::string& name) {
  for (const std::string& spelling : fileSpellings(name)) {
    std::string path = replaceAll(pattern, spelling);
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) return path;
  }
  return std::nullopt;
}

// The mean rate, or 0 when it cannot be formed.
double meanRateOf(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() < 2) return 0.0;
  const double span = x.back() - x.front();
  const double rate = (y.back() - y.front()) / span;
  return std::isfinite(rate) && rate > 0 ? rate : 0.0;
}

}  // namespace

double MapChromosome::meanRate() const {
  return meanRateOf(basePairs, centiMorgans);
}

std::string chromosomeKey(std::string_view name) {
  if (startsWithChr(name)) name.remove_prefix(3);
  const std::string upper = upperCase(name);
  if (upper == "X") return "23";
  if (upper == "Y") return "24";
  if (upper == "XY") return "25";
  if (upper == "M" || upper == "MT") return "26";
  return std::string(name);
}

bool sameChromosome(std::string_view a, std::string_view b) {
  return a == b || chromosomeKey(a) == chromosomeKey(b);
}

std::size_t GeneticMap::chromosomeIndex(std::string_view name) {
  auto found = exact_.find(std::string(name));
  if (found != exact_.end()) return found->second;
  const std::size_t index = chromosomes_.size();
  chromosomes_.push_back(MapChromosome{std::string(name), {}, {}});
  exact_.emplace(std::string(name), index);
  byKey_.emplace(chromosomeKey(name), index);  // the first of a key stays
  return index;
}

const MapChromosome* GeneticMap::find(std::string_view inputName) const {
  auto exact = exact_.find(std::string(inputName));
  if (exact != exact_.end()) return &chromosomes_[exact->second];
  auto byKey = byKey_.find(chromosomeKey(inputName));
  return byKey != byKey_.end() ? &chromosomes_[byKey->second] : nullptr;
}

std::vector<std::string> GeneticMap::missingChromosomes(
    std::span<const std::string> inputChromosomes) const {
  std::vector<std::string> out;
  for (const std::string& name : inputChromosomes) {
    if (find(name) == nullptr) out.push_back(name);
  }
  return out;
}

// One row of a map file, as read.
struct GeneticMapRow {
  std::string_view chromosome;
  double basePairs;
  double centiMorgans;
  std::string_view basePairsText;
  std::string_view centiMorgansText;
  std::uint64_t line;   ///< from 0 at the first line of the run of lines it was read in
  bool sameChromosome;  ///< the row before it in its run has the same chromosome name
};

// The rows of a run of whole lines, parsed by one task.
struct ParsedLines {
  std::vector<GeneticMapRow> rows;
  std::uint64_t lines = 0;  ///< lines in the run
  std::string error;        ///< why the row at errorLine is bad, or empty
  std::uint64_t errorLine = 0;
};

namespace {

// The row of `fields` in the layout `columns`; false with `reason` set for a bad row.
bool parseRow(const LayoutColumns& columns, const Fields& fields, const std::string* oneChromosome,
              GeneticMapRow& row, std::string& reason) {
  if (fields.count != columns.fieldCount) {
    reason = "expected " + std::to_string(columns.fieldCount) + " fields, found " +
             std::to_string(fields.count);
    return false;
  }
  const auto at = [&fields](int column) { return fields.field[static_cast<std::size_t>(column)]; };
  row.chromosome =
      columns.chromosome >= 0 ? at(columns.chromosome) : std::string_view(*oneChromosome);
  row.basePairsText = at(columns.basePairs);
  row.centiMorgansText = at(columns.centiMorgans);
  return rowNumber(row.basePairsText, "base-pair position", row.basePairs, reason) &&
         rowNumber(row.centiMorgansText, "cM position", row.centiMorgans, reason);
}

// Parses the whole lines `text` into `out`, up to the first bad row.
void parseLines(std::string_view text, const LayoutColumns& columns,
                const std::string* oneChromosome, ParsedLines& out) {
  std::size_t begin = 0;
  std::uint64_t line = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const Fields fields = splitFields(text.substr(begin, end - begin));
    // The header again, where maps of one chromosome each were joined with cat.
    if (fields.count > 0 && !isHeader(columns, fields)) {
      GeneticMapRow row{};
      if (!parseRow(columns, fields, oneChromosome, row, out.error)) {
        out.errorLine = line;
        return;
      }
      row.line = line;
      row.sameChromosome = !out.rows.empty() && out.rows.back().chromosome == row.chromosome;
      out.rows.push_back(row);
    }
    ++line;
    begin = end + 1;
  }
  out.lines = line;
}

// Cuts `text`, whole lines, into runs of whole lines of about `size` bytes.
std::vector<std::string_view> cutAtLines(std::string_view text, std::size_t size) {
  std::vector<std::string_view> runs;
  while (!text.empty()) {
    std::size_t end = text.size();
    if (size < text.size()) {
      const std::size_t lineEnd = text.find('\n', size - 1);
      if (lineEnd != std::string_view::npos) end = lineEnd + 1;
    }
    runs.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return runs;
}

// Appends a row to its chromosome, refusing one out of order.
void checkAndAppend(const std::string& path, MapChromosome& target, const GeneticMapRow& row,
                    std::uint64_t line) {
  if (!target.basePairs.empty()) {
    if (!(row.basePairs > target.basePairs.back())) {
      fail(path,
           lineReason(line, "the base-pair position " + std::string(row.basePairsText) +
                                " is not above the one before it on chromosome " + target.name));
    }
    if (row.centiMorgans < target.centiMorgans.back()) {
      fail(path, lineReason(line, "the cM position " + std::string(row.centiMorgansText) +
                                      " is below the one before it on chromosome " + target.name));
    }
  }
  target.basePairs.push_back(row.basePairs);
  target.centiMorgans.push_back(row.centiMorgans);
}

// The one-chromosome layout comes with a pattern, and only it.
void checkPattern(const std::string& path, const LayoutColumns& columns, bool fromPattern) {
  const bool perChromosome = columns.layout == GeneticMapLayout::perChromosome;
  if (perChromosome && !fromPattern) {
    fail(path,
         "this layout holds one chromosome per file: name the files with @ for the "
         "chromosome, e.g. genetic_map_chr@_combined_b37.txt");
  }
  if (!perChromosome && fromPattern) {
    fail(path,
         "a file name with @ is for maps of one chromosome per file, with the header "
         "`position COMBINED_rate(cM/Mb) Genetic_Map(cM)`");
  }
}

// The layout a file's first line tells; fails for none, and for a layout that does not go
// with the way the file was named.
const LayoutColumns& layoutOf(const std::string& path, std::string_view firstLine,
                              bool fromPattern) {
  const LayoutColumns* columns = detectLayout(splitFields(firstLine));
  if (columns == nullptr) fail(path, kKnownLayouts);
  checkPattern(path, *columns, fromPattern);
  return *columns;
}

}  // namespace

std::uint64_t GeneticMap::appendLines(const std::string& path, const ParsedLines& parsed,
                                      std::uint64_t firstLine) {
  for (const GeneticMapRow& row : parsed.rows) {
    // Rows of one chromosome come together: the last one's index is kept at hand, and the
    // parse has already compared each row's name with the one before it in its run.
    if (current_ >= chromosomes_.size() ||
        (!row.sameChromosome && chromosomes_[current_].name != row.chromosome)) {
      current_ = chromosomeIndex(row.chromosome);
    }
    checkAndAppend(path, chromosomes_[current_], row, firstLine + row.line);
  }
  if (!parsed.error.empty()) fail(path, lineReason(firstLine + parsed.errorLine, parsed.error));
  return firstLine + parsed.lines;
}

GeneticMapLayout GeneticMap::readFile(const std::string& path, const std::string* oneChromosome,
                                      const GeneticMapSizes& sizes) {
  DecodedFile file(path);
  std::string text;
  // The first line tells the layout: read until it is whole.
  std::size_t firstEnd = std::string::npos;
  while (firstEnd == std::string::npos && !file.ended()) {
    file.fill(text, text.size() + sizes.chunk);
    firstEnd = text.find('\n');
  }
  if (text.empty()) fail(path, "the file is empty");
  const LayoutColumns& columns =
      layoutOf(path, std::string_view(text).substr(0, firstEnd), oneChromosome != nullptr);
  // A header line is passed over; the first line of a PLINK map is a row.
  std::size_t start = 0;
  std::uint64_t line = 1;
  if (columns.layout != GeneticMapLayout::plinkMap) {
    start = firstEnd == std::string::npos ? text.size() : firstEnd + 1;
    line = 2;
  }
  current_ = chromosomes_.size();
  std::string next;  // the chunk after the one being parsed, read meanwhile
  for (;;) {
    // The whole lines at hand, parsed in runs in parallel, then stored in file order. The
    // next chunk is read on a thread of its own meanwhile, so reading and parsing overlap;
    // nothing else touches `file` or `next` until it is done.
    const bool last = file.ended();
    std::size_t end = text.size();
    if (!last) {
      const std::size_t lastBreak = text.rfind('\n');
      end = lastBreak == std::string::npos || lastBreak < start ? start : lastBreak + 1;
    }
    // The next text is the unfinished line, then the next chunk: the line goes first, so
    // that the chunk is read into its place and never copied.
    std::future<void> reading;
    if (!last) {
      next.assign(text, end);
      reading = std::async(std::launch::async, [&] { file.fill(next, next.size() + sizes.chunk); });
    }
    const std::vector<std::string_view> runs =
        cutAtLines(std::string_view(text).substr(start, end - start), sizes.segment);
    std::vector<ParsedLines> parsed(runs.size());
    runParallel(runs.size(),
                [&](std::size_t r) { parseLines(runs[r], columns, oneChromosome, parsed[r]); });
    for (const ParsedLines& lines : parsed) line = appendLines(path, lines, line);
    if (last) break;
    reading.get();
    text.swap(next);
    next.clear();
    start = 0;
  }
  return columns.layout;
}

void GeneticMap::readPattern(const std::string& pattern,
                             std::span<const std::string> inputChromosomes,
                             const GeneticMapSizes& sizes) {
  std::string firstLooked;
  bool anyFile = false;
  for (const std::string& name : inputChromosomes) {
    if (exact_.count(name) != 0) continue;  // a name that recurs
    if (firstLooked.empty()) firstLooked = replaceAll(pattern, name);
    const std::optional<std::string> file = perChromosomeFile(pattern, name);
    if (!file) continue;
    anyFile = true;
    readFile(*file, &name, sizes);
  }
  if (!anyFile && !inputChromosomes.empty()) {
    fail(pattern,
         "no file of this name exists for any chromosome of the input (the first looked for: " +
             firstLooked + ")");
  }
}

GeneticMap GeneticMap::load(const std::string& fileOrPattern,
                            std::span<const std::string> inputChromosomes, GeneticMapSizes sizes) {
  GeneticMap map;
  map.name_ = fileOrPattern;
  if (fileOrPattern.find('@') == std::string::npos) {
    map.layout_ = map.readFile(fileOrPattern, nullptr, sizes);
  } else {
    map.layout_ = GeneticMapLayout::perChromosome;
    map.readPattern(fileOrPattern, inputChromosomes, sizes);
  }
  // A chromosome is in the map from its first row on (a file without rows adds none).
  const bool anyFound = std::any_of(inputChromosomes.begin(), inputChromosomes.end(),
                                    [&map](const std::string& name) { return map.find(name); });
  if (!inputChromosomes.empty() && !anyFound) {
    throw RunError("No chromosome of the input is in the genetic map: " + fileOrPattern + "!\n");
  }
  return map;
}

namespace {

// The number of map points at or below `bp`, looked for from `from` on (the points below
// `from` are known to be at or below it): exponential steps, then a binary search.
std::size_t pointsUpTo(const std::vector<double>& x, std::size_t from, double bp) {
  if (from == x.size() || x[from] > bp) return from;
  std::size_t low = from;  // x[low] <= bp
  std::size_t step = 1;
  std::size_t high = low + 1;
  while (high < x.size() && x[high] <= bp) {
    low = high;
    step *= 2;
    high = low + step;
  }
  high = std::min(high, x.size());
  return static_cast<std::size_t>(std::upper_bound(x.begin() + static_cast<std::ptrdiff_t>(low),
                                                   x.begin() + static_cast<std::ptrdiff_t>(high),
                                                   bp) -
                                  x.begin());
}

// Never below 0, and 0 rather than -0 (or NaN).
double nonNegative(double value) {
  return value > 0 ? value : 0.0;
}

// The cM at `bp`, given that `below` map points are at or below it.
double centiMorgansAt(const MapChromosome& map, double rate, std::size_t below, double bp) {
  const std::vector<double>& x = map.basePairs;
  const std::vector<double>& y = map.centiMorgans;
  if (below == 0) {
    return nonNegative(rate > 0 ? y.front() - (x.front() - bp) * rate : y.front());
  }
  const std::size_t left = below - 1;
  if (bp == x[left]) return nonNegative(y[left]);
  if (below == x.size())
    return nonNegative(rate > 0 ? y.back() + (bp - x.back()) * rate : y.back());
  return nonNegative(y[left] + (y[below] - y[left]) * ((bp - x[left]) / (x[below] - x[left])));
}

}  // namespace

void interpolate(const MapChromosome* map, std::span<const double> basePairs,
                 std::span<double> centiMorgans, std::span<std::uint8_t> missing) {
  const bool usable = map != nullptr && !map->basePairs.empty();
  const double rate = usable ? map->meanRate() : 0.0;
  std::size_t below = 0;
  double previous = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < basePairs.size(); ++k) {
    const double bp = basePairs[k];
    if (!usable || bp == 0) {
      centiMorgans[k] = 0.0;
      missing[k] = 1;
      continue;
    }
    // A decrease starts the walk again from the first point.
    if (bp < previous) below = 0;
    below = pointsUpTo(map->basePairs, below, bp);
    previous = bp;
    centiMorgans[k] = centiMorgansAt(*map, rate, below, bp);
    missing[k] = 0;
  }
}

void appendFixed6(std::string& out, double value) {
  // The longest text is that of -DBL_MAX: a sign, 309 digits, the point and six decimals.
  std::array<char, 330> text{};
  const std::to_chars_result result =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 6);
  out.append(text.data(), result.ptr);
}

}  // namespace sparsik
