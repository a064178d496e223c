// The text of the records a run may write, kept while the survey reads them, so that the
// writer need not read the input a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/grid_selection.h"
#include "engine/huge_pages.h"
#include "engine/map_scanner.h"

namespace sparsik {

/// Records of a run of the input kept as text: each one's fields joined by tabs, a line
/// each, in record order. Both views are into what the KeptText that holds the part keeps:
/// its stores, or the input's own text.
struct KeptPart {
  /// The records' indexes, increasing; empty when the part holds every record of a run.
  std::span<const std::uint32_t> records;
  std::string_view text;
  std::uint32_t runFirst = 0;  ///< without `records`: the part holds records [runFirst,
  std::uint32_t runCount = 0;  ///< runFirst + runCount)
  /// The length of each record's line in `text`, as the survey found it, when known (text
  /// held as the input's own, of lines up to 255 bytes); empty otherwise, as a part's lines
  /// follow its line feeds.
  std::span<const std::uint8_t> lineLengths;

  [[nodiscard]] std::size_t size() const { return records.empty() ? runCount : records.size(); }
  /// The index of the part's record `i`.
  [[nodiscard]] std::uint32_t record(std::size_t i) const {
    return records.empty() ? runFirst + static_cast<std::uint32_t>(i) : records[i];
  }
};

/// The kept text of a whole input, in parts as it was collected: a part's records all come
/// after those of the part before, and no part is empty. Moving it keeps its parts' views.
struct KeptText {
  bool complete = false;     ///< kept for the whole input, within its limit
  bool everyRecord = false;  ///< every record of the input is kept, whatever is selected
  std::vector<KeptPart> parts;
  /// For parts that view the input's own text: the file's stamp before it was read, which
  /// the writer checks, so that a file changed since cannot mix into what is written.
  std::optional<MapSource::Stamp> inputStamp;

  /// True when some parts view the input's own text.
  [[nodiscard]] bool holdsInput() const { return !holders_.empty(); }

  /// Adds a part holding copies of `records` and `text`.
  void append(std::span<const std::uint32_t> records, std::string_view text);
  /// Adds a part of the `count` records from `first` on whose lines are `text`, which stays
  /// readable while `holder` is kept, and are `lineLengths` long (`count` of them, or none
  /// when not known).
  void appendRun(std::uint32_t first, std::uint32_t count, std::string_view text,
                 std::shared_ptr<const void> holder,
                 std::span<const std::uint8_t> lineLengths = {});

  /// Room for `records` indexes and `bytes` of text, all of which the caller fills, for
  /// parts to view. A batch's parts share one such store: a large one is placed on fresh
  /// huge pages, where a copy per part would fault in a small page at a time.
  struct Store {
    std::uint32_t* records;
    char* text;
  };
  Store addStore(std::size_t records, std::size_t bytes);
  /// Room for `count` line lengths, which the caller fills, for parts to view: cut from
  /// stores that double up to a few MiB on huge pages, as a batch's lengths would take a few
  /// small pages of their own otherwise.
  std::uint8_t* addLengths(std::size_t count);

 private:
  std::vector<std::unique_ptr<std::uint32_t[]>> recordStores_;
  std::vector<std::unique_ptr<char[]>> textStores_;
  std::vector<std::shared_ptr<const void>> holders_;  ///< of the input's text the runs view
  std::vector<ZeroedArray<std::uint8_t>> lengthStores_;
  std::size_t lengthsSpare_ = 0;  ///< of the last length store
};

/// Told by the survey, as it reads, of the kept text whose records' grid flags are all final,
/// so that a writer may put it out while the rest is read.
class KeptTextSink {
 public:
  virtual ~KeptTextSink() = default;
  /// `parts` are the kept text's first parts, each call's at least the last call's; `marks`
  /// holds the grid's flags of their records, `positions` the position of every record read
  /// so far. Neither view outlives the call.
  virtual void partsFinal(std::span<const KeptPart> parts, const KeepFlags& marks,
                          std::span<const double> positions) = 0;
};

/// Collects, batch by batch, at least the records that the grid at a density known before
/// the read keeps, and those without a position (0): what a run at that density writes; and
/// marks on the way which records the grid keeps (takeMarks). More
/// may be kept (the last record of each batch, which the next batch may still select). When
/// the text would pass `limit` bytes the collection is given up and holds nothing.
///
/// A batch is taken in pieces that may run at once: the grid carries nothing from one block
/// to the next, so a piece that starts where a block starts needs nothing of the pieces
/// before it. Per batch: plan, then takePiece for each piece (on any threads), then join.
///
/// A batch of a plain file whose lines are already as the writer writes them
/// (MapScanner::lastBatchAsWritten) is not formatted: where the grid keeps an eighth of its
/// records or more, the file's own text is held for all of them (up to `heldLimit` bytes of
/// it in all); else the kept lines are copied as they stand. With `lineLengths` the held
/// parts note their lines' lengths (KeptPart::lineLengths), for a writer that walks them on
/// one thread.
class KeptTextCollector {
 public:
  /// `step` is the grid's (gridStep), or 0 to keep every record, which only text held as it
  /// stands can do: the collection is then given up at the first batch that is not.
  /// `scale` multiplies each position first, as the survey does for Morgans read as cM (1
  /// otherwise). A batch's pieces hold about `recordsPerPiece` records each: each piece
  /// after the first starts at the first block start at or after a multiple of it.
  KeptTextCollector(double step, double scale, std::size_t limit, std::size_t recordsPerPiece,
                    std::size_t heldLimit = 0, bool lineLengths = false);

