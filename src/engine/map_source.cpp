#include "engine/map_source.h"

#include <fcntl.h>
#include <libdeflate.h>
#if defined(SPARSIK_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/aside_thread.h"
#include "engine/run_error.h"
#include "engine/worker_pool.h"

namespace sparsik {

std::string cannotReadMessage(const std::string& path) {
  return "Cannot read map file: " + path + "!\n";
}

std::string cannotReadMessage(const std::string& path, const std::string& reason) {
  return cannotReadMessage(path) + reason + "\n";
}

namespace {

constexpr std::size_t kRawBufferSize = std::size_t{1} << 20;
// BGZF input is read in larger pieces, so that many blocks can be decoded at once.
constexpr std::size_t kBgzfRawBufferSize = std::size_t{8} << 20;

// A BGZF block (bgzip's output): a gzip member whose header's extra field holds the subfield
// "BC" with the member's size less one. Returns that size (header to trailer), or 0 when the
// bytes do not start such a member; `bytes` must hold at least 18.
std::size_t bgzfBlockSize(const unsigned char* bytes, std::size_t available) {
  if (available < 18 || bytes[0] != 0x1f || bytes[1] != 0x8b || bytes[2] != 8 ||
      (bytes[3] & 4) == 0) {
    return 0;
  }
  const std::size_t extraLength = bytes[10] | std::size_t{bytes[11]} << 8;
  for (std::size_t at = 12; at + 4 <= 12 + extraLength && at + 4 <= available;) {
    const std::size_t length = bytes[at + 2] | std::size_t{bytes[at + 3]} << 8;
    if (bytes[at] == 'B' && bytes[at + 1] == 'C' && length == 2 && at + 6 <= available) {
      return (bytes[at + 4] | std::size_t{bytes[at + 5]} << 8) + 1;
    }
    at += 4 + length;
  }
  return 0;
}

std::uint32_t littleEndian32(const unsigned char* bytes) {
  return bytes[0] | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// One decompressor per thread: libdeflate's are not to be shared.
libdeflate_decompressor* threadDecompressor() {
  struct Owner {
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    ~Owner() {
      if (decompressor != nullptr) libdeflate_free_decompressor(decompressor);
    }
  };
  thread_local Owner owner;
  return owner.decompressor;
}

// Writes all of `data` to `fd`; false on failure (errno set).
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// An unlinked temporary file; -1 on failure (errno set).
int createSpoolFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/sparsik-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

struct MapSource::Impl {
  std::string path;
  int fd = -1;
  int spoolFd = -1;
  bool regular = false;
  bool readingSpool = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  Compression compression = Compression::none;

  std::vector<char> raw = std::vector<char>(kRawBufferSize);
  std::size_t rawPos = 0;
  std::size_t rawEnd = 0;
  bool rawEof = false;

  z_stream zlib{};
  bool zlibReady = false;
#if defined(SPARSIK_HAVE_ISAL)
  // gzip that is not BGZF is inflated by ISA-L, which is about twice as fast as zlib; zlib
  // remains for builds without it.
  std::unique_ptr<inflate_state> isal;
#endif
  bool betweenMembers = true;
  bool bgzf = false;        ///< the first member is a BGZF block: blocks are decoded in parallel
  bool bgzfBlocks = false;  ///< still reading BGZF blocks (a later plain member ends that)
  bool lastBlockEmpty = false;  ///< the last BGZF block decoded held no bytes (an end marker)
  bool bgzfAtEnd = false;       ///< the BGZF blocks' read came to the input's end since then
  std::vector<char> pending;    ///< decoded bytes of a block larger than the reader's buffer
  std::size_t pendingPos = 0;
  // BGZF random access: where raw[0] stands in the compressed input, how many decoded bytes
  // read() has handed out, and for each non-empty block read so far its first decoded byte
  // and its offset in the compressed input (kept across rewinds, so that the first pass's
  // record stays). After a seek the decoded count means nothing, and nothing more is noted.
  std::uint64_t rawFileOffset = 0;
  std::uint64_t decodedOffset = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blockLog;
  bool noting = true;
  std::size_t skipNext = 0;  ///< decoded bytes of the next block to pass over (a seek)
  ZSTD_DStream* zstd = nullptr;
  std::size_t zstdPending = 0;  // last ZSTD_decompressStream hint: 0 once a frame is complete
  // A stream decoded on one thread (gzip that is not BGZF, Zstandard) has its next raw
  // buffer read on a thread of its own meanwhile, so that the copy out of the page cache is
  // not the decoder's: the decoder alone sets the pace of such a read. The thread lives
  // while the input is being read, not past its end.
  std::unique_ptr<AsideThread> readAhead;
  std::vector<char> ahead;
  std::size_t aheadGot = 0;

  ~Impl() {
    dropReadAhead();  // before its descriptor closes
    if (zlibReady) inflateEnd(&zlib);
    if (zstd != nullptr) ZSTD_freeDStream(zstd);
    if (spoolFd >= 0) ::close(spoolFd);
    if (fd >= 0) ::close(fd);
  }

  [[noreturn]] void fail(const std::string& reason) const {
    throw RunError(cannotReadMessage(path, reason));
  }

  // Reads raw bytes from the file (or the spool after a rewind), keeping a copy of piped
  // bytes in the spool. Returns 0 at the end of the raw input.
  std::size_t readRaw(char* buffer, std::size_t size) {
    const int source = readingSpool ? spoolFd : fd;
    // BGZF is read by the thread that runs the parallel loops (other compressed input is
    // read on the decoding thread, whose loops would take the pool from the parsing).
    if (bgzf && (regular || readingSpool)) {
      if (const std::size_t got = readFileInParallel(source, buffer, size)) return got;
    }
    for (;;) {
      ssize_t got = ::read(source, buffer, size);
      if (got < 0) {
        if (errno == EINTR) continue;
        fail(std::strerror(errno));
      }
      if (got > 0 && spoolFd >= 0 && !readingSpool &&
          !writeAll(spoolFd, buffer, static_cast<std::size_t>(got))) {
        fail(std::string("cannot keep a copy of the piped input: ") + std::strerror(errno));
      }
      return static_cast<std::size_t>(got);
    }
  }

  // Reads a large share of a file at its current offset in pieces, in parallel, so that the
  // copy out of the page cache is not one thread's; 0 (and nothing read) when what is left
  // of the file makes too few pieces, which the caller then reads on its own.
  std::size_t readFileInParallel(int source, char* buffer, std::size_t size) {
    constexpr std::size_t kPiece = std::size_t{256} << 10;
    struct stat info {};
    const off_t at = ::lseek(source, 0, SEEK_CUR);
    if (at < 0 || ::fstat(source, &info) != 0 || info.st_size <= at) return 0;
    size = std::min(size, static_cast<std::size_t>(info.st_size - at));
    if (size < 2 * kPiece) return 0;
    const std::size_t pieces = (size + kPiece - 1) / kPiece;
    std::vector<std::size_t> got(pieces, 0);
    std::vector<int> error(pieces, 0);
    runParallel(pieces, [&](std::size_t p) {
      const std::size_t length = std::min(kPiece, size - p * kPiece);
      while (got[p] < length) {
        const ssize_t n = ::pread(source, buffer + p * kPiece + got[p], length - got[p],
                                  at + static_cast<off_t>(p * kPiece + got[p]));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          error[p] = n < 0 ? errno : 0;
          return;
        }
        got[p] += static_cast<std::size_t>(n);
      }
    });
    // The bytes read are those up to the first piece that came back short (the file may
    // have been shortened meanwhile).
    std::size_t total = 0;
    for (std::size_t p = 0; p < pieces; ++p) {
      if (error[p] != 0) fail(std::strerror(error[p]));
      total += got[p];
      if (got[p] < std::min(kPiece, size - p * kPiece)) break;
    }
    if (::lseek(source, at + static_cast<off_t>(total), SEEK_SET) < 0) fail(std::strerror(errno));
    return total;
  }

  // Refills the raw buffer once it is used up; false at the end of the raw input.
  bool fillRaw() {
    if (rawPos < rawEnd) return true;
    if (rawEof) return false;
    rawFileOffset += rawEnd;
    rawPos = 0;
    if (bgzf) {  // its raw reads run on the worker pool, from the thread that calls read()
      rawEnd = readRaw(raw.data(), raw.size());
    } else {
      if (readAhead == nullptr || !readAhead->pending()) startReadAhead();
      readAhead->wait();  // rethrows what the read threw
      std::swap(raw, ahead);
      rawEnd = aheadGot;
      if (rawEnd > 0) {
        startReadAhead();
      } else {
        dropReadAhead();
      }
    }
    if (rawEnd == 0) rawEof = true;
    return rawEnd > 0;
  }

  void startReadAhead() {
    if (readAhead == nullptr) readAhead = std::make_unique<AsideThread>();
    ahead.resize(raw.size());
    readAhead->start([this] { aheadGot = readRaw(ahead.data(), ahead.size()); });
  }

  // Ends the thread of the read ahead, and a read under way, dropping what it read or threw.
  void dropReadAhead() {
    readAhead.reset();
  }

  // Reads the first bytes and tells the compression from them.
  void detectCompression() {
    while (!rawEof && rawEnd < 4) {
      std::size_t got = readRaw(raw.data() + rawEnd, raw.size() - rawEnd);
      if (got == 0) rawEof = true;
      rawEnd += got;
    }
    while (!rawEof && rawEnd < 18) {
      std::size_t got = readRaw(raw.data() + rawEnd, raw.size() - rawEnd);
      if (got == 0) rawEof = true;
      rawEnd += got;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    if (rawEnd >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
      compression = Compression::gzip;
      bgzf = bgzfBlockSize(bytes, rawEnd) != 0;
      if (bgzf) raw.resize(kBgzfRawBufferSize);
    } else if (rawEnd >= 4 && bytes[0] == 0x28 && bytes[1] == 0xb5 && bytes[2] == 0x2f &&
               bytes[3] == 0xfd) {
      compression = Compression::zstd;
    }
  }

  void startDecoder() {
    if (compression == Compression::gzip) {
#if defined(SPARSIK_HAVE_ISAL)
      if (isal == nullptr) isal = std::make_unique<inflate_state>();
      isal_inflate_init(isal.get());
      isal->crc_flag = ISAL_GZIP;
#else
      if (zlibReady) inflateEnd(&zlib);
      zlib = z_stream{};
      if (inflateInit2(&zlib, 15 + 16) != Z_OK) fail("cannot start the gzip decoder");
      zlibReady = true;
#endif
      betweenMembers = true;
      bgzfBlocks = bgzf;
      pending.clear();
      pendingPos = 0;
    } else if (compression == Compression::zstd) {
      if (zstd == nullptr) zstd = ZSTD_createDStream();
      if (zstd == nullptr) fail("cannot start the Zstandard decoder");
      ZSTD_initDStream(zstd);
      zstdPending = 0;
    }
  }

  std::size_t readPlain(char* buffer, std::size_t size) {
    if (rawPos < rawEnd) {
      std::size_t n = std::min(size, rawEnd - rawPos);
      std::memcpy(buffer, raw.data() + rawPos, n);
      rawPos += n;
      return n;
    }
    if (rawEof) return 0;
    std::size_t got = readRaw(buffer, size);
    if (got == 0) rawEof = true;
    return got;
  }

#if defined(SPARSIK_HAVE_ISAL)
  static const char* isalError(int status) {
    switch (status) {
      case ISAL_INVALID_BLOCK:
        return "invalid block";
      case ISAL_INVALID_SYMBOL:
        return "invalid symbol";
      case ISAL_INVALID_LOOKBACK:
        return "invalid distance";
      case ISAL_INVALID_WRAPPER:
        return "not a gzip member";
      case ISAL_UNSUPPORTED_METHOD:
        return "unsupported compression method";
      case ISAL_INCORRECT_CHECKSUM:
        return "incorrect check value";
      default:
        return "inflate failed";
    }
  }

  std::size_t readGzip(char* buffer, std::size_t size) {
    for (;;) {
      if (!fillRaw()) {
        if (betweenMembers) return 0;
        fail("the gzip data is truncated");
      }
      inflate_state& state = *isal;
      state.next_in = reinterpret_cast<std::uint8_t*>(raw.data() + rawPos);
      state.avail_in = static_cast<std::uint32_t>(rawEnd - rawPos);
      state.next_out = reinterpret_cast<std::uint8_t*>(buffer);
      state.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(size, 1u << 30));
      const std::uint32_t outBefore = state.avail_out;
      betweenMembers = false;
      const int status = isal_inflate(&state);
      rawPos = rawEnd - state.avail_in;
      if (status < 0) fail(std::string("the gzip data is corrupt: ") + isalError(status));
      const std::size_t produced = outBefore - state.avail_out;
      if (state.block_state == ISAL_BLOCK_FINISH) {
        // A member ends here (its check value verified); `cat a.gz b.gz` holds several.
        isal_inflate_reset(&state);
        state.crc_flag = ISAL_GZIP;
        betweenMembers = true;
      }
      if (produced > 0) return produced;
    }
  }
#else
  std::size_t readGzip(char* buffer, std::size_t size) {
    for (;;) {
      if (!fillRaw()) {
        if (betweenMembers) return 0;
        fail("the gzip data is truncated");
      }
      zlib.next_in = reinterpret_cast<Bytef*>(raw.data() + rawPos);
      zlib.avail_in = static_cast<uInt>(rawEnd - rawPos);
      zlib.next_out = reinterpret_cast<Bytef*>(buffer);
      zlib.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
      const uInt outBefore = zlib.avail_out;
      betweenMembers = false;
      int status = inflate(&zlib, Z_NO_FLUSH);
      rawPos = rawEnd - zlib.avail_in;
      if (status == Z_STREAM_END) {
        // A member ends here; bgzip files and `cat a.gz b.gz` hold several.
        inflateReset(&zlib);
        betweenMembers = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        fail(std::string("the gzip data is corrupt: ") +
             (zlib.msg != nullptr ? zlib.msg : "inflate failed"));
      }
      std::size_t produced = outBefore - zlib.avail_out;
      if (produced > 0) return produced;
    }
  }
#endif

  // Moves the unread raw bytes to the front and reads until the buffer is full or the input
  // ends.
  void topUpRaw() {
    rawFileOffset += rawPos;
    std::memmove(raw.data(), raw.data() + rawPos, rawEnd - rawPos);
    rawEnd -= rawPos;
    rawPos = 0;
    while (!rawEof && rawEnd < raw.size()) {
      const std::size_t got = readRaw(raw.data() + rawEnd, raw.size() - rawEnd);
      if (got == 0) rawEof = true;
      rawEnd += got;
    }
  }

  // BGZF: the complete blocks in the raw buffer whose decoded bytes fit in `size` are
  // decoded at once, in parallel, each straight to its place (a block's trailer gives its
  // decoded size). A block larger than `size` is decoded to `pending` and handed out in
  // parts.
  std::size_t readBgzf(char* buffer, std::size_t size) {
    for (;;) {
      if (pendingPos < pending.size()) {
        const std::size_t n = std::min(size, pending.size() - pendingPos);
        std::memcpy(buffer, pending.data() + pendingPos, n);
        pendingPos += n;
        decodedOffset += n;
        return n;
      }
      struct Block {
        std::size_t in, inSize, out, outSize;
      };
      std::vector<Block> blocks;
      std::size_t at = rawPos;
      std::size_t decoded = 0;
      bool tooLarge = false;
      for (;;) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data() + at);
        const std::size_t available = rawEnd - at;
        if (available < 18) break;
        const std::size_t blockSize = bgzfBlockSize(bytes, available);
        if (blockSize == 0) {
          if (at == rawPos) {
            bgzfBlocks = false;  // a member that is not a BGZF block: stream from here on
            return readGzip(buffer, size);
          }
          break;
        }
        if (blockSize < 26) fail("the gzip data is corrupt: a BGZF block is too short");
        if (blockSize > available) break;
        const std::size_t outSize = littleEndian32(bytes + blockSize - 4);
        if (decoded + outSize > size || skipNext > 0) {
          tooLarge = blocks.empty();
          if (tooLarge) blocks.push_back({at, blockSize, 0, outSize});
          break;
        }
        blocks.push_back({at, blockSize, decoded, outSize});
        decoded += outSize;
        at += blockSize;
      }
      if (blocks.empty()) {
        if (rawPos == rawEnd && rawEof) {
          bgzfAtEnd = true;
          return 0;
        }
        if (rawEof) fail("the gzip data is truncated");
        topUpRaw();
        continue;
      }
      char* out = buffer;
      for (const Block& block : blocks) {
        if (block.outSize > 0) noteBlock(decodedOffset + block.out, rawFileOffset + block.in);
      }
      if (tooLarge) {
        if (skipNext > blocks[0].outSize) fail("a BGZF offset lies beyond its block");
        pending.resize(blocks[0].outSize);
        pendingPos = skipNext;
        skipNext = 0;
        out = pending.data();
      }
      std::vector<unsigned char> failed(blocks.size(), 0);
      runParallel(blocks.size(), [&](std::size_t b) {
        const Block& block = blocks[b];
        std::size_t produced = 0;
        const libdeflate_result result =
            libdeflate_gzip_decompress(threadDecompressor(), raw.data() + block.in, block.inSize,
                                       out + block.out, block.outSize, &produced);
        failed[b] = result != LIBDEFLATE_SUCCESS || produced != block.outSize;
      });
      if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        fail("the gzip data is corrupt: a BGZF block does not decode");
      }
      rawPos = blocks.back().in + blocks.back().inSize;
      lastBlockEmpty = blocks.back().outSize == 0;
      bgzfAtEnd = false;
      if (tooLarge) continue;
      decodedOffset += decoded;
      if (decoded > 0) return decoded;  // else only empty blocks (bgzip's end marker)
    }
  }

  void noteBlock(std::uint64_t firstDecoded, std::uint64_t compressedOffset) {
    if (noting && (blockLog.empty() || firstDecoded > blockLog.back().first)) {
      blockLog.emplace_back(firstDecoded, compressedOffset);
    }
  }

  std::size_t readZstd(char* buffer, std::size_t size) {
    for (;;) {
      const bool haveInput = fillRaw();
      if (!haveInput && zstdPending == 0) return 0;  // every frame complete and flushed
      ZSTD_inBuffer in{raw.data() + rawPos, rawEnd - rawPos, 0};
      ZSTD_outBuffer out{buffer, size, 0};
      const std::size_t hint = ZSTD_decompressStream(zstd, &out, &in);
      if (ZSTD_isError(hint)) {
        fail(std::string("the Zstandard data is corrupt: ") + ZSTD_getErrorName(hint));
      }
      rawPos += in.pos;
      zstdPending = hint;
      if (out.pos > 0) return out.pos;
      if (!haveInput) fail("the Zstandard data is truncated");
    }
  }
};

