// One exchange on the wire through libcurl: the process-wide DNS and TLS caches, the request's
// headers and body, the answer read under its size limits, and libcurl's codes turned into a
// response or a typed failure.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "http/http.h"
#include "http/internal.h"

namespace http {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// Process-wide DNS cache and TLS sessions shared by every Client. Connections stay with the
// pooled handle that opened them (see EasyLease): libcurl does not support a connection cache
// shared by threads that run at once.
class SharedPool {
 public:
  SharedPool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedPool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedPool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;
  // Left alive on purpose: it must outlive every Client, including static ones.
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
  std::size_t headerBytes = 0;
  std::uint64_t received = 0;
  bool answered = false;
  bool skipped = false;
  bool tooLarge = false;
  bool headersTooLarge = false;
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
  t->headerBytes += n;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->headersTooLarge = true;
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
    t->tooLarge = true;
    return 0;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->answered = true;
  long status = Status(t->easy);
  if (t->request->skipErrorBody && status >= 400) {
    t->skipped = true;
    return 0;  // aborts the transfer unread
  }
  t->received += n;
  if (t->received > t->request->maxBody) {
    t->tooLarge = true;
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
    t->tooLarge = true;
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
    case CURLE_OUT_OF_MEMORY:
      // libcurl's answer to one header line longer than it keeps (100 KiB), before any body.
      if (t.answered && t.received == 0) return Failure::Kind::kHeadersTooLarge;
      return Failure::Kind::kOther;
    case CURLE_WRITE_ERROR:
      if (t.headersTooLarge) return Failure::Kind::kHeadersTooLarge;
      if (t.tooLarge) return Failure::Kind::kTooLarge;
      if (t.refused) return Failure::Kind::kRefused;
      return Failure::Kind::kOther;
    default:
      return Failure::Kind::kOther;
  }
}

}  // namespace

namespace internal {

std::unexpected<errors::Error> Fail(std::string message, Failure::Kind kind, bool answered) {
  return std::unexpected(errors::Error::WithPayload(std::move(message), Failure{kind, answered}));
}

void InitPool() { Pool(); }

HopResult Exchange(CURL* easy, const Request& request, const Hop& hop, milliseconds timeout) {
  curl_easy_reset(easy);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer transfer{easy, &request, {}, {}, 0, 0, false, false, false, false, false, {}, 0};
  if (hop.withBody && request.body.has_value()) transfer.upload = *request.body;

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
  if (hop.withBody) {
    headers.Add("Expect:");
    // Otherwise a body without a type would go out as a form.
    if (!caller_sets("Content-Type")) headers.Add("Content-Type:");
  }
  if (!caller_sets("Accept")) headers.Add("Accept:");

  curl_easy_setopt(easy, CURLOPT_SHARE, Pool());
  // A handle keeps one connection to each host the job speaks to (the portal, the PDF host,
  // Salesforce's login and instance, Teams, the monitor): none is closed to make room.
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 16L);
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
          request.maxBody, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));

  if (hop.method == "GET" && !hop.withBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.withBody) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(transfer.upload.size()));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &OnSeek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
    }
    if (hop.method != "POST" || !hop.withBody) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  }
  if (timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  if (request.connectTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
  }
  if (request.stallTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallTimeout.count()));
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
      message = fmt::format("answer larger than {} bytes", request.maxBody);
    } else if (kind == Failure::Kind::kHeadersTooLarge) {
      message = fmt::format("answer headers larger than {} bytes", kMaxHeaderBytes);
    } else if (kind == Failure::Kind::kRefused) {
      message = "answer refused by its reader";
    } else if (code == CURLE_SEND_FAIL_REWIND) {
      // libcurl's words are about its seek; what happened is that the answer was lost.
      message = kNoAnswerText;
    }
    if (request.skipErrorBody && response.status >= 400 && BrokeOffWhileReading(code)) {
      // The body was never wanted: the status is the whole answer.
      out.result = std::move(response);
      return out;
    }
    if (response.status != 0 && BrokeOffWhileReading(code)) {
      response.body = std::move(transfer.body);
      response.complete = false;
      response.failure = std::move(message);
      response.timedOut = code == CURLE_OPERATION_TIMEDOUT;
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
}  // namespace internal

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

}  // namespace http
