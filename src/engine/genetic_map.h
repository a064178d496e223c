// Genetic maps: the cM position of a base-pair position, interpolated on the points of a map
// read from a file (plain, gzip or Zstandard, told by content, like the input).
//
// Layouts, told apart by the first line of the file:
//   `pos chr cM`                                            (bp, chromosome, cM)
//   `chr position COMBINED_rate(cM/Mb) Genetic_Map(cM)`     (chromosome, bp, rate, cM)
//   `Chromosome Position(bp) Rate(cM/Mb) Map(cM)`           (HapMap II: chr22, bp, rate, cM)
//   `position COMBINED_rate(cM/Mb) Genetic_Map(cM)`         (bp, rate, cM; one chromosome per
//                                                            file, named by a pattern with @)
//   no header, 4 columns                                    (a PLINK map: chromosome, name,
//                                                            cM, bp)
// The rate columns are not used: positions between points are interpolated from the points.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sparsik {

struct ParsedLines;  // the rows of a run of lines, while a file is read

/// The sizes a map file is read in. The defaults suit whole-genome maps; tests make them tiny
/// so that every chunk and run edge is crossed on a small map.
struct GeneticMapSizes {
  std::size_t chunk = std::size_t{8} << 20;      ///< decoded bytes read at a time
  std::size_t segment = std::size_t{256} << 10;  ///< bytes of lines one parsing task takes
};

enum class GeneticMapLayout { shapeit, combined, hapMap, perChromosome, plinkMap };

/// The points of one chromosome of a genetic map, in file order: base pairs strictly
/// increasing, cM never decreasing (the loader refuses other maps).
struct MapChromosome {
  std::string name;  ///< as the map writes it (for a per-chromosome file: the input's name)
  std::vector<double> basePairs;
  std::vector<double> centiMorgans;

  /// cM per base pair over the whole map, (last cM - first cM) / (last bp - first bp): the
  /// rate positions outside the map are extended at. 0 for a map of one point.
  [[nodiscard]] double meanRate() const;
};

class GeneticMap {
 public:
  /// Reads the genetic map `fileOrPattern`. A name containing `@` is a pattern: it is read
  /// once per distinct name of `inputChromosomes`, with every `@` replaced by that name (or,
  /// when no such file exists, by another spelling of it: without a leading `chr`, or 23/X,
  /// 24/Y, 25/XY, 26/MT/M for one another); each file must have the one-chromosome header
  /// `position COMBINED_rate(cM/Mb) Genetic_Map(cM)`, and that layout needs the pattern. A
  /// chromosome without a file is not in the map; no file for any of them is an error.
  /// Throws RunError "Cannot read genetic map file: NAME!\n<reason>\n" when a file cannot be
  /// opened, read, decoded or parsed (the reason names the line of a bad row), and
  /// "No chromosome of the input is in the genetic map: NAME!\n" when `inputChromosomes` is not
  /// empty and none of them is found.
  /// The rows of a file are parsed in parallel (runParallel), in runs of `sizes.segment`
  /// bytes of a `sizes.chunk` of decoded text; the process's worker pool serves one caller at
  /// a time, so no other thread may be in runParallel meanwhile.
  static GeneticMap load(const std::string& fileOrPattern,
                         std::span<const std::string> inputChromosomes, GeneticMapSizes sizes = {});

  /// The name the map was given by (the pattern, for a per-chromosome map).
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] GeneticMapLayout layout() const { return layout_; }
  [[nodiscard]] const std::vector<MapChromosome>& chromosomes() const { return chromosomes_; }

  /// The map's chromosome for the input chromosome name `inputName` (see sameChromosome; an
  /// exact match is preferred), or nullptr when the map lacks it.
  [[nodiscard]] const MapChromosome* find(std::string_view inputName) const;

  /// The names of `inputChromosomes` that find() does not find, in their order.
  [[nodiscard]] std::vector<std::string> missingChromosomes(
      std::span<const std::string> inputChromosomes) const;

 private:
  // Reads the rows of the file `path`; `oneChromosome` names the chromosome of a file of the
  // one-chromosome layout, and is null for the other layouts. Returns the layout.
  GeneticMapLayout readFile(const std::string& path, const std::string* oneChromosome,
                            const GeneticMapSizes& sizes);
  // Reads the file of each input chromosome that the pattern names and that exists.
  void readPattern(const std::string& pattern, std::span<const std::string> inputChromosomes,
                   const GeneticMapSizes& sizes);
  // Stores the rows of a run of lines whose first is line `firstLine` of `path`, refusing
  // rows out of order, then fails for a bad row of the run; returns the next line's number.
  std::uint64_t appendLines(const std::string& path, const ParsedLines& parsed,
                            std::uint64_t firstLine);
  // Adds the chromosome `name` if new, and returns its index.
  std::size_t chromosomeIndex(std::string_view name);

  std::string name_;
  GeneticMapLayout layout_ = GeneticMapLayout::shapeit;
  std::vector<MapChromosome> chromosomes_;
  std::size_t current_ = 0;                             ///< the chromosome of the last row stored
  std::unordered_map<std::string, std::size_t> exact_;  ///< name -> index
  std::unordered_map<std::string, std::size_t> byKey_;  ///< chromosomeKey -> first index
};

/// The form chromosome names are compared in: a leading `chr` (any case) dropped, then X, Y,
/// XY, M and MT (any case) written as 23, 24, 25, 26 and 26; other names as they stand.
std::string chromosomeKey(std::string_view name);

/// True when two chromosome names are the same chromosome: equal, or equal keys.
bool sameChromosome(std::string_view a, std::string_view b);

/// Interpolates the cM of the base-pair positions `basePairs` of one input chromosome on
/// `map` (nullptr: the map lacks the chromosome). Per marker `centiMorgans` gets the position
/// and `missing` 1 when it has none (no map, or a base-pair field of 0; the cM is then 0),
/// else 0: an interpolated 0 cM is a position. Within the map's range the cM is linear
/// between the two flanking points, y0 + (y1 - y0) * ((bp - x0) / (x1 - x0)), and a point's
/// own bp gives its cM; outside, it extends from the nearest end at map->meanRate(). Results
/// are never below 0 (nor -0). Sorted positions are found in one walk along the map; a
/// position below the one before it is looked up afresh, so any order gives the same values.
/// `centiMorgans` may be `basePairs` itself (the positions are converted in place).
void interpolate(const MapChromosome* map, std::span<const double> basePairs,
                 std::span<double> centiMorgans, std::span<std::uint8_t> missing);

/// Appends `value` as printf("%.6f") prints it (a written record's interpolated cM).
void appendFixed6(std::string& out, double value);

/// The start of every genetic-map error: "Cannot read genetic map file: NAME!\n".
std::string cannotReadGeneticMapMessage(const std::string& path);

}  // namespace sparsik
