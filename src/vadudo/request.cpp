#include "vadudo/internal.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "http/http.h"

namespace vadudo {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kJSON = "application/json; charset=utf-8";
constexpr std::chrono::seconds kPortalTimeLimit{30};
// Listings and links are small; a larger answer is a fault, not something to hold in memory.
constexpr std::uint64_t kPortalMaxAnswer = std::uint64_t{64} << 20;

}  // namespace

errors::Error statusError(long status) {
  return errors::Error(fmt::format("request failed with status code {}", status));
}

errors::Result<std::string> answerBody(errors::Result<http::Response> res) {
  if (!res) return std::unexpected(std::move(res.error()));
  // A reply that broke off after an error status is judged by that status.
  if (res->status >= 400) return std::unexpected(statusError(res->status));
  if (!res->complete) return errors::Fail(std::move(res->failure));
  return std::move(res->body);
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
  return http::EscapeComponent(segment);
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
  req.totalTimeout = kPortalTimeLimit;
  req.skipErrorBody = true;
  // The Token and Codeapi headers are credentials.
  req.redirects = http::Redirects::kSameOrigin;
  req.resend = http::Resend::kIdempotent;
  req.maxBody = kPortalMaxAnswer;

  http::Client client;
  errors::Result<std::string> body = answerBody(client.Do(req));
  if (body) stripBOM(*body);
  return body;
}

}  // namespace vadudo
