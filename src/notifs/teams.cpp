#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "http/http.h"
#include "logging/log.h"
#include "notifs/message.h"
#include "notifs/notifs.h"

namespace notifs {
namespace {

// A webhook that never answers must not hold the run forever.
constexpr std::chrono::seconds kWebhookTimeout{30};

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The webhook's path and query are its secret: a text about it keeps scheme and host only.
std::string hideAddress(std::string text, const std::string& url) {
  replaceAll(text, url, http::SchemeAndHost(url));
  size_t scheme = url.find("://");
  size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  size_t tail = url.find_first_of("/?#", authority);
  if (tail != std::string::npos && url.size() - tail > 1) replaceAll(text, url.substr(tail), "");
  size_t at = url.find('@', authority);
  if (at != std::string::npos && at < tail) {
    replaceAll(text, url.substr(authority, at + 1 - authority), "");
  }
  return text;
}

}  // namespace

// The HTML of a text travels as escapes. Outside strings the encoder writes none of these
// characters, so a plain substitution is safe.
errors::Result<std::string> encode(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '<':
        escaped += "\\u003c";
        break;
      case '>':
        escaped += "\\u003e";
        break;
      case '&':
        escaped += "\\u0026";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

nlohmann::ordered_json connectorBody(const std::string& title, const std::string& text) {
  return {{"title", title}, {"text", text}};
}

namespace {

// Posts `json`. The error, when the request cannot be built or sent, is the fatal line's text.
// A status outside 2xx is logged with its body.
errors::Result<http::Response> post(const std::string& url, errors::Result<std::string> json) {
  if (!json) return std::unexpected(json.error());
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  request.body = std::move(*json);
  request.totalTimeout = kWebhookTimeout;
  // The address is itself the secret; a post that got an answer must not be repeated.
  request.redirects = http::Redirects::kSameOrigin;
  request.resend = http::Resend::kUnanswered;
  http::Client client;
  errors::Result<http::Response> answer = client.Do(request);
  if (!answer) {
    const http::Failure* failure = answer.error().Payload<http::Failure>();
    if (failure != nullptr && (failure->kind == http::Failure::Kind::kTooLarge ||
                               failure->kind == http::Failure::Kind::kHeadersTooLarge)) {
      // libcurl's words would not say whose answer it was.
      return errors::Fail("Teams webhook " + answer.error().message());
    }
    return errors::Fail(hideAddress(answer.error().message(), url));
  }
  // A body that broke off part-way: what arrived decides.
  http::Response response = std::move(*answer);
  if (response.status < 200 || response.status > 299) {
    logging::Error(fmt::format("Erreur pour la requete POST vers '{}' code de retour HTTP : {}\n",
                               http::SchemeAndHost(url), response.status));
    // The webhook's only description of the refusal; from outside, so escaped and cut.
    logging::Error(logging::Outside(response.body));
  }
  return response;
}

}  // namespace

errors::Result<bool> msftTeamsMessage::postTeams(const std::string& url) const {
  errors::Result<http::Response> response = post(url, encode(connectorBody(Title, Text)));
  if (!response) return std::unexpected(response.error());
  const bool delivered = response->body == "1";
  // The connector answers throttling, a message too large and its own faults with a 2xx
  // whose body says so: the only description there is.
  if (!delivered && response->status >= 200 && response->status <= 299 && !response->body.empty()) {
    logging::Error(logging::Outside(response->body));
  }
  return delivered;
}

nlohmann::ordered_json workflowMessage::body() const {
  nlohmann::ordered_json attachment = {{"contentType", "application/vnd.microsoft.card.adaptive"},
                                       {"contentUrl", nullptr},
                                       {"content", card}};
  return {{"type", "message"},
          {"attachments", nlohmann::ordered_json::array({std::move(attachment)})}};
}

errors::Result<bool> workflowMessage::postWorkflow(const std::string& url) const {
  // Workflows answers 202 with an empty body: any 2xx is acceptance.
  errors::Result<http::Response> response = post(url, encode(body()));
  if (!response) return std::unexpected(response.error());
  return response->status >= 200 && response->status <= 299;
}

}  // namespace notifs
