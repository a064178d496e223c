// Zstandard output, compressed by libzstd's own threads.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/byte_sink.h"

struct ZSTD_CCtx_s;

namespace sparsik {

/// How the Zstandard writer compresses.
struct ZstdSettings {
  int level = 1;            ///< zstd compression level
  std::size_t threads = 0;  ///< libzstd worker threads (ZSTD_c_nbWorkers); 0: parallelism()
};

/// Compresses its input as one Zstandard frame, written to `out` as it comes; finish() ends
/// the frame. With more than one thread libzstd compresses on its own worker threads (when the
/// library is built with them; otherwise on the calling thread). The decompressed frame is
/// exactly the input.
class ZstdWriter final : public ByteSink {
 public:
  /// `name` is the output's name for the error message.
  ZstdWriter(ByteSink& out, ZstdSettings settings, std::string_view name);
  ~ZstdWriter() override;

  void write(std::string_view bytes) override;
  void finish() override;

 private:
  // Runs the compressor over `bytes` with `mode` until it is all taken (and, to end, until
  // the frame is complete), passing what it produces to out_.
  void pump(std::string_view bytes, int mode);

  ByteSink& out_;
  std::string_view name_;
  ZSTD_CCtx_s* context_;
  std::vector<char> produced_;
};

}  // namespace sparsik
