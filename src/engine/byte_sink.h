// Where an output's bytes go: a file descriptor, or an encoder in front of one.
#pragma once

#include <string_view>

namespace sparsik {

/// A destination for bytes. Failures are thrown (RunError, naming the output file).
class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  virtual ~ByteSink() = default;

  /// Takes `bytes` (they may be held back until a block or batch is full).
  virtual void write(std::string_view bytes) = 0;
  /// Passes on everything held back and ends the stream (an encoder's end marker).
  virtual void finish() {}
};

}  // namespace sparsik
