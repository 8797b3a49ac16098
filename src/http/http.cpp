#include "http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "logging/log.h"

namespace http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Process-wide connection pool, DNS cache and TLS sessions shared by every Client.
class SharedPool {
 public:
  SharedPool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedPool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedPool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;
  // Left alive on purpose: connections must outlive every Client, including static ones.
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedPool*>(user)->mutexes_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedPool*>(user)->mutexes_[data % kLocks].unlock();
  }
  static constexpr int kLocks = CURL_LOCK_DATA_LAST + 1;
  CURLSH* share_;
  std::mutex mutexes_[kLocks];
};

CURLSH* Pool() {
  static SharedPool* pool = new SharedPool();
  return pool->get();
}

// Settings of the retry policy and its seams, shared by every Client.
struct Policy {
  std::mutex mutex;
  int retries = kDefaultRetries;
  std::function<void(milliseconds)> sleeper;
  std::function<double()> random;
  // Per scheme and host: calls in a row whose transient failures outlasted the retries, and
  // the last outcome of such a call.
  struct Host {
    int failed_calls = 0;
    std::optional<errors::Result<Response>> last;
  };
  std::map<std::string, Host> hosts;
};

Policy& policy() {
  static Policy* p = new Policy();
  return *p;
}

constexpr int kCallsBeforeDown = 3;
constexpr int kMaxRedirects = 10;
constexpr milliseconds kMaxRetryAfter{60'000};
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

struct CurlURL {
  CURLU* handle = curl_url();
  CurlURL() = default;
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;
  ~CurlURL() { curl_url_cleanup(handle); }
};

struct CurlText {
  char* text = nullptr;
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
  ~CurlText() { curl_free(text); }
  std::string str() const { return text == nullptr ? std::string() : std::string(text); }
};

struct URLParts {
  std::string scheme, host, port;
};

// Scheme and host lower-cased; the port always named (the scheme's default when absent).
std::optional<URLParts> Parse(const std::string& url, bool default_port) {
  CurlURL u;
  if (u.handle == nullptr ||
      curl_url_set(u.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlText scheme, host, port;
  if (curl_url_get(u.handle, CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      curl_url_get(u.handle, CURLUPART_HOST, &host.text, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  curl_url_get(u.handle, CURLUPART_PORT, &port.text, default_port ? CURLU_DEFAULT_PORT : 0);
  URLParts parts{scheme.str(), host.str(), port.str()};
  return parts;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool SameOrigin(const std::string& a, const std::string& b) {
  auto pa = Parse(a, true);
  auto pb = Parse(b, true);
  return pa && pb && Lower(pa->scheme) == Lower(pb->scheme) && Lower(pa->host) == Lower(pb->host) &&
         pa->port == pb->port;
}

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
  }
};

// The state of one exchange, reached from libcurl's callbacks. Every callback catches what it
// calls: nothing may unwind through libcurl's C frames.
struct Transfer {
  CURL* easy;
  const Request* request;
  std::string body;
  std::vector<Header> headers;
  std::size_t header_bytes = 0;
  std::uint64_t received = 0;
  bool answered = false;
  bool skipped = false;
  bool too_large = false;
  bool refused = false;
  // The body to send, and how much of it libcurl has taken.
  std::string_view upload;
  std::size_t taken = 0;
};

long Status(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->answered = true;
  t->header_bytes += n;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->too_large = true;
    return 0;
  }
  try {
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after a 100 Continue, say): only the last one's headers count.
      t->headers.clear();
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
  } catch (...) {
    t->too_large = true;
    return 0;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->answered = true;
  long status = Status(t->easy);
  if (t->request->skip_error_body && status >= 400) {
    t->skipped = true;
    return 0;  // aborts the transfer unread
  }
  t->received += n;
  if (t->received > t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  try {
    if (t->request->sink && status < 400) {
      if (!t->request->sink(std::string_view(data, n))) {
        t->refused = true;
        return 0;
      }
    } else {
      t->body.append(data, n);
    }
  } catch (const std::bad_alloc&) {
    t->too_large = true;
    return 0;
  } catch (...) {
    t->refused = true;
    return 0;
  }
  return n;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = std::min(size * count, t->upload.size() - t->taken);
  std::memcpy(buffer, t->upload.data() + t->taken, n);
  t->taken += n;
  return n;
}

// libcurl rewinds the body to send it again, on its own, when a reused connection dies
// before the answer. A request that must never reach the server twice refuses, so the
// transfer fails (CURLE_SEND_FAIL_REWIND) instead of creating a second record.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->upload.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (t->request->resend == Resend::kNever && t->taken > 0) return CURL_SEEKFUNC_CANTSEEK;
  t->taken = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Failures that can come after the status line, while the rest of the reply is read.
bool BrokeOffWhileReading(CURLcode code) {
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

Failure::Kind KindOf(CURLcode code, const Transfer& t) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return Failure::Kind::kConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return t.answered ? Failure::Kind::kReset : Failure::Kind::kNoAnswer;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_FAIL_REWIND:
      return Failure::Kind::kNoAnswer;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::Kind::kTimeout;
    case CURLE_FILESIZE_EXCEEDED:
      return Failure::Kind::kTooLarge;
    case CURLE_WRITE_ERROR:
      if (t.too_large) return Failure::Kind::kTooLarge;
      if (t.refused) return Failure::Kind::kRefused;
      return Failure::Kind::kOther;
    default:
      return Failure::Kind::kOther;
  }
}

std::unexpected<errors::Error> Fail(std::string message, Failure::Kind kind, bool answered) {
  return std::unexpected(errors::Error::WithPayload(std::move(message), Failure{kind, answered}));
}

// One exchange of one hop: no redirect followed.
struct Hop {
  std::string url;
  std::string method;
  bool with_body;
};

struct HopResult {
  errors::Result<Response> result;
  std::string location;  // where a 3xx points, resolved against the hop's address
  bool sent = false;
};

HopResult Exchange(CURL* easy, const Request& request, const Hop& hop, milliseconds timeout) {
  curl_easy_reset(easy);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer transfer{easy, &request, {}, {}, 0, 0, false, false, false, false, {}, 0};
  if (hop.with_body && request.body.has_value()) transfer.upload = *request.body;

  HeaderList headers;
  for (const Header& h : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    headers.Add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // libcurl adds these on its own; the caller's request is what goes out.
  auto caller_sets = [&request](const char* name) {
    for (const Header& h : request.headers) {
      if (curl_strequal(h.name.c_str(), name)) return true;
    }
    return false;
  };
  if (hop.with_body) {
    headers.Add("Expect:");
    // Otherwise a body without a type would go out as a form.
    if (!caller_sets("Content-Type")) headers.Add("Content-Type:");
  }
  if (!caller_sets("Accept")) headers.Add("Accept:");

  curl_easy_setopt(easy, CURLOPT_SHARE, Pool());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, where the request's policy can judge each one.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(
      easy, CURLOPT_MAXFILESIZE_LARGE,
      static_cast<curl_off_t>(std::min<std::uint64_t>(
          request.max_body, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));

  if (hop.method == "GET" && !hop.with_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.with_body) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(transfer.upload.size()));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &OnSeek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
    }
    if (hop.method != "POST" || !hop.with_body) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  }
  if (timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request.stall_timeout.count()));
  }

  CURLcode code = curl_easy_perform(easy);
  // The buffer, header list and transfer live on this stack frame; never leave them behind.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  HopResult out{Response{}, {}, false};
  long request_size = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
  out.sent = request_size > 0;

  Response response;
  response.status = Status(easy);
  response.headers = std::move(transfer.headers);
  if (code == CURLE_WRITE_ERROR && transfer.skipped) {
    out.result = std::move(response);
    return out;
  }
  if (code != CURLE_OK) {
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    Failure::Kind kind = KindOf(code, transfer);
    if (kind == Failure::Kind::kTooLarge) {
      message = fmt::format("answer larger than {} bytes", request.max_body);
    } else if (kind == Failure::Kind::kRefused) {
      message = "answer refused by its reader";
    }
    if (request.skip_error_body && response.status >= 400 && BrokeOffWhileReading(code)) {
      // The body was never wanted: the status is the whole answer.
      out.result = std::move(response);
      return out;
    }
    if (response.status != 0 && BrokeOffWhileReading(code)) {
      response.body = std::move(transfer.body);
      response.complete = false;
      response.failure = std::move(message);
      out.result = std::move(response);
      return out;
    }
    out.result = Fail(std::move(message), kind, transfer.answered);
    return out;
  }
  if (response.status >= 300 && response.status <= 399) {
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      out.location = location;
    }
  }
  response.body = std::move(transfer.body);
  out.result = std::move(response);
  return out;
}

