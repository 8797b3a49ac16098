// One run at a time per working directory, and nothing left behind by a run that was killed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "errors/error.h"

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

  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

  // Deletes the files that an earlier holder noted and never deleted (it was killed), then
  // forgets them. Only plain names noted in this file are touched.
  void CleanLeftovers();

  // Replaces the noted list: the file names (in the lock's directory) that may exist now.
  void NoteFiles(const std::vector<std::string>& names);

 private:
  RunLock(int fd, std::filesystem::path dir) : fd_(fd), dir_(std::move(dir)) {}

  int fd_ = -1;
  std::filesystem::path dir_;
  // What the file holds now: each noted name followed by a NUL byte.
  std::string noted_;
};

// Acquire in the working directory, with the start-up's handling of a refusal: held by another
// run, the error line and exit status 75; any other failure is fatal. Leftovers of a killed
// run are deleted before it returns.
RunLock AcquireRunLockOrExit();

}  // namespace tallybridge
