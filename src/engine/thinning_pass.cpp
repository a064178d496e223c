// The job record and the thinning pass.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/grid_selection.h"
#include "engine/output_file.h"
#include "engine/record_reader.h"
#include "engine/thinning_job.h"
#include "engine/worker_pool.h"
#include "report/plot.h"
#include "report/run_report.h"
#include "report/stats_table.h"

namespace sparsik {
namespace {

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(),
                    text.end() - static_cast<std::ptrdiff_t>(suffix.size()), [](char a, char b) {
                      auto lower = [](char c) {
                        return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
                      };
                      return lower(a) == lower(b);
                    });
}

// A record in the written format: its fields joined by tabs, or the SNP name alone.
void writeRecord(OutputFile& out, const MapRecord& record, int fieldCount, bool namesOnly) {
  if (namesOnly) {
    out.write(record.field[1]);
  } else {
    out.write(record.field[0]);
    for (std::size_t f = 1; f < static_cast<std::size_t>(fieldCount); ++f) {
      out.put('\t');
      out.write(record.field[f]);
    }
  }
  out.put('\n');
}

}  // namespace

ThinningJob::ThinningJob(std::string inputPathArg, std::string outputPathArg, double densityArg,
                         bool useBasePairsArg, bool namesOnlyArg)
    : inputPath(std::move(inputPathArg)),
      outputPath(std::move(outputPathArg)),
      density(densityArg),
      useBasePairs(useBasePairsArg),
      namesOnly(namesOnlyArg),
      commandLineDensity_(densityArg) {}

double gridStep(double density, bool useBasePairs) {
  // Density counts markers per cM, or per million base pairs: a density of 4 gives a step of 0.25
  // cM, or 250000 bp.
  double step = 1.0 / density;
  if (useBasePairs) step *= 1000000.0;
  return step;
}

void ThinningJob::detectBimFormat(Compression compression) {
  std::string_view name = inputPath;
  if (compression != Compression::none) {
    // At most one compression suffix comes off, so a compressed map.BIM.gz is judged as map.BIM
    // and counts as a bim file. An uncompressed input keeps its whole name.
    for (std::string_view suffix : {".gz", ".bgz", ".zst"}) {
      if (endsWithIgnoringCase(name, suffix)) {
        name.remove_suffix(suffix.size());
        break;
      }
    }
  }
  isBim = endsWithIgnoringCase(name, ".bim");
}

const char* ThinningJob::missingFileName() const {
  if (!missingPath.empty()) return missingPath.c_str();
  return useBasePairs ? "missingBasePairPosition.txt" : "missingGeneticDis.txt";
}

PendingMarks ThinningJob::pendingMarks(std::size_t blockIndex) {
  const ChromosomeBlock& block = blocks[blockIndex];
  // Both spans borrow from marks, so they last only until its arrays are resized; writes through
  // keep land in marks directly.
  return PendingMarks{std::span<const double>(marks.position).subspan(block.first, block.count),
                      std::span<std::uint8_t>(marks.keep).subspan(block.first, block.count)};
}

std::uint32_t ThinningJob::thinChromosome(std::size_t blockIndex) {
  PendingMarks pending = pendingMarks(blockIndex);
  // Clearing first keeps flags of an earlier selection from surviving when a block is thinned
  // again.
  std::fill(pending.keep.begin(), pending.keep.end(), std::uint8_t{0});
  const std::uint32_t kept = selectOnGrid(pending, gridStep(density, useBasePairs));
  blocks[blockIndex].keptCount = kept;
  return kept;
}

// Sums what thinChromosome stored in the blocks, so the total fits the current density only after
// every block has been thinned at it.
std::uint32_t ThinningJob::countKept() const {
  std::uint32_t total = 0;
  for (const ChromosomeBlock& block : blocks) total += block.keptCount;
  return total;
}

void ThinningJob::runThinningPass() {
  // Each task writes its own block's flags and keptCount, as runParallel requires, and the call
  // returns with all blocks done, so the writers below can read every mark.
  runParallel(blocks.size(), [this](std::size_t b) { thinChromosome(b); });
  if (!writeOutput) return;
  // The check comes before any output is opened, so a clash of paths ends the run with no writing
  // begun.
  refuseToLoseFiles();
  // The files go in place together, once every one of them is written.
  OutputFiles outputs;
  writeThinnedFiles(outputs);
  if (!plotPath.empty()) writePlot(*this, outputs.open(plotPath));
  if (!statsPath.empty()) writeStatsTable(*this, outputs.open(statsPath));
  outputs.commitAll();
  if (screenOutput) printStatistics(*this);
}

// This list must name the same files, under the same conditions, as the writing code opens, or
// refuseToLoseFiles misses a clash. In particular, missingCount has to agree with the zero
// positions that writeThinnedFiles meets.
std::vector<std::string> ThinningJob::filesToWrite() const {
  std::vector<std::string> paths{outputPath};
  if (missingCount > 0) paths.emplace_back(missingFileName());
  if (!plotPath.empty()) paths.push_back(plotPath);
  if (!statsPath.empty()) paths.push_back(statsPath);
  return paths;
}

