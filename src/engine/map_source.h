// The input map file as a stream of bytes: plain, gzip (also bgzip's concatenated members) or
// Zstandard, recognised by content; from a file, or from a pipe, whose bytes are kept in a
// temporary spool file so that the input can be read a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sparsik {

enum class Compression { none, gzip, zstd };

class MapSource {
 public:
  MapSource();
  MapSource(MapSource&&) noexcept;
  MapSource& operator=(MapSource&&) noexcept;
  ~MapSource();

  /// Opens `path` for reading and looks at its first bytes to tell the compression.
  /// Throws RunError "Cannot read map file: <path>!\n" when it cannot be opened.
  static MapSource open(const std::string& path);

  [[nodiscard]] bool isOpen() const { return impl_ != nullptr; }
  /// The name the input was opened by.
  [[nodiscard]] const std::string& path() const;
  [[nodiscard]] Compression compression() const;
  /// True for BGZF (bgzip's blocks), which read() decodes in parallel on the worker pool.
  [[nodiscard]] bool isBgzf() const;
  /// True once BGZF input has been read to its end when its last block holds bytes: bgzip
  /// ends every file with an empty block, so without one the file was probably cut short
  /// at a block's edge, where the data itself shows no damage. False for any other input,
  /// and for BGZF followed by plain gzip members.
  [[nodiscard]] bool endsWithoutBgzfEndMarker() const;
  /// True when the input is a regular file (not a pipe or device).
  [[nodiscard]] bool isRegularFile() const;
  /// Device and inode of the opened input, to recognise it under other names.
  [[nodiscard]] std::uint64_t device() const;
  [[nodiscard]] std::uint64_t inode() const;

  /// Reads up to `size` decoded bytes into `buffer`; returns 0 at the end of the input.
  /// Throws RunError "Cannot read map file: <path>!\n<reason>\n" when reading or decoding
  /// fails (a read error, truncated or corrupt compressed data).
  std::size_t read(char* buffer, std::size_t size);

  /// Starts the decoded bytes again from the first one.
  void rewind();

  /// A descriptor whose bytes, from offset 0 to directSize(), are the decoded input, for
  /// reading it at offsets (an uncompressed regular file, or the spool of an uncompressed
  /// pipe once it has been read to its end and rewound); else -1, as for a source not open.
  [[nodiscard]] int directDescriptor() const;
  [[nodiscard]] std::uint64_t directSize() const;
  /// The size and change times of directDescriptor()'s file, which every write to it moves
  /// (to the file system clock's step): equal stamps say it is unchanged. Nothing without
  /// one.
  struct Stamp {
    std::int64_t size = 0;
    std::int64_t modified[2] = {0, 0};  ///< seconds, nanoseconds
    std::int64_t changed[2] = {0, 0};
    bool operator==(const Stamp&) const = default;
  };
  [[nodiscard]] std::optional<Stamp> directStamp() const;
  /// The size of a regular file as stored, compressed or not; 0 for a pipe or device.
  [[nodiscard]] std::uint64_t storedSize() const;

  /// BGZF random access. The virtual offset of decoded byte `decoded` of the input (as
  /// counted by read() from the start): its block's offset in the compressed input << 16 |
  /// its offset in the block; nothing when no block read so far holds it. Blocks are noted
  /// as read() first decodes them, so this answers for every byte read before.
  [[nodiscard]] std::optional<std::uint64_t> virtualOffset(std::uint64_t decoded) const;
  /// Continues the decoded bytes from virtual offset `offset` (see virtualOffset): the next
  /// read() starts there. False, and nothing changed, unless the input is BGZF in a regular
  /// file or in the spool of a pipe that has been rewound. Throws RunError when the offset
  /// lies beyond its block or its block does not decode.
  bool seekVirtual(std::uint64_t offset);

  /// Throws the RunError of an input that cannot be read, with `reason`.
  [[noreturn]] void failRead(const std::string& reason) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The message of an input that cannot be opened.
std::string cannotReadMessage(const std::string& path);
/// The message of an input that cannot be read, with the reason on its own line.
std::string cannotReadMessage(const std::string& path, const std::string& reason);

}  // namespace sparsik
