// Files the tool writes, with every step checked, put in place whole or not at all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/aside_thread.h"
#include "engine/bgzf_writer.h"
#include "engine/byte_sink.h"
#include "engine/short_copy.h"

namespace sparsik {

/// The message of a file that cannot be created or written; with an `error` (an errno value)
/// other than 0, the system's text for it follows on a line of its own.
std::string cannotWriteMessage(const std::string& path, int error = 0);

/// How an output's bytes are stored, chosen by its name.
enum class OutputEncoding { plain, bgzf, zstd };

/// BGZF for a name ending in ".gz", Zstandard for ".zst" (any letter case), else plain.
OutputEncoding encodingForName(std::string_view path);

/// Settings of the compressed encodings (tests make the blocks tiny), and of a plain file's
/// writes.
struct OutputSettings {
  BgzfSettings bgzf;
  int zstdLevel = 1;
  /// A plain file's full buffer is written out on a thread of its own while the next one
  /// fills: for a run with a second processor, whose kernel copies the bytes meanwhile.
  bool writeAside = false;
};

/// A buffered output file whose open, writes, close and commit are all checked: any failure
/// throws RunError "Cannot write file: <path>!\n<reason>\n", with the path as given and the
/// system's text for the failure (such as "No space left on device").
///
/// A regular file, or a name that does not exist yet, is written to a new temporary file
/// beside it (".<name>.<random>.tmp", created exclusively with mode 0666 less the umask) that
/// commit() renames over the name; until then the earlier file of that name is untouched, and
/// a file destroyed without commit() removes its temporary (so do the handlers of
/// installSignalCleanup). A name that is a symbolic link replaces the file the link points to
/// (the temporary goes beside the link's target, the link stays). The replaced file's other
/// hard links keep the old contents, and the new file has the mode of a new file.
///
/// Other names are written directly, as they stand, and commit() does nothing for them: a
/// name of the file that standard output is open on (such as /dev/stdout) writes to standard
/// output itself, after what the console printed before; a FIFO, a terminal or another
/// device is opened for writing.
///
/// The name also chooses the encoding (encodingForName), for every kind of file: the bytes
/// written are compressed on the way, and decompress to exactly what was written.
///
/// A write that fails fails the file for good: every later write past the buffer, close()
/// and commit() throw too. Written aside (OutputSettings::writeAside), a buffer's failure is
/// thrown by the next of those.
class OutputFile {
 public:
  /// Opens the temporary file, or the file itself; throws when it cannot.
  explicit OutputFile(std::string path, const OutputSettings& settings = OutputSettings());
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  /// Closes the file if close() was not reached and removes a temporary that was not
  /// committed (on a failure path); reports nothing.
  ~OutputFile();

  void write(std::string_view text) {
    if (text.size() > kBufferSize - buffered_ || text.size() >= directBytes_) {
      writePastBuffer(text);
      return;
    }
    copyShort(buffer_.get() + buffered_, text.data(), text.size());  // an empty text too
    buffered_ += text.size();
  }
  void put(char c) {
    if (buffered_ == kBufferSize) flush(/*mayGoAside=*/true);
    buffer_[buffered_++] = c;
  }

  /// Tells a plain temporary that `bytes` more are to be written after what was written so
  /// far, for a writer that knows their sum: they are taken on disk in one piece now, and
  /// the file's size set to their end, so that their writes only fill it (about a tenth
  /// cheaper than taking each write's room just before it). Writes past them take their room
  /// as before; whatever of them is not written when the file is closed is given back, so the
  /// file ends where the text does. Does nothing for other files.
  void expect(std::size_t bytes);

  /// Writes out what is buffered, ends the encoding and closes the file; throws if any of it
  /// fails. The file is not yet in place.
  void close();

  /// Puts a closed file in place: renames its temporary over the name (a no-op for a file
  /// written directly). Closes it first if close() was not called.
  void commit();

  [[nodiscard]] const std::string& path() const { return path_; }
  /// The temporary file being written, or empty when the file is written directly or has
  /// been committed.
  [[nodiscard]] const std::string& temporaryPath() const { return temporary_; }

