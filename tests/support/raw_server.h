// Test doubles that fakes::Host cannot play: a server that keeps the request head byte for byte,
// and a body far larger than socket buffers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

// Accepts one connection, keeps the request head byte for byte and answers with `response`:
// fakes::Host's header map forgets the order and spelling of header names.
class RawOnceServer {
 public:
  explicit RawOnceServer(std::string response) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, response = std::move(response)] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(conn, response.data(), response.size());
      ::close(conn);
    });
  }
  ~RawOnceServer() {
    ::shutdown(fd_, SHUT_RDWR);  // frees a thread still waiting in accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  RawOnceServer(const RawOnceServer&) = delete;
  RawOnceServer& operator=(const RawOnceServer&) = delete;

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head as received; waits for the exchange to end.
  std::string Head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

// Answers with `status` and a body far larger than socket buffers. `finished` becomes true only
// when the client has taken the whole body, so it stays false when the body is left unread.
inline void ServeHugeBody(httplib::Response& res, int status,
                          std::shared_ptr<std::atomic<bool>> finished) {
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kTotal = 64 * 1024 * 1024;
  res.status = status;
  res.set_chunked_content_provider("application/octet-stream",
                                   [finished](size_t offset, httplib::DataSink& sink) {
                                     static const std::string chunk(kChunk, 'x');
                                     if (offset >= kTotal) {
                                       finished->store(true);
                                       sink.done();
                                       return true;
                                     }
                                     return sink.write(chunk.data(), chunk.size());
                                   });
}

}  // namespace testsupport