MapSource::MapSource() = default;
MapSource::MapSource(MapSource&&) noexcept = default;
MapSource& MapSource::operator=(MapSource&&) noexcept = default;
MapSource::~MapSource() = default;

MapSource MapSource::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->fd < 0) throw RunError(cannotReadMessage(path));
  struct stat info {};
  if (::fstat(impl->fd, &info) == 0) {
    impl->regular = S_ISREG(info.st_mode);
    impl->dev = static_cast<std::uint64_t>(info.st_dev);
    impl->ino = static_cast<std::uint64_t>(info.st_ino);
  }
  if (!impl->regular) {
    impl->spoolFd = createSpoolFile();
    if (impl->spoolFd < 0) {
      impl->fail(std::string("cannot keep a copy of the piped input: ") + std::strerror(errno));
    }
  }
  impl->detectCompression();
  impl->startDecoder();
  MapSource source;
  source.impl_ = std::move(impl);
  return source;
}

const std::string& MapSource::path() const {
  return impl_->path;
}

Compression MapSource::compression() const {
  return impl_->compression;
}
bool MapSource::isBgzf() const {
  return impl_->bgzf;
}
bool MapSource::endsWithoutBgzfEndMarker() const {
  return impl_->bgzfBlocks && impl_->bgzfAtEnd && !impl_->lastBlockEmpty;
}
bool MapSource::isRegularFile() const {
  return impl_->regular;
}
std::uint64_t MapSource::device() const {
  return impl_->dev;
}
std::uint64_t MapSource::inode() const {
  return impl_->ino;
}

