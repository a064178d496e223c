// Large arrays on huge pages: a map with tens of millions of records, or a million contigs,
// would otherwise spend much of its time in page faults.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace sparsik {

/// The size of the huge pages the arrays here are placed on and faulted in by.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

/// Maps `bytes` of anonymous memory aligned for huge pages and asks for them, so that a large
/// array takes few page faults and little unmapping. Throws std::bad_alloc.
void* allocateHugePages(std::size_t bytes);
/// Unmaps what allocateHugePages(`bytes`) returned.
void freeHugePages(void* pointer, std::size_t bytes);

/// Faults in the memory of [data, data + bytes) that is not yet resident, without changing
/// what it holds, one task a huge page in parallel (with runParallel). Tasks that fill fresh
/// memory on huge pages in runs smaller than a huge page would each meet the same missing
/// page at once, and each would zero a huge page of its own, all but one of which are then
/// freed: call this first. Does nothing where the system cannot.
void faultInHugePages(void* data, std::size_t bytes);

/// Ranges to fault in as faultInHugePages does, all in one parallel loop: each range's own
/// loop would fault in its one or two pages while the other workers wait.
class HugePageFaults {
 public:
  /// Adds [data, data + bytes), which faultIn faults in.
  void add(void* data, std::size_t bytes);
  /// Faults in every range added since the last call, one task a huge page of any of them.
  void faultIn();

 private:
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> pieces_;  ///< each in one huge page
};

/// Asks for huge pages under the whole 2 MiB pages that [data, data + bytes) covers, where it
/// is worth it (a large heap array), so that filling it takes few page faults.
void adviseHugePages(const void* data, std::size_t bytes);

/// A fixed array of `size` zero bytes for elements of a trivially copyable type: a table
/// whose empty slots are zero. Large arrays come from allocateHugePages, whose fresh pages
/// the kernel zeroes as they are first touched, so nothing writes the zeros first and the
/// array is unmapped in few steps; small ones from calloc.
template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ZeroedArray() = default;
  explicit ZeroedArray(std::size_t size) : size_(size) {
    if (size == 0) return;
    if (huge()) {
      data_ = static_cast<T*>(allocateHugePages(size * sizeof(T)));
    } else if (data_ = static_cast<T*>(std::calloc(size, sizeof(T))); data_ == nullptr) {
      throw std::bad_alloc();
    }
  }
  ZeroedArray(ZeroedArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& other) noexcept {
    ZeroedArray(std::move(other)).swap(*this);
    return *this;
  }
  ~ZeroedArray() {
    if (data_ == nullptr) return;
    if (huge()) {
      freeHugePages(data_, size_ * sizeof(T));
    } else {
      std::free(data_);
    }
  }

  void swap(ZeroedArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] T* data() { return data_; }
  [[nodiscard]] const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  [[nodiscard]] bool huge() const { return size_ * sizeof(T) >= kHugePageBytes; }

  T* data_ = nullptr;
  std::size_t size_ = 0;
};

/// An allocator that leaves new elements of plain data uninitialised (trivially copyable and
/// destructible types, views of spans and strings among them, whose defaults are not
/// written either), so that growing an array does not first fill it on one thread: the
/// threads that convert the positions write (and fault in) each page first. Each element
/// must be set before it is read. Arrays of 4 MiB and more are placed on huge pages of
/// their own (allocateHugePages), whole: a heap block's huge pages (see adviseHugePages)
/// stop short of its unaligned ends, whose small pages a batch's tasks then fault in at once,
/// each waiting on the others at one page table's lock.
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
    if constexpr (!std::is_trivially_copyable_v<U> || !std::is_trivially_destructible_v<U>) {
      ::new (static_cast<void*>(place)) U;
    }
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
  static constexpr std::size_t kHugeArrayBytes = std::size_t{4} << 20;
};

}  // namespace sparsik
