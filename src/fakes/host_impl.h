// The loopback host's inside, shared by its sources (not part of the fakes' API): the socket it
// owns, its state, and the steps of one exchange (read, dispatch, run, answer).
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/host.h"

namespace fakes::host_detail {

bool EqualsNoCase(std::string_view a, std::string_view b);

// Owns one socket; Reset() closes it with SO_LINGER 0, which sends a TCP reset.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  void Reset();

 private:
  int fd_;
};

// Sends every byte; false when the connection failed.
bool SendAll(int fd, std::string_view data);

// One connection's reading side: the bytes read ahead, the requests served so far, and how long
// it waits.
struct Reader {
  int fd;
  sockaddr_in peer, local;
  int idleMs;
  // A request under way (or the first one of a new connection) gets at least this long.
  int busyMs;
  std::string buffer;
  std::size_t served = 0;
};

// The connection's next request; nothing when it closed, stayed idle or sent a malformed head
// (answered 400 first).
std::optional<httplib::Request> ReadRequest(Reader& r);

}  // namespace fakes::host_detail

namespace fakes {

struct Host::Impl {
  using Socket = host_detail::Socket;
  struct RouteEntry {
    std::string method;
    std::regex pattern;
    Handler handler;
    std::string name;
  };
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  std::vector<RouteEntry> routes;
  Handler otherwise;
  std::size_t maxCount = 0;
  long idleSeconds = 30;
  bool chunkAnswers = false;
  Socket listener;
  std::thread acceptor;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable stoppedCv;
  bool stopping = false;
  std::list<Connection> connections;
  std::set<int> liveFds;
  std::size_t connectionCount = 0;
  std::set<std::size_t> carried;  // connections that carried a request since the last reset
  std::vector<Recorded> requests;
  std::map<std::string, std::size_t> calls;
  std::map<std::pair<std::string, int>, Fault> faults;
  std::map<std::string, std::deque<Fault>> scripts;

  void Accept();
  // One connection, request after request, until either side closes it.
  void Serve(Socket socket, std::size_t id, sockaddr_in peer, sockaddr_in local);
  // The request's route (nullptr when none matches), with the request recorded and the fault
  // of this call in `fault`.
  const RouteEntry* Dispatch(httplib::Request& req, std::size_t connection,
                             std::optional<Fault>& fault);
  // The route's answer, or the fault's in its place.
  httplib::Response Run(const RouteEntry* route, const httplib::Request& req,
                        const std::optional<Fault>& fault);
  // Sends the answer as the fault shapes it; false when the connection is to close.
  bool Respond(Socket& socket, const httplib::Request& req, httplib::Response& res,
               const std::optional<Fault>& fault, bool keep);
  // Waits up to `d`; false when the host is stopping.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return !stoppedCv.wait_for(lock, d, [this] { return stopping; });
  }
  bool Stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
};

}  // namespace fakes
