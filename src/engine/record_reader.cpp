#include "engine/record_reader.h"

#include <bit>

#include "engine/number_parse.h"

namespace sparsik {
namespace {

// Splits the record that starts at `*at` in text[0, size) into `fieldCount` tokens and moves
// `*at` past it; false when the text ends before white space follows its last token.
bool splitRecord(const char* text, std::size_t size, std::size_t* at, int fieldCount,
                 MapRecord& out) {
  std::size_t i = *at;
  for (int f = 0; f < fieldCount; ++f) {
    while (i < size && isSpaceByte(text[i])) ++i;
    const std::size_t begin = i;
    while (i < size && !isSpaceByte(text[i])) ++i;
    if (i == size) return false;
    out.field[static_cast<std::size_t>(f)] = std::string_view(text + begin, i - begin);
  }
  *at = i;
  return true;
}

}  // namespace

bool splitRecords(const char* text, std::size_t size, int fieldCount, std::size_t count,
                  std::vector<MapRecord>& records) {
  records.resize(count);
  std::size_t at = 0;
  for (MapRecord& record : records) {
    if (!splitRecord(text, size, &at, fieldCount, record)) return false;
  }
  return true;
}

RecordReader::RecordReader(MapSource& source, int fieldCount, ReaderSizes sizes,
                           ShapeCheck shapeCheck)
    : fieldCount_(fieldCount),
      shapeCheck_(shapeCheck),
      windows_(source, sizes),
      index_(fieldCount, sizes.segment),
      shape_(fieldCount, sizes.segment) {}

RecordReader::~RecordReader() = default;

void RecordReader::fields(std::size_t record, MapRecord& out) const {
  splitRecordAt(windows_.text(), windows_.size(), index_.start(record), fieldCount_, out);
}

void splitRecordAt(const char* text, std::size_t textSize, std::size_t start, int fieldCount,
                   MapRecord& out) {
  const char* bytes = text + start;
  const std::size_t size = textSize - start;
  if (size >= 64) {
    // Most records fit in one block: their tokens come from its white-space mask.
    const std::uint64_t white = whiteSpaceMask(bytes);
    std::uint64_t starts = ~white & ((white << 1) | 1);
    std::uint64_t ends = white & ~(white << 1);
    int f = 0;
    for (; f < fieldCount && ends != 0; ++f) {
      const int begin = std::countr_zero(starts);
      const int end = std::countr_zero(ends);
      out.field[static_cast<std::size_t>(f)] =
          std::string_view(bytes + begin, static_cast<std::size_t>(end - begin));
      starts &= starts - 1;
      ends &= ends - 1;
    }
    if (f == fieldCount) return;
  }
  // The text holds the whole record, so the split always succeeds.
  std::size_t at = 0;
  splitRecord(bytes, size, &at, fieldCount, out);
}

bool RecordReader::nextBatch() {
  bool held = true;
  do {
    if (!windows_.advance(index_.nextStart(), held)) return false;
    index_.build(windows_.text(), windows_.size());
    held = index_.records() > 0;
    noteShape();
  } while (!held);
  return true;
}

void RecordReader::noteShape() {
  if (shapeCheck_ == ShapeCheck::skip) return;
  const std::size_t next = index_.nextStart();
  if (!windows_.atEnd()) {
    shape_.feed(windows_.text(), next);
    return;
  }
  shape_.feed(windows_.text(), windows_.size());
  shape_.finish(next < windows_.size());
}

}  // namespace sparsik
