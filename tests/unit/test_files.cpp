/*
 * Makes the unit tests' input files and reads maps back as text. A TempDir owns one directory for
 * its lifetime, and write() puts the caller's bytes there unchanged, so compressed input is built
 * in memory first and then written. The gzip and BGZF helpers both rest on deflated(), differing
 * in the window bits they pass.
 */
#include "test_files.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "engine/map_source.h"

namespace sparsik::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so the pattern must be a writable string, and path_
  // is set only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "sparsik-unit-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal is not thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::string_view content) const {
  const std::string file = (path_ / name).string();
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

std::string sourceFile(const std::string& relative) {
  return std::string(SPARSIK_SOURCE_DIR) + "/" + relative;
}

std::string decodedText(const std::string& path) {
  MapSource source = MapSource::open(path);
  std::string text;
  char buffer[65536];
  while (const std::size_t got = source.read(buffer, sizeof buffer)) text.append(buffer, got);
  return text;
}

std::string deflated(std::string_view data, int windowBits) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // The single Z_FINISH call needs room for the whole stream at once.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string gzipped(std::string_view text) {
  return deflated(text, 15 + 16);
}

std::string bgzfCompressed(std::string_view text, std::size_t blockBytes) {
  std::string out;
  auto put16 = [&](std::size_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xffff);
    put16(v >> 16);
  };
  auto block = [&](std::string_view data) {
    const std::string body = deflated(data, -15);
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    out += std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
    // 16 header bytes, 2 for this field and 8 of trailer, less one: a 100-byte body stores 125.
    put16(body.size() + 25);  // the block's size less one
    out += body;
    put32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
    put32(static_cast<std::uint32_t>(data.size()));
  };
  // blockBytes must not be zero, or the loop never advances; empty text yields just the end
  // marker.
  for (std::size_t at = 0; at < text.size(); at += blockBytes) {
    block(text.substr(at, blockBytes));
  }
  block({});  // bgzip's end marker: an empty block
  return out;
}

std::string zstdCompressed(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  out.resize(size);
  return out;
}

}  // namespace sparsik::testing
