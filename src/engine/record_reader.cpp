#include "engine/record_reader.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "engine/number_parse.h"
#include "engine/worker_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sparsik {
namespace {

// Bit i is set when bytes[i] is one of the six white-space bytes.
std::uint64_t whiteSpaceMask(const char* bytes) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i four = _mm_set1_epi8(4);
  std::uint64_t mask = 0;
  for (int part = 0; part < 4; ++part) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
    // \t \n \v \f \r are 9 to 13: v - 9 is at most 4, unsigned.
    const __m128i offset = _mm_sub_epi8(v, tab);
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(offset, four), offset);
    const __m128i white = _mm_or_si128(_mm_cmpeq_epi8(v, space), control);
    const auto bits = static_cast<std::uint16_t>(_mm_movemask_epi8(white));
    mask |= std::uint64_t{bits} << (16 * part);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) {
    if (isSpaceByte(bytes[i])) mask |= std::uint64_t{1} << i;
  }
  return mask;
#endif
}

// Calls emit(offset, starts) for each 64-byte block of bytes[0, size), `starts` having bit i
// set where a token starts at offset + i.
template <typename Emit>
void forEachTokenStartBlock(const char* bytes, std::size_t size, std::uint64_t previousWhite,
                            Emit&& emit) {
  std::size_t offset = 0;
  for (; offset + 64 <= size; offset += 64) {
    const std::uint64_t white = whiteSpaceMask(bytes + offset);
    emit(offset, ~white & ((white << 1) | previousWhite));
    previousWhite = white >> 63;
  }
  if (offset < size) {
    // The last bytes go through a copy, so that nothing past the text is read.
    char tail[64] = {};
    const std::size_t left = size - offset;
    std::memcpy(tail, bytes + offset, left);
    const std::uint64_t white = whiteSpaceMask(tail);
    emit(offset, ~white & ((white << 1) | previousWhite) & ((std::uint64_t{1} << left) - 1));
  }
}

std::size_t countTokens(const char* bytes, std::size_t size, std::uint64_t previousWhite) {
  std::size_t count = 0;
  forEachTokenStartBlock(bytes, size, previousWhite, [&](std::size_t, std::uint64_t starts) {
    count += static_cast<std::size_t>(std::popcount(starts));
  });
  return count;
}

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

namespace {

// A mapped file that another program shortens raises SIGBUS at the first read past its new
// end. The run cannot go on; it ends with the message of an unreadable input instead.
char busErrorMessage[4096];
std::size_t busErrorMessageLength = 0;

std::atomic_flag busErrorReported = ATOMIC_FLAG_INIT;

extern "C" void endOnBusError(int) {
  if (!busErrorReported.test_and_set()) {  // several threads may fault at once
    const ssize_t ignored = ::write(STDERR_FILENO, busErrorMessage, busErrorMessageLength);
    (void)ignored;
    ::_exit(1);
  }
  for (;;) ::pause();  // the first thread ends the process
}

void endOnBusErrorWith(const std::string& message) {
  busErrorMessageLength = std::min(message.size(), sizeof busErrorMessage);
  std::memcpy(busErrorMessage, message.data(), busErrorMessageLength);
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = endOnBusError;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  (void)installed;
}

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

RecordReader::RecordReader(MapSource& source, int fieldCount, ReaderSizes sizes)
    : source_(source),
      fieldCount_(fieldCount),
      windowSize_(sizes.window),
      capacity_(sizes.chunk),
      segmentSize_(sizes.segment) {
  mappedFd_ = source.directDescriptor();
  if (mappedFd_ >= 0) {
    fileSize_ = source.directSize();
    endOnBusErrorWith(
        cannotReadMessage(source.path(), "the file was shortened while it was being read"));
  } else {
    buffer_.resize(capacity_);
  }
}

RecordReader::~RecordReader() {
  unmap();
}

void RecordReader::unmap() {
  if (map_ != nullptr) ::munmap(map_, mapLength_);
  map_ = nullptr;
  mapLength_ = 0;
}

void RecordReader::fields(std::size_t record, MapRecord& out) const {
  const std::size_t start = recordStarts_[record];
  const char* bytes = text_ + start;
  const std::size_t size = textSize_ - start;
  if (size >= 64) {
    // Most records fit in one block: their tokens come from its white-space mask.
    const std::uint64_t white = whiteSpaceMask(bytes);
    std::uint64_t starts = ~white & ((white << 1) | 1);
    std::uint64_t ends = white & ~(white << 1);
    int f = 0;
    for (; f < fieldCount_ && ends != 0; ++f) {
      const int begin = std::countr_zero(starts);
      const int end = std::countr_zero(ends);
      out.field[static_cast<std::size_t>(f)] =
          std::string_view(bytes + begin, static_cast<std::size_t>(end - begin));
      starts &= starts - 1;
      ends &= ends - 1;
    }
    if (f == fieldCount_) return;
  }
  // The text of a batch holds only complete records, so the split always succeeds.
  std::size_t at = 0;
  splitRecord(bytes, size, &at, fieldCount_, out);
}

bool RecordReader::nextBatch() {
  do {
    if (!(mappedFd_ >= 0 ? mapNextWindow() : refillBuffer())) return false;
  } while (batchRecords_ == 0);
  return true;
}

bool RecordReader::mapNextWindow() {
  const std::uint64_t start = windowOffset_ + nextRecordStart_;
  if (batchRecords_ == 0 && nextRecordStart_ < textSize_ && windowOffset_ + textSize_ < fileSize_) {
    windowSize_ *= 2;  // one record fills the window: map more
  }
  batchRecords_ = 0;
  unmap();
  text_ = nullptr;
  textSize_ = 0;
  nextRecordStart_ = 0;
  if (start >= fileSize_ || eof_) return false;
  const std::uint64_t mapStart = start - start % pageSize();
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(windowSize_, fileSize_ - mapStart));
  void* map =
      ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, mappedFd_, static_cast<off_t>(mapStart));
  if (map == MAP_FAILED) source_.failRead(std::strerror(errno));
  map_ = map;
  mapLength_ = length;
  windowOffset_ = start;
  text_ = static_cast<const char*>(map) + (start - mapStart);
  textSize_ = length - static_cast<std::size_t>(start - mapStart);
  if (mapStart + length == fileSize_) eof_ = true;
  indexText();
  return true;
}

