#include "engine/kept_text.h"

#include <algorithm>
#include <span>
#include <utility>

#include "engine/record_text.h"
#include "engine/worker_pool.h"

namespace sparsik {

KeptText::Store KeptText::addStore(std::size_t records, std::size_t bytes) {
  recordStores_.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(records));
  textStores_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
  return {recordStores_.back().get(), textStores_.back().get()};
}

std::uint8_t* KeptText::addLengths(std::size_t count) {
  if (count > lengthsSpare_) {
    // Room for many batches like this one, and twice the store before, up to two huge
    // pages: a small map takes little more than it needs.
    const std::size_t last = lengthStores_.empty() ? 0 : lengthStores_.back().size();
    lengthStores_.emplace_back(
        std::max(count, std::min(2 * kHugePageBytes, std::max(64 * count, 2 * last))));
    lengthsSpare_ = lengthStores_.back().size();
  }
  std::uint8_t* room = lengthStores_.back().data() + lengthStores_.back().size() - lengthsSpare_;
  lengthsSpare_ -= count;
  return room;
}

void KeptText::append(std::span<const std::uint32_t> records, std::string_view text) {
  const Store store = addStore(records.size(), text.size());
  std::copy(records.begin(), records.end(), store.records);
  std::copy(text.begin(), text.end(), store.text);
  parts.push_back({{store.records, records.size()}, {store.text, text.size()}, 0, 0, {}});
}

void KeptText::appendRun(std::uint32_t first, std::uint32_t count, std::string_view text,
                         std::shared_ptr<const void> holder,
                         std::span<const std::uint8_t> lineLengths) {
  if (holders_.empty() || holders_.back() != holder) holders_.push_back(std::move(holder));
  KeptPart part;
  part.text = text;
  part.runFirst = first;
  part.runCount = count;
  part.lineLengths = lineLengths;
  parts.push_back(part);
}

KeptTextCollector::KeptTextCollector(double step, double scale, std::size_t limit,
                                     std::size_t recordsPerPiece, std::size_t heldLimit,
                                     bool lineLengths)
    : step_(step),
      scale_(scale),
      limit_(limit),
      recordsPerPiece_(std::max<std::size_t>(1, recordsPerPiece)),
      cursor_(step),
      heldLimit_(heldLimit),
      lineLengths_(lineLengths) {}

std::size_t KeptTextCollector::plan(const MapScanner& scanner, const BatchFacts& facts) {
  planned_ = 0;
  if (givenUp_ || facts.count == 0) return 0;
  asWritten_ = scanner.lastBatchAsWritten();
  batchCount_ = facts.count;
  batchFirst_ = facts.firstRecord;
  if (step_ == 0) {  // every record: held as it stands, or not at all
    if (!asWritten_) giveUp();
    return 0;
  }
  room_ = limit_ - keptBytes_;
  marks_.resize(batchFirst_ + facts.count);  // each piece sets its records' flags
  startPiece(0, 0, facts);
  const auto& changes = facts.changes;
  auto cut = changes.begin();
  for (std::size_t target = recordsPerPiece_; target < facts.count;) {
    cut = std::lower_bound(
        cut, changes.end(), target,
        [](const NameChange& change, std::size_t record) { return change.record < record; });
    if (cut == changes.end()) break;
    startPiece(cut->record, static_cast<std::size_t>(cut - changes.begin()), facts);
    target = (cut->record / recordsPerPiece_ + 1) * recordsPerPiece_;
  }
  return planned_;
}

void KeptTextCollector::startPiece(std::size_t first, std::size_t change, const BatchFacts& facts) {
  if (planned_ > 0) {
    pieces_[planned_ - 1].end = first;
    pieces_[planned_ - 1].endChange = change;
  }
  if (planned_ == pieces_.size()) pieces_.emplace_back(step_);
  Piece& piece = pieces_[planned_++];
  piece.first = first;
  piece.end = facts.count;
  piece.firstChange = change;
  piece.endChange = facts.changes.size();
  // Only the first piece continues a block of the batch before.
  piece.cursor = first == 0 ? cursor_ : GridCursor(step_);
  piece.records.clear();
  piece.text.clear();
  piece.bytes = 0;
  piece.overLimit = false;
}

