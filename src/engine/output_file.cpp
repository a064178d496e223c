#include "engine/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "engine/run_error.h"

namespace sparsik {
namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;

bool isStandardOutput(const std::string& path) {
  struct stat target {};
  struct stat out {};
  return ::stat(path.c_str(), &target) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         target.st_dev == out.st_dev && target.st_ino == out.st_ino;
}

}  // namespace

std::string cannotWriteMessage(const std::string& path) {
  return "Cannot write file: " + path + "!\n";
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

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  buffer_.reserve(kBufferSize);
  if (isStandardOutput(path_)) {
    std::fflush(stdout);  // the console's text comes first
    fd_ = STDOUT_FILENO;
    ownsFd_ = false;
    return;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) fail();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
}

void OutputFile::fail() const {
  throw RunError(cannotWriteMessage(path_));
}

void OutputFile::writeOut(std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void OutputFile::flush() {
  writeOut(std::string_view(buffer_.data(), buffer_.size()));
  buffer_.clear();
}

void OutputFile::close() {
  flush();
  if (ownsFd_) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail();
  } else {
    fd_ = -1;
  }
}

}  // namespace sparsik
