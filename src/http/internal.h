// What the parts of the HTTP client share among themselves: address parsing, one exchange on
// the wire, and the retry policy's bookkeeping that Client::Do drives.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

#include "http/http.h"

namespace http::internal {

struct URLParts {
  std::string scheme, host, port;
};

// Scheme and host as written; the port, when `default_port`, always named (the scheme's
// default when absent).
std::optional<URLParts> Parse(const std::string& url, bool default_port);
std::string Lower(std::string text);
// Same scheme, host and port, compared as a browser would.
bool SameOrigin(const std::string& a, const std::string& b);

std::unexpected<errors::Error> Fail(std::string message, Failure::Kind kind, bool answered);

// One exchange of one hop: no redirect followed.
struct Hop {
  std::string url;
  std::string method;
  bool withBody;
};

struct HopResult {
  errors::Result<Response> result;
  std::string location;  // where a 3xx points, resolved against the hop's address
  bool sent = false;
};

// `timeout` bounds the exchange (zero: no limit).
HopResult Exchange(CURL* easy, const Request& request, const Hop& hop,
                   std::chrono::milliseconds timeout);
// Sets up libcurl once for the process; every Client calls it before its first exchange.
void InitPool();

// A libcurl handle lent for one exchange by the process-wide pool. Each handle keeps its own
// connections alive (libcurl does not support one connection cache shared by threads that run
// at once), so the pool lends first a handle that last spoke to the same host; one is made only
// when every handle is lent, so there are never more handles, nor connections to one host, than
// exchanges at once.
class EasyLease {
 public:
  explicit EasyLease(const std::string& host);
  ~EasyLease();
  EasyLease(const EasyLease&) = delete;
  EasyLease& operator=(const EasyLease&) = delete;
  CURL* get() const { return easy_; }

 private:
  CURL* easy_;
  std::string host_;
};

// One exchange's turn with a host under SetHostLimit: waits for a free turn, and first waits
// out the host's slowdown that this thread has not waited out yet.
class HostTurn {
 public:
  explicit HostTurn(const std::string& host);
  ~HostTurn();
  HostTurn(const HostTurn&) = delete;
  HostTurn& operator=(const HostTurn&) = delete;

 private:
  std::string host_;
  bool counted_ = false;
};

// The calling thread is about to wait `wait` before its next attempt at `host` because of
// `outcome`: a 429 or a Retry-After holds back every other thread's next exchange with the host
// until then.
void SlowDownHost(const std::string& host, const errors::Result<Response>& outcome,
                  std::chrono::milliseconds wait);
// The same for an outcome already judged to slow the host down.
void HoldBackHost(const std::string& host, std::chrono::milliseconds wait);
// Waits `wait` through the installed sleeper.
void Sleep(std::chrono::milliseconds wait);
// Forgets every slowdown (with the retry setting).
void ForgetSlowdowns();

// The retry count of `request`: its own, or the run's setting.
int RetriesOf(const Request& request);
// Whether the request's re-send rule lets `outcome` go out again.
bool MayResend(const Request& request, const errors::Result<Response>& outcome);
// The retry budget per scheme and host: the last outcome of a host taken as down, or nothing.
std::optional<errors::Result<Response>> DownHost(const std::string& host);
// A call to `host` that ended in a transient failure after its retries / with an answer.
void CallFailed(const std::string& host, const errors::Result<Response>& outcome);
void CallAnswered(const std::string& host);
// Writes the retry line and waits `wait` through the installed sleeper.
void Pause(const Request& request, std::chrono::milliseconds wait, std::string_view cause,
           int next);

}  // namespace http::internal
