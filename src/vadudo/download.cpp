#include "vadudo/vadudo.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/http.h"
#include "vadudo/internal.h"

namespace vadudo {

namespace {

// A PDF host that stops sending would otherwise hold the nightly run forever.
constexpr std::chrono::seconds kStallLimit{120};

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now so that the caller sees the error of the close (delayed write errors).
  int Close() {
    int rc = ::close(std::exchange(fd_, -1));
    return rc;
  }

 private:
  int fd_;
};

errors::Error fileError(std::string_view op, const std::string& path, int err) {
  return errors::Error(
      fmt::format("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message()));
}

errors::Status writeFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(fileError("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.Close() != 0) return std::unexpected(fileError("close", path, errno));
  return {};
}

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

  http::Request req;
  req.method = "GET";
  req.url = URL;
  req.stall_timeout = kStallLimit;
  req.skip_error_body = true;
  req.redirects = http::Redirects::kFollow;
  http::Client client;
  errors::Result<std::string> res = answerBody(client.Do(req));
  if (!res) return std::unexpected(std::move(res.error()));

  std::string& data = *res;
  if (data.empty()) return errors::Fail("empty file");
  if (data.front() == '<') return errors::Fail("html file");
  stripBOM(data);
  if (data.empty()) return errors::Fail("empty file");
  correctEOF(data);
  return writeFile(target, data);
}

}  // namespace vadudo