 private:
  class Descriptor;
  void openDirect();
  void openTemporary(const std::string& target);
  // Emits what is buffered after any buffer being written aside; with `mayGoAside`, on a
  // thread of its own where the file writes aside.
  void flush(bool mayGoAside);
  // Writes `text`, which does not fit what is left of the buffer or is large enough to go
  // out unbuffered, after what is buffered.
  void writePastBuffer(std::string_view text);
  void emit(std::string_view bytes);
  // Waits for the buffer being written aside, if any; throws if that write failed.
  void awaitAside();
  void writeOut(std::string_view bytes);
  // Allocates a temporary's bytes up to `end`, those not yet written or taken, before they
  // are written, and sets its size to `end`. On a file system that allocates late (ext4),
  // renaming over an existing file otherwise makes the rename allocate and start writing out
  // the whole file first; the blocks are also taken in one piece, which makes the writes
  // cheaper. Stops at the first refusal (a file system that cannot, such as some network
  // ones).
  void reserveOnDisk(std::size_t end);
  [[noreturn]] void fail(int error) const;

  std::string path_;
  std::string target_;     // the file that commit() replaces
  std::string temporary_;  // empty when written directly
  int slot_ = -1;          // the temporary's registry slot
  int fd_ = -1;
  bool ownsFd_ = true;
  bool closed_ = false;
  int failure_ = 0;           // a write failed (its errno): the file can never be whole
  bool preallocate_ = false;  // a temporary, on a file system that has not refused it
  std::size_t written_ = 0;   // the bytes written to fd_ so far
  std::size_t reserved_ = 0;  // the end of the bytes taken on disk (reserveOnDisk)
  // The bytes written but not yet emitted: buffer_[0, buffered_). Many writes are a line
  // or two, so each is one copy into room that is always there.
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;
  std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::size_t buffered_ = 0;
  // Written aside: the buffer being written (spare_'s first bytes), until writing_'s job
  // has been waited for. Declared after the buffers, so that it ends before them.
  bool aside_ = false;
  std::unique_ptr<char[]> spare_;
  AsideThread writing_;
  // Texts of this size and more are written as they stand, not copied to the buffer first:
  // those of a plain file. An encoder's input stays cut as the buffer cuts it.
  std::size_t directBytes_ = SIZE_MAX;
  std::unique_ptr<ByteSink> descriptor_;  // writes to fd_
  std::unique_ptr<ByteSink> encoder_;     // compresses into descriptor_, if the name asks
};

/// The output files of one run. Each is opened here and written and closed by its writer;
/// once all are closed, commitAll() puts them in place in the order they were opened. Until
/// then a failure anywhere leaves every earlier file alone: destroying the set removes the
/// temporaries of the files not committed.
class OutputFiles {
 public:
  /// Every file of the set is opened with `settings`.
  explicit OutputFiles(const OutputSettings& settings = OutputSettings()) : settings_(settings) {}
  /// Opens `path` (see OutputFile); the file lives as long as the set.
  OutputFile& open(std::string path);
  /// Closes any file still open, then commits every file.
  void commitAll();
  /// Drops `file`, one of the set's, as if the run had failed: its temporary is removed and
  /// nothing is put in place for it.
  void discard(const OutputFile& file);

 private:
  OutputSettings settings_;
  std::vector<std::unique_ptr<OutputFile>> files_;
};

/// True when `first` and `second` name one file that is, or would be created as, a regular
/// file (another name, a link, or the same name); a device such as /dev/stdout is never
/// counted as shared.
bool wouldShareRegularFile(const std::string& first, const std::string& second);

/// True when a plain (unencoded) OutputFile for `path` would be written to a temporary and
/// renamed over the name: `path` names a regular file, or nothing yet, and not the standard
/// output. Opening such a file touches nothing under the name until it is committed.
bool writesPlainThroughTemporary(const std::string& path);

/// True when `path` names an existing file that is the same file as the one open as
/// device `device`, inode `inode` (through any name or link).
bool namesSameFile(const std::string& path, std::uint64_t device, std::uint64_t inode);

}  // namespace sparsik
