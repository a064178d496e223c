#include "engine/pending_files.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace sparsik {
namespace {

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The registry lives in static storage so that a signal handler can read it without
// allocating. It is guarded by a spin lock: normal code holds the lock only with the cleaned
// signals blocked in its own thread, so a handler never waits for its own thread; a handler
// on another thread waits the short time until the holder lets go, and then keeps the lock,
// so that no new file can be created after it has removed the recorded ones.
struct Registry {
  std::atomic_flag lock = ATOMIC_FLAG_INIT;
  bool used[kMaxPendingFiles] = {};
  char paths[kMaxPendingFiles][PATH_MAX] = {};
};

Registry registry;

void acquire() {
  while (registry.lock.test_and_set(std::memory_order_acquire)) {
  }
}

void release() {
  registry.lock.clear(std::memory_order_release);
}

// The calling thread's holds of the registry, and its signal mask from before the first.
// A thread that holds the registry may hold it again (a PendingFilesHold around commits).
thread_local int holds = 0;
thread_local sigset_t maskBeforeHold;

// Holds the registry, with the cleaned signals blocked in the calling thread.
void hold() {
  if (holds++ > 0) return;
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : kCleanedSignals) sigaddset(&blocked, signal);
  pthread_sigmask(SIG_BLOCK, &blocked, &maskBeforeHold);
  acquire();
}

void letGo() {
  if (--holds > 0) return;
  release();
  pthread_sigmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}

// Holds the registry for a scope.
class RegistryGuard {
 public:
  RegistryGuard() { hold(); }
  ~RegistryGuard() { letGo(); }
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;
};

int freeSlot() {
  for (std::size_t slot = 0; slot < kMaxPendingFiles; ++slot) {
    if (!registry.used[slot]) return static_cast<int>(slot);
  }
  return -1;
}

void forget(int slot) {
  registry.used[slot] = false;
  registry.paths[slot][0] = '\0';
}

extern "C" void removePendingFilesAndDie(int signal) {
  removePendingFilesBeforeTheEnd();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // Delivered to this thread with the default action once the handler returns and unblocks it.
  ::raise(signal);
}

void installHandlers() {
  struct sigaction action {};
  action.sa_handler = removePendingFilesAndDie;
  sigemptyset(&action.sa_mask);
  for (int signal : kCleanedSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kCleanedSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN) continue;  // ignored by whoever started us
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

PendingFilesHold::PendingFilesHold() {
  hold();
}
PendingFilesHold::~PendingFilesHold() {
  letGo();
}

void removePendingFilesBeforeTheEnd() {
  acquire();  // never released: the process ends next
  for (std::size_t slot = 0; slot < kMaxPendingFiles; ++slot) {
    if (registry.used[slot]) ::unlink(registry.paths[slot]);
  }
}

PendingFile createPendingFile(const std::string& tempPath) {
  if (tempPath.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return {};
  }
  RegistryGuard guard;
  const int slot = freeSlot();
  if (slot < 0) {
    errno = EMFILE;
    return {};
  }
  const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return {};  // the guard's release leaves errno as open set it
  std::memcpy(registry.paths[slot], tempPath.c_str(), tempPath.size() + 1);
  registry.used[slot] = true;
  return {fd, slot};
}

bool commitPendingFile(int slot, const std::string& target) {
  RegistryGuard guard;
  if (::rename(registry.paths[slot], target.c_str()) != 0) return false;
  forget(slot);
  return true;
}

void discardPendingFile(int slot) {
  RegistryGuard guard;
  ::unlink(registry.paths[slot]);
  forget(slot);
}

std::size_t pendingFileCount() {
  RegistryGuard guard;
  std::size_t count = 0;
  for (bool used : registry.used) count += used ? 1 : 0;
  return count;
}

void installSignalCleanup() {
  static std::once_flag once;
  std::call_once(once, installHandlers);
}

}  // namespace sparsik