std::size_t MapSource::read(char* buffer, std::size_t size) {
  switch (impl_->compression) {
    case Compression::gzip:
      return impl_->bgzfBlocks ? impl_->readBgzf(buffer, size) : impl_->readGzip(buffer, size);
    case Compression::zstd:
      return impl_->readZstd(buffer, size);
    case Compression::none:
      break;
  }
  return impl_->readPlain(buffer, size);
}

int MapSource::directDescriptor() const {
  if (impl_ == nullptr || impl_->compression != Compression::none) return -1;
  if (impl_->regular) return impl_->fd;
  return impl_->readingSpool ? impl_->spoolFd : -1;
}

std::uint64_t MapSource::directSize() const {
  struct stat info {};
  const int fd = directDescriptor();
  if (fd < 0 || ::fstat(fd, &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<MapSource::Stamp> MapSource::directStamp() const {
  struct stat info {};
  const int fd = directDescriptor();
  if (fd < 0 || ::fstat(fd, &info) != 0) return std::nullopt;
  Stamp stamp;
  stamp.size = static_cast<std::int64_t>(info.st_size);
  stamp.modified[0] = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  stamp.modified[1] = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  stamp.changed[0] = static_cast<std::int64_t>(info.st_ctim.tv_sec);
  stamp.changed[1] = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
  return stamp;
}

std::uint64_t MapSource::storedSize() const {
  struct stat info {};
  if (!impl_->regular || ::fstat(impl_->fd, &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

void MapSource::failRead(const std::string& reason) const {
  impl_->fail(reason);
}

void MapSource::rewind() {
  Impl& in = *impl_;
  in.dropReadAhead();
  if (in.spoolFd >= 0) in.readingSpool = true;
  const int source = in.readingSpool ? in.spoolFd : in.fd;
  if (::lseek(source, 0, SEEK_SET) < 0) in.fail(std::strerror(errno));
  in.rawPos = in.rawEnd = 0;
  in.rawEof = false;
  in.rawFileOffset = 0;
  in.decodedOffset = 0;
  in.skipNext = 0;
  in.startDecoder();
}

std::optional<std::uint64_t> MapSource::virtualOffset(std::uint64_t decoded) const {
  const auto& log = impl_->blockLog;
  auto after = std::upper_bound(log.begin(), log.end(), decoded,
                                [](std::uint64_t d, const auto& entry) { return d < entry.first; });
  if (after == log.begin()) return std::nullopt;
  const auto& [first, compressed] = *(after - 1);
  if (decoded - first > 0xffff) return std::nullopt;
  return compressed << 16 | (decoded - first);
}

bool MapSource::seekVirtual(std::uint64_t offset) {
  Impl& in = *impl_;
  if (!in.bgzf || (!in.regular && !in.readingSpool)) return false;
  const int source = in.readingSpool ? in.spoolFd : in.fd;
  if (::lseek(source, static_cast<off_t>(offset >> 16), SEEK_SET) < 0) {
    in.fail(std::strerror(errno));
  }
  in.rawPos = in.rawEnd = 0;
  in.rawEof = false;
  in.rawFileOffset = offset >> 16;
  in.startDecoder();
  in.noting = false;
  in.skipNext = static_cast<std::size_t>(offset & 0xffff);
  return true;
}

}  // namespace sparsik
