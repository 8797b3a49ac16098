// One loopback HTTP host for the fakes of the outside services: a real server on 127.0.0.1 and
// a free port, with routes in cpp-httplib's handler style, a record of every request, a count
// of the TCP connections that carried one, and faults scripted per route and call number. The
// sockets are its own, so that a reset is a reset on the wire and a dropped answer is a closed
// connection without a byte.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes {

// What a route's call does instead of (or on top of) its normal answer.
struct Fault {
  enum class Kind {
    kAnswer,          // answers `status`, `headers`, `body`; the route does not run
    kAnswerAfterRun,  // the route runs (and stores what it stores), then `status` and `body`
    kDelay,           // the route runs; its answer goes out after `delay`
    kTrickle,         // the route runs; its body goes out `piece` bytes at a time, `delay` apart
    kReset,           // the route runs; head and half the body go out, then a TCP reset
    kDrop,            // the route runs; the connection closes without a byte of answer
    kEndless,         // the route runs; its head and a body that never ends (chunked)
  };
  Kind kind = Kind::kAnswer;
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::size_t piece = 1;
};

// The usual faults.
Fault Answer(int status, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {});
Fault Unavailable();                             // 503, Salesforce's SERVER_UNAVAILABLE body
Fault TooManyRequests(int retry_after_seconds);  // 429 with Retry-After
Fault SessionExpired();                          // 401 INVALID_SESSION_ID
Fault RequestLimit();                            // 403 REQUEST_LIMIT_EXCEEDED, the daily one
Fault ConcurrentRequestLimit();  // 403 REQUEST_LIMIT_EXCEEDED, too many long requests at once
Fault ErrorAfterStoring();       // the route stores, then 500 UNKNOWN_EXCEPTION
Fault Delay(std::chrono::milliseconds delay);  // the answer, late
Fault Trickle(std::chrono::milliseconds between, std::size_t piece = 1);
Fault ResetMidBody();
Fault DropAfterStoring();
Fault EndlessBody();

// The KIND words of the sandbox's --fail: 503, 429, 401, 403, 500-stored, delay, trickle, reset,
// drop, endless. Nothing for an unknown word.
std::optional<Fault> FaultNamed(std::string_view kind);
// The words FaultNamed knows, with a line on each, for a --help text.
std::string FaultKindsHelp();

struct Recorded {
  std::string route;  // the name of the route that answered; "" when none matched
  std::string method;
  std::string target;  // as sent on the request line, query included
  std::string path;    // decoded, without the query
  httplib::Headers headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the host's first connection, and so on
  std::string Header(const std::string& name) const;
};

class Host {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Routes are tried in the order they were added; the pattern must match the whole decoded
  // path (req.matches holds the groups). `name` is what faults and call counts use; without
  // one it is "METHOD pattern". Add routes before Start().
  Host& Route(std::string method, const std::string& pattern, Handler handler,
              std::string name = "");
  Host& Get(const std::string& pattern, Handler handler, std::string name = "");
  Host& Post(const std::string& pattern, Handler handler, std::string name = "");
  Host& Put(const std::string& pattern, Handler handler, std::string name = "");
  Host& Patch(const std::string& pattern, Handler handler, std::string name = "");
  Host& Delete(const std::string& pattern, Handler handler, std::string name = "");
  // Answers requests no route matches (default: 404, empty body).
  Host& Otherwise(Handler handler);

  // Requests per connection before the host closes it (default: no limit).
  Host& set_keep_alive_max_count(std::size_t count);
  // Whole bodies go out with chunked transfer coding, as some services send every answer
  // (default: with a Content-Length). Faults that cut or pace a body keep the length.
  Host& set_chunked_answers(bool chunked);
  // Seconds an idle connection stays open (default 30).
  Host& set_keep_alive_timeout(long seconds);
  // Accepted for source compatibility: the host always sends without Nagle's delay.
  Host& set_tcp_nodelay(bool) { return *this; }

  // Binds 127.0.0.1 on a free port and serves; throws std::runtime_error when it cannot bind.
  void Start();
  // Closes the listening socket and every connection, and waits for the serving threads.
  void Stop();
  int port() const { return port_; }
  std::string BaseUrl() const;  // "http://127.0.0.1:PORT"

  // `call` is the route's call number counted from 1 since Start (0: every call). A fault for
  // a given call wins over an every-call fault.
  void Fail(const std::string& route, int call, Fault fault);
  void ClearFaults();
  // Scripted answers: the route's next calls get `answers` in turn, each standing in for the
  // route as a Fault does, and the last one every call after. Replaces the route's earlier
  // script and wins over its faults; ClearFaults drops it.
  void Script(const std::string& route, std::vector<Fault> answers);
  bool HasRoute(const std::string& route) const;
  // Calls the route has received.
  std::size_t Calls(const std::string& route) const;

  // Every request, recorded before its answer goes out.
  std::vector<Recorded> Requests() const;
  void ClearRequests();
  // TCP connections that carried at least one request since Start or ResetConnections.
  std::size_t Connections() const;
  void ResetConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace fakes
