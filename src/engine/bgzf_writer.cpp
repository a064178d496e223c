/*
 * Turns a byte stream into BGZF blocks, compressing a batch of them in parallel. Input gathers in
 * one pending buffer until a whole batch is there; the batch is then cut into equal slices, each
 * compressed into its own reusable buffer, and the buffers go to the next sink in input order. The
 * final short batch and the end marker are written only by the finishing call, so it must come
 * last.
 */
#include "engine/bgzf_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/worker_pool.h"

namespace sparsik {
namespace {

constexpr std::size_t kMaxBlockSize = 65536;  // BSIZE - 1 is a 16-bit field
constexpr std::size_t kHeaderSize = 18;
constexpr std::size_t kTrailerSize = 8;
// 65536 - 18 - 8 = 65510 bytes. A full input of 65280 bytes stored raw takes 65285, so the
// fallback in compressBgzfBlock fits.
constexpr std::size_t kMaxDeflateSize = kMaxBlockSize - kHeaderSize - kTrailerSize;

// Stops two bytes short of the header: the block size that ends it is known only after
// compression.
constexpr unsigned char kHeader[kHeaderSize - 2] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00,
                                                    0x00, 0xff, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00};

void putLittleEndian(unsigned char* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

std::size_t storeDeflateBlock(std::string_view input, unsigned char* out) {
  const auto length = static_cast<std::uint32_t>(input.size());
  out[0] = 0x01;  // BFINAL, stored
  putLittleEndian(out + 1, length, 2);
  // The format wants the length's ones' complement after it: 3 bytes of input give 01 03 00 fc ff,
  // then the data.
  putLittleEndian(out + 3, ~length & 0xffffu, 2);
  std::memcpy(out + 5, input.data(), input.size());
  return input.size() + 5;
}

void compressBgzfBlock(libdeflate_compressor* compressor, std::string_view input,
                       std::vector<unsigned char>& block) {
  block.resize(kMaxBlockSize);
  unsigned char* data = block.data();
  std::memcpy(data, kHeader, sizeof kHeader);
  std::size_t deflated = libdeflate_deflate_compress(compressor, input.data(), input.size(),
                                                     data + kHeaderSize, kMaxDeflateSize);
  // libdeflate returns 0 when its result does not fit the space given.
  if (deflated == 0) deflated = storeDeflateBlock(input, data + kHeaderSize);
  const std::size_t size = kHeaderSize + deflated + kTrailerSize;
  putLittleEndian(data + 16, static_cast<std::uint32_t>(size - 1), 2);
  putLittleEndian(data + kHeaderSize + deflated, libdeflate_crc32(0, input.data(), input.size()),
                  4);
  putLittleEndian(data + kHeaderSize + deflated + 4, static_cast<std::uint32_t>(input.size()), 4);
  block.resize(size);
}

BgzfWriter::BgzfWriter(ByteSink& out, BgzfSettings settings) : out_(out), settings_(settings) {
  // At least 1, as compressBatch divides by it; at most what a stored block can hold.
  settings_.blockInput = std::clamp<std::size_t>(settings_.blockInput, 1, kBgzfBlockInput);
  const std::size_t threads = parallelism();
  if (settings_.blocksPerBatch == 0) settings_.blocksPerBatch = 4 * threads;
  pending_.reserve(settings_.blockInput * settings_.blocksPerBatch);
  blocks_.resize(settings_.blocksPerBatch);
  const std::size_t compressorCount = std::min(threads, settings_.blocksPerBatch);
  for (std::size_t i = 0; i < compressorCount; ++i) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(settings_.level);
    if (compressor == nullptr) throw std::bad_alloc();
    compressors_.push_back(compressor);
  }
}

BgzfWriter::~BgzfWriter() {
  for (libdeflate_compressor* compressor : compressors_) libdeflate_free_compressor(compressor);
}

void BgzfWriter::write(std::string_view bytes) {
  const std::size_t batchInput = settings_.blockInput * settings_.blocksPerBatch;
  while (!bytes.empty()) {
    // Never 0: a full batch is compressed at once below, so there is room on each pass.
    const std::size_t taken = std::min(bytes.size(), batchInput - pending_.size());
    pending_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (pending_.size() == batchInput) compressBatch();
  }
}

void BgzfWriter::compressBatch() {
  const std::size_t blockInput = settings_.blockInput;
  // Rounded up: 130561 bytes in blocks of 65280 make 3, the last holding 1 byte.
  const std::size_t count = (pending_.size() + blockInput - 1) / blockInput;
  const std::size_t tasks = std::min(count, compressors_.size());
  const std::string_view input = pending_;
  // Task t compresses blocks t, t + tasks, ... with compressor t, which only it uses.
  runParallel(tasks, [&](std::size_t t) {
    for (std::size_t b = t; b < count; b += tasks) {
      compressBgzfBlock(compressors_[t], input.substr(b * blockInput, blockInput), blocks_[b]);
    }
  });
  // Written here by index, not by the tasks, so the order does not depend on which finishes first.
  for (std::size_t b = 0; b < count; ++b) {
    out_.write(
        std::string_view(reinterpret_cast<const char*>(blocks_[b].data()), blocks_[b].size()));
  }
  pending_.clear();
}

void BgzfWriter::finish() {
  if (!pending_.empty()) compressBatch();
  out_.write(
      std::string_view(reinterpret_cast<const char*>(kBgzfEndOfFile), sizeof kBgzfEndOfFile));
  out_.finish();
}

}  // namespace sparsik
