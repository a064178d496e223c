// The distinct chromosome names of a map, in order of first appearance.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/huge_pages.h"

namespace sparsik {

/// Names held as views into byte stores the list owns, so that a million contigs are a
/// million views and a few stores, not a million strings, and the list grows by copying
/// views. Moving the list keeps every view valid.
class NameList {
 public:
  [[nodiscard]] std::size_t size() const { return views_.size(); }
  [[nodiscard]] bool empty() const { return views_.empty(); }
  [[nodiscard]] std::size_t capacity() const { return views_.capacity(); }
  void reserve(std::size_t names) { views_.reserve(names); }
  [[nodiscard]] std::string_view operator[](std::size_t i) const {
    return {views_[i].data, views_[i].size};
  }
  /// Copies of every name, in order.
  [[nodiscard]] std::vector<std::string> strings() const {
    std::vector<std::string> names;
    names.reserve(size());
    for (const View& view : views_) names.emplace_back(view.data, view.size);
    return names;
  }

  /// Where a name lies in its store. Trivial, so that the room for a batch's names is left
  /// as it is until filled, not zero-filled first.
  struct View {
    const char* data;
    std::size_t size;
  };

  /// Room for `count` more names of `bytes` bytes in all: their views, and where their bytes
  /// go, one after the other. Neither holds anything until the caller fills it.
  struct Room {
    std::span<View> views;
    char* bytes;
  };
  /// Appends `count` names whose bytes, `bytes` in all, the caller writes to the room this
  /// returns. The room is cut from stores the list keeps as long as it lives; when the one in
  /// use has too little left, a new one of at least `ahead` bytes is started, so that a
  /// million contigs' names lie in a few large stores (on huge pages), not one a batch.
  Room extend(std::size_t count, std::size_t bytes, std::size_t ahead) {
    if (bytes > spare_) {
      std::size_t size = std::max(bytes, ahead);
      std::unique_ptr<char[]> store;
      try {
        store = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(1, size));
      } catch (const std::bad_alloc&) {
        // Where address space is committed as it is asked for, only what is needed.
        size = bytes;
        store = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(1, size));
      }
      next_ = store.get();
      spare_ = size;
      stores_.push_back(std::move(store));
    }
    char* const room = next_;
    next_ += bytes;
    spare_ -= bytes;
    const std::size_t before = views_.size();
    views_.resize(before + count);
    return Room{std::span<View>(views_).subspan(before), room};
  }

  /// Appends a copy of `name`.
  void push_back(std::string_view name) {
    const Room room = extend(1, name.size(), 0);
    if (!name.empty()) std::memcpy(room.bytes, name.data(), name.size());
    room.views[0] = View{room.bytes, name.size()};
  }

 private:
  std::vector<View, UninitialisedAllocator<View>> views_;
  std::vector<std::unique_ptr<char[]>> stores_;
  char* next_ = nullptr;   ///< the first byte of the last store that extend has not given out
  std::size_t spare_ = 0;  ///< the bytes left there
};

}  // namespace sparsik
