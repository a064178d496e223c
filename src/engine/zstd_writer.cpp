/*
 * Feeds bytes through a libzstd streaming context and hands each piece it produces to the sink
 * behind it. write() and finish() share one loop, pump(), and differ in its directive. finish()
 * must come after the last write(), because the destructor frees the context without ending the
 * frame.
 */
#include "engine/zstd_writer.h"

#include <zstd.h>

#include <new>
#include <string>

#include "engine/output_file.h"
#include "engine/run_error.h"
#include "engine/worker_pool.h"

namespace sparsik {

ZstdWriter::ZstdWriter(ByteSink& out, ZstdSettings settings, std::string_view name)
    : out_(out), name_(name), context_(ZSTD_createCCtx()), produced_(ZSTD_CStreamOutSize()) {
  if (context_ == nullptr) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, settings.level);
  const std::size_t threads = settings.threads == 0 ? parallelism() : settings.threads;
  // Without threads in the library this fails, and the frame is compressed here instead.
  if (threads > 1) {
    ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, static_cast<int>(threads));
  }
}

ZstdWriter::~ZstdWriter() {
  ZSTD_freeCCtx(context_);
}

void ZstdWriter::pump(std::string_view bytes, int mode) {
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  const auto directive = static_cast<ZSTD_EndDirective>(mode);
  for (;;) {
    ZSTD_outBuffer output{produced_.data(), produced_.size(), 0};
    const std::size_t left = ZSTD_compressStream2(context_, &output, &input, directive);
    if (ZSTD_isError(left)) throw RunError(cannotWriteMessage(std::string(name_)));
    if (output.pos > 0) out_.write(std::string_view(produced_.data(), output.pos));
    const bool taken = input.pos == input.size;
    // While continuing, the call ends once the input is taken, even if libzstd still holds data
    // back; to end, it repeats until left is 0, when the frame is fully flushed.
    if (directive == ZSTD_e_continue ? taken : (taken && left == 0)) return;
  }
}

void ZstdWriter::write(std::string_view bytes) {
  pump(bytes, ZSTD_e_continue);
}

void ZstdWriter::finish() {
  pump({}, ZSTD_e_end);
  out_.finish();
}

}  // namespace sparsik
