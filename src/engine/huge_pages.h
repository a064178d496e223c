// Large arrays on huge pages: a map with tens of millions of records, or a million contigs,
// would otherwise spend much of its time in page faults.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace sparsik {

/// Maps `bytes` of anonymous memory aligned for huge pages and asks for them, so that a large
/// array takes few page faults and little unmapping. Throws std::bad_alloc.
void* allocateHugePages(std::size_t bytes);
/// Unmaps what allocateHugePages(`bytes`) returned.
void freeHugePages(void* pointer, std::size_t bytes);

/// Asks for huge pages under the whole 2 MiB pages that [data, data + bytes) covers, where it
/// is worth it (a large heap array), so that filling it takes few page faults.
void adviseHugePages(const void* data, std::size_t bytes);

/// An allocator that leaves new elements of trivial types uninitialised, so that growing an
/// array does not first fill it with zeros: the threads that convert the positions write
/// (and fault in) each page first. Large arrays are placed on huge pages.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  explicit UninitialisedAllocator(const UninitialisedAllocator<U>&) {}
  template <typename U>
  void construct(U* place) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kHugeArrayBytes) return std::allocator<T>::allocate(n);
    return static_cast<T*>(allocateHugePages(n * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t n) {
    if (n * sizeof(T) < kHugeArrayBytes) {
      std::allocator<T>::deallocate(pointer, n);
    } else {
      freeHugePages(pointer, n * sizeof(T));
    }
  }

 private:
  static constexpr std::size_t kHugeArrayBytes = std::size_t{32} << 20;
};

}  // namespace sparsik
