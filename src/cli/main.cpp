#include <malloc.h>

#include <string_view>
#include <vector>

#include "cli/command_line.h"

int main(int argc, char** argv) {
  // glibc grows a heap by 128 KiB at a time, each step an mprotect or brk that holds the
  // process's memory map for writing and so stalls the page faults of every other thread:
  // the workers filling fresh memory at once spent much of their time so. Pages of the pad
  // that are never touched cost nothing.
  mallopt(M_TOP_PAD, 16 << 20);
  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return sparsik::runSparsik(arguments, sparsik::RunMemory::leftToExit);
}
