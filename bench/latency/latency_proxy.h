// A forward HTTP proxy on 127.0.0.1 that holds every answer back by a fixed round trip, standing
// in for network latency on a machine whose kernel cannot add delay to the loopback device.
// The job reaches it through http_proxy; it forwards to the loopback fakes behind it. Requests
// on different connections are forwarded and delayed independently, and each connection of the
// job has its own kept-alive connection to each host behind, so that the hosts count the job's
// connections and the proxy adds no queue of its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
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
  // The most requests to each "host:port" that were in the proxy at the same moment.
  std::map<std::string, std::size_t> PeakInFlight() const;
  // Connections of the job that carried at least one request.
  std::size_t Connections() const;

 private:
  // The proxy's side of one of the job's connections: its clients to the hosts behind.
  struct Downstream {
    int remotePort = -1;
    std::map<std::string, std::unique_ptr<httplib::Client>> clients;
  };

  void Forward(const httplib::Request& req, httplib::Response& res);
  Downstream& DownstreamOf(const httplib::Request& req);

  std::chrono::milliseconds roundTrip_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  socket_t listener_ = -1;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> targets_;
  std::map<std::string, std::size_t> inFlight_;
  std::map<std::string, std::size_t> peakInFlight_;
  std::size_t connections_ = 0;
  // A server thread serves one connection at a time, all its requests in turn: the slot of
  // the thread is the current connection's, and only that thread touches it.
  std::map<std::thread::id, Downstream> downstreams_;
};

}  // namespace latency
