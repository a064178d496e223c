// The survey's reading pass: what the survey needs of each record, found in one look at the
// text, without handing out the records' fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/huge_pages.h"
#include "engine/map_source.h"
#include "engine/name_order.h"
#include "engine/record_reader.h"
#include "engine/shape_facts.h"
#include "engine/text_window.h"

namespace sparsik {

/// A record whose chromosome name differs from the record's before it (the input's first
/// record always counts), with the name's bytes at nameOffset in the batch's name text
/// (BatchFacts::nameText), nameLength of them, and their nameHash, taken while the bytes were
/// read, where names may recur (BatchFacts::namesRise is 0; else it may be left unset).
/// Trivial, and always built whole, so that a batch's room for them is not zero-filled
/// first.
struct NameChange {
  std::uint32_t record;  ///< index in the batch
  std::uint32_t nameOffset;
  std::uint32_t nameLength;
  std::uint32_t hash;
};

/// What one batch of complete records holds, as the survey needs it.
struct BatchFacts {
  std::size_t count = 0;          ///< records in the batch
  std::uint64_t firstRecord = 0;  ///< index of the batch's first record in the input
  /// Each record's position field, as parseDecimal gives it, and the name changes in record
  /// order. Each batch writes both whole: they are resized without zero-filling the room.
  std::vector<double, UninitialisedAllocator<double>> positions;
  std::vector<NameChange, UninitialisedAllocator<NameChange>> changes;
  /// The orders (name_order.h) in which each name change of the input, up to the batch's
  /// last, is greater than the name before it: where one holds, no name has come twice, and
  /// the changes' hashes are not needed. 0 where it is not known.
  unsigned namesRise = 0;
  /// Where the changes' names lie: the scanner's text of the batch, which stays readable
  /// until its next batch, so that a million contigs' names are not copied on the way.
  const char* nameText = nullptr;
  /// For input at known offsets (MapScanner::knowsOffsets): the offset of each record whose
  /// index in the input is a multiple of the checkpoint interval, in order.
  std::vector<std::uint64_t> checkpoints;
  /// For BGZF input, the same records' virtual offsets (MapSource::virtualOffset), for a
  /// writing pass that seeks to them with MapSource::seekVirtual.
  std::vector<std::uint64_t> virtualCheckpoints;

  [[nodiscard]] std::string_view name(const NameChange& change) const {
    return {nameText + change.nameOffset, change.nameLength};
  }
};

/// Reads a map a batch at a time for the survey: the records are those RecordReader reads,
/// found by the same rules; each batch's facts come from one classification of its bytes
/// when every line holds a whole record (the usual case), else from the token count of the
/// general reading rules.
class MapScanner {
 public:
  /// Records of `fieldCount` (4 or 6) tokens; the position is field `positionField` (2 or
  /// 3, from 0); a checkpoint every `checkpointEvery` records. `source` must be at its first
  /// byte.
  MapScanner(MapSource& source, int fieldCount, int positionField, std::size_t checkpointEvery,
             ReaderSizes sizes = {});
  MapScanner(const MapScanner&) = delete;
  MapScanner& operator=(const MapScanner&) = delete;
  ~MapScanner();

  /// Fills `facts` with the next batch of at least one record; false at the end of the
  /// input. Throws RunError when the input cannot be read.
  bool nextBatch(BatchFacts& facts);

  /// True when the input is a plain file read at known offsets, so batches note checkpoints.
  [[nodiscard]] bool knowsOffsets() const { return windows_.mapped(); }
  /// The shape of the text, complete once nextBatch returned false.
  [[nodiscard]] const ShapeFacts& shape() const { return shape_.facts(); }

  /// Batches whose facts came from the line pass and from the token count, for tests.
  [[nodiscard]] std::size_t linePassWindows() const { return linePassWindows_; }
  [[nodiscard]] std::size_t tokenPassWindows() const { return tokenPassWindows_; }

  /// The fields (4 or 6) of the records it reads.
  [[nodiscard]] int fieldCount() const { return fieldCount_; }

  /// Where a caller's walk over the last batch's records has got to: records asked for
  /// mostly in order are found from there. A new one starts at the batch's first record;
  /// one from an earlier batch starts there again.
  struct FieldLookup {
    std::uint64_t batch = 0;  ///< the batch it walks (batches count from 1)
    std::size_t segment = 0;  ///< a segment of the line pass
    std::size_t first = 0;    ///< the batch's index of that segment's first record
  };
  /// Splits record `record` of the last batch into `out`, whose views stay valid until the
  /// next call of nextBatch. Threads that each have a `lookup` of their own may call it at
  /// once.
  void fields(std::size_t record, MapRecord& out, FieldLookup& lookup) const;
  /// The same with a lookup of the scanner's own, for one thread.
  void fields(std::size_t record, MapRecord& out) const { fields(record, out, lookup_); }

