// Writing the thinned map: the kept records to the output, the missing ones to the side file.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/kept_text.h"
#include "engine/output_file.h"
#include "engine/selection.h"
#include "engine/surveyed_map.h"

namespace sparsik {

/// The side file's default name in the working directory, by mode.
const char* defaultMissingFileName(bool useBasePairs);

/// Refuses, before any file is touched, a run that would overwrite its input (under any
/// name or link) or write two of `paths` to one regular file. Throws RunError.
void refuseToLoseFiles(const SurveyedMap& map, const std::vector<std::string>& paths);
/// What refuseToLoseFiles would say for the input `input`, or nothing where it would let the
/// run write `paths`.
std::optional<std::string> refusalToLoseFiles(const MapSource& input,
                                              const std::vector<std::string>& paths);

/// What a KeptTextStream wrote before the writer took over: the first `parts` parts of the
/// kept text, holding `kept` kept records and `missing` records without a position.
struct StreamedText {
  std::size_t parts = 0;
  std::uint64_t kept = 0;
  std::uint64_t missing = 0;
};

/// Writes the kept text of a run at a fixed density while the survey still reads it: each
/// time the survey hands over parts whose flags are final, their kept lines go to the output
/// (copied in parallel, then written on a thread of its own while the survey goes on) and
/// their lines without a position to the side file, both opened in `outputs` at their first
/// bytes. The flags the survey sets are the grid's selection at the run's density
/// (selectMarkedOnGrid), so writeThinnedMap goes on from there. Only parts that hold the
/// input's own text go out this way, from the first on: at the first copied part (text the
/// survey may still give up) the stream stops for good and leaves the rest to the writer. For
/// plain files written through temporaries only (writesPlainThroughTemporary), and for lines
/// as they stand (not names alone). A failure to open or write a file is kept, to be thrown
/// where the writer would have met it; text that is not as planned stops the stream, for the
/// writer to find. The read never waits for the stream's writes.
class KeptTextStream final : public KeptTextSink {
 public:
  /// Writes at most `byteLimit` bytes of held text, the rest being the writer's.
  KeptTextStream(OutputFiles& outputs, std::string outputPath, std::string missingPath,
                 std::size_t byteLimit);
  KeptTextStream(const KeptTextStream&) = delete;
  KeptTextStream& operator=(const KeptTextStream&) = delete;
  ~KeptTextStream() override;

  void partsFinal(std::span<const KeptPart> parts, const KeepFlags& marks,
                  std::span<const double> positions) override;

  /// Waits for the write under way; then rethrows a failure the stream met, if any.
  void finish();
  /// What was written; nothing once the stream stopped on text it did not expect.
  [[nodiscard]] const StreamedText& written() const { return written_; }
  /// The files the stream opened, or null.
  [[nodiscard]] OutputFile* output() const { return output_; }
  [[nodiscard]] OutputFile* missingFile() const { return missing_; }
  /// Drops what the stream wrote (the writer then writes it all anew).
  void discard();

 private:
  struct State;
  // Writes `parts`, the next ones after those written, as partsFinal does.
  void writeParts(std::span<const KeptPart> parts, const KeepFlags& marks,
                  std::span<const double> positions);

  OutputFiles& outputs_;
  std::string outputPath_;
  std::string missingPath_;
  std::size_t byteLimit_;
  std::size_t handedBytes_ = 0;  ///< of the parts' text taken so far
  OutputFile* output_ = nullptr;
  OutputFile* missing_ = nullptr;
  StreamedText written_;
  bool stopped_ = false;
  std::exception_ptr failure_;
  std::unique_ptr<State> state_;  ///< the buffers and the writing thread
};

/// Where the writer found the text of the records it wrote.
struct WriteReport {
  enum class Source {
    keptText,  ///< kept by the survey (SurveyedMap::keptText): the input is not read again
    groups,    ///< the groups of records that hold one, re-read from their checkpoints
    scan,      ///< a second read of the whole input
  };
  Source source = Source::scan;
  std::size_t groupsRead = 0;  ///< with Source::groups
};

/// Writes the records that `selection` keeps to `outputPath` and, when any position is
/// missing, the records with a missing position to `missingPath`: each record's fields as
/// read, joined by tabs, or the SNP name alone with `namesOnly`. The files are opened in
/// `outputs` and closed, but not committed: they go in place when the run commits them all.
/// Takes the records' text from what the survey kept when that holds all of them; else reads
/// the input a second time, all of it or only the groups of records it needs. Says which it
/// did. Throws RunError when a file cannot be written, when the input changed since the
/// survey, or (an internal error) when the records written do not match the selection.
/// With a `stream` that wrote the kept text's first parts (and was finished), the writer
/// goes on after them in the files it opened; where the kept text cannot serve the rest, it
/// drops what the stream wrote and writes all of it.
WriteReport writeThinnedMap(const SurveyedMap& map, const Selection& selection,
                            OutputFiles& outputs, const std::string& outputPath,
                            const std::string& missingPath, bool namesOnly,
                            KeptTextStream* stream = nullptr);

}  // namespace sparsik
