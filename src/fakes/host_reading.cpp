// Reading HTTP/1.1 requests off a connection: the head, a body of known length or in chunks,
// "Expect: 100-continue", and the request as cpp-httplib's handlers know it.
#include "fakes/host_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace fakes::host_detail {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Reads more bytes into `buffer`; false on end of stream, error or an idle timeout.
bool ReadMore(int fd, std::string& buffer, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  char chunk[16384];
  ssize_t n;
  do {
    n = ::recv(fd, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

struct Head {
  std::string method, target, version;
  httplib::Headers headers;
};

std::optional<Head> ParseHead(std::string_view text) {
  Head head;
  std::size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = line.substr(sp2 + 1);
  if (!head.version.starts_with("HTTP/1.")) return std::nullopt;
  std::size_t pos = eol + 2;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(pos, end - pos);
    pos = end + 2;
    if (field.empty()) continue;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    head.headers.emplace(std::string(field.substr(0, colon)), Trim(field.substr(colon + 1)));
  }
  return head;
}

std::string HeaderValue(const httplib::Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// The body of a chunked request from `buffer` (more read as needed); nullopt when malformed.
std::optional<std::string> ReadChunked(int fd, std::string& buffer, int timeout_ms) {
  std::string body;
  while (true) {
    std::size_t eol;
    while ((eol = buffer.find("\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buffer, timeout_ms)) return std::nullopt;
    }
    std::size_t size = 0;
    std::string_view line(buffer.data(), eol);
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    buffer.erase(0, eol + 2);
    if (size == 0) {
      // Trailers, then the empty line.
      while (true) {
        while ((eol = buffer.find("\r\n")) == std::string::npos) {
          if (!ReadMore(fd, buffer, timeout_ms)) return std::nullopt;
        }
        bool last = eol == 0;
        buffer.erase(0, eol + 2);
        if (last) return body;
      }
    }
    while (buffer.size() < size + 2) {
      if (!ReadMore(fd, buffer, timeout_ms)) return std::nullopt;
    }
    body.append(buffer, 0, size);
    buffer.erase(0, size + 2);
  }
}

std::string PeerAddress(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

std::optional<httplib::Request> ReadRequest(Reader& r) {
  std::size_t head_end;
  while ((head_end = r.buffer.find("\r\n\r\n")) == std::string::npos) {
    int timeout = r.served == 0 || !r.buffer.empty() ? r.busyMs : r.idleMs;
    if (r.buffer.size() > kMaxHead || !ReadMore(r.fd, r.buffer, timeout)) return std::nullopt;
  }
  std::optional<Head> head = ParseHead(std::string_view(r.buffer).substr(0, head_end));
  r.buffer.erase(0, head_end + 4);
  if (!head) {
    SendAll(r.fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return std::nullopt;
  }
  if (EqualsNoCase(HeaderValue(head->headers, "Expect"), "100-continue")) {
    if (!SendAll(r.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  httplib::Request req;
  if (EqualsNoCase(HeaderValue(head->headers, "Transfer-Encoding"), "chunked")) {
    auto body = ReadChunked(r.fd, r.buffer, r.busyMs);
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  } else {
    std::size_t length = 0;
    std::string text = HeaderValue(head->headers, "Content-Length");
    if (!text.empty()) {
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    }
    while (r.buffer.size() < length) {
      if (!ReadMore(r.fd, r.buffer, r.busyMs)) return std::nullopt;
    }
    req.body = r.buffer.substr(0, length);
    r.buffer.erase(0, length);
  }
  ++r.served;
  req.method = head->method;
  req.target = head->target;
  req.version = head->version;
  req.headers = std::move(head->headers);
  std::size_t q = req.target.find('?');
  req.path = httplib::detail::decode_url(req.target.substr(0, q), false);
  if (q != std::string::npos)
    httplib::detail::parse_query_text(req.target.substr(q + 1), req.params);
  if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    httplib::detail::parse_query_text(req.body, req.params);
  }
  req.remote_addr = PeerAddress(r.peer);
  req.remote_port = ntohs(r.peer.sin_port);
  req.local_addr = PeerAddress(r.local);
  req.local_port = ntohs(r.local.sin_port);
  return req;
}

}  // namespace fakes::host_detail
