// One run at a time per working directory, and nothing left behind by a run that was killed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "errors/error.h"
#include "sys/unique_fd.h"

namespace tallybridge {

inline constexpr const char* kLockFileName = ".tallybridge.lock";
// EX_TEMPFAIL: another run is at work, try again later.
inline constexpr int kLockHeldStatus = 75;

// The payload of Acquire's error when another process holds the lock.
struct LockHeld {};

// An exclusive flock on .tallybridge.lock, held until destruction. The file is never deleted:
// a new file under the same name would let a second run lock something else. Its content is
// the list of files the holder may have on disk and not yet deleted.
class RunLock {
 public:
  // Takes the lock without waiting. Held by another process: an error with a LockHeld payload
  // and the text of the line the caller logs. Any other error names the cause.
  static errors::Result<RunLock> Acquire(const std::filesystem::path& dir);

  RunLock(RunLock&& other) noexcept = default;
  RunLock& operator=(RunLock&& other) noexcept = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Deletes the files that an earlier holder noted and never deleted (it was killed), then
  // forgets them. Only plain names noted in this file are touched.
  void CleanLeftovers();

  // Replaces the noted list: the file names (in the lock's directory) that may exist now.
  void NoteFiles(const std::vector<std::string>& names);

 private:
  RunLock(sys::UniqueFd fd, std::filesystem::path dir) : fd_(std::move(fd)), dir_(std::move(dir)) {}

  sys::UniqueFd fd_;
  std::filesystem::path dir_;
  // What the file holds now: each noted name followed by a NUL byte.
  std::string noted_;
};

// Acquire in the working directory, then deletes the leftovers of a killed run. Held by another
// run: Acquire's LockHeld error, whose text is the line to log before exit status 75. Any other
// failure: the fatal line's text.
errors::Result<RunLock> AcquireRunLock();

}  // namespace tallybridge