  /// Cuts the batch that the scanner has just read into `facts` into pieces and returns how
  /// many there are to take (none for an empty batch, once the collection is given up, or
  /// when every record is kept).
  std::size_t plan(const MapScanner& scanner, const BatchFacts& facts);
  /// Takes piece `piece` of the planned batch. Calls for different pieces may run at once.
  void takePiece(const MapScanner& scanner, const BatchFacts& facts, std::size_t piece);
  /// Adds the taken pieces, in order, to what was kept, as parts; gives the collection up
  /// when that passes the limit. Call once every planned piece is taken, before the
  /// scanner's next batch.
  void join(const MapScanner& scanner);

  /// Takes the whole batch that `scanner` has just read into `facts` on this thread.
  void take(const MapScanner& scanner, const BatchFacts& facts);

  /// What was kept; complete unless the limit was passed.
  KeptText finish();

  /// Makes room for the grid's flags of `records` records, so that they grow in place.
  void reserveMarks(std::size_t records) { marks_.reserve(records); }
  /// The grid's flag of every record taken, set where the grid keeps the record (what
  /// selectOnGrid sets over each block, the batch's last record included once the next batch
  /// decides it): for a grid (a step above 0) whose collection was not given up; empty
  /// otherwise. Call after finish().
  KeepFlags takeMarks();

  /// The parts kept so far whose every record's flag is final (all but the last record
  /// joined, which the next batch may still select); none once the collection is given up or
  /// without a grid.
  [[nodiscard]] std::span<const KeptPart> finalParts() const;
  /// The grid's flags of the records taken so far.
  [[nodiscard]] const KeepFlags& marks() const { return marks_; }

 private:
  // What one piece of a batch keeps: its records [first, end), whose name changes are
  // [firstChange, endChange) of the batch's. Each on cache lines of its own, as pieces taken
  // at once write to them.
  struct alignas(64) Piece {
    explicit Piece(double step) : cursor(step) {}
    std::size_t first = 0;
    std::size_t end = 0;
    std::size_t firstChange = 0;
    std::size_t endChange = 0;
    GridCursor cursor;  ///< the grid's state at the piece's end, once taken
    // What it keeps, as it grows; the room stays from batch to batch. Of a batch as
    // written, its records' lines as they stand in the scanner's text (once joined), not
    // `text`.
    std::vector<std::uint32_t> records;
    std::string text;
    std::vector<std::string_view> lines;
    std::size_t bytes = 0;   ///< of its text or lines
    bool overLimit = false;  ///< its text passed the room left; it was not taken further
  };

  // Appends `piece` from the batch's record `first` on, cut at name change `change`.
  void startPiece(std::size_t first, std::size_t change, const BatchFacts& facts);
  // Keeps record `record` of the batch in `piece` unless it is the one the piece kept last.
  void keep(Piece& piece, const MapScanner& scanner, MapScanner::FieldLookup& lookup,
            const BatchFacts& facts, std::size_t record) const;
  // Drops all that was kept, for good.
  void giveUp();
  // Copies what the batch's pieces kept into one store of kept_'s, as parts.
  void storePieces(std::span<const Piece> pieces);
  // Holds the scanner's text for every one of the batch's `count` records, in parts of
  // recordsPerPiece_, when it fits in what may be held; false otherwise.
  bool holdBatch(const MapScanner& scanner, std::size_t count);

  double step_;
  double scale_;
  std::size_t limit_;
  std::size_t recordsPerPiece_;
  GridCursor cursor_;  ///< the grid's state at the end of the batches joined so far
  bool givenUp_ = false;
  KeptText kept_;
  KeepFlags marks_;            ///< the grid's flags of the records taken so far
  std::size_t keptBytes_ = 0;  ///< the text of kept_'s parts
  std::vector<Piece> pieces_;
  std::size_t planned_ = 0;  ///< the pieces of the current batch
  std::size_t room_ = 0;     ///< the bytes the current batch's text may take
  std::size_t heldLimit_;
  bool lineLengths_;
  std::size_t heldBytes_ = 0;  ///< of the input's text held
  bool asWritten_ = false;     ///< the current batch's lines are as the writer writes them
  std::size_t batchCount_ = 0;
  std::uint64_t batchFirst_ = 0;
  std::uint64_t joinedEnd_ = 0;  ///< the records joined so far
};

}  // namespace sparsik
