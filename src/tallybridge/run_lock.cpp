#include "tallybridge/run_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "logging/log.h"
#include "vadudo/vadudo.h"

namespace tallybridge {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

// A name this job could have written: one file name in the directory, never a path.
bool isOwnFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos &&
         name.ends_with(".pdf");
}

}  // namespace

errors::Result<RunLock> RunLock::Acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFileName;
  sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return errors::Fail(fmt::format("cannot create {}: {}", path.string(), errnoText(errno)));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      return std::unexpected(errors::Error::WithPayload(
          "Another tallybridge run holds .tallybridge.lock in this directory, stopping.",
          LockHeld{}));
    }
    return errors::Fail(fmt::format("cannot lock {}: {}", path.string(), errnoText(err)));
  }
  return RunLock(std::move(fd), dir);
}

void RunLock::CleanLeftovers() {
  std::string content;
  char buffer[4096];
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  // Only names ended by their NUL count: a write cut short by a kill leaves a fragment after
  // the last one, which could name some other file.
  for (size_t begin = 0, end; (end = content.find('\0', begin)) != std::string::npos;
       begin = end + 1) {
    std::string name = content.substr(begin, end - begin);
    // unlink removes a symbolic link itself, never what it points to. A download cut short
    // by the kill is still under its partial name.
    if (!isOwnFileName(name)) continue;
    ::unlink((dir_ / name).c_str());
    ::unlink((dir_ / (name + std::string(vadudo::kPartialSuffix))).c_str());
  }
  noted_ = std::move(content);
  NoteFiles({});
}

void RunLock::NoteFiles(const std::vector<std::string>& names) {
  if (!fd_.valid()) return;
  std::string content;
  for (const std::string& name : names) {
    if (!isOwnFileName(name)) continue;
    content += name;
    content += '\0';
  }
  if (content == noted_) return;
  // A list that only grows is appended in place, so a kill at any moment leaves every name
  // written so far; any other change starts from an empty file.
  if (!content.starts_with(noted_)) {
    noted_.clear();
    if (::ftruncate(fd_.get(), 0) != 0) return;
  }
  for (size_t written = noted_.size(); written < content.size();) {
    ssize_t n = ::pwrite(fd_.get(), content.data() + written, content.size() - written,
                         static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Unknown state on disk: start from an empty file next time.
      noted_.assign(1, '\xff');
      return;
    }
    written += static_cast<size_t>(n);
  }
  noted_ = std::move(content);
}

errors::Result<RunLock> AcquireRunLock() {
  auto lock = RunLock::Acquire(".");
  if (!lock) {
    if (lock.error().Payload<LockHeld>() != nullptr) return lock;
    return errors::Fail("Error while locking the working directory: " +
                        logging::Outside(lock.error().message()));
  }
  lock->CleanLeftovers();
  return lock;
}

}  // namespace tallybridge
