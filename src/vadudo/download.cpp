#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/http.h"
#include "sys/unique_fd.h"
#include "vadudo/internal.h"
#include "vadudo/vadudo.h"

namespace vadudo {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// A PDF host that stops sending would otherwise hold the nightly run forever.
constexpr std::chrono::seconds kStallLimit{120};
// An invoice is a few hundred kilobytes; a host that sends for longer or more is at fault.
constexpr std::chrono::minutes kDownloadTimeLimit{10};
constexpr std::uint64_t kMaxPDFBytes = std::uint64_t{50} << 20;

errors::Error fileError(std::string_view op, const std::string& path, int err) {
  return errors::Error(
      fmt::format("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message()));
}

// The body on its way to the file, checked and repaired as it arrives: the first byte must not
// open an HTML page, leading byte-order marks are dropped, and the last byte is held back for
// the end-of-file repair. The bytes go to "<target>.part", created afresh (0600, never through
// a symbolic link) and renamed over the target only when whole, so that a failed download
// leaves nothing behind and a stale file of the same name is replaced.
class PDFFile {
 public:
  explicit PDFFile(std::string target)
      : target_(std::move(target)), part_(target_ + std::string(kPartialSuffix)) {}
  ~PDFFile() { Discard(); }
  PDFFile(const PDFFile&) = delete;
  PDFFile& operator=(const PDFFile&) = delete;

  // Starts over, for another attempt of the download.
  void Reset() {
    Discard();
    receivedAny_ = false;
    prefix_.clear();
    pastMarks_ = false;
    held_.reset();
    error_.reset();
  }

  bool Take(std::string_view data) {
    if (data.empty()) return true;
    if (!receivedAny_) {
      receivedAny_ = true;
      // Judged on the body as received, before any mark is dropped.
      if (data.front() == '<') return Refuse(errors::Error("html file"));
    }
    if (!pastMarks_) {
      prefix_.append(data);
      while (std::string_view(prefix_).starts_with(kBOM)) prefix_.erase(0, kBOM.size());
      if (prefix_.empty() || (prefix_.size() < kBOM.size() && kBOM.starts_with(prefix_))) {
        return true;  // perhaps the start of another mark
      }
      pastMarks_ = true;
      std::string rest = std::move(prefix_);
      prefix_.clear();
      return Append(rest);
    }
    return Append(data);
  }

  // Ends a complete body: the checks that need the end, the repair, the rename.
  errors::Status Finish() {
    if (error_) return std::unexpected(*error_);
    if (!receivedAny_) return errors::Fail("empty file");
    // A lone start of a mark is data, not a mark.
    if (!pastMarks_ && !prefix_.empty() && !Append(prefix_)) return std::unexpected(*error_);
    if (!held_) return errors::Fail("empty file");
    char last = *held_;
    std::string_view tail = (last == '\x1A' || last == 'E') ? "EOF" : std::string_view(&last, 1);
    if (!Write(tail)) return std::unexpected(*error_);
    if (fd_.Close() != 0) return std::unexpected(fileError("close", part_, errno));
    if (::rename(part_.c_str(), target_.c_str()) != 0) {
      return std::unexpected(fileError("rename", target_, errno));
    }
    created_ = false;
    return {};
  }

  const std::optional<errors::Error>& error() const { return error_; }

 private:
  bool Append(std::string_view data) {
    if (data.empty()) return true;
    if (held_) {
      char previous = *held_;
      if (!Write(std::string_view(&previous, 1))) return false;
    }
    if (!Write(data.substr(0, data.size() - 1))) return false;
    held_ = data.back();
    return true;
  }

  bool Write(std::string_view data) {
    if (data.empty()) return true;
    if (!created_ && !Create()) return false;
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Refuse(fileError("write", target_, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool Create() {
    // A leftover of a killed run, or anything planted there: never written through.
    if (::unlink(part_.c_str()) != 0 && errno != ENOENT) {
      return Refuse(fileError("open", target_, errno));
    }
    int fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Refuse(fileError("open", target_, errno));
    fd_.Reset(fd);
    created_ = true;
    return true;
  }

  bool Refuse(errors::Error error) {
    if (!error_) error_ = std::move(error);
    return false;
  }

  void Discard() {
    if (fd_.get() >= 0) fd_.Close();
    if (created_) ::unlink(part_.c_str());
    created_ = false;
  }

  std::string target_;
  std::string part_;
  sys::UniqueFd fd_;
  bool created_ = false;
  bool receivedAny_ = false;
  std::string prefix_;
  bool pastMarks_ = false;
  std::optional<char> held_;
  std::optional<errors::Error> error_;
};

}  // namespace

void correctEOF(std::string& data) {
  if (data.empty()) return;
  const char lastByte = data.back();
  if (lastByte == '\x1A' || lastByte == 'E') {
    data.pop_back();
    data += "EOF";
  }
}

errors::Status FactureURL::DownloadPDF(const std::string& path) const {
  // The system call would stop at the NUL and write to another file than the one named.
  if (path.find('\0') != std::string::npos) {
    return errors::Fail("file path contains a NUL byte");
  }
  const std::string target = path.ends_with(".pdf") ? path : path + ".pdf";
  PDFFile file(target);

  http::Request req;
  req.method = "GET";
  req.url = URL;
  req.stallTimeout = kStallLimit;
  req.totalTimeout = kDownloadTimeLimit;
  req.deadline = kDownloadTimeLimit;
  req.skipErrorBody = true;
  // No credential travels with a download: the portal's links may point anywhere.
  req.redirects = http::Redirects::kFollow;
  req.resend = http::Resend::kIdempotent;
  req.maxBody = kMaxPDFBytes;
  req.sink = [&file](std::string_view data) { return file.Take(data); };
  req.sinkReset = [&file] { file.Reset(); };

  http::Client client;
  errors::Result<http::Response> res = client.Do(req);
  if (!res) {
    if (file.error()) return std::unexpected(*file.error());
    const http::Failure* failure = res.error().Payload<http::Failure>();
    if (failure != nullptr && failure->kind == http::Failure::Kind::kTooLarge) {
      return errors::Fail(fmt::format("pdf too large: more than {} MiB", kMaxPDFBytes >> 20));
    }
    return std::unexpected(std::move(res.error()));
  }
  if (res->status >= 400) return std::unexpected(statusError(res->status));
  if (!res->complete) return errors::Fail(std::move(res->failure));
  return file.Finish();
}

}  // namespace vadudo