void KeptTextCollector::takePiece(const MapScanner& scanner, const BatchFacts& facts,
                                  std::size_t index) {
  Piece& piece = pieces_[index];
  GridCursor& cursor = piece.cursor;
  MapScanner::FieldLookup lookup;
  std::uint8_t* const marks = marks_.data() + batchFirst_;
  std::fill(marks + piece.first, marks + piece.end, std::uint8_t{0});
  std::size_t change = piece.firstChange;
  for (std::size_t i = piece.first; i < piece.end;) {
    if (change < piece.endChange && facts.changes[change].record == i) {
      cursor.startBlock();
      ++change;
    } else {
      // Most records change nothing: they are passed over in bulk, up to the block's end.
      const std::size_t end = change < piece.endChange ? facts.changes[change].record : piece.end;
      i += cursor.takeUntilEvent(facts.positions.data() + i, end - i, scale_);
      if (i == end) continue;
    }
    const double position = facts.positions[i] * scale_;
    const GridCursor::Decision decision = cursor.take(position);
    // The previous record of the batch's first is the last of the batch before, whose text
    // is kept already and whose flag this piece sets; a later piece starts a block, where the
    // previous record is never kept.
    if (decision == GridCursor::Decision::keepPrevious) {
      marks_[batchFirst_ + i - 1] = 1;
      if (i > 0) keep(piece, scanner, lookup, facts, i - 1);
    }
    if (decision == GridCursor::Decision::keepCurrent) marks[i] = 1;
    if (decision == GridCursor::Decision::keepCurrent || position == 0) {
      keep(piece, scanner, lookup, facts, i);
    }
    if (piece.overLimit) return;
    ++i;
  }
  // The next batch's first record may select this one.
  if (piece.end == facts.count) keep(piece, scanner, lookup, facts, facts.count - 1);
}

void KeptTextCollector::keep(Piece& piece, const MapScanner& scanner,
                             MapScanner::FieldLookup& lookup, const BatchFacts& facts,
                             std::size_t record) const {
  if (piece.overLimit) return;
  const auto index = static_cast<std::uint32_t>(facts.firstRecord + record);
  std::vector<std::uint32_t>& records = piece.records;
  if (!records.empty() && records.back() == index) return;
  if (asWritten_) {  // its line is the text as it stands, copied or held once joined
    records.push_back(index);
    return;
  }
  MapRecord fields;
  scanner.fields(record, fields, lookup);
  // Kept as the writer writes it, so that the writer copies each line as it stands.
  struct {
    std::string& text;
    void write(std::string_view bytes) { text.append(bytes); }
    void put(char c) { text.push_back(c); }
  } line{piece.text};
  writeRecord(line, fields, scanner.fieldCount(), false, {});
  const std::string& text = piece.text;
  records.push_back(index);
  // The batch's text would pass the limit whatever the other pieces hold.
  if (text.size() > room_) piece.overLimit = true;
}

void KeptTextCollector::join(const MapScanner& scanner) {
  const std::span<Piece> pieces(pieces_.data(), planned_);
  planned_ = 0;
  const std::size_t count = std::exchange(batchCount_, 0);
  if (givenUp_ || count == 0) return;
  joinedEnd_ = batchFirst_ + count;
  if (step_ == 0) {
    if (!holdBatch(scanner, count)) giveUp();
    return;
  }
  if (asWritten_) {
    // The lines as they stand, held whole for a batch that keeps many of them.
    std::size_t kept = 0;
    for (const Piece& piece : pieces) kept += piece.records.size();
    if (8 * kept >= count && holdBatch(scanner, count)) {
      cursor_ = pieces.back().cursor;
      return;
    }
    runParallel(pieces.size(), [&](std::size_t p) {
      Piece& piece = pieces[p];
      piece.lines.clear();
      MapScanner::FieldLookup lookup;
      for (std::uint32_t k : piece.records) {
        const std::size_t r = k - batchFirst_;
        piece.lines.push_back(scanner.recordLines(r, r + 1, lookup));
        piece.bytes += piece.lines.back().size();
      }
    });
  }
  std::size_t bytes = keptBytes_;
  for (const Piece& piece : pieces) bytes += asWritten_ ? piece.bytes : piece.text.size();
  if (bytes > limit_) {
    giveUp();
    return;
  }
  keptBytes_ = bytes;
  storePieces(pieces);
  cursor_ = pieces.back().cursor;
}