  /// True when the last batch is a plain file's text in which each record is one line as
  /// the writer writes it: its fields joined by single tabs, then a line feed, with no other
  /// white space and no blank line among them.
  [[nodiscard]] bool lastBatchAsWritten() const { return lastBatchAsWritten_; }
  /// The lines of records [first, end) of such a batch (first < end), as they stand in the
  /// text: valid until the next nextBatch, or while holdText's result is kept.
  [[nodiscard]] std::string_view recordLines(std::size_t first, std::size_t end,
                                             FieldLookup& lookup) const;
  /// Writes the length of each line of records [first, end) of such a batch to `out`, which
  /// has room for end - first; false, with `out` partly written, when one is longer than
  /// 255 bytes.
  bool lineLengths(std::size_t first, std::size_t end, std::uint8_t* out,
                   FieldLookup& lookup) const;
  /// Keeps the last batch's text, a plain file's, readable for as long as the result is kept,
  /// past later batches (null for other input).
  [[nodiscard]] std::shared_ptr<const void> holdText() const { return windows_.hold(); }

  struct Segment;  ///< one task's share of a window in the line pass

 private:
  // The line pass over the current window; false when a line does not hold one whole record
  // (or no record is complete), so the token pass must take the window.
  bool scanLines(BatchFacts& facts);
  // The token pass over the current window.
  void scanTokens(BatchFacts& facts);
  struct Share;  // where one segment's part of a line-pass batch goes
  // Where record `record` of the last batch starts in the window.
  [[nodiscard]] std::size_t startOf(std::size_t record, FieldLookup& lookup) const;
  // Where the line before record `record` (at most the batch's count) ends, in a batch as
  // written.
  [[nodiscard]] std::size_t lineEndBefore(std::size_t record, FieldLookup& lookup) const;
  // Whether the line pass's batch of `count` records, over `segments` segments, is as
  // lastBatchAsWritten says; notes where its last line ends.
  bool linesAsWritten(std::size_t count, std::size_t segments);

  // True when record `record` of the batch, named `name`, starts a name change after a
  // record named `before`: the input's first record always does.
  [[nodiscard]] bool isNameChange(std::size_t record, std::string_view name,
                                  std::string_view before) const;
  // Notes a name change at record `record` of the batch when `name` differs from the last
  // record's name.
  void noteName(BatchFacts& facts, std::size_t record, std::string_view name);
  // Where the batch's checkpoints go, or null when the input's offsets are not known.
  std::vector<std::uint64_t>* checkpointsOf(BatchFacts& facts) const;
  // The first checkpoint among the records of the batch from record `first` on, counted from
  // `first`.
  [[nodiscard]] std::size_t firstCheckpoint(std::size_t first) const;
  // The checkpoints among records [first, first + count) of the batch.
  [[nodiscard]] std::size_t checkpointCount(std::size_t first, std::size_t count) const;
  // Writes the checkpoints among records [first, first + count) of the batch, whose starts in
  // the window `startOf(i)` gives, to `out` (room for checkpointCount of them).
  template <typename StartOf>
  void writeCheckpoints(std::uint64_t* out, std::size_t first, std::size_t count,
                        StartOf startOf) const;
  // Notes the checkpoints among the batch's `count` records, as writeCheckpoints.
  template <typename StartOf>
  void noteCheckpoints(BatchFacts& facts, std::size_t count, StartOf startOf);
  // The shares of the line pass's first `segments` segments in the batch, and after them one
  // whose indexes are the batch's totals.
  [[nodiscard]] std::vector<Share> shareBatch(std::size_t segments) const;
  // Sizes the batch's vectors to the totals `whole` of the line pass's shares.
  static void sizeBatch(BatchFacts& facts, const Share& whole,
                        std::vector<std::uint64_t>* checkpoints);
  // Copies `segment`'s records, name changes and checkpoints (to `checkpoints`, when noted)
  // to its share of the batch, whose vectors are sized for all segments; with `hashNames`,
  // sets the hashes of the changes, which the line pass left unset.
  void joinSegment(const Segment& segment, const Share& share, BatchFacts& facts,
                   std::uint64_t* checkpoints, bool hashNames) const;

  MapSource& source_;
  int fieldCount_;
  int positionField_;
  std::size_t checkpointEvery_;
  std::size_t segmentSize_;
  std::size_t lineChunk_;
  TextWindows windows_;
  RecordIndex index_;
  ShapeTracker shape_;
  std::uint64_t recordsBefore_ = 0;
  std::string lastName_;                ///< of the last record handed out
  unsigned namesRise_ = kRiseInEither;  ///< of the batches handed out (BatchFacts::namesRise)
  std::size_t nextStart_ = 0;
  std::vector<Segment> segments_;
  bool lastBatchByLines_ = false;  ///< the last batch's records start at its segments' starts
  bool lastBatchAsWritten_ = false;
  std::size_t segmentsUsed_ = 0;  ///< by the last line pass
  std::size_t lastCount_ = 0;     ///< records of the last batch
  std::size_t linesEnd_ = 0;      ///< where the last batch's last line ends, when as written
  std::uint64_t batches_ = 0;     ///< batches handed out
  mutable FieldLookup lookup_;    ///< where fields() without a lookup last found a record
  std::size_t linePassWindows_ = 0;
  std::size_t tokenPassWindows_ = 0;
};

}  // namespace sparsik
