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

constexpr std::size_t kChunkSize = std::size_t{4} << 20;
// Bytes of text that one task indexes.
constexpr std::size_t kIndexSegment = std::size_t{256} << 10;
// Bytes of a plain file mapped at a time: large enough for many tasks, small enough that the
// mapped text and its index stay a small part of the run's memory.
constexpr std::size_t kWindowSize = std::size_t{16} << 20;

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

// Calls emit(offset, changes) for each 64-byte block of bytes[0, size), `changes` having bit i
// set where a token starts or ends at offset + i.
template <typename Emit>
void forEachBoundaryBlock(const char* bytes, std::size_t size, std::uint64_t previousWhite,
                          Emit&& emit) {
  std::size_t offset = 0;
  for (; offset + 64 <= size; offset += 64) {
    const std::uint64_t white = whiteSpaceMask(bytes + offset);
    emit(offset, white ^ ((white << 1) | previousWhite));
    previousWhite = white >> 63;
  }
  if (offset < size) {
    // The last bytes go through a copy, so that nothing past the text is read.
    char tail[64] = {};
    const std::size_t left = size - offset;
    std::memcpy(tail, bytes + offset, left);
    const std::uint64_t white = whiteSpaceMask(tail);
    emit(offset, (white ^ ((white << 1) | previousWhite)) & ((std::uint64_t{1} << left) - 1));
  }
}

// Bits set in `bits` (a portable popcount: the baseline instruction set has none).
int countBits(std::uint64_t bits) {
  bits = bits - ((bits >> 1) & 0x5555555555555555u);
  bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
  bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return static_cast<int>((bits * 0x0101010101010101u) >> 56);
}

std::size_t countBoundaries(const char* bytes, std::size_t size, std::uint64_t previousWhite) {
  std::size_t count = 0;
  forEachBoundaryBlock(bytes, size, previousWhite, [&](std::size_t, std::uint64_t changes) {
    count += static_cast<std::size_t>(countBits(changes));
  });
  return count;
}

void writeBoundaries(const char* bytes, std::size_t size, std::uint64_t previousWhite,
                     std::uint32_t base, std::uint32_t* out) {
  forEachBoundaryBlock(bytes, size, previousWhite, [&](std::size_t offset, std::uint64_t changes) {
    const std::uint32_t at = base + static_cast<std::uint32_t>(offset);
    while (changes != 0) {
      *out++ = at + static_cast<std::uint32_t>(std::countr_zero(changes));
      changes &= changes - 1;
    }
  });
}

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

std::vector<std::uint32_t> findTokenBoundaries(const char* bytes, std::size_t size) {
  std::vector<std::uint32_t> boundaries(countBoundaries(bytes, size, 1));
  writeBoundaries(bytes, size, 1, 0, boundaries.data());
  return boundaries;
}

RecordReader::RecordReader(MapSource& source, int fieldCount)
    : source_(source), fieldCount_(fieldCount), windowSize_(kWindowSize), capacity_(kChunkSize) {
  mappedFd_ = source.mappableDescriptor();
  if (mappedFd_ >= 0) {
    fileSize_ = source.mappableSize();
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

std::size_t RecordReader::consumedBytes() const {
  const std::size_t consumed = batchRecords_ * 2 * static_cast<std::size_t>(fieldCount_);
  return consumed < boundaryCount_ ? boundaries_[consumed] : textSize_;
}

bool RecordReader::nextBatch() {
  do {
    if (!(mappedFd_ >= 0 ? mapNextWindow() : refillBuffer())) return false;
    batchRecords_ = boundaryCount_ / (2 * static_cast<std::size_t>(fieldCount_));
  } while (batchRecords_ == 0);
  nextRecord_ = 0;
  return true;
}

bool RecordReader::mapNextWindow() {
  const std::uint64_t start = windowOffset_ + consumedBytes();
  if (batchRecords_ == 0 && text_ != nullptr && windowOffset_ + textSize_ < fileSize_) {
    windowSize_ *= 2;  // one record fills the window: map more
  }
  batchRecords_ = 0;
  boundaryCount_ = 0;
  unmap();
  text_ = nullptr;
  textSize_ = 0;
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
  const std::size_t keepFrom = consumedBytes();
  batchRecords_ = 0;
  boundaryCount_ = 0;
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
  bool readSome = false;
  while (end < capacity_ / 2 || !readSome) {
    const std::size_t got = source_.read(buffer_.data() + end, capacity_ - end);
    if (got == 0) {
      eof_ = true;
      break;
    }
    end += got;
    readSome = true;
  }
  text_ = buffer_.data();
  textSize_ = end;
  indexText();
  return readSome;
}

void RecordReader::indexText() {
  // Segments are indexed apart, each told whether the byte before it is white space: first
  // their counts, then each writes its boundaries at its place.
  const std::size_t segments = (textSize_ + kIndexSegment - 1) / kIndexSegment;
  segmentStarts_.assign(segments + 1, 0);
  auto previousWhite = [&](std::size_t begin) -> std::uint64_t {
    return begin == 0 || isSpaceByte(text_[begin - 1]) ? 1 : 0;
  };
  auto segmentSize = [&](std::size_t s) {
    return std::min(kIndexSegment, textSize_ - s * kIndexSegment);
  };
  runParallel(segments, [&](std::size_t s) {
    const std::size_t begin = s * kIndexSegment;
    segmentStarts_[s + 1] = countBoundaries(text_ + begin, segmentSize(s), previousWhite(begin));
  });
  for (std::size_t s = 0; s < segments; ++s) segmentStarts_[s + 1] += segmentStarts_[s];
  boundaryCount_ = segmentStarts_[segments];
  if (boundaryCount_ > boundaryCapacity_) {
    boundaryCapacity_ = std::max(boundaryCount_, boundaryCapacity_ * 2);
    boundaries_ = std::make_unique_for_overwrite<std::uint32_t[]>(boundaryCapacity_);
  }
  runParallel(segments, [&](std::size_t s) {
    const std::size_t begin = s * kIndexSegment;
    writeBoundaries(text_ + begin, segmentSize(s), previousWhite(begin),
                    static_cast<std::uint32_t>(begin), boundaries_.get() + segmentStarts_[s]);
  });
}

}  // namespace sparsik