bool KeptTextCollector::holdBatch(const MapScanner& scanner, std::size_t count) {
  MapScanner::FieldLookup lookup;
  const std::size_t bytes = scanner.recordLines(0, count, lookup).size();
  if (heldBytes_ + bytes > heldLimit_) return false;
  std::shared_ptr<const void> holder = scanner.holdText();
  if (holder == nullptr) return false;
  heldBytes_ += bytes;
  // Parts of a fixed size, whatever the blocks, so that the writer reads them in parallel.
  // Their lines' lengths, known here, spare a writer on one thread its search for their line
  // feeds.
  const std::size_t parts = (count + recordsPerPiece_ - 1) / recordsPerPiece_;
  std::uint8_t* const lengths = lineLengths_ ? kept_.addLengths(count) : nullptr;
  std::vector<std::uint8_t> known(parts, 0);
  if (lengths != nullptr) {
    runParallel(parts, [&](std::size_t p) {
      const std::size_t from = p * recordsPerPiece_;
      MapScanner::FieldLookup partLookup;
      known[p] = scanner.lineLengths(from, std::min(count, from + recordsPerPiece_), lengths + from,
                                     partLookup)
                     ? 1
                     : 0;
    });
  }
  for (std::size_t p = 0; p < parts; ++p) {
    const std::size_t from = p * recordsPerPiece_;
    const std::size_t to = std::min(count, from + recordsPerPiece_);
    kept_.appendRun(static_cast<std::uint32_t>(batchFirst_ + from),
                    static_cast<std::uint32_t>(to - from), scanner.recordLines(from, to, lookup),
                    holder,
                    known[p] != 0 ? std::span<const std::uint8_t>(lengths + from, to - from)
                                  : std::span<const std::uint8_t>());
  }
  return true;
}

void KeptTextCollector::storePieces(std::span<const Piece> pieces) {
  // Where each piece's records and text start in the store.
  std::vector<std::size_t> recordStarts(pieces.size() + 1, 0);
  std::vector<std::size_t> textStarts(pieces.size() + 1, 0);
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    recordStarts[p + 1] = recordStarts[p] + pieces[p].records.size();
    textStarts[p + 1] = textStarts[p] + (asWritten_ ? pieces[p].bytes : pieces[p].text.size());
  }
  if (recordStarts.back() == 0) return;
  const KeptText::Store store = kept_.addStore(recordStarts.back(), textStarts.back());
  runParallel(pieces.size(), [&](std::size_t p) {
    const Piece& piece = pieces[p];
    std::copy(piece.records.begin(), piece.records.end(), store.records + recordStarts[p]);
    char* to = store.text + textStarts[p];
    if (!asWritten_) {
      std::copy(piece.text.begin(), piece.text.end(), to);
      return;
    }
    for (std::string_view line : piece.lines) to = std::copy(line.begin(), line.end(), to);
  });
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    if (pieces[p].records.empty()) continue;
    kept_.parts.push_back({{store.records + recordStarts[p], pieces[p].records.size()},
                           {store.text + textStarts[p], textStarts[p + 1] - textStarts[p]},
                           0,
                           0,
                           {}});
  }
}

void KeptTextCollector::take(const MapScanner& scanner, const BatchFacts& facts) {
  const std::size_t pieces = plan(scanner, facts);
  for (std::size_t piece = 0; piece < pieces; ++piece) takePiece(scanner, facts, piece);
  join(scanner);
}

void KeptTextCollector::giveUp() {
  givenUp_ = true;
  kept_ = KeptText{};
  pieces_ = {};
  marks_ = {};
}

KeepFlags KeptTextCollector::takeMarks() {
  // Empty without a grid, whose batches are never planned, and once given up.
  return std::move(marks_);
}

std::span<const KeptPart> KeptTextCollector::finalParts() const {
  if (givenUp_ || step_ == 0 || joinedEnd_ == 0) return {};
  const std::vector<KeptPart>& parts = kept_.parts;
  std::size_t final = parts.size();
  while (final > 0 && parts[final - 1].record(parts[final - 1].size() - 1) + 1 >= joinedEnd_) {
    --final;
  }
  return {parts.data(), final};
}

KeptText KeptTextCollector::finish() {
  kept_.complete = !givenUp_;
  kept_.everyRecord = kept_.complete && step_ == 0;
  pieces_ = {};
  return std::move(kept_);
}

}  // namespace sparsik
