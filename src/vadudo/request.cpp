#include "vadudo/internal.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <memory>
#include <utility>

#include "http/http.h"

namespace vadudo {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kJSON = "application/json; charset=utf-8";
constexpr std::chrono::seconds kPortalTimeLimit{30};

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace

errors::Error statusError(long status) {
  return errors::Error(fmt::format("request failed with status code {}", status));
}

errors::Error exchangeError(errors::Error err) {
  const auto* partial = err.Payload<http::Response>();
  if (partial != nullptr && partial->status >= 400) return statusError(partial->status);
  return err;
}

void stripBOM(std::string& bytes) {
  std::size_t start = 0;
  while (std::string_view(bytes).substr(start).starts_with(kBOM)) start += kBOM.size();
  bytes.erase(0, start);
}

errors::Result<std::string> escapeSegment(std::string_view segment) {
  // "." and ".." are unreserved byte by byte, yet as a whole segment they would climb the path.
  if (segment == ".") return std::string("%2E");
  if (segment == "..") return std::string("%2E%2E");
  if (segment.size() > INT_MAX) return errors::Fail("path segment too long");
  std::unique_ptr<char, CurlFree> escaped(
      curl_easy_escape(nullptr, segment.data(), static_cast<int>(segment.size())));
  if (escaped == nullptr) return errors::Fail("cannot escape path segment");
  return std::string(escaped.get());
}

errors::Result<std::string> request(const std::string& path) {
  http::Request req;
  req.method = "GET";
  req.url = BaseURL + path;
  req.headers = {
      {"Content-Type", std::string(kJSON)},
      {"Accept", std::string(kJSON)},
      {"Token", TokenSecret},
      {"Codeapi", TokenID},
  };
  req.total_timeout = kPortalTimeLimit;
  req.skip_error_body = true;

  http::Client client;
  auto res = client.Do(req);
  if (!res) return std::unexpected(exchangeError(std::move(res.error())));
  if (res->status >= 400) return std::unexpected(statusError(res->status));
  stripBOM(res->body);
  return std::move(res->body);
}

}  // namespace vadudo
