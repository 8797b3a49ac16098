// The one HTTP client of the job, on libcurl. A transport failure is an error whose text is
// libcurl's message; any HTTP status is a response. Connections are pooled process-wide, so a
// run opens about one connection per host. Only http and https are spoken, redirects included.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order and capitalisation.
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Zero means no limit.
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // Abort when nothing has been received for this long; zero means never.
  std::chrono::seconds stall_timeout{0};
  // Status >= 400: stop before reading the body and return the response with an empty body.
  bool skip_error_body = false;
};

struct Response {
  long status = 0;
  std::string body;
};

class Client {
 public:
  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A reply that breaks off after its status line is an error whose Payload<Response>() holds
  // the status and the part of the body that arrived.
  errors::Result<Response> Do(const Request& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Scheme and host (with the port when the address names one) of `url`, for log lines that must
// not show a path or query. Empty when the address does not parse.
std::string SchemeAndHost(const std::string& url);

}  // namespace http
