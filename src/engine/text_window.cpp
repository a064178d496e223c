#include "engine/text_window.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <string>

#include "engine/byte_classes.h"
#include "engine/number_parse.h"
#include "engine/pending_files.h"
#include "engine/worker_pool.h"

namespace sparsik {

std::uint64_t whiteSpaceMask(const char* bytes) {
#if defined(SPARSIK_X86)
  return Sse2Classifier::classify(bytes).white;
#else
  return PortableClassifier::classify(bytes).white;
#endif
}

namespace {

// A mapped file that another program shortens raises SIGBUS at the first read past its new
// end. The run cannot go on; it ends with the message of an unreadable input instead, and
// removes the temporaries of its outputs (the writer may be reading text held from the map).
char busErrorMessage[4096];
std::size_t busErrorMessageLength = 0;

std::atomic_flag busErrorReported = ATOMIC_FLAG_INIT;

extern "C" void endOnBusError(int) {
  if (!busErrorReported.test_and_set()) {  // several threads may fault at once
    removePendingFilesBeforeTheEnd();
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

std::size_t countTokens(const char* bytes, std::size_t size, std::uint64_t previousWhite) {
  std::size_t count = 0;
  forEachTokenStartBlock(bytes, size, previousWhite, [&](std::size_t, std::uint64_t starts) {
    count += static_cast<std::size_t>(std::popcount(starts));
  });
  return count;
}

}  // namespace

Prefetcher::Prefetcher(MapSource& source, std::size_t chunk)
    : source_(source), chunk_(chunk), thread_([this] { decode(); }) {}

Prefetcher::~Prefetcher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Prefetcher::decode() {
  try {
    for (;;) {
      std::vector<char> chunk;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || full_.size() < 2; });
        if (stop_) return;
        if (!spare_.empty()) {
          chunk = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      chunk.resize(chunk_);
      std::size_t filled = 0;
      bool ended = false;
      while (filled < chunk_) {
        const std::size_t got = source_.read(chunk.data() + filled, chunk_ - filled);
        if (got == 0) {
          ended = true;
          break;
        }
        filled += got;
      }
      chunk.resize(filled);
      std::lock_guard lock(mutex_);
      if (filled > 0) full_.push_back(std::move(chunk));
      end_ = ended;
      changed_.notify_all();
      if (ended) return;
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    error_ = std::current_exception();
    end_ = true;
    changed_.notify_all();
  }
}

std::size_t Prefetcher::read(char* out, std::size_t size) {
  for (;;) {
    if (currentPos_ < current_.size()) {
      const std::size_t n = std::min(size, current_.size() - currentPos_);
      std::memcpy(out, current_.data() + currentPos_, n);
      currentPos_ += n;
      return n;
    }
    std::unique_lock lock(mutex_);
    if (!current_.empty()) spare_.push_back(std::move(current_));
    current_.clear();
    currentPos_ = 0;
    changed_.wait(lock, [&] { return !full_.empty() || end_; });
    if (!full_.empty()) {
      current_ = std::move(full_.front());
      full_.pop_front();
      changed_.notify_all();
      continue;
    }
    if (error_) std::rethrow_exception(error_);
    return 0;
  }
}

constexpr std::size_t kMinPrefetch = std::size_t{64} << 10;

std::size_t windowBytesForWorkers(std::size_t workers) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return std::clamp(2 * kMiB * workers, 4 * kMiB, 16 * kMiB);
}

TextWindows::TextWindows(MapSource& source, ReaderSizes sizes)
    : source_(source),
      windowSize_(sizes.window),
      capacity_(sizes.chunk),
      longest_(sizes.longestRecord) {
  fd_ = source.directDescriptor();
  if (fd_ >= 0) {
    fileSize_ = source.directSize();
    endOnBusErrorWith(
        cannotReadMessage(source.path(), "the file was shortened while it was being read"));
  } else {
    // BGZF decodes a buffer's blocks in one parallel loop: a larger one keeps every thread
    // busy.
    if (source.isBgzf()) capacity_ *= 8;
    buffer_.resize(capacity_);
    // BGZF decodes on the worker pool already; other compressed input on a thread of its own.
    if (source.compression() != Compression::none && !source.isBgzf()) {
      // At least 64 KiB a step, so that tiny test chunks do not hand over byte by byte.
      prefetcher_ = std::make_unique<Prefetcher>(source, std::max(capacity_, kMinPrefetch));
    }
  }
}

TextWindows::~TextWindows() = default;

bool TextWindows::advance(std::size_t keepFrom, bool held) {
  if (!started_) keepFrom = 0;
  const bool first = !started_;
  started_ = true;
  return fd_ >= 0 ? mapNext(keepFrom, held || first) : refill(first ? 0 : keepFrom);
}

bool TextWindows::mapNext(std::size_t keepFrom, bool held) {
  const std::uint64_t start = offset_ + keepFrom;
  if (!held && keepFrom < size_ && !eof_) windowSize_ = grown(windowSize_);  // one record fills it
  map_.reset();
  text_ = nullptr;
  size_ = 0;
  if (start >= fileSize_ || eof_) return false;
  const std::uint64_t mapStart = start - start % pageSize();
  // The window holds windowSize_ bytes from `start`, whatever its page offset.
  const std::size_t length = static_cast<std::size_t>(
      std::min<std::uint64_t>(windowSize_ + (start - mapStart), fileSize_ - mapStart));
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_, static_cast<off_t>(mapStart));
  if (map == MAP_FAILED) source_.failRead(std::strerror(errno));
  map_ = std::shared_ptr<const void>(
      map, [length](const void* mapped) { ::munmap(const_cast<void*>(mapped), length); });
  offset_ = start;
  text_ = static_cast<const char*>(map) + (start - mapStart);
  size_ = length - static_cast<std::size_t>(start - mapStart);
  if (mapStart + length == fileSize_) eof_ = true;
  return true;
}

std::size_t TextWindows::grown(std::size_t size) const {
  if (size >= longest_) {
    source_.failRead("it holds a record of more than " + std::to_string(size) + " bytes");
  }
  return std::min(2 * size, longest_);
}

bool TextWindows::refill(std::size_t keepFrom) {
  if (eof_) return false;
  offset_ += keepFrom;
  const std::size_t kept = size_ - keepFrom;
  if (kept == capacity_) {  // one record fills the buffer: make room
    capacity_ = grown(capacity_);
    buffer_.resize(capacity_);
  }
  std::memmove(buffer_.data(), buffer_.data() + keepFrom, kept);
  std::size_t end = kept;
  // Read until the buffer is at least half full, so that a pipe's short reads do not make
  // the same bytes be indexed over and over.
  while (end < capacity_ / 2 || end == kept) {
    const std::size_t got = prefetcher_ != nullptr
                                ? prefetcher_->read(buffer_.data() + end, capacity_ - end)
                                : source_.read(buffer_.data() + end, capacity_ - end);
    if (got == 0) {
      eof_ = true;
      break;
    }
    end += got;
  }
  // Even without new bytes the window is handed out, as the last (atEnd): its readers learn
  // there that the input has ended.
  text_ = buffer_.data();
  size_ = end;
  return true;
}

void RecordIndex::build(const char* text, std::size_t size) {
  // Segments are scanned apart, each told whether the byte before it is white space: first
  // their token counts, which say where in its record each segment's first token stands,
  // then each notes the starts of the records that begin in it.
  const std::size_t segments = (size + segmentSize_ - 1) / segmentSize_;
  segmentTokens_.assign(segments + 1, 0);
  auto previousWhite = [&](std::size_t begin) -> std::uint64_t {
    return begin == 0 || isSpaceByte(text[begin - 1]) ? 1 : 0;
  };
  auto segmentSize = [&](std::size_t s) { return std::min(segmentSize_, size - s * segmentSize_); };
  runParallel(segments, [&](std::size_t s) {
    const std::size_t begin = s * segmentSize_;
    segmentTokens_[s + 1] = countTokens(text + begin, segmentSize(s), previousWhite(begin));
  });
  for (std::size_t s = 0; s < segments; ++s) segmentTokens_[s + 1] += segmentTokens_[s];
  const std::size_t tokens = segmentTokens_[segments];
  // A record is complete when white space follows its last token; only the text's last
  // token can lack it.
  const bool lastEnded = size == 0 || isSpaceByte(text[size - 1]);
  const std::size_t endedTokens = tokens == 0 || lastEnded ? tokens : tokens - 1;
  const auto fieldCount = static_cast<std::size_t>(fieldCount_);
  records_ = endedTokens / fieldCount;
  nextStart_ = size;
  if (records_ == 0) {
    // No record is complete yet: the next text starts at the first token, if any.
    nextStart_ = static_cast<std::size_t>(
        std::find_if(text, text + size, [](char c) { return !isSpaceByte(c); }) - text);
    return;
  }
  if (records_ > capacity_) {
    capacity_ = std::max(records_, capacity_ * 2);
    starts_ = std::make_unique_for_overwrite<std::uint32_t[]>(capacity_);
  }
  const std::size_t firstUnread = records_ * fieldCount;  // token that starts the next batch
  runParallel(segments, [&](std::size_t s) {
    const std::size_t begin = s * segmentSize_;
    std::size_t token = segmentTokens_[s];
    if (token > firstUnread) return;
    std::size_t phase = token % fieldCount;
    forEachTokenStartBlock(text + begin, segmentSize(s), previousWhite(begin),
                           [&](std::size_t offset, std::uint64_t starts) {
                             for (; starts != 0; starts &= starts - 1, ++token) {
                               if (phase == 0) {
                                 const std::size_t at =
                                     begin + offset +
                                     static_cast<std::size_t>(std::countr_zero(starts));
                                 if (token < firstUnread) {
                                   starts_[token / fieldCount] = static_cast<std::uint32_t>(at);
                                 } else if (token == firstUnread) {
                                   nextStart_ = at;
                                 }
                               }
                               phase = phase + 1 == fieldCount ? 0 : phase + 1;
                             }
                           });
  });
}

}  // namespace sparsik
