#include "fakes/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

namespace fakes {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
// An endless body still ends somewhere, so that a client without a cap cannot run a test for
// ever.
constexpr std::size_t kEndlessCap = std::size_t{1} << 30;

constexpr std::pair<int, std::string_view> kReasons[] = {{100, "Continue"},
                                                         {200, "OK"},
                                                         {201, "Created"},
                                                         {202, "Accepted"},
                                                         {204, "No Content"},
                                                         {301, "Moved Permanently"},
                                                         {302, "Found"},
                                                         {303, "See Other"},
                                                         {304, "Not Modified"},
                                                         {307, "Temporary Redirect"},
                                                         {308, "Permanent Redirect"},
                                                         {400, "Bad Request"},
                                                         {401, "Unauthorized"},
                                                         {403, "Forbidden"},
                                                         {404, "Not Found"},
                                                         {405, "Method Not Allowed"},
                                                         {409, "Conflict"},
                                                         {413, "Payload Too Large"},
                                                         {429, "Too Many Requests"},
                                                         {500, "Internal Server Error"},
                                                         {502, "Bad Gateway"},
                                                         {503, "Service Unavailable"},
                                                         {504, "Gateway Timeout"}};

std::string_view Reason(int status) {
  auto it = std::ranges::find(kReasons, status, &std::pair<int, std::string_view>::first);
  return it == std::end(kReasons) ? "Status" : it->second;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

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
  void Reset() {
    if (fd_ < 0) return;
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

 private:
  int fd_;
};

}  // namespace

Fault Answer(int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers) {
  Fault f;
  f.kind = Fault::Kind::kAnswer;
  f.status = status;
  f.body = std::move(body);
  f.headers = std::move(headers);
  return f;
}

namespace {
constexpr const char* kJson = "application/json;charset=UTF-8";
}

Fault Unavailable() {
  return Answer(
      503, R"([{"message":"Server temporarily unavailable","errorCode":"SERVER_UNAVAILABLE"}])",
      {{"Content-Type", kJson}});
}

// A rate limiter in front of the service: its own plain text, not an API error list (Salesforce
// itself refuses its API limits with 403 REQUEST_LIMIT_EXCEEDED).
Fault TooManyRequests(int retry_after_seconds) {
  return Answer(429, "Too Many Requests",
                {{"Content-Type", "text/plain; charset=utf-8"},
                 {"Retry-After", std::to_string(retry_after_seconds)}});
}

Fault SessionExpired() {
  return Answer(401,
                R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])",
                {{"Content-Type", kJson}});
}

Fault RequestLimit() {
  return Answer(
      403, R"([{"message":"TotalRequests Limit exceeded.","errorCode":"REQUEST_LIMIT_EXCEEDED"}])",
      {{"Content-Type", kJson}});
}

Fault ConcurrentRequestLimit() {
  return Answer(
      403,
      R"([{"message":"ConcurrentPerOrgLongTxn Limit exceeded.","errorCode":"REQUEST_LIMIT_EXCEEDED"}])",
      {{"Content-Type", kJson}});
}

Fault ErrorAfterStoring() {
  Fault f = Answer(
      500,
      R"js([{"message":"An unexpected error occurred. Please include this ErrorId if you contact support: 1907354221-12345 (-1)","errorCode":"UNKNOWN_EXCEPTION"}])js",
      {{"Content-Type", kJson}});
  f.kind = Fault::Kind::kAnswerAfterRun;
  return f;
}

Fault Delay(std::chrono::milliseconds delay) {
  Fault f;
  f.kind = Fault::Kind::kDelay;
  f.delay = delay;
  return f;
}

Fault Trickle(std::chrono::milliseconds between, std::size_t piece) {
  Fault f;
  f.kind = Fault::Kind::kTrickle;
  f.delay = between;
  f.piece = std::max<std::size_t>(piece, 1);
  return f;
}

Fault ResetMidBody() {
  Fault f;
  f.kind = Fault::Kind::kReset;
  return f;
}

