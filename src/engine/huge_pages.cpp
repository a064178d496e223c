#include "engine/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "engine/worker_pool.h"

namespace sparsik {
namespace {

constexpr std::size_t kHugePage = kHugePageBytes;

std::size_t roundUpToHugePages(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void* allocateHugePages(std::size_t bytes) {
  const std::size_t length = roundUpToHugePages(bytes);
  // One huge page more than needed, so that an aligned start lies within; the rest goes back.
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto address = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (address + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > address) ::munmap(mapped, aligned - address);
  // The aligned start lies less than a huge page past the mapping's, so a tail is always left.
  ::munmap(reinterpret_cast<void*>(aligned + length), address + kHugePage - aligned);
  void* start = reinterpret_cast<void*>(aligned);
  ::madvise(start, length, MADV_HUGEPAGE);  // a request: without it the pages are small
  return start;
}

void adviseHugePages(const void* data, std::size_t bytes) {
  constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  if (bytes < kWorthIt) return;
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (address + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t end = (address + bytes) / kHugePage * kHugePage;
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void faultInHugePages(void* data, std::size_t bytes) {
  HugePageFaults faults;
  faults.add(data, bytes);
  faults.faultIn();
}

void HugePageFaults::add(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (bytes < kHugePage) return;
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = address + bytes;
  for (std::uintptr_t page = address / kHugePage * kHugePage; page < end; page += kHugePage) {
    pieces_.emplace_back(std::max(address, page), std::min(end, page + kHugePage));
  }
#else
  (void)data;
  (void)bytes;
#endif
}

void HugePageFaults::faultIn() {
#ifdef MADV_POPULATE_WRITE
  runParallel(pieces_.size(), [&](std::size_t p) {
    const auto [from, to] = pieces_[p];
    // The advice takes whole pages; what the first one holds before `from` stays as it is.
    static const auto kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = from / kPage * kPage;
    ::madvise(reinterpret_cast<void*>(start), to - start, MADV_POPULATE_WRITE);
  });
#endif
  pieces_.clear();
}

void freeHugePages(void* pointer, std::size_t bytes) {
  ::munmap(pointer, roundUpToHugePages(bytes));
}

}  // namespace sparsik
