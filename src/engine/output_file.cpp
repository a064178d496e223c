#include "engine/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/pending_files.h"
#include "engine/run_error.h"
#include "engine/zstd_writer.h"

namespace sparsik {
namespace {

// A plain file's texts this large are written without the copy to the buffer.
constexpr std::size_t kDirectBytes = std::size_t{64} << 10;
// Links followed before giving up on a chain of them (as the kernel's ELOOP limit).
constexpr int kMaxLinkHops = 40;
// Room left for the temporary's decoration within a 255-byte file name.
constexpr std::size_t kMaxNameInTemporary = 200;
constexpr int kNameAttempts = 100;

bool isStandardOutput(const std::string& path) {
  struct stat target {};
  struct stat out {};
  return ::stat(path.c_str(), &target) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         target.st_dev == out.st_dev && target.st_ino == out.st_ino;
}

// `suffix` is in lower case.
bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(), [](char wanted, char c) {
           return wanted == std::tolower(static_cast<unsigned char>(c));
         });
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a chain of symbolic links ends at (the path itself when it is no link); a
// relative link is taken from the link's own directory.
std::string resolveLinks(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string link(static_cast<std::size_t>(info.st_size) + 256, '\0');
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length < 0 || static_cast<std::size_t>(length) == link.size()) return path;
    link.resize(static_cast<std::size_t>(length));
    path = link.front() == '/' ? link : directoryOf(path) + link;
  }
  return path;
}

// The file that a regular file, or a name with no file yet, is replaced at through a
// temporary: the end of its chain of links. Empty for anything else, and for a name whose
// links do not lead to the file the system opens (such as /dev/stderr, whose link names a
// descriptor's file rather than a path): those are written directly.
std::string replaceableTarget(const std::string& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return errno == ENOENT ? resolveLinks(path) : "";
  if (!S_ISREG(named.st_mode)) return "";
  std::string target = resolveLinks(path);
  struct stat resolved {};
  const bool same = ::stat(target.c_str(), &resolved) == 0 && resolved.st_dev == named.st_dev &&
                    resolved.st_ino == named.st_ino;
  return same ? target : "";
}

// Six characters that differ between attempts, processes and runs.
std::string randomTag() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::uint64_t z = now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                    (counter.fetch_add(1) * 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  z ^= z >> 31;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string tag;
  for (int i = 0; i < 6; ++i, z /= kAlphabet.size()) tag += kAlphabet[z % kAlphabet.size()];
  return tag;
}

std::string temporaryName(const std::string& target) {
  const std::string directory = directoryOf(target);
  const std::string name = target.substr(directory.size(), kMaxNameInTemporary);
  return directory + "." + name + "." + randomTag() + ".tmp";
}

}  // namespace

// The plain bytes of the file, written to its descriptor.
class OutputFile::Descriptor final : public ByteSink {
 public:
  explicit Descriptor(OutputFile& file) : file_(file) {}
  void write(std::string_view bytes) override { file_.writeOut(bytes); }

 private:
  OutputFile& file_;
};

std::string cannotWriteMessage(const std::string& path, int error) {
  std::string message = "Cannot write file: " + path + "!\n";
  if (error != 0) {
    message += std::strerror(error);
    message += "\n";
  }
  return message;
}

bool writesPlainThroughTemporary(const std::string& path) {
  return encodingForName(path) == OutputEncoding::plain && !isStandardOutput(path) &&
         !replaceableTarget(path).empty();
}

OutputEncoding encodingForName(std::string_view path) {
  if (endsWithIgnoringCase(path, ".gz")) return OutputEncoding::bgzf;
  if (endsWithIgnoringCase(path, ".zst")) return OutputEncoding::zstd;
  return OutputEncoding::plain;
}

bool namesSameFile(const std::string& path, std::uint64_t device, std::uint64_t inode) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_dev) == device &&
         static_cast<std::uint64_t>(info.st_ino) == inode;
}

bool wouldShareRegularFile(const std::string& first, const std::string& second) {
  struct stat a {};
  struct stat b {};
  const bool firstExists = ::stat(first.c_str(), &a) == 0;
  const bool secondExists = ::stat(second.c_str(), &b) == 0;
  if (firstExists && secondExists) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && S_ISREG(a.st_mode);
  }
  if (firstExists != secondExists) return false;
  std::error_code error;
  const auto firstPath = std::filesystem::weakly_canonical(std::filesystem::absolute(first), error);
  if (error) return first == second;
  const auto secondPath =
      std::filesystem::weakly_canonical(std::filesystem::absolute(second), error);
  if (error) return first == second;
  return firstPath == secondPath;
}

