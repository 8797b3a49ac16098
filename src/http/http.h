// The one HTTP client of the job, on libcurl, and the one place that decides, per request, which
// redirects are followed, which failures are retried and whether a request may go out twice.
// A transport failure before any status line is an error; any HTTP status is a response, which
// says whether its body arrived whole. Connections are pooled process-wide; only http and https
// are spoken, redirects included; TLS 1.2 is the least version accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// Which redirects a request follows.
enum class Redirects {
  // No credential travels: any http or https host, at most 10 hops, never from https to http.
  kFollow,
  // The request carries a credential: only to the same scheme, host and port.
  kSameOrigin,
  // Logins: nothing is followed; a 3xx is the answer.
  kNone,
};

// Whether a request may reach the server twice.
enum class Resend {
  // Reading or replacing (GET, queries, logins, PATCH): retried under the retry policy.
  kIdempotent,
  // Creates: sent once, and libcurl is never let re-send the body on its own; the caller
  // decides after finding out what the server kept.
  kNever,
  // Retried only when no byte of an answer arrived (the Teams post).
  kUnanswered,
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order and capitalisation.
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Per attempt; zero means no limit.
  std::chrono::milliseconds totalTimeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // Abort when nothing has been received for this long; zero means never.
  std::chrono::seconds stallTimeout{0};
  // The whole call, retries and their waits included; zero means no limit.
  std::chrono::milliseconds deadline{0};
  // Status >= 400: stop before reading the body and return the response with an empty body.
  bool skipErrorBody = false;
  Redirects redirects = Redirects::kSameOrigin;
  Resend resend = Resend::kIdempotent;
  // Attempts after the first one for a transient failure; unset: the run's setting (SetRetries).
  std::optional<int> retries;
  // A larger answer (by Content-Length, or counted while it arrives) fails with kTooLarge.
  std::uint64_t maxBody = std::uint64_t{64} << 20;
  // When set, the body of an answer below 400 goes here piece by piece instead of into
  // Response::body; returning false stops the transfer (kRefused). `sinkReset` is called before
  // each new attempt so that a retry starts from an empty sink.
  std::function<bool(std::string_view)> sink;
  std::function<void()> sinkReset;
  // A caller's own test for an answer that is worth another attempt (Salesforce's
  // SERVER_UNAVAILABLE, say): the cause to log, or nothing.
  std::function<std::optional<std::string>(const Response&)> transientAnswer;
};

struct Response {
  long status = 0;
  // Empty when a sink took the body.
  std::string body;
  // False when the answer broke off after its status line; `body` then holds what arrived and
  // `failure` says why.
  bool complete = true;
  std::string failure;
  // The answer broke off because a time limit ran out (a total time-out, or a stall).
  bool timedOut = false;
  // The final answer's headers, as received.
  std::vector<Header> headers;

  // The first header of that name, compared without regard to case; empty when absent.
  std::string HeaderValue(std::string_view name) const;
};

// What an error of Client::Do carries: err.Payload<http::Failure>().
struct Failure {
  enum class Kind {
    kConnect,          // refused or unreachable
    kReset,            // the connection broke while sending or receiving
    kTimeout,          // a time limit ran out
    kNoAnswer,         // the connection closed before any byte of an answer
    kTooLarge,         // the answer is larger than Request::maxBody
    kHeadersTooLarge,  // the answer's headers are larger than the layer takes
    kRefused,          // the sink refused the body
    kRedirectRefused,  // a redirect that the request's policy forbids
    kOther,
  };
  Kind kind = Kind::kOther;
  // Whether any byte of an answer arrived before the failure.
  bool answered = false;
};

// Safe to use from several threads at once: each call borrows a libcurl handle, with its
// kept-alive connections, from a process-wide pool and hands it back when done.
class Client {
 public:
  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request under its redirect, retry and re-send policies. The error comes only
  // when no status line arrived; its text is libcurl's (kNoAnswerText where libcurl speaks of
  // the rewind it was refused) or says which rule refused. A host
  // whose transient failures outlasted the retries on kFailuresInARow calls in a row is taken as
  // down: later calls to it return that last outcome at once, for the rest of the run.
  errors::Result<Response> Do(const Request& request);

  // Requests that reached the wire through this client, retries and redirects included.
  std::uint64_t Sent() const;

 private:
  struct Counter;
  std::unique_ptr<Counter> counter_;
};

// Scheme and host (with the port when the address names one) of `url`, for log lines that must
// not show a path or query. Empty when the address does not parse.
std::string SchemeAndHost(const std::string& url);