Fault DropAfterStoring() {
  Fault f;
  f.kind = Fault::Kind::kDrop;
  return f;
}

Fault EndlessBody() {
  Fault f;
  f.kind = Fault::Kind::kEndless;
  return f;
}

namespace {

struct NamedFault {
  std::string_view name;
  std::string_view help;
  Fault (*make)();
};

const NamedFault kNamedFaults[] = {
    {"503", "answer 503 Service Unavailable (SERVER_UNAVAILABLE)", &Unavailable},
    {"429", "answer 429 Too Many Requests with Retry-After: 1 (a plain rate limiter's refusal)",
     [] { return TooManyRequests(1); }},
    {"401", "answer 401 INVALID_SESSION_ID (the session expired)", &SessionExpired},
    {"403", "answer 403 REQUEST_LIMIT_EXCEEDED (the org's API limit)", &RequestLimit},
    {"500-stored", "store what the request asks, then answer 500", &ErrorAfterStoring},
    {"delay", "answer 5 seconds late", [] { return Delay(std::chrono::milliseconds(5000)); }},
    {"trickle", "send the answer's body one byte every 20 ms",
     [] { return Trickle(std::chrono::milliseconds(20), 1); }},
    {"reset", "send half the answer, then reset the connection (TCP RST)", &ResetMidBody},
    {"drop", "store what the request asks, then close without answering", &DropAfterStoring},
    {"endless", "send the answer's head and a body that never ends", &EndlessBody},
};

}  // namespace

std::optional<Fault> FaultNamed(std::string_view kind) {
  for (const NamedFault& named : kNamedFaults) {
    if (named.name == kind) return named.make();
  }
  return std::nullopt;
}

std::string FaultKindsHelp() {
  std::string out;
  for (const NamedFault& named : kNamedFaults) {
    std::string name(named.name);
    name.resize(std::max<std::size_t>(name.size(), 12), ' ');
    out += "    " + name + " " + std::string(named.help) + "\n";
  }
  return out;
}

std::string Recorded::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

