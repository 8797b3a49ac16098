// Answering: the status line, the headers and the body on the wire, whole, streamed from a
// content provider or in chunks, and cut, paced, dropped or made endless as a fault asks.
#include "fakes/host_impl.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fakes {
namespace host_detail {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// An endless body still ends somewhere, so that a client without a cap cannot run a test for
// ever.
constexpr std::size_t kEndlessCap = std::size_t{1} << 30;

constexpr std::pair<int, std::string_view> kReasons[] = {{100, "Continue"},
                                                         {200, "OK"},
                                                         {201, "Created"},
                                                         {202, "Accepted"},
                                                         {204, "No Content"},
                                                         {301, "Moved Permanently"},
                                                         {302, "Found"},
                                                         {303, "See Other"},
                                                         {304, "Not Modified"},
                                                         {307, "Temporary Redirect"},
                                                         {308, "Permanent Redirect"},
                                                         {400, "Bad Request"},
                                                         {401, "Unauthorized"},
                                                         {403, "Forbidden"},
                                                         {404, "Not Found"},
                                                         {405, "Method Not Allowed"},
                                                         {409, "Conflict"},
                                                         {413, "Payload Too Large"},
                                                         {429, "Too Many Requests"},
                                                         {500, "Internal Server Error"},
                                                         {502, "Bad Gateway"},
                                                         {503, "Service Unavailable"},
                                                         {504, "Gateway Timeout"}};

std::string_view Reason(int status) {
  auto it = std::ranges::find(kReasons, status, &std::pair<int, std::string_view>::first);
  return it == std::end(kReasons) ? "Status" : it->second;
}

std::string Chunk(std::string_view data) {
  char size[32];
  auto [p, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  (void)ec;
  std::string out(size, p);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

// The body a handler produced, whether set directly or by a content provider of known length.
std::string Materialize(httplib::Response& res) {
  if (!res.content_provider_ || res.is_chunked_content_provider_ || res.content_length_ == 0) {
    return res.body;
  }
  std::string out;
  std::size_t offset = 0;
  httplib::DataSink sink;
  sink.write = [&](const char* d, std::size_t n) {
    out.append(d, n);
    offset += n;
    return true;
  };
  sink.is_writable = [] { return true; };
  sink.done = [] {};
  while (offset < res.content_length_) {
    std::size_t before = offset;
    if (!res.content_provider_(offset, res.content_length_ - offset, sink) || offset == before) {
      break;
    }
  }
  res.content_provider_success_ = offset == res.content_length_;
  return out;
}

}  // namespace
}  // namespace host_detail

using namespace host_detail;

bool Host::Impl::Respond(Socket& socket, const httplib::Request& req, httplib::Response& res,
                         const std::optional<Fault>& fault, bool keep) {
  const int fd = socket.fd();
  Fault::Kind kind = fault ? fault->kind : Fault::Kind::kAnswer;
  if (kind == Fault::Kind::kDrop) return false;  // no byte; an ordinary close (FIN)

  // A fault that cuts or paces the body works on the whole body, so a provider of known
  // length is run first.
  bool whole =
      kind == Fault::Kind::kReset || kind == Fault::Kind::kTrickle || kind == Fault::Kind::kEndless;
  std::string body = res.body;
  bool stream = false, chunked = kind == Fault::Kind::kEndless;
  if (res.content_provider_) {
    if (whole && !res.is_chunked_content_provider_ && res.content_length_ > 0) {
      body = Materialize(res);
    } else if (kind != Fault::Kind::kEndless) {
      stream = true;
      chunked = res.is_chunked_content_provider_;
      // Without a length or chunks, the body ends with the connection.
      if (!chunked && res.content_length_ == 0) keep = false;
    }
  }

  std::string out =
      "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(Reason(res.status)) + "\r\n";
  for (const auto& [k, v] : res.headers) {
    if (EqualsNoCase(k, "Content-Length") || EqualsNoCase(k, "Transfer-Encoding") ||
        EqualsNoCase(k, "Connection")) {
      continue;
    }
    out += k + ": " + v + "\r\n";
  }
  bool no_body = res.status == 204 || res.status == 304 || req.method == "HEAD";
  // A whole body goes out in chunks for a service that answers so, unless a fault cuts it.
  bool chunk_whole = chunkAnswers && !stream && !whole && !no_body;
  if (chunked || chunk_whole) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (stream && res.content_length_ > 0) {
    out += "Content-Length: " + std::to_string(res.content_length_) + "\r\n";
  } else if (!stream && !no_body) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

  switch (kind) {
    case Fault::Kind::kDelay:
      if (!Wait(fault->delay)) return false;
      break;
    case Fault::Kind::kReset: {
      out.append(body, 0, body.size() / 2);
      SendAll(fd, out);
      // Lets the bytes leave before the reset discards what is still queued.
      Wait(std::chrono::milliseconds(50));
      std::lock_guard lock(mutex);
      liveFds.erase(fd);
      socket.Reset();
      return false;
    }
    case Fault::Kind::kTrickle: {
      if (!SendAll(fd, out)) return false;
      for (std::size_t pos = 0; pos < body.size(); pos += fault->piece) {
        if (pos > 0 && !Wait(fault->delay)) return false;
        if (!SendAll(fd, std::string_view(body).substr(pos, fault->piece))) return false;
      }
      return keep;
    }
    case Fault::Kind::kEndless: {
      if (!SendAll(fd, out)) return false;
      if (!body.empty() && !SendAll(fd, Chunk(body))) return false;
      const std::string chunk = Chunk(std::string(16384, ' '));
      for (std::size_t sent = 0; sent < kEndlessCap && !Stopping(); sent += 16384) {
        if (!SendAll(fd, chunk)) return false;
      }
      return false;
    }
    default:
      break;
  }

  if (!stream) {
    if (chunk_whole) {
      out += (body.empty() ? "" : Chunk(body)) + "0\r\n\r\n";
    } else if (!no_body) {
      out += body;
    }
    if (!SendAll(fd, out)) return false;
    return keep;
  }
  if (!SendAll(fd, out)) return false;
  std::size_t offset = 0;
  const std::size_t length = res.content_length_;
  bool finished = false, failed = false;
  httplib::DataSink sink;
  sink.write = [&](const char* d, std::size_t n) {
    if (n == 0) return true;
    bool ok = chunked ? SendAll(fd, Chunk({d, n})) : SendAll(fd, {d, n});
    failed |= !ok;
    offset += n;
    return ok;
  };
  sink.is_writable = [&] { return !failed; };
  sink.done = [&] { finished = true; };
  while (!finished && !failed && !Stopping()) {
    if (length > 0 && offset >= length) {
      finished = true;
      break;
    }
    std::size_t before = offset;
    if (!res.content_provider_(offset, length > 0 ? length - offset : 0, sink)) {
      failed = true;
      break;
    }
    // A provider of known length that wrote nothing would spin.
    if (length > 0 && offset == before) failed = true;
  }
  res.content_provider_success_ = finished && !failed;
  if (failed || !finished) return false;
  if (chunked && !SendAll(fd, "0\r\n\r\n")) return false;
  return keep;
}

}  // namespace fakes
