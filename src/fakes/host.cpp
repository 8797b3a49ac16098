// Serving: the listening socket on 127.0.0.1, a thread per connection, and a stop that closes
// every socket and waits for every thread.
#include "fakes/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "fakes/host_impl.h"

namespace fakes {

void host_detail::Socket::Reset() {
  if (fd_ < 0) return;
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

using namespace host_detail;

Host::Host() : impl_(std::make_unique<Impl>()) {}

Host::~Host() { Stop(); }

Host& Host::set_keep_alive_max_count(std::size_t count) {
  impl_->maxCount = count;
  return *this;
}

Host& Host::set_chunked_answers(bool chunked) {
  impl_->chunkAnswers = chunked;
  return *this;
}

Host& Host::set_keep_alive_timeout(long seconds) {
  impl_->idleSeconds = seconds;
  return *this;
}

void Host::Start() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int one = 1;
  if (s.fd() < 0 || ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s.fd(), 128) != 0 ||
      ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  port_ = ntohs(addr.sin_port);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = false;
  }
  impl_->listener = std::move(s);
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

void Host::Stop() {
  if (!impl_->acceptor.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes the threads blocked in accept, poll or recv; each closes its own socket.
    ::shutdown(impl_->listener.fd(), SHUT_RDWR);
    for (int fd : impl_->liveFds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stoppedCv.notify_all();
  impl_->acceptor.join();
  impl_->listener.Close();
  std::list<Impl::Connection> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (auto& c : connections) c.thread.join();
}

std::string Host::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Host::Impl::Accept() {
  while (true) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex);
    if (fd < 0 || stopping) {
      if (fd >= 0) ::close(fd);
      if (stopping) return;
      continue;
    }
    // Threads of closed connections are joined as new ones come, so a long run does not pile
    // them up.
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    liveFds.insert(fd);
    std::size_t id = ++connectionCount;
    Connection& c = connections.emplace_back();
    c.thread = std::thread([this, fd, id, peer, local, &c] {
      Serve(Socket(fd), id, peer, local);
      c.done = true;
    });
  }
}

void Host::Impl::Serve(Socket socket, std::size_t id, sockaddr_in peer, sockaddr_in local) {
  // Removed from the live set before the socket closes, so Stop never touches a reused number.
  struct Unlist {
    Impl* impl;
    int fd;
    Socket& socket;
    ~Unlist() {
      std::lock_guard lock(impl->mutex);
      impl->liveFds.erase(fd);
      socket.Close();
    }
  } unlist{this, socket.fd(), socket};
  const int idleMs = static_cast<int>(idleSeconds * 1000);
  Reader reader{socket.fd(), peer, local, idleMs, std::max(idleMs, 5000), {}, 0};
  while (std::optional<httplib::Request> req = ReadRequest(reader)) {
    std::optional<Fault> fault;
    const RouteEntry* route = Dispatch(*req, id, fault);
    httplib::Response res = Run(route, *req, fault);
    bool keep = !EqualsNoCase(req->get_header_value("Connection"), "close") &&
                req->version != "HTTP/1.0" && (maxCount == 0 || reader.served < maxCount);
    if (!Respond(socket, *req, res, fault, keep)) return;
  }
}

}  // namespace fakes