std::string ReasonPhrase(long status) {
  switch (status) {
    case 429:
      return "429 Too Many Requests";
    case 502:
      return "502 Bad Gateway";
    case 503:
      return "503 Service Unavailable";
    case 504:
      return "504 Gateway Timeout";
    default:
      return std::to_string(status);
  }
}

bool MayRetry(const Request& request, const errors::Result<Response>& result) {
  switch (request.resend) {
    case Resend::kIdempotent:
      return true;
    case Resend::kNever:
      return false;
    case Resend::kUnanswered: {
      if (result) return false;
      const Failure* f = result.error().Payload<Failure>();
      return f != nullptr && !f->answered;
    }
  }
  return false;
}

}  // namespace

std::string Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return h.value;
    }
  }
  return {};
}

struct Client::Handle {
  CURL* easy;
  Handle() : easy(curl_easy_init()) {}
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

Client::Client() : handle_(std::make_unique<Handle>()) { Pool(); }
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

errors::Result<Response> Client::Do(const Request& request) {
  CURL* easy = handle_->easy;
  if (easy == nullptr) return errors::Fail("failed to initialise libcurl");

  const std::string host = SchemeAndHost(request.url);
  const int retries = Retries();
  if (retries > 0) {
    std::lock_guard lock(policy().mutex);
    auto it = policy().hosts.find(host);
    if (it != policy().hosts.end() && it->second.failed_calls >= kCallsBeforeDown) {
      return *it->second.last;
    }
  }

  const Clock::time_point start = Clock::now();
  auto remaining = [&]() -> std::optional<milliseconds> {
    if (request.deadline.count() <= 0) return std::nullopt;
    return request.deadline - std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  };

  for (int attempt = 1;; ++attempt) {
    if (attempt > 1 && request.sink_reset) request.sink_reset();

    // One attempt: the hops of its redirects, each judged by the request's policy.
    errors::Result<Response> result = Response{};
    Hop hop{request.url, request.method, request.body.has_value()};
    const Clock::time_point attempt_start = Clock::now();
    for (int hops = 0;; ++hops) {
      milliseconds timeout = request.total_timeout;
      if (timeout.count() > 0) {
        timeout -= std::chrono::duration_cast<milliseconds>(Clock::now() - attempt_start);
        timeout = std::max(timeout, milliseconds(1));
      }
      if (auto left = remaining()) {
        timeout = timeout.count() > 0 ? std::min(timeout, *left) : *left;
        timeout = std::max(timeout, milliseconds(1));
      }
      HopResult h = Exchange(easy, request, hop, timeout);
      if (h.sent) ++sent_;
      result = std::move(h.result);
      if (!result || request.redirects == Redirects::kNone || h.location.empty()) break;
      if (hops + 1 > kMaxRedirects) {
        result = Fail(fmt::format("Maximum ({}) redirects followed", kMaxRedirects),
                      Failure::Kind::kOther, true);
        break;
      }
      auto from = Parse(hop.url, false);
      auto to = Parse(h.location, false);
      bool downgrade = from && to && Lower(from->scheme) == "https" && Lower(to->scheme) != "https";
      if (downgrade ||
          (request.redirects == Redirects::kSameOrigin && !SameOrigin(hop.url, h.location))) {
        result = Fail(fmt::format("redirect from {} to {} refused: {}", SchemeAndHost(hop.url),
                                  logging::Outside(SchemeAndHost(h.location)),
                                  downgrade ? "https never falls back to http"
                                            : "credentials stay with their origin"),
                      Failure::Kind::kRedirectRefused, true);
        break;
      }
      long status = result->status;
      if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
        if (hop.method != "HEAD") hop.method = "GET";
        hop.with_body = false;
      }
      hop.url = std::move(h.location);
    }

    std::optional<std::string> cause = TransientCause(result, request);
    if (!cause) {
      if (retries > 0) {
        std::lock_guard lock(policy().mutex);
        policy().hosts.erase(host);
      }
      return result;
    }
    bool may = MayRetry(request, result);
    milliseconds wait = Backoff(attempt + 1, result ? &*result : nullptr);
    bool again = may && attempt <= retries;
    if (auto left = remaining(); again && left && *left <= wait) again = false;
    if (!again) {
      if (may && retries > 0) {
        std::lock_guard lock(policy().mutex);
        Policy::Host& h = policy().hosts[host];
        ++h.failed_calls;
        h.last = result;
      }
      return result;
    }
    LogRetry(request, wait, *cause, attempt + 1);
    Sleep(wait);
  }
}

