#include "engine/map_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/run_error.h"

namespace sparsik {

std::string cannotReadMessage(const std::string& path) {
  return "Cannot read map file: " + path + "!\n";
}

std::string cannotReadMessage(const std::string& path, const std::string& reason) {
  return cannotReadMessage(path) + reason + "\n";
}

namespace {

constexpr std::size_t kRawBufferSize = std::size_t{1} << 20;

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
  bool betweenMembers = true;
  ZSTD_DStream* zstd = nullptr;
  std::size_t zstdPending = 0;  // last ZSTD_decompressStream hint: 0 once a frame is complete

  ~Impl() {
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

  // Refills the raw buffer once it is used up; false at the end of the raw input.
  bool fillRaw() {
    if (rawPos < rawEnd) return true;
    if (rawEof) return false;
    rawPos = 0;
    rawEnd = readRaw(raw.data(), raw.size());
    if (rawEnd == 0) rawEof = true;
    return rawEnd > 0;
  }

  // Reads the first bytes and tells the compression from them.
  void detectCompression() {
    while (!rawEof && rawEnd < 4) {
      std::size_t got = readRaw(raw.data() + rawEnd, raw.size() - rawEnd);
      if (got == 0) rawEof = true;
      rawEnd += got;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    if (rawEnd >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
      compression = Compression::gzip;
    } else if (rawEnd >= 4 && bytes[0] == 0x28 && bytes[1] == 0xb5 && bytes[2] == 0x2f &&
               bytes[3] == 0xfd) {
      compression = Compression::zstd;
    }
  }

  void startDecoder() {
    if (compression == Compression::gzip) {
      if (zlibReady) inflateEnd(&zlib);
      zlib = z_stream{};
      if (inflateInit2(&zlib, 15 + 16) != Z_OK) fail("cannot start the gzip decoder");
      zlibReady = true;
      betweenMembers = true;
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
      return impl_->readGzip(buffer, size);
    case Compression::zstd:
      return impl_->readZstd(buffer, size);
    case Compression::none:
      break;
  }
  return impl_->readPlain(buffer, size);
}

int MapSource::directDescriptor() const {
  if (impl_->compression != Compression::none) return -1;
  if (impl_->regular) return impl_->fd;
  return impl_->readingSpool ? impl_->spoolFd : -1;
}

std::uint64_t MapSource::directSize() const {
  struct stat info {};
  const int fd = directDescriptor();
  if (fd < 0 || ::fstat(fd, &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

void MapSource::failRead(const std::string& reason) const {
  impl_->fail(reason);
}

void MapSource::rewind() {
  Impl& in = *impl_;
  if (in.spoolFd >= 0) in.readingSpool = true;
  const int source = in.readingSpool ? in.spoolFd : in.fd;
  if (::lseek(source, 0, SEEK_SET) < 0) in.fail(std::strerror(errno));
  in.rawPos = in.rawEnd = 0;
  in.rawEof = false;
  in.startDecoder();
}

}  // namespace sparsik
