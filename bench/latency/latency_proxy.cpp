#include "latency_proxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace latency {
namespace {

bool HopByHop(std::string_view name) {
  for (std::string_view h : {"connection", "proxy-connection", "keep-alive", "transfer-encoding",
                             "content-length", "te", "trailer", "upgrade"}) {
    if (name.size() == h.size() &&
        std::equal(name.begin(), name.end(), h.begin(),
                   [](char a, char b) { return std::tolower(a) == b; })) {
      return true;
    }
  }
  return false;
}

}  // namespace

LatencyProxy::LatencyProxy(std::chrono::milliseconds roundTrip) : roundTrip_(roundTrip) {
  auto forward = [this](const httplib::Request& req, httplib::Response& res) { Forward(req, res); };
  // Small answers must not wait for the peer's delayed acknowledgement.
  server_.set_tcp_nodelay(true);
  // Each kept-alive connection holds a server thread: enough threads that a job with many
  // connections open never waits for one, and no cap of our own on a connection's requests,
  // so that the job's connections are the ones it would keep on a real network.
  server_.new_task_queue = [] { return new httplib::ThreadPool(128); };
  server_.set_keep_alive_max_count(1'000'000);
  server_.set_keep_alive_timeout(30);
  // The library listens with a backlog of 5: a job opening more connections at once would
  // have some of its connects dropped and retried a second later. Start() listens again with
  // room for them, on the socket this hands over.
  server_.set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listener_ = sock;
  });
  server_.Get(".*", forward);
  server_.Post(".*", forward);
  server_.Patch(".*", forward);
  server_.Put(".*", forward);
  server_.Delete(".*", forward);
}

LatencyProxy::~LatencyProxy() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void LatencyProxy::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("latency proxy: cannot bind a port");
  if (::listen(listener_, 128) != 0) throw std::runtime_error("latency proxy: cannot listen");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LatencyProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::pair<std::string, std::string>> LatencyProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::map<std::string, std::size_t> LatencyProxy::PeakInFlight() const {
  std::lock_guard lock(mu_);
  return peakInFlight_;
}

std::size_t LatencyProxy::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

LatencyProxy::Downstream& LatencyProxy::DownstreamOf(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  Downstream& slot = downstreams_[std::this_thread::get_id()];
  // Another port on this thread: the connection it served before has closed, so do its
  // connections behind.
  if (slot.remotePort != req.remote_port) {
    slot.clients.clear();
    slot.remotePort = req.remote_port;
    ++connections_;
  }
  return slot;
}

void LatencyProxy::Forward(const httplib::Request& req, httplib::Response& res) {
  // A proxied request names its whole target: "http://host:port/path?query".
  constexpr std::string_view kScheme = "http://";
  const std::string& target = req.target;
  if (!target.starts_with(kScheme)) {
    res.status = 400;
    return;
  }
  size_t slash = target.find('/', kScheme.size());
  std::string host = target.substr(kScheme.size(), slash - kScheme.size());
  std::string path = slash == std::string::npos ? "/" : target.substr(slash);

  Downstream& downstream = DownstreamOf(req);
  {
    std::lock_guard lock(mu_);
    targets_.emplace_back(host, req.method + " " + path);
    std::size_t now = ++inFlight_[host];
    std::size_t& peak = peakInFlight_[host];
    peak = std::max(peak, now);
  }
  struct Leave {
    LatencyProxy* proxy;
    const std::string& host;
    ~Leave() {
      std::lock_guard lock(proxy->mu_);
      --proxy->inFlight_[host];
    }
  } leave{this, host};

  auto& client = downstream.clients[host];
  if (!client) {
    client = std::make_unique<httplib::Client>("http://" + host);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    // The target goes out exactly as the job wrote it.
    client->set_url_encode(false);
  }

  httplib::Request out;
  out.method = req.method;
  out.path = path;
  out.body = req.body;
  for (const auto& [name, value] : req.headers) {
    if (!HopByHop(name) && name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
        name != "LOCAL_PORT") {
      out.headers.emplace(name, value);
    }
  }
  httplib::Result answer = client->send(out);
  // One round trip per exchange, as a kept-alive connection costs on a real network.
  std::this_thread::sleep_for(roundTrip_);
  if (!answer) {
    res.status = 502;
    return;
  }
  res.status = answer->status;
  std::string contentType;
  for (const auto& [name, value] : answer->headers) {
    if (HopByHop(name)) continue;
    if (name == "Content-Type") {
      contentType = value;
      continue;
    }
    res.headers.emplace(name, value);
  }
  res.set_content(std::move(answer->body), contentType);
}

}  // namespace latency
