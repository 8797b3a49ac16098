#include "http/http.h"

#include <curl/curl.h>

#include <mutex>

namespace http {
namespace {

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

struct Transfer {
  CURL* easy;
  std::string body;
  bool skip_error_body;
  bool skipped = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->skip_error_body) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      t->skipped = true;
      return 0;  // aborts the transfer unread
    }
  }
  t->body.append(data, size * count);
  return size * count;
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

}  // namespace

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
  curl_easy_reset(easy);

  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer transfer{easy, {}, request.skip_error_body};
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
  if (request.body.has_value()) {
    headers.Add("Expect:");
    // Otherwise a body without a type would go out as a form.
    if (!caller_sets("Content-Type")) headers.Add("Content-Type:");
  }
  if (!caller_sets("Accept")) headers.Add("Accept:");

  curl_easy_setopt(easy, CURLOPT_SHARE, Pool());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  if (request.method == "GET" && !request.body.has_value()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body.has_value()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    }
    if (request.method != "POST" || !request.body.has_value()) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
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
  // The buffer and header list live on this stack frame; never leave them behind in the handle.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  Response response;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  if (code == CURLE_WRITE_ERROR && transfer.skipped) return response;
  if (code != CURLE_OK) {
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    if (response.status != 0 && BrokeOffWhileReading(code)) {
      response.body = std::move(transfer.body);
      return std::unexpected(errors::Error::WithPayload(std::move(message), std::move(response)));
    }
    return errors::Fail(std::move(message));
  }
  response.body = std::move(transfer.body);
  return response;
}

std::string SchemeAndHost(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string result;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    result = std::string(scheme) + "://" + host;
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) result += std::string(":") + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return result;
}

}  // namespace http