struct Host::Impl {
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

namespace {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into `buffer`; false on end of stream, error or an idle timeout.
bool ReadMore(int fd, std::string& buffer, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  char chunk[16384];
  ssize_t n;
  do {
    n = ::recv(fd, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

struct Head {
  std::string method, target, version;
  httplib::Headers headers;
};

std::optional<Head> ParseHead(std::string_view text) {
  Head head;
  std::size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = line.substr(sp2 + 1);
  if (!head.version.starts_with("HTTP/1.")) return std::nullopt;
  std::size_t pos = eol + 2;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(pos, end - pos);
    pos = end + 2;
    if (field.empty()) continue;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    head.headers.emplace(std::string(field.substr(0, colon)), Trim(field.substr(colon + 1)));
  }
  return head;
}

std::string HeaderValue(const httplib::Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// The body of a chunked request from `buffer` (more read as needed); nullopt when malformed.
std::optional<std::string> ReadChunked(int fd, std::string& buffer, int timeout_ms) {
  std::string body;
  while (true) {
    std::size_t eol;
    while ((eol = buffer.find("\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buffer, timeout_ms)) return std::nullopt;
    }
    std::size_t size = 0;
    std::string_view line(buffer.data(), eol);
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    buffer.erase(0, eol + 2);
    if (size == 0) {
      // Trailers, then the empty line.
      while (true) {
        while ((eol = buffer.find("\r\n")) == std::string::npos) {
          if (!ReadMore(fd, buffer, timeout_ms)) return std::nullopt;
        }
        bool last = eol == 0;
        buffer.erase(0, eol + 2);
        if (last) return body;
      }
    }
    while (buffer.size() < size + 2) {
      if (!ReadMore(fd, buffer, timeout_ms)) return std::nullopt;
    }
    body.append(buffer, 0, size);
    buffer.erase(0, size + 2);
  }
}

std::string Chunk(std::string_view data) {
  char size[32];
  auto [p, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  (void)ec;
  std::string out(size, p);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

std::string PeerAddress(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// The body a handler produced, whether set directly or by a content provider of known length.
std::string Materialize(httplib::Response& res) {
  if (!res.content_provider_ || res.is_chunked_content_provider_ || res.content_length_ == 0) {
    return res.body;
  }
  std::string out;
  std::size_t offset = 0;
  httplib::DataSink sink;
  sink.write = [&](const char* d, std::size_t n) {
    out.append(d, n);
    offset += n;
    return true;
  };
  sink.is_writable = [] { return true; };
  sink.done = [] {};
  while (offset < res.content_length_) {
    std::size_t before = offset;
    if (!res.content_provider_(offset, res.content_length_ - offset, sink) || offset == before) {
      break;
    }
  }
  res.content_provider_success_ = offset == res.content_length_;
  return out;
}

}  // namespace

Host::Host() : impl_(std::make_unique<Impl>()) {}

Host::~Host() { Stop(); }

Host& Host::Route(std::string method, const std::string& pattern, Handler handler,
                  std::string name) {
  if (name.empty()) name = method + " " + pattern;
  impl_->routes.push_back(
      {std::move(method), std::regex(pattern), std::move(handler), std::move(name)});
  return *this;
}

Host& Host::Get(const std::string& p, Handler h, std::string n) {
  return Route("GET", p, std::move(h), std::move(n));
}
Host& Host::Post(const std::string& p, Handler h, std::string n) {
  return Route("POST", p, std::move(h), std::move(n));
}
Host& Host::Put(const std::string& p, Handler h, std::string n) {
  return Route("PUT", p, std::move(h), std::move(n));
}
Host& Host::Patch(const std::string& p, Handler h, std::string n) {
  return Route("PATCH", p, std::move(h), std::move(n));
}
Host& Host::Delete(const std::string& p, Handler h, std::string n) {
  return Route("DELETE", p, std::move(h), std::move(n));
}

Host& Host::Otherwise(Handler handler) {
  impl_->otherwise = std::move(handler);
  return *this;
}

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

void Host::Fail(const std::string& route, int call, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[{route, call}] = std::move(fault);
}

void Host::Script(const std::string& route, std::vector<Fault> answers) {
  std::lock_guard lock(impl_->mutex);
  if (answers.empty()) {
    impl_->scripts.erase(route);
  } else {
    impl_->scripts[route] = std::deque<Fault>(answers.begin(), answers.end());
  }
}

void Host::ClearFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
  impl_->faults.clear();
}

bool Host::HasRoute(const std::string& route) const {
  return std::ranges::any_of(impl_->routes, [&](const auto& r) { return r.name == route; });
}

std::size_t Host::Calls(const std::string& route) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->calls.find(route);
  return it == impl_->calls.end() ? 0 : it->second;
}

std::vector<Recorded> Host::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void Host::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

std::size_t Host::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->carried.size();
}

void Host::ResetConnections() {
  std::lock_guard lock(impl_->mutex);
  impl_->carried.clear();
}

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

namespace {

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
std::optional<httplib::Request> ReadRequest(Reader& r) {
  std::size_t head_end;
  while ((head_end = r.buffer.find("\r\n\r\n")) == std::string::npos) {
    int timeout = r.served == 0 || !r.buffer.empty() ? r.busyMs : r.idleMs;
    if (r.buffer.size() > kMaxHead || !ReadMore(r.fd, r.buffer, timeout)) return std::nullopt;
  }
  std::optional<Head> head = ParseHead(std::string_view(r.buffer).substr(0, head_end));
  r.buffer.erase(0, head_end + 4);
  if (!head) {
    SendAll(r.fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return std::nullopt;
  }
  if (EqualsNoCase(HeaderValue(head->headers, "Expect"), "100-continue")) {
    if (!SendAll(r.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  httplib::Request req;
  if (EqualsNoCase(HeaderValue(head->headers, "Transfer-Encoding"), "chunked")) {
    auto body = ReadChunked(r.fd, r.buffer, r.busyMs);
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  } else {
    std::size_t length = 0;
    std::string text = HeaderValue(head->headers, "Content-Length");
    if (!text.empty()) {
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    }
    while (r.buffer.size() < length) {
      if (!ReadMore(r.fd, r.buffer, r.busyMs)) return std::nullopt;
    }
    req.body = r.buffer.substr(0, length);
    r.buffer.erase(0, length);
  }
  ++r.served;
  req.method = head->method;
  req.target = head->target;
  req.version = head->version;
  req.headers = std::move(head->headers);
  std::size_t q = req.target.find('?');
  req.path = httplib::detail::decode_url(req.target.substr(0, q), false);
  if (q != std::string::npos)
    httplib::detail::parse_query_text(req.target.substr(q + 1), req.params);
  if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    httplib::detail::parse_query_text(req.body, req.params);
  }
  req.remote_addr = PeerAddress(r.peer);
  req.remote_port = ntohs(r.peer.sin_port);
  req.local_addr = PeerAddress(r.local);
  req.local_port = ntohs(r.local.sin_port);
  return req;
}

}  // namespace

const Host::Impl::RouteEntry* Host::Impl::Dispatch(httplib::Request& req, std::size_t connection,
                                                   std::optional<Fault>& fault) {
  const RouteEntry* route = nullptr;
  for (const RouteEntry& r : routes) {
    if (r.method == req.method && std::regex_match(req.path, req.matches, r.pattern)) {
      route = &r;
      break;
    }
  }
  std::lock_guard lock(mutex);
  Recorded rec{route ? route->name : "",
               req.method,
               req.target,
               req.path,
               req.headers,
               req.body,
               connection};
  requests.push_back(std::move(rec));
  carried.insert(connection);
  if (route) {
    std::size_t call = ++calls[route->name];
    if (auto script = scripts.find(route->name); script != scripts.end()) {
      fault = script->second.front();
      if (script->second.size() > 1) script->second.pop_front();
      return route;
    }
    auto it = faults.find({route->name, static_cast<int>(call)});
    if (it == faults.end()) it = faults.find({route->name, 0});
    if (it != faults.end()) fault = it->second;
  }
  return route;
}

httplib::Response Host::Impl::Run(const RouteEntry* route, const httplib::Request& req,
                                  const std::optional<Fault>& fault) {
  httplib::Response res;
  if (fault && fault->kind == Fault::Kind::kAnswer) {
    res.status = fault->status;
  } else {
    try {
      if (route) {
        route->handler(req, res);
      } else if (otherwise) {
        otherwise(req, res);
      } else {
        res.status = 404;
      }
    } catch (...) {
      res = httplib::Response();
      res.status = 500;
    }
    if (res.status == -1) res.status = 200;
  }
  if (fault &&
      (fault->kind == Fault::Kind::kAnswer || fault->kind == Fault::Kind::kAnswerAfterRun)) {
    res = httplib::Response();
    res.status = fault->status;
    res.body = fault->body;
    for (const auto& [k, v] : fault->headers) res.set_header(k, v);
  }
  return res;
}

bool Host::Impl::Respond(Socket& socket, const httplib::Request& req, httplib::Response& res,
                         const std::optional<Fault>& fault, bool keep) {
  const int fd = socket.fd();
  Fault::Kind kind = fault ? fault->kind : Fault::Kind::kAnswer;
  if (kind == Fault::Kind::kDrop) return false;  // no byte; an ordinary close (FIN)

  // A fault that cuts or paces the body works on the whole body, so a provider of known
  // length is run first.
  bool whole =
      kind == Fault::Kind::kReset || kind == Fault::Kind::kTrickle || kind == Fault::Kind::kEndless;
  std::string body = res.body;
  bool stream = false, chunked = kind == Fault::Kind::kEndless;
  if (res.content_provider_) {
    if (whole && !res.is_chunked_content_provider_ && res.content_length_ > 0) {
      body = Materialize(res);
    } else if (kind != Fault::Kind::kEndless) {
      stream = true;
      chunked = res.is_chunked_content_provider_;
      // Without a length or chunks, the body ends with the connection.
      if (!chunked && res.content_length_ == 0) keep = false;
    }
  }

  std::string out =
      "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(Reason(res.status)) + "\r\n";
  for (const auto& [k, v] : res.headers) {
    if (EqualsNoCase(k, "Content-Length") || EqualsNoCase(k, "Transfer-Encoding") ||
        EqualsNoCase(k, "Connection")) {
      continue;
    }
    out += k + ": " + v + "\r\n";
  }
  bool no_body = res.status == 204 || res.status == 304 || req.method == "HEAD";
  // A whole body goes out in chunks for a service that answers so, unless a fault cuts it.
  bool chunk_whole = chunkAnswers && !stream && !whole && !no_body;
  if (chunked || chunk_whole) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (stream && res.content_length_ > 0) {
    out += "Content-Length: " + std::to_string(res.content_length_) + "\r\n";
  } else if (!stream && !no_body) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

  switch (kind) {
    case Fault::Kind::kDelay:
      if (!Wait(fault->delay)) return false;
      break;
    case Fault::Kind::kReset: {
      out.append(body, 0, body.size() / 2);
      SendAll(fd, out);
      // Lets the bytes leave before the reset discards what is still queued.
      Wait(std::chrono::milliseconds(50));
      std::lock_guard lock(mutex);
      liveFds.erase(fd);
      socket.Reset();
      return false;
    }
    case Fault::Kind::kTrickle: {
      if (!SendAll(fd, out)) return false;
      for (std::size_t pos = 0; pos < body.size(); pos += fault->piece) {
        if (pos > 0 && !Wait(fault->delay)) return false;
        if (!SendAll(fd, std::string_view(body).substr(pos, fault->piece))) return false;
      }
      return keep;
    }
    case Fault::Kind::kEndless: {
      if (!SendAll(fd, out)) return false;
      if (!body.empty() && !SendAll(fd, Chunk(body))) return false;
      const std::string chunk = Chunk(std::string(16384, ' '));
      for (std::size_t sent = 0; sent < kEndlessCap && !Stopping(); sent += 16384) {
        if (!SendAll(fd, chunk)) return false;
      }
      return false;
    }
    default:
      break;
  }

  if (!stream) {
    if (chunk_whole) {
      out += (body.empty() ? "" : Chunk(body)) + "0\r\n\r\n";
    } else if (!no_body) {
      out += body;
    }
    if (!SendAll(fd, out)) return false;
    return keep;
  }
  if (!SendAll(fd, out)) return false;
  std::size_t offset = 0;
  const std::size_t length = res.content_length_;
  bool finished = false, failed = false;
  httplib::DataSink sink;
  sink.write = [&](const char* d, std::size_t n) {
    if (n == 0) return true;
    bool ok = chunked ? SendAll(fd, Chunk({d, n})) : SendAll(fd, {d, n});
    failed |= !ok;
    offset += n;
    return ok;
  };
  sink.is_writable = [&] { return !failed; };
  sink.done = [&] { finished = true; };
  while (!finished && !failed && !Stopping()) {
    if (length > 0 && offset >= length) {
      finished = true;
      break;
    }
    std::size_t before = offset;
    if (!res.content_provider_(offset, length > 0 ? length - offset : 0, sink)) {
      failed = true;
      break;
    }
    // A provider of known length that wrote nothing would spin.
    if (length > 0 && offset == before) failed = true;
  }
  res.content_provider_success_ = finished && !failed;
  if (failed || !finished) return false;
  if (chunked && !SendAll(fd, "0\r\n\r\n")) return false;
  return keep;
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
