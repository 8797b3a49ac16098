// A forward HTTP proxy on 127.0.0.1 that holds every answer back by a fixed round trip, standing
// in for network latency on a machine whose kernel cannot add delay to the loopback device.
// The job reaches it through http_proxy; it forwards to the loopback fakes behind it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace latency {

class LatencyProxy {
 public:
  explicit LatencyProxy(std::chrono::milliseconds roundTrip);
  ~LatencyProxy();
  LatencyProxy(const LatencyProxy&) = delete;
  LatencyProxy& operator=(const LatencyProxy&) = delete;

  void Start();
  std::string Url() const;  // "http://127.0.0.1:PORT"
  // Every request forwarded, in order: "host:port" and "METHOD /path?query".
  std::vector<std::pair<std::string, std::string>> Targets() const;

 private:
  void Forward(const httplib::Request& req, httplib::Response& res);

  std::chrono::milliseconds roundTrip_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> targets_;
  // One kept-alive client per target host, used by one forwarded request at a time.
  std::map<std::string, std::pair<std::unique_ptr<std::mutex>, std::unique_ptr<httplib::Client>>>
      clients_;
};

}  // namespace latency
