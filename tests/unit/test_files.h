// Temporary files for the unit tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sparsik::testing {

/// A fresh directory that is removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// Writes `content` to the file `name` in the directory and returns its path.
  std::string write(const std::string& name, std::string_view content) const;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The path of `relative` in the source tree (bundled data, expected files).
std::string sourceFile(const std::string& relative);
/// The decoded text of the map file `path` (plain, gzip or Zstandard).
std::string decodedText(const std::string& path);

/// `data` deflated by zlib with `windowBits` (-15: a raw deflate stream; 31: a gzip member).
std::string deflated(std::string_view data, int windowBits);
/// `text` compressed as one gzip member.
std::string gzipped(std::string_view text);
/// `text` in BGZF, as bgzip writes it: blocks of `blockBytes` of text, then an empty block.
std::string bgzfCompressed(std::string_view text, std::size_t blockBytes = 65280);
/// `text` compressed as one Zstandard frame.
std::string zstdCompressed(std::string_view text);

}  // namespace sparsik::testing
