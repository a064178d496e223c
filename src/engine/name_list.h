// The distinct chromosome names of a map, in order of first appearance.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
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

  /// Appends a copy of `name`.
  void push_back(std::string_view name) {
    auto bytes = std::make_unique_for_overwrite<char[]>(name.size());
    if (!name.empty()) std::memcpy(bytes.get(), name.data(), name.size());
    views_.push_back(View{bytes.get(), name.size()});
    stores_.push_back(std::move(bytes));
  }

  /// Appends `count` names whose bytes lie in `bytes`, which the list keeps as long as it
  /// lives, and returns their views for the caller to fill (they hold nothing until then).
  std::span<View> extend(std::size_t count, std::unique_ptr<char[]> bytes) {
    const std::size_t before = views_.size();
    views_.resize(before + count);
    stores_.push_back(std::move(bytes));
    return std::span<View>(views_).subspan(before);
  }

 private:
  std::vector<View, UninitialisedAllocator<View>> views_;
  std::vector<std::unique_ptr<char[]>> stores_;
};

}  // namespace sparsik
