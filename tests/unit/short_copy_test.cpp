#include "engine/short_copy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace sparsik {
namespace {

// Every length up to past the longest fixed-size copy, at every alignment of a word: the
// bytes arrive in order, and nothing either side of the destination changes.
TEST(CopyShort, CopiesExactlyTheBytesAskedForAtEveryLengthAndAlignment) {
  std::string source(160, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('A' + i % 61);
  for (std::size_t length = 0; length <= 80; ++length) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      std::string target(length + 48, '#');
      copyShort(target.data() + 16 + offset % 8, source.data() + offset, length);
      const std::string expected = std::string(16 + offset % 8, '#') +
                                   source.substr(offset, length) +
                                   std::string(32 - offset % 8, '#');
      ASSERT_EQ(target, expected) << "length " << length << ", offset " << offset;
    }
  }
}

}  // namespace
}  // namespace sparsik
