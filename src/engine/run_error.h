// The one way a run fails.
#pragma once

#include <stdexcept>
#include <string>

namespace sparsik {

/// A failure that ends the run: `message` goes to standard error as it stands, and the
/// process exits with status 1.
class RunError : public std::runtime_error {
 public:
  explicit RunError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace sparsik
