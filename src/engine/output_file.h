// Files the tool writes, with every step checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sparsik {

/// The message of a file that cannot be created or written.
std::string cannotWriteMessage(const std::string& path);

/// A buffered output file whose open, writes and close are all checked: any failure throws
/// RunError "Cannot write file: <path>!\n". A path naming the file that standard output is
/// open on (such as /dev/stdout) writes to standard output itself, after what the console
/// printed before, instead of truncating it.
class OutputFile {
 public:
  /// Creates `path` or truncates it to zero length.
  explicit OutputFile(std::string path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  /// Closes the file if close() was not reached (on a failure path); reports nothing.
  ~OutputFile();

  void write(std::string_view text) {
    if (text.size() > buffer_.capacity() - buffer_.size()) flush();
    if (text.size() > buffer_.capacity()) {
      writeOut(text);
      return;
    }
    buffer_.insert(buffer_.end(), text.begin(), text.end());
  }
  void put(char c) {
    if (buffer_.size() == buffer_.capacity()) flush();
    buffer_.push_back(c);
  }

  /// Writes out what is buffered and closes the file; throws if either fails.
  void close();

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  void flush();
  void writeOut(std::string_view bytes);
  [[noreturn]] void fail() const;

  std::string path_;
  int fd_ = -1;
  bool ownsFd_ = true;
  std::vector<char> buffer_;
};

/// True when `first` and `second` name one file that is, or would be created as, a regular
/// file (another name, a link, or the same name); a device such as /dev/stdout is never
/// counted as shared.
bool wouldShareRegularFile(const std::string& first, const std::string& second);

/// True when `path` names an existing file that is the same file as the one open as
/// device `device`, inode `inode` (through any name or link).
bool namesSameFile(const std::string& path, std::uint64_t device, std::uint64_t inode);

}  // namespace sparsik
