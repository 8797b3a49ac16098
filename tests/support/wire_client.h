// A bare HTTP/1.1 client on a raw socket, for tests that must see what a fake puts on the
// wire: the bytes, and how the connection ended (orderly close, reset, still open).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct WireAnswer {
  std::string bytes;      // everything received
  bool closed = false;    // the server closed in order (FIN)
  bool reset = false;     // the connection was reset (ECONNRESET)
  bool timedOut = false;  // still open when the wait ended
  int status = 0;         // from the status line, 0 when none arrived
  std::string Head() const { return bytes.substr(0, bytes.find("\r\n\r\n") + 2); }
  // The body, its chunks joined when it came chunked.
  std::string Body() const {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return std::string();
    std::string raw = bytes.substr(end + 4);
    if (Head().find("Transfer-Encoding: chunked") == std::string::npos) return raw;
    std::string body;
    std::size_t pos = 0;
    while (pos < raw.size()) {
      std::size_t eol = raw.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      body += raw.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    return body;
  }
};

inline std::string HttpRequest(const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& body = "", bool close = true) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PATCH") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  return out + "\r\n" + body;
}

// One connection to 127.0.0.1:port.
class WireConnection {
 public:
  explicit WireConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~WireConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  WireConnection(const WireConnection&) = delete;
  WireConnection& operator=(const WireConnection&) = delete;
  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads until the connection ends, `until` bytes have come, or `wait` passes without a byte.
  // `reads` counts the reads that returned data.
  WireAnswer Receive(std::chrono::milliseconds wait = std::chrono::seconds(10),
                     std::size_t until = std::string::npos, int* reads = nullptr) {
    WireAnswer a;
    char buf[65536];
    while (a.bytes.size() < until) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (r == 0) {
        a.timedOut = true;
        break;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) {
        a.closed = true;
        break;
      }
      if (n < 0) {
        a.reset = errno == ECONNRESET;
        break;
      }
      if (reads) ++*reads;
      a.bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (a.bytes.starts_with("HTTP/1.1 ") && a.bytes.size() >= 12) {
      a.status = std::stoi(a.bytes.substr(9, 3));
    }
    return a;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One request on a fresh connection, read to its end.
inline WireAnswer Exchange(int port, const std::string& request,
                           std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  WireConnection c(port);
  c.Send(request);
  return c.Receive(wait);
}

}  // namespace testsupport