bool RecordReader::refillBuffer() {
  const std::size_t keepFrom = nextRecordStart_;
  batchRecords_ = 0;
  if (eof_) return false;
  const std::size_t kept = textSize_ - keepFrom;
  if (kept == capacity_) {  // one record fills the buffer: make room
    capacity_ *= 2;
    buffer_.resize(capacity_);
  }
  std::memmove(buffer_.data(), buffer_.data() + keepFrom, kept);
  std::size_t end = kept;
  // Read until the buffer is at least half full, so that a pipe's short reads do not make
  // the same bytes be indexed over and over.
  while (end < capacity_ / 2 || end == kept) {
    const std::size_t got = source_.read(buffer_.data() + end, capacity_ - end);
    if (got == 0) {
      eof_ = true;
      break;
    }
    end += got;
  }
  text_ = buffer_.data();
  textSize_ = end;
  nextRecordStart_ = 0;
  indexText();
  return end > kept;
}

void RecordReader::indexText() {
  // Segments are scanned apart, each told whether the byte before it is white space: first
  // their token counts, which say where in its record each segment's first token stands,
  // then each notes the starts of the records that begin in it.
  const std::size_t segments = (textSize_ + segmentSize_ - 1) / segmentSize_;
  segmentTokens_.assign(segments + 1, 0);
  auto previousWhite = [&](std::size_t begin) -> std::uint64_t {
    return begin == 0 || isSpaceByte(text_[begin - 1]) ? 1 : 0;
  };
  auto segmentSize = [&](std::size_t s) {
    return std::min(segmentSize_, textSize_ - s * segmentSize_);
  };
  runParallel(segments, [&](std::size_t s) {
    const std::size_t begin = s * segmentSize_;
    segmentTokens_[s + 1] = countTokens(text_ + begin, segmentSize(s), previousWhite(begin));
  });
  for (std::size_t s = 0; s < segments; ++s) segmentTokens_[s + 1] += segmentTokens_[s];
  const std::size_t tokens = segmentTokens_[segments];
  // A record is complete when white space follows its last token; only the text's last
  // token can lack it.
  const bool lastEnded = textSize_ == 0 || isSpaceByte(text_[textSize_ - 1]);
  const std::size_t endedTokens = tokens == 0 || lastEnded ? tokens : tokens - 1;
  const auto fieldCount = static_cast<std::size_t>(fieldCount_);
  batchRecords_ = endedTokens / fieldCount;
  nextRecordStart_ = textSize_;
  if (batchRecords_ == 0) {
    // No record is complete yet: the next text starts at the first token, if any.
    nextRecordStart_ = static_cast<std::size_t>(
        std::find_if(text_, text_ + textSize_, [](char c) { return !isSpaceByte(c); }) - text_);
    return;
  }
  if (batchRecords_ > recordCapacity_) {
    recordCapacity_ = std::max(batchRecords_, recordCapacity_ * 2);
    recordStarts_ = std::make_unique_for_overwrite<std::uint32_t[]>(recordCapacity_);
  }
  const std::size_t firstUnread = batchRecords_ * fieldCount;  // token that starts the next batch
  runParallel(segments, [&](std::size_t s) {
    const std::size_t begin = s * segmentSize_;
    std::size_t token = segmentTokens_[s];
    if (token > firstUnread) return;
    std::size_t phase = token % fieldCount;
    forEachTokenStartBlock(
        text_ + begin, segmentSize(s), previousWhite(begin),
        [&](std::size_t offset, std::uint64_t starts) {
          for (; starts != 0; starts &= starts - 1, ++token) {
            if (phase == 0) {
              const std::size_t at =
                  begin + offset + static_cast<std::size_t>(std::countr_zero(starts));
              if (token < firstUnread) {
                recordStarts_[token / fieldCount] = static_cast<std::uint32_t>(at);
              } else if (token == firstUnread) {
                nextRecordStart_ = at;
              }
            }
            phase = phase + 1 == fieldCount ? 0 : phase + 1;
          }
        });
  });
}

}  // namespace sparsik
