#include "latency_proxy.h"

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
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LatencyProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::pair<std::string, std::string>> LatencyProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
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

  std::mutex* clientLock = nullptr;
  httplib::Client* client = nullptr;
  {
    std::lock_guard lock(mu_);
    targets_.emplace_back(host, req.method + " " + path);
    auto& slot = clients_[host];
    if (!slot.second) {
      slot.first = std::make_unique<std::mutex>();
      slot.second = std::make_unique<httplib::Client>("http://" + host);
      slot.second->set_keep_alive(true);
      slot.second->set_tcp_nodelay(true);
      // The target goes out exactly as the job wrote it.
      slot.second->set_url_encode(false);
    }
    clientLock = slot.first.get();
    client = slot.second.get();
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
  httplib::Result answer = [&] {
    std::lock_guard lock(*clientLock);
    return client->send(out);
  }();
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