void ThinningJob::refuseToLoseFiles() const {
  const std::vector<std::string> paths = filesToWrite();
  if (input_.isOpen() && input_.isRegularFile()) {
    for (const std::string& path : paths) {
      // Device and inode identify the file itself, so another spelling of the path or a link to
      // the input is caught too.
      if (namesSameFile(path, input_.device(), input_.inode())) {
        throw RunError("Refusing to overwrite the input map file: " + path + "!\n");
      }
    }
  }
  // Two outputs in one regular file would overwrite each other.
  for (std::size_t later = 1; later < paths.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      if (wouldShareRegularFile(paths[earlier], paths[later])) {
        throw RunError("Refusing to write two output files to one file: " + paths[later] + "!\n");
      }
    }
  }
}

void ThinningJob::writeThinnedFiles(OutputFiles& outputs) {
  OutputFile& output = outputs.open(outputPath);
  OutputFile* missing = nullptr;
  const int fieldCount = isBim ? kBimFields : kMapFields;
  auto write = [&](std::size_t k, const MapRecord& record) {
    const SnpMark mark = marks[k];
    if (mark.keep) writeRecord(output, record, fieldCount, namesOnly);
    if (mark.position == 0) {
      // Opened at the first record without a position, so a map with none leaves no such file. One
      // record can go to both outputs.
      if (missing == nullptr) missing = &outputs.open(missingFileName());
      writeRecord(*missing, record, fieldCount, namesOnly);
    }
  };
  if (input_.isOpen()) {
    // Reading only the groups with a record to write pays while they are a small share.
    std::vector<std::size_t> groups;
    // Collecting stops as soon as the share reaches one eighth: with 80 checkpoints, 9 groups are
    // read singly (72 < 80), while a tenth ends the loop and leads to the full scan. With 8
    // checkpoints or fewer, one group is enough for the scan.
    for (std::size_t g = 0; g < checkpoints_.size() && groups.size() * 8 < checkpoints_.size();
         ++g) {
      const std::size_t end = std::min(marks.size(), (g + 1) * kRecordsPerCheckpoint);
      for (std::size_t k = g * kRecordsPerCheckpoint; k < end; ++k) {
        if (needsRecord(k)) {
          groups.push_back(g);
          break;
        }
      }
    }
    if (!checkpoints_.empty() && groups.size() * 8 < checkpoints_.size()) {
      readGroups(groups, write);
    } else {
      scanRecords(write);
    }
  }
  output.close();
  if (missing != nullptr) missing->close();
}

template <typename Write>
void ThinningJob::scanRecords(Write&& write) {
  input_.rewind();
  RecordReader reader(input_, isBim ? kBimFields : kMapFields);
  MapRecord record;
  std::size_t k = 0;
  const std::size_t recordCount = marks.size();
  while (reader.nextBatch()) {
    const std::size_t count = reader.batchSize();
    // k never exceeds recordCount, so the subtraction cannot wrap; the check stops surplus records
    // before they index past the marks.
    if (count > recordCount - k) throw fileChanged();
    for (std::size_t i = 0; i < count; ++i, ++k) {
      // k advances for skipped records too, since mark k belongs to the k-th record of the file.
      if (!needsRecord(k)) continue;
      reader.fields(i, record);
      write(k, record);
    }
  }
  if (k != recordCount) throw fileChanged();
}

template <typename Write>
void ThinningJob::readGroups(const std::vector<std::size_t>& groups, Write&& write) {
  const int fd = input_.directDescriptor();
  // The checkpoints are byte offsets into the file as surveyed, so they are used only while its
  // size is still the surveyed one.
  if (fd < 0 || input_.directSize() != surveyedSize_) throw fileChanged();
  const int fieldCount = isBim ? kBimFields : kMapFields;
  std::vector<char> text(std::size_t{64} << 10);
  std::vector<MapRecord> records;
  for (std::size_t g : groups) {
    const std::size_t first = g * kRecordsPerCheckpoint;
    const std::size_t end = std::min(marks.size(), first + kRecordsPerCheckpoint);
    // Read from the group's first record until all of its records are complete.
    std::size_t have = 0;
    // The first round has no text yet and leads to a read. Each later round splits everything read
    // so far anew, which matters because growing the buffer can move it.
    while (!splitRecords(text.data(), have, fieldCount, end - first, records)) {
      if (have == text.size()) text.resize(text.size() * 2);
      // pread takes its own offset and leaves the descriptor's position alone. It may return less
      // than asked, and the loop then continues from have.
      const ssize_t got = ::pread(fd, text.data() + have, text.size() - have,
                                  static_cast<off_t>(checkpoints_[g] + have));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) input_.failRead(std::strerror(errno));
      if (got == 0) throw fileChanged();
      have += static_cast<std::size_t>(got);
    }
    for (std::size_t k = first; k < end; ++k) {
      if (needsRecord(k)) write(k, records[k - first]);
    }
  }
}

RunError ThinningJob::fileChanged() const {
  return RunError(cannotReadMessage(inputPath, "the file changed while it was being read"));
}

}  // namespace sparsik
