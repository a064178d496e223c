// The temporary files of a run that are not yet in place, and the signal handlers that
// remove them when the run is interrupted.
#pragma once

#include <cstddef>
#include <string>

namespace sparsik {

/// A temporary file created by createPendingFile: its descriptor and its place in the
/// process-wide registry.
struct PendingFile {
  int fd = -1;
  int slot = -1;
};

/// The most temporary files that can exist at once in one process.
inline constexpr std::size_t kMaxPendingFiles = 64;

/// Creates a new file at `tempPath` exclusively (O_CREAT | O_EXCL, mode 0666 less the umask,
/// opened for writing) and records its name, so that an interrupting signal removes it.
/// On failure returns fd -1 with errno set: EEXIST when the name is taken, ENAMETOOLONG or
/// EMFILE when the registry cannot hold the name.
PendingFile createPendingFile(const std::string& tempPath);

/// Renames the file of `slot` to `target` and forgets it; false (errno set) when the rename
/// fails, in which case the file is still recorded.
bool commitPendingFile(int slot, const std::string& target);

/// Removes the file of `slot` and forgets it.
void discardPendingFile(int slot);

/// Holds the registry while it lives, with the cleaned signals blocked in the calling
/// thread, which may go on using the functions above: a signal that comes meanwhile waits
/// (on another thread) and then removes only the files still recorded when the hold ends.
/// So the files committed within one hold go in place together, or, after a failed rename,
/// those before it; a signal never leaves some new files in place and the rest removed.
/// For a short run of commits.
class PendingFilesHold {
 public:
  PendingFilesHold();
  ~PendingFilesHold();
  PendingFilesHold(const PendingFilesHold&) = delete;
  PendingFilesHold& operator=(const PendingFilesHold&) = delete;
};

/// Removes every recorded file, for a handler about to end the process another way (such
/// as the one for a mapped input cut short): async-signal-safe, and the registry stays held.
void removePendingFilesBeforeTheEnd();

/// The number of files recorded now (for tests).
std::size_t pendingFileCount();

/// Installs, once per process, handlers for SIGINT, SIGTERM, SIGHUP and SIGPIPE that remove
/// every recorded file, then end the process by the same signal with its default action, so
/// the exit status is 128 + the signal number. A signal the process was started with set to
/// be ignored (nohup, a background job of a shell) stays ignored. The handlers may run on any
/// thread.
void installSignalCleanup();

}  // namespace sparsik
