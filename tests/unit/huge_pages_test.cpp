#include "engine/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace sparsik {
namespace {

constexpr std::size_t kHugePage = kHugePageBytes;

// Small arrays come from calloc, large ones from huge pages: both start as zeros, hold what
// is written, and move whole.
TEST(ZeroedArray, StartsAsZerosAndKeepsWhatIsWrittenAcrossMoves) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1000}, kHugePage / sizeof(std::uint64_t) + 3}) {
    ZeroedArray<std::uint64_t> array(size);
    ASSERT_EQ(array.size(), size);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(array[i], 0u) << size << " at " << i;
    for (std::size_t i = 0; i < size; i += 97) array[i] = i + 1;
    ZeroedArray<std::uint64_t> moved(std::move(array));
    EXPECT_EQ(array.size(), 0u);
    ZeroedArray<std::uint64_t> assigned;
    EXPECT_EQ(assigned.size(), 0u);  // a default array is empty
    assigned = std::move(moved);
    ASSERT_EQ(assigned.size(), size);
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(assigned[i], i % 97 == 0 ? i + 1 : 0u) << size << " at " << i;
    }
  }
}

// The process's mapped address space, in pages.
std::size_t mappedPages() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
  std::fclose(statm);
  return pages;
}

// Large arrays give their mappings back when freed: a leak would not change a byte of any
// output, only the memory a long run holds.
TEST(ZeroedArray, LargeArraysGiveTheirMappingsBack) {
  constexpr std::size_t kBytes = std::size_t{40} << 20;  // past the allocator's threshold too
  const std::size_t before = mappedPages();
  if (before == 0) GTEST_SKIP() << "/proc/self/statm is not readable";
  for (int round = 0; round < 8; ++round) {
    ZeroedArray<char> zeroed(kBytes);
    zeroed[kBytes - 1] = 1;
    std::vector<char, UninitialisedAllocator<char>> array(kBytes);
    array[kBytes - 1] = 1;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t after = mappedPages();
  EXPECT_LT(after > before ? (after - before) * page : 0, kBytes) << "mappings left behind";
}

// Whether every page of [data, data + bytes) is resident.
bool resident(const void* data, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + bytes;
  std::vector<unsigned char> pages((end - first + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(first), end - first, pages.data()) != 0) return false;
  for (unsigned char p : pages) {
    if ((p & 1) == 0) return false;
  }
  return true;
}

// Faulting in leaves every byte as it was, within the range and around it, on fresh huge
// pages and on the heap, from starts and ends that lie within a page; and the range is then
// resident, where the system can fault in ahead.
TEST(HugePagesFaultedInParallel, LeaveTheTextAsItIsAndMakeItResident) {
  const std::size_t bytes = 3 * kHugePage + 12345;
  auto* fresh = static_cast<unsigned char*>(allocateHugePages(bytes));
  std::vector<unsigned char> heap(bytes);
  for (unsigned char* data : {fresh, heap.data()}) {
    const char* label = data == fresh ? "fresh" : "heap";
    // The first half written, the rest left as it came: zeros, untouched on the fresh pages.
    for (std::size_t i = 0; i < bytes / 2; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
    faultInHugePages(data + 5, bytes - 5 - 77);
    faultInHugePages(data, 1);  // less than a huge page: nothing to do
#ifdef MADV_POPULATE_WRITE
    // Before anything reads the untouched half, which would map it too.
    if (::madvise(nullptr, 0, MADV_POPULATE_WRITE) == 0) {
      EXPECT_TRUE(resident(data + 5, bytes - 5 - 77)) << label;
    }
#endif
    for (std::size_t i = 0; i < bytes; ++i) {
      ASSERT_EQ(data[i], i < bytes / 2 ? static_cast<unsigned char>(i * 7 + 1) : 0)
          << label << " at " << i;
    }
  }
  freeHugePages(fresh, bytes);
}

// Ranges of two arrays faulted in by one loop, each as the one-range form would: every byte
// as it was, each range resident; a second call, with nothing added since, does nothing.
TEST(HugePagesFaultedInParallel, RangesOfSeveralArraysInOneLoop) {
  const std::size_t bytes = 2 * kHugePage + 999;
  auto* first = static_cast<unsigned char*>(allocateHugePages(bytes));
  auto* second = static_cast<unsigned char*>(allocateHugePages(bytes));
  for (std::size_t i = 0; i < kHugePage; ++i) second[i] = static_cast<unsigned char>(i % 251 + 1);
  HugePageFaults faults;
  faults.add(first + 100, bytes - 100);
  faults.add(second + kHugePage - 1, kHugePage + 2);
  faults.add(first, 10);  // less than a huge page: nothing to do
  faults.faultIn();
  faults.faultIn();
#ifdef MADV_POPULATE_WRITE
  if (::madvise(nullptr, 0, MADV_POPULATE_WRITE) == 0) {
    EXPECT_TRUE(resident(first + 100, bytes - 100));
    EXPECT_TRUE(resident(second + kHugePage - 1, kHugePage + 2));
  }
#endif
  for (std::size_t i = 0; i < bytes; ++i) {
    ASSERT_EQ(first[i], 0) << "first at " << i;
    ASSERT_EQ(second[i], i < kHugePage ? static_cast<unsigned char>(i % 251 + 1) : 0)
        << "second at " << i;
  }
  freeHugePages(first, bytes);
  freeHugePages(second, bytes);
}

}  // namespace
}  // namespace sparsik
