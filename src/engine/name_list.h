// The distinct chromosome names of a map, in order of first appearance.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/huge_pages.h"

namespace sparsik {

/// Names held in byte stores the list owns, each known by where it ends, so that a million
/// contigs are a million 8-byte ends and a few stores, not a million strings, and the list
/// grows by copying ends. Moving the list keeps every name where it is.
class NameList {
 public:
  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] bool empty() const { return ends_.empty(); }
  [[nodiscard]] std::size_t capacity() const { return ends_.capacity(); }
  void reserve(std::size_t names) { ends_.reserve(names); }
  [[nodiscard]] std::string_view operator[](std::size_t i) const {
    const std::uint64_t end = ends_[i];
    std::uint64_t begin = i == 0 ? 0 : ends_[i - 1];
    // A name that begins a store begins at its first byte.
    if ((begin >> kStoreBits) != (end >> kStoreBits)) begin = end >> kStoreBits << kStoreBits;
    if (begin == end) return {};  // there may be no store at all
    return {stores_[end >> kStoreBits].get() + (begin & kOffsetMask), end - begin};
  }
  /// Copies of every name, in order.
  [[nodiscard]] std::vector<std::string> strings() const {
    std::vector<std::string> names;
    names.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) names.emplace_back((*this)[i]);
    return names;
  }

  /// Room for `count` more names of `bytes` bytes in all, which go one after the other from
  /// `bytes`. Nothing is held until the caller fills it: name r's bytes, and `ends[r]`, which
  /// is `first` plus the bytes of the room's names up to and including name r.
  struct Room {
    std::span<std::uint64_t> ends;
    char* bytes;
    std::uint64_t first;  ///< the list's own position of bytes[0]
  };
  /// Appends `count` names whose bytes, `bytes` in all, the caller writes to the room this
  /// returns. The room is cut from stores the list keeps as long as it lives; when the one in
  /// use has too little left, a new one of at least `ahead` bytes is started, so that a
  /// million contigs' names lie in a few large stores (on huge pages), not one a batch.
  Room extend(std::size_t count, std::size_t bytes, std::size_t ahead) {
    if (bytes > spare_) {  // so at least one byte is asked for
      std::size_t size = std::min(std::max(bytes, ahead), kOffsetMask);
      if (bytes > size) throw std::bad_alloc();
      std::unique_ptr<char[]> store;
      try {
        store = std::make_unique_for_overwrite<char[]>(size);
      } catch (const std::bad_alloc&) {
        // Where address space is committed as it is asked for, only what is needed.
        size = bytes;
        store = std::make_unique_for_overwrite<char[]>(size);
      }
      next_ = std::uint64_t{stores_.size()} << kStoreBits;
      spare_ = size;
      stores_.push_back(std::move(store));
    }
    const std::uint64_t first = next_;
    char* const room = stores_.empty() ? nullptr : stores_.back().get() + (first & kOffsetMask);
    next_ += bytes;
    spare_ -= bytes;
    const std::size_t before = ends_.size();
    ends_.resize(before + count);
    return Room{std::span<std::uint64_t>(ends_).subspan(before), room, first};
  }

  /// Appends a copy of `name`.
  void push_back(std::string_view name) {
    const Room room = extend(1, name.size(), 0);
    if (!name.empty()) std::memcpy(room.bytes, name.data(), name.size());
    room.ends[0] = room.first + name.size();
  }

 private:
  // A position in the list is a store's number and an offset in it.
  static constexpr unsigned kStoreBits = 40;
  static constexpr std::size_t kOffsetMask = (std::size_t{1} << kStoreBits) - 1;

  std::vector<std::uint64_t, UninitialisedAllocator<std::uint64_t>> ends_;
  std::vector<std::unique_ptr<char[]>> stores_;
  std::uint64_t next_ = 0;  ///< the position of the first byte extend has not given out
  std::size_t spare_ = 0;   ///< the bytes left in the last store from there
};

}  // namespace sparsik
