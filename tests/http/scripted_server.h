// A loopback HTTP/1.1 server driven by a script, for faults that a well-behaved server never
// makes: it answers the n-th request it receives (counted over all connections) with the
// script's raw bytes, keeps the connection for the next request, closes it without a word, or
// resets it. Every request it read is kept, whole.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

struct Step {
  enum class Kind { kAnswer, kCloseWithoutAnswer, kReset };
  Kind kind = Kind::kAnswer;
  std::string raw;  // the bytes written for kAnswer (and before a kReset, when not empty)
  bool close_after = false;
};

inline Step Answer(int status, const std::string& body, const std::string& extra_headers = "") {
  return Step{Step::Kind::kAnswer,
              "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body,
              false};
}
inline Step CloseWithoutAnswer() { return Step{Step::Kind::kCloseWithoutAnswer, "", true}; }
inline Step Reset(std::string raw = "") { return Step{Step::Kind::kReset, std::move(raw), true}; }
// A status line and headers promising more body than is sent, then the connection closes.
inline Step Truncated(int status) {
  return Step{Step::Kind::kAnswer,
              "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 100\r\n\r\npart", true};
}

class ScriptedServer {
 public:
  // `script(n)` decides the answer to the n-th request (0-based).
  explicit ScriptedServer(std::function<Step(int)> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int Connections() const { return connections_; }

 private:
  // One connection at a time, which is all a client of this job opens.
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++connections_;
      ServeConnection(conn);
    }
  }

  void ServeConnection(int conn) {
    std::string pending;
    while (!stop_) {
      std::string request;
      if (!ReadRequest(conn, pending, request)) break;
      int n;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        n = static_cast<int>(requests_.size()) - 1;
      }
      Step step = script_(n);
      if (step.kind == Step::Kind::kReset) {
        if (!step.raw.empty()) (void)!::write(conn, step.raw.data(), step.raw.size());
        linger l{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      if (step.kind == Step::Kind::kAnswer) {
        (void)!::write(conn, step.raw.data(), step.raw.size());
      }
      if (step.close_after) break;
    }
    ::close(conn);
  }

  // Head and Content-Length body of the next request; false when the peer closed or stop.
  bool ReadRequest(int conn, std::string& pending, std::string& request) {
    size_t wanted = std::string::npos;
    char buffer[8192];
    while (true) {
      size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos && wanted == std::string::npos) {
        size_t length = 0;
        std::string head = pending.substr(0, end);
        for (const char* name : {"Content-Length: ", "content-length: "}) {
          size_t at = head.find(name);
          if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        }
        wanted = end + 4 + length;
      }
      if (wanted != std::string::npos && pending.size() >= wanted) {
        request = pending.substr(0, wanted);
        pending.erase(0, wanted);
        return true;
      }
      pollfd p{conn, POLLIN, 0};
      int ready = ::poll(&p, 1, 20);
      if (stop_) return false;
      if (ready <= 0) continue;
      ssize_t got = ::read(conn, buffer, sizeof buffer);
      if (got <= 0) return false;
      pending.append(buffer, static_cast<size_t>(got));
    }
  }

  std::function<Step(int)> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace httptest
