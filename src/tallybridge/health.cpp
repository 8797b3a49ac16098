#include "tallybridge/health.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "http/http.h"
#include "logging/log.h"

namespace tallybridge {
namespace {

// A monitor that does not answer must not hold the run.
constexpr std::chrono::seconds kPingLimit{10};

}  // namespace

HealthCheck::HealthCheck(std::string url) : url_(std::move(url)) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

void HealthCheck::Start() {
  if (!url_.empty()) ping(url_ + "/start");
}

void HealthCheck::Finish(int exitStatus) {
  if (!url_.empty()) ping(exitStatus == 0 ? url_ : url_ + "/fail");
}

void HealthCheck::ping(const std::string& url) {
  http::Request request;
  request.url = url;
  request.totalTimeout = kPingLimit;
  // Retries included: the monitor is never worth more than this to the run.
  request.deadline = kPingLimit;
  request.skipErrorBody = true;
  http::Client client;
  // The address's path is the monitor's secret: only its scheme and host are ever shown.
  const std::string host = http::SchemeAndHost(url_);
  auto response = client.Do(request);
  if (!response) {
    logging::Warn(fmt::format("Health check ping to {} failed: {}", host,
                              logging::Outside(response.error().message())));
  } else if (response->status < 200 || response->status > 299) {
    logging::Warn(
        fmt::format("Health check ping to {} failed: HTTP status {}", host, response->status));
  }
}

}  // namespace tallybridge
