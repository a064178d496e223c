#include "engine/kept_text.h"

namespace sparsik {
namespace {

// A kept text that grows past this takes room for all it may hold at once, so that a large
// one is never copied as it grows (the pages it does not fill are never touched); a small
// one never asks for that much.
constexpr std::size_t kReserveAfter = std::size_t{1} << 20;
// Beyond the limit by at most one line; a longer one grows the text as usual.
constexpr std::size_t kLongestLine = 4096;

}  // namespace

KeptTextCollector::KeptTextCollector(double step, double scale, std::size_t limit)
    : cursor_(step), scale_(scale), limit_(limit) {}

void KeptTextCollector::take(const MapScanner& scanner, const BatchFacts& facts) {
  if (givenUp_ || facts.count == 0) return;
  std::size_t change = 0;
  for (std::size_t i = 0; i < facts.count;) {
    if (change < facts.changes.size() && facts.changes[change].record == i) {
      cursor_.startBlock();
      ++change;
    } else {
      // Most records change nothing: they are passed over in bulk, up to the block's end.
      const std::size_t end =
          change < facts.changes.size() ? facts.changes[change].record : facts.count;
      i += cursor_.takeUntilEvent(facts.positions.data() + i, end - i, scale_);
      if (i == end) continue;
    }
    const double position = facts.positions[i] * scale_;
    const GridCursor::Decision decision = cursor_.take(position);
    // The previous record of the batch's first is the last of the batch before, kept already.
    if (decision == GridCursor::Decision::keepPrevious && i > 0) keep(scanner, facts, i - 1);
    if (decision == GridCursor::Decision::keepCurrent || position == 0) keep(scanner, facts, i);
    if (givenUp_) return;
    ++i;
  }
  // The next batch's first record may select this one.
  keep(scanner, facts, facts.count - 1);
}

void KeptTextCollector::keep(const MapScanner& scanner, const BatchFacts& facts,
                             std::size_t record) {
  if (givenUp_) return;
  const auto index = static_cast<std::uint32_t>(facts.firstRecord + record);
  if (!kept_.records.empty() && kept_.records.back() == index) return;
  scanner.fields(record, fields_);
  std::string& text = kept_.text;
  for (int f = 0; f < scanner.fieldCount(); ++f) {
    if (f > 0) text += '\t';
    text += fields_.field[static_cast<std::size_t>(f)];
  }
  text += '\n';
  if (text.size() > kReserveAfter && text.capacity() < limit_) {
    text.reserve(limit_ + kLongestLine);
  }
  kept_.records.push_back(index);
  if (text.size() > limit_) {
    givenUp_ = true;
    kept_ = KeptText{};
  }
}

KeptText KeptTextCollector::finish() {
  kept_.complete = !givenUp_;
  return std::move(kept_);
}

}  // namespace sparsik