std::optional<std::string> TransientCause(const errors::Result<Response>& result,
                                          const Request& request) {
  if (!result) {
    const Failure* f = result.error().Payload<Failure>();
    if (f == nullptr) return std::nullopt;
    switch (f->kind) {
      case Failure::Kind::kConnect:
        return "connection refused";
      case Failure::Kind::kReset:
        return "connection reset";
      case Failure::Kind::kTimeout:
        return "timed out";
      case Failure::Kind::kNoAnswer:
        return "no answer";
      default:
        return std::nullopt;
    }
  }
  if (!result->complete) return "truncated answer";
  switch (result->status) {
    case 429:
    case 502:
    case 503:
    case 504:
      return ReasonPhrase(result->status);
    default:
      break;
  }
  if (request.transient_answer) {
    try {
      return request.transient_answer(*result);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

milliseconds Backoff(int next, const Response* answer) {
  if (answer != nullptr) {
    std::string retry_after = answer->HeaderValue("Retry-After");
    long long seconds = 0;
    const char* end = retry_after.data() + retry_after.size();
    auto [ptr, ec] = std::from_chars(retry_after.data(), end, seconds);
    if (!retry_after.empty() && ec == std::errc() && ptr == end && seconds >= 0) {
      return std::min(milliseconds(std::min<long long>(seconds, 3600) * 1000), kMaxRetryAfter);
    }
  }
  int exponent = std::clamp(next - 2, 0, 6);
  milliseconds base(1000LL << exponent);
  double r = 0;
  {
    std::function<double()> random;
    {
      std::lock_guard lock(policy().mutex);
      random = policy().random;
    }
    if (random) {
      r = random();
    } else {
      thread_local std::mt19937 engine{std::random_device{}()};
      r = std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    }
  }
  r = std::clamp(r, 0.0, 1.0);
  return base + milliseconds(static_cast<long long>(static_cast<double>(base.count()) * r / 10));
}

void LogRetry(const Request& request, milliseconds wait, std::string_view cause, int next) {
  long long seconds = (wait.count() + 500) / 1000;
  logging::Warn(fmt::format("Retrying {} {} in {}s ({}), attempt {} of {}", request.method,
                            SchemeAndHost(request.url), seconds, logging::Outside(cause), next,
                            Retries() + 1));
}

void Sleep(milliseconds wait) {
  std::function<void(milliseconds)> sleeper;
  {
    std::lock_guard lock(policy().mutex);
    sleeper = policy().sleeper;
  }
  if (sleeper) {
    sleeper(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

void SetRetries(int retries) {
  std::lock_guard lock(policy().mutex);
  policy().retries = std::max(retries, 0);
  policy().hosts.clear();
}

int Retries() {
  std::lock_guard lock(policy().mutex);
  return policy().retries;
}

void SetSleeper(std::function<void(milliseconds)> sleeper) {
  std::lock_guard lock(policy().mutex);
  policy().sleeper = std::move(sleeper);
}

void SetRandom(std::function<double()> random) {
  std::lock_guard lock(policy().mutex);
  policy().random = std::move(random);
}

std::string SchemeAndHost(const std::string& url) {
  auto parts = Parse(url, false);
  if (!parts) return {};
  std::string result = parts->scheme + "://" + parts->host;
  if (!parts->port.empty()) result += ":" + parts->port;
  return result;
}

errors::Status CheckURL(const std::string& url) {
  CurlURL u;
  if (u.handle == nullptr) return errors::Fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  CURLUcode rc = curl_url_set(u.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return errors::Fail(curl_url_strerror(rc));
  return {};
}

std::string EscapeComponent(std::string_view text) {
  std::string out;
  // libcurl takes an int length: long texts go through in pieces, escaping being per byte.
  constexpr std::size_t kPiece = 1u << 20;
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    std::string_view piece = text.substr(at, kPiece);
    char* escaped = curl_easy_escape(nullptr, piece.data(), static_cast<int>(piece.size()));
    if (escaped == nullptr) throw std::bad_alloc();
    out += escaped;
    curl_free(escaped);
  }
  return out;
}

bool IsHttpsOrLoopback(const std::string& url) {
  auto parts = Parse(url, false);
  if (!parts) return false;
  std::string scheme = Lower(parts->scheme);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = Lower(parts->host);
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts_seen = 0;
  std::string_view rest(host);
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || value > 255) {
      return false;
    }
    ++parts_seen;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    if (rest.empty()) return false;
  }
  return parts_seen == 4;
}

}  // namespace http