OutputFile::OutputFile(std::string path, const OutputSettings& settings)
    : path_(std::move(path)), descriptor_(std::make_unique<Descriptor>(*this)) {
  switch (encodingForName(path_)) {
    case OutputEncoding::bgzf:
      encoder_ = std::make_unique<BgzfWriter>(*descriptor_, settings.bgzf);
      break;
    case OutputEncoding::zstd:
      encoder_ =
          std::make_unique<ZstdWriter>(*descriptor_, ZstdSettings{settings.zstdLevel, 0}, path_);
      break;
    case OutputEncoding::plain:
      directBytes_ = kDirectBytes;
      aside_ = settings.writeAside;
      break;
  }
  if (isStandardOutput(path_)) {
    std::fflush(stdout);  // the console's text comes first
    fd_ = STDOUT_FILENO;
    ownsFd_ = false;
    return;
  }
  target_ = replaceableTarget(path_);
  if (target_.empty()) {
    openDirect();
  } else {
    openTemporary(target_);
  }
}

void OutputFile::openDirect() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) fail(errno);
}

void OutputFile::openTemporary(const std::string& target) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporaryName(target);
    const PendingFile file = createPendingFile(name);
    if (file.fd >= 0) {
      fd_ = file.fd;
      slot_ = file.slot;
      preallocate_ = true;
      temporary_ = std::move(name);
      return;
    }
    if (errno != EEXIST) break;
  }
  fail(errno);
}

OutputFile::~OutputFile() {
  writing_.finish();  // its failure, if any, is not reported from here
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  if (slot_ >= 0) discardPendingFile(slot_);
}

void OutputFile::fail(int error) const {
  throw RunError(cannotWriteMessage(path_, error));
}

void OutputFile::reserveOnDisk(std::size_t end) {
  const std::size_t from = std::max(written_, reserved_);
  if (!preallocate_ || end <= from) return;
  // Failing here only costs the gain: the write itself reports a full disk or a fault. A
  // refusal may still have taken part of the room, and set the size to its end.
  if (::fallocate(fd_, 0, static_cast<off_t>(from), static_cast<off_t>(end - from)) != 0) {
    preallocate_ = false;
  }
  reserved_ = end;
}

void OutputFile::expect(std::size_t bytes) {
  if (encoder_ || bytes == 0) return;
  awaitAside();
  reserveOnDisk(written_ + buffered_ + bytes);
}

void OutputFile::writeOut(std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  reserveOnDisk(written_ + size);
  written_ += size;
  while (size > 0) {
    ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      failure_ = errno;
      fail(failure_);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void OutputFile::emit(std::string_view bytes) {
  if (encoder_) {
    encoder_->write(bytes);
  } else {
    writeOut(bytes);
  }
}

void OutputFile::awaitAside() {
  writing_.wait();
}

void OutputFile::writePastBuffer(std::string_view text) {
  const bool direct = text.size() > kBufferSize || text.size() >= directBytes_;
  // A buffer that the caller's text follows at once has nothing to overlap.
  flush(/*mayGoAside=*/!direct);
  if (direct) {
    emit(text);
  } else {
    std::copy(text.begin(), text.end(), buffer_.get());
    buffered_ = text.size();
  }
}

void OutputFile::flush(bool mayGoAside) {
  awaitAside();
  if (failure_ != 0) fail(failure_);
  if (!aside_ || !mayGoAside || buffered_ == 0) {
    emit(std::string_view(buffer_.get(), buffered_));
    buffered_ = 0;
    return;
  }
  if (!spare_) spare_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::swap(buffer_, spare_);
  const std::string_view full(spare_.get(), buffered_);
  buffered_ = 0;
  writing_.start([this, full] { writeOut(full); });
}

void OutputFile::close() {
  if (closed_) return;
  flush(/*mayGoAside=*/false);
  if (encoder_) encoder_->finish();
  // Room expected but not written would read as zeros at the file's end.
  if (reserved_ > written_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
    failure_ = errno;
    fail(failure_);
  }
  const int fd = fd_;
  fd_ = -1;
  if (ownsFd_ && ::close(fd) != 0) fail(errno);
  closed_ = true;  // only now may commit() put it in place
}

void OutputFile::commit() {
  close();
  if (slot_ < 0) return;
  if (!commitPendingFile(slot_, target_)) fail(errno);
  slot_ = -1;
  temporary_.clear();
}

OutputFile& OutputFiles::open(std::string path) {
  files_.push_back(std::make_unique<OutputFile>(std::move(path), settings_));
  return *files_.back();
}

void OutputFiles::discard(const OutputFile& file) {
  std::erase_if(files_,
                [&](const std::unique_ptr<OutputFile>& held) { return held.get() == &file; });
}

void OutputFiles::commitAll() {
  for (const auto& file : files_) file->close();
  const PendingFilesHold together;  // a signal now waits until the renames are done
  for (const auto& file : files_) file->commit();
}

}  // namespace sparsik
