// Address rules: parsing through libcurl's URL API, the origin a credential may travel to, and
// the escaping of path segments and query components.
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <new>

#include "http/http.h"
#include "http/internal.h"

namespace http {
namespace {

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

}  // namespace

namespace internal {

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

}  // namespace internal

std::string SchemeAndHost(const std::string& url) {
  auto parts = internal::Parse(url, false);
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
  auto parts = internal::Parse(url, false);
  if (!parts) return false;
  std::string scheme = internal::Lower(parts->scheme);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = internal::Lower(parts->host);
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
