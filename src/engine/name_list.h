// The distinct chromosome names of a map, in order of first appearance.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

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
  [[nodiscard]] std::string_view operator[](std::size_t i) const { return views_[i]; }
  [[nodiscard]] auto begin() const { return views_.begin(); }
  [[nodiscard]] auto end() const { return views_.end(); }

  /// Appends a copy of `name`.
  void push_back(std::string_view name) {
    auto bytes = std::make_unique_for_overwrite<char[]>(name.size());
    if (!name.empty()) std::memcpy(bytes.get(), name.data(), name.size());
    views_.emplace_back(bytes.get(), name.size());
    stores_.push_back(std::move(bytes));
  }

  /// Appends `count` names whose bytes lie in `bytes`, which the list keeps as long as it
  /// lives, and returns their views for the caller to fill (they are empty until then).
  std::span<std::string_view> extend(std::size_t count, std::unique_ptr<char[]> bytes) {
    const std::size_t before = views_.size();
    views_.resize(before + count);
    stores_.push_back(std::move(bytes));
    return std::span<std::string_view>(views_).subspan(before);
  }

 private:
  std::vector<std::string_view> views_;
  std::vector<std::unique_ptr<char[]>> stores_;
};

}  // namespace sparsik
