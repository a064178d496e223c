// A small pool of threads for data-parallel loops.
#pragma once

#include <cstddef>
#include <functional>

namespace sparsik {

/// Runs `task(0)`, ..., `task(count - 1)` on the process's worker threads and the calling
/// thread, and returns when all have finished. Tasks must be independent; which thread runs
/// which task is not fixed, so a task writes only to what its index owns. The first exception
/// a task throws is rethrown here once every task has ended.
void runParallel(std::size_t count, const std::function<void(std::size_t)>& task);

/// The number of threads runParallel uses (at least 1). The SPARSIK_THREADS environment
/// setting caps it; by default it is the number of processors, at most 16.
std::size_t parallelism();

}  // namespace sparsik