// The parser's complaint about an address, or nothing when it parses.
errors::Status CheckURL(const std::string& url);

// One URL path segment or query component: RFC 3986 unreserved bytes kept, every other byte
// as %XX with upper-case hex digits.
std::string EscapeComponent(std::string_view text);

// https, or http to a loopback host (127.0.0.0/8, ::1, localhost): where a credential may go.
bool IsHttpsOrLoopback(const std::string& url);

// Retry policy, written once at start-up (TALLYBRIDGE_RETRIES): attempts after the first one
// for a transient failure, for every request that names no count of its own; 0 makes every call
// once. Setting it also forgets which hosts were taken as down.
void SetRetries(int retries);
int Retries();
inline constexpr int kDefaultRetries = 3;

// The budget of a host: calls (or writes) in a row whose transient failures outlasted their
// retries before the host is taken as down for the rest of the run.
inline constexpr int kFailuresInARow = 3;

// The write budget: creates are settled by their caller (a look-up between attempts), so they
// are counted per scheme and host apart from the calls above, and a read that succeeds does not
// reset them. A host whose writes failed transiently after all their retries kFailuresInARow
// times in a row takes no more writes for the rest of the run. No budget when the retries are 0.
// The last such failure when writes to the host of `url` are given up, or nothing.
std::optional<errors::Error> WritesGivenUp(const std::string& url);
// A write to the host of `url` failed transiently after all its retries: true when this one
// makes the writes given up.
bool WriteFailed(const std::string& url, const errors::Error& cause);
// A write to the host of `url` was answered (stored or refused): the count starts again.
void WriteAnswered(const std::string& url);

// At most `requests` exchanges with one scheme and host at once, across every Client and thread,
// and at most that many libcurl handles in all, so that no host ever holds more connections;
// 0, the default, sets no limit. Written once at start-up (TALLYBRIDGE_INFLIGHT).
void SetHostLimit(int requests);

// Test seams: the wait between attempts, and the jitter source (a number in [0, 1)).
void SetSleeper(std::function<void(std::chrono::milliseconds)> sleeper);
void SetRandom(std::function<double()> random);

// The cause, as the retry line names it, when `outcome` is worth another attempt: a connection
// refused, reset or timed out, no answer, a truncated answer, 429, 502, 503, 504, or what the
// request's `transientAnswer` says. The request's Resend is not consulted.
std::optional<std::string> TransientCause(const errors::Result<Response>& outcome,
                                          const Request& request);
// The wait before attempt `next` (2 for the first retry): 1 s, 2 s, 4 s... plus up to a tenth
// of jitter; an answer's Retry-After (seconds) takes its place, up to 60 s. A 429 or a
// Retry-After that is waited out holds back every thread's next exchange with that host for as
// long (each thread waits it out once).
std::chrono::milliseconds Backoff(int next, const Response* answer);
// For callers that send a request again by themselves (a create, once a look-up found that the
// server kept nothing): writes the retry line for `outcome` and waits the backoff before
// attempt `next`, as Client::Do does between its own attempts.
void PauseBeforeAttempt(const Request& request, const errors::Result<Response>& outcome, int next);

// An answer that a service's client did not take (a refusal, or one that broke off or could not
// be read), as that client keeps it in the payload of its error: all the retry policy judges of
// it, so that a caller who sends the request again by itself is judged as Client::Do judges the
// answer. The service's own verdict is taken when its client reads the answer.
struct Answer {
  long status = 0;
  // False when the answer broke off or could not be read; timedOut when a time limit cut it.
  bool complete = true;
  bool timedOut = false;
  // Its Retry-After header; empty when it had none.
  std::string retryAfter;
  // The service's own words for a refusal that passes ("503 SERVER_UNAVAILABLE", a row lock),
  // as the request's transientAnswer would give them; nothing when they do not make it pass.
  std::optional<std::string> passes;
};

// TransientCause and PauseBeforeAttempt for a call that its caller sends again by itself, from
// what the call's error carries: the answer it did not take, or (an error of Client::Do, with
// its Failure payload) no answer at all.
std::optional<std::string> TransientCause(const Answer& answer);
std::optional<std::string> TransientCause(const errors::Error& failure);
void PauseBeforeAttempt(const std::string& method, const std::string& url, const Answer& answer,
                        int next);
void PauseBeforeAttempt(const std::string& method, const std::string& url,
                        const errors::Error& failure, int next);

// What the error of an attempt that got no answer says, when the transport's own words would
// not: a request that the server may have stored before the connection closed.
inline constexpr const char* kNoAnswerText = "no answer";

}  // namespace http
