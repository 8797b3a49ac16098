#include "fakes/teams.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "fakes/wire.h"

namespace fakes {
namespace {

using nlohmann::json;

constexpr std::string_view kConnectorPath =
    "/webhookb2/2f6c1e0a-sbx@9d4e7b21-sbx/IncomingWebhook/5c0ffee15bad/7e3a-sbx";
constexpr std::string_view kWorkflowPath = "/workflows/5e1d3b9f0a/triggers/manual/paths/invoke";
constexpr std::string_view kWorkflowSig = "sbx-workflow-sig-81f0";

bool ValidConnectorCard(const json& body) {
  return body.is_object() && body.contains("title") && body["title"].is_string() &&
         body.contains("text") && body["text"].is_string();
}

bool ValidWorkflowCard(const json& body) {
  if (!body.is_object() || body.value("type", "") != "message" || !body.contains("attachments") ||
      !body["attachments"].is_array() || body["attachments"].empty()) {
    return false;
  }
  for (const json& attachment : body["attachments"]) {
    if (!attachment.is_object() ||
        attachment.value("contentType", "") != "application/vnd.microsoft.card.adaptive" ||
        !attachment.contains("content") || !attachment["content"].is_object() ||
        attachment["content"].value("type", "") != "AdaptiveCard") {
      return false;
    }
  }
  return true;
}

std::string TextOf(const json& node, const char* key) {
  return node.is_object() && node.contains(key) && node[key].is_string()
             ? node[key].get<std::string>()
             : "";
}

// One line per text block, rich text block (its runs end to end) and fact.
void CardTexts(const json& node, std::string& out) {
  if (node.is_array()) {
    for (const json& value : node) CardTexts(value, out);
    return;
  }
  if (!node.is_object()) return;
  const std::string type = TextOf(node, "type");
  if (type == "TextBlock") {
    out += "  " + TextOf(node, "text") + "\n";
  } else if (type == "RichTextBlock" && node.contains("inlines") && node["inlines"].is_array()) {
    out += "  ";
    for (const json& run : node["inlines"])
      out += run.is_string() ? run.get<std::string>() : TextOf(run, "text");
    out += "\n";
  } else if (type == "FactSet" && node.contains("facts") && node["facts"].is_array()) {
    for (const json& fact : node["facts"]) {
      out += fmt::format("  {} : {}\n", TextOf(fact, "title"), TextOf(fact, "value"));
    }
  } else {
    for (const auto& [key, value] : node.items()) CardTexts(value, out);
  }
}

}  // namespace

struct Teams::Impl {
  void Post(const httplib::Request& req, httplib::Response& res, bool workflow);

  Host host;
  mutable std::mutex mutex;  // guards everything below
  std::vector<TeamsPost> posts;
  std::vector<std::string> unexpected;
};

void Teams::Impl::Post(const httplib::Request& req, httplib::Response& res, bool workflow) {
  json body = json::parse(req.body, nullptr, false);
  bool valid = workflow ? ValidWorkflowCard(body) : ValidConnectorCard(body);
  if (!valid) {
    res.status = 400;
    res.set_content(workflow ? R"({"error":{"code":"InvalidRequestContent"}})"
                             : "Bad payload received by generic incoming webhook.",
                    workflow ? "application/json" : "text/plain");
  } else if (workflow) {
    res.status = 202;
  } else {
    res.status = 200;
    res.set_content("1", "text/plain; charset=utf-8");
  }
  std::lock_guard lock(mutex);
  posts.push_back({workflow, req.get_header_value("Content-Type"), req.body, res.status});
}

Teams::Teams() : impl_(std::make_unique<Impl>()) {
  impl_->host.Post(
      std::string(kConnectorPath),
      [this](const httplib::Request& req, httplib::Response& res) { impl_->Post(req, res, false); },
      kTeamsRoute);
  impl_->host.Post(
      std::string(kWorkflowPath),
      [this](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("sig") != kWorkflowSig) {
          res.status = 401;
          res.set_content(R"({"error":{"code":"DirectApiAuthorizationRequired"}})",
                          "application/json");
          return;
        }
        impl_->Post(req, res, true);
      },
      kTeamsRoute);
  impl_->host.Otherwise([this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->unexpected.push_back(req.method + " " + req.target);
    }
    wire::SalesforceError(res, 404, "NOT_FOUND", "The requested resource does not exist");
  });
}

Teams::~Teams() { Stop(); }

void Teams::Start() { impl_->host.Start(); }
void Teams::Stop() { impl_->host.Stop(); }

std::string Teams::Url(TeamsKind kind) const {
  if (kind == TeamsKind::kConnector) return impl_->host.BaseUrl() + std::string(kConnectorPath);
  return fmt::format("{}{}?api-version=2016-06-01&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig={}",
                     impl_->host.BaseUrl(), kWorkflowPath, kWorkflowSig);
}

Host& Teams::host() { return impl_->host; }
const Host& Teams::host() const { return impl_->host; }
void Teams::Fail(int call, Fault fault) { impl_->host.Fail(kTeamsRoute, call, std::move(fault)); }

std::vector<TeamsPost> Teams::Posts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->posts;
}

std::vector<std::string> Teams::Unexpected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unexpected;
}

Fault ConnectorThrottled() {
  return Answer(200, kConnectorThrottledBody, {{"Content-Type", "text/plain; charset=utf-8"}});
}

Fault ConnectorResponseDump() {
  return Answer(200, kConnectorResponseDumpBody, {{"Content-Type", "text/plain; charset=utf-8"}});
}

std::string TeamsText(const TeamsPost& post) {
  std::string out;
  json body = json::parse(post.body, nullptr, false);
  if (!post.workflow && body.is_object()) {
    out += fmt::format("  {}\n", body.value("title", ""));
    std::string text = body.value("text", "");
    for (size_t pos; (pos = text.find("<br />")) != std::string::npos;) {
      text.replace(pos, 6, "\n  ");
    }
    out += fmt::format("  {}\n", text);
  } else if (post.workflow && body.is_object()) {
    CardTexts(body, out);
  } else {
    out += fmt::format("  {}\n", post.body);
  }
  return out;
}

}  // namespace fakes
