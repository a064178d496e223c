// BGZF output: the blocked gzip format of bgzip, samtools and tabix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/byte_sink.h"

struct libdeflate_compressor;

namespace sparsik {

/// The input bytes bgzip puts in one block; a block never holds more than this.
inline constexpr std::size_t kBgzfBlockInput = 0xff00;

/// The BGZF end-of-file marker: an empty block.
inline constexpr unsigned char kBgzfEndOfFile[28] = {
    0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x06, 0x00, 0x42, 0x43,
    0x02, 0x00, 0x1b, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

/// How the BGZF writer cuts and compresses its input.
struct BgzfSettings {
  std::size_t blockInput = kBgzfBlockInput;  ///< input bytes per block, 1 to kBgzfBlockInput
  std::size_t blocksPerBatch = 0;            ///< blocks compressed at once; 0: 4 per thread
  int level = 1;                             ///< libdeflate level, 1 to 12
};

/// Cuts its input into blocks of `blockInput` bytes (the last may be shorter), compresses a
/// batch of blocks at a time on the worker threads (runParallel) and writes the blocks in
/// order to `out`, each a gzip member with the BC extra field holding its size. finish()
/// writes the last blocks and the end-of-file marker. The decompressed stream is exactly the
/// input; an empty input gives the marker alone.
class BgzfWriter final : public ByteSink {
 public:
  BgzfWriter(ByteSink& out, BgzfSettings settings);
  ~BgzfWriter() override;

  void write(std::string_view bytes) override;
  void finish() override;

 private:
  void compressBatch();

  ByteSink& out_;
  BgzfSettings settings_;
  std::string pending_;  // input of the batch being filled
  std::vector<std::vector<unsigned char>> blocks_;
  std::vector<libdeflate_compressor*> compressors_;
};

/// Writes `input` (at most 65535 bytes) at `out` as one final stored deflate block, for input
/// that compression would not shrink; returns its size, the input's plus 5.
std::size_t storeDeflateBlock(std::string_view input, unsigned char* out);

/// One BGZF block (header, deflate data, CRC-32 and size) of `input`, at most kBgzfBlockInput
/// bytes, into `block`; stored uncompressed when compressing would not fit the block.
void compressBgzfBlock(libdeflate_compressor* compressor, std::string_view input,
                       std::vector<unsigned char>& block);

}  // namespace sparsik
