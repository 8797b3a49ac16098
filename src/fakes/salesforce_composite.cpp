// The org's /composite: subrequests in order, with references to earlier answers, rolled back
// as a whole under allOrNone.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "fakes/salesforce_org.h"

namespace fakes {

namespace {

// The value `path` ("id", "records[0].Id") names in `body`, or nothing.
std::optional<json> Resolve(const json& body, std::string_view path) {
  const json* node = &body;
  while (!path.empty()) {
    std::size_t end = path.find_first_of(".[");
    std::string_view key = path.substr(0, end);
    if (!key.empty()) {
      if (!node->is_object() || !node->contains(key)) return std::nullopt;
      node = &(*node)[std::string(key)];
    }
    if (end == std::string_view::npos) break;
    if (path[end] == '[') {
      std::size_t close = path.find(']', end);
      if (close == std::string_view::npos) return std::nullopt;
      std::size_t index = 0;
      for (char c : path.substr(end + 1, close - end - 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (!node->is_array() || index >= node->size()) return std::nullopt;
      node = &(*node)[index];
      path = path.substr(close + 1);
      if (!path.empty() && path.front() == '.') path.remove_prefix(1);
    } else {
      path = path.substr(end + 1);
    }
  }
  return *node;
}

// Replaces each @{ref.path} in `text`; a text that is one reference alone keeps the value's
// type. Nothing when a reference names no value.
std::optional<json> Substitute(const std::string& text, const std::map<std::string, json>& done) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = text.find("@{", pos);
    if (start == std::string::npos) break;
    std::size_t close = text.find('}', start);
    if (close == std::string::npos) break;
    std::string ref = text.substr(start + 2, close - start - 2);
    std::size_t dot = ref.find_first_of(".[");
    auto it = done.find(ref.substr(0, dot));
    if (it == done.end()) return std::nullopt;
    std::optional<json> value =
        dot == std::string::npos
            ? it->second
            : Resolve(it->second, std::string_view(ref).substr(ref[dot] == '.' ? dot + 1 : dot));
    if (!value) return std::nullopt;
    if (start == 0 && close + 1 == text.size()) return *value;
    out += text.substr(pos, start - pos);
    out += value->is_string() ? value->get<std::string>() : value->dump();
    pos = close + 1;
  }
  return json(out + text.substr(pos));
}

std::optional<json> SubstituteAll(const json& node, const std::map<std::string, json>& done) {
  if (node.is_string()) return Substitute(node.get<std::string>(), done);
  if (node.is_object() || node.is_array()) {
    json out = node;
    for (auto& [key, value] : out.items()) {
      auto replaced = SubstituteAll(value, done);
      if (!replaced) return std::nullopt;
      value = std::move(*replaced);
    }
    return out;
  }
  return node;
}

}  // namespace

Reply Salesforce::Impl::Subrequest(const std::string& method, const std::string& url,
                                   const json& body) {
  std::string prefix = DataPathOf(url) + "/";
  if (!url.starts_with(prefix) || !url.starts_with("/services/data/v"))
    return Error(404, "NOT_FOUND", "The requested resource does not exist");
  std::string rest = url.substr(prefix.size());
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.ends_with("/")) rest.pop_back();
  bool object = body.is_object();
  if (method == "GET" && rest == "query") {
    httplib::Params params;
    httplib::detail::parse_query_text(query, params);
    auto it = params.find("q");
    return Query(it == params.end() ? "" : it->second);
  }
  if (!rest.starts_with("sobjects/"))
    return Error(404, "NOT_FOUND", "The requested resource does not exist");
  rest = rest.substr(9);
  std::size_t slash = rest.find('/');
  std::string type = rest.substr(0, slash);
  std::string id = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (method == "POST" && id.empty()) {
    if (!object) return Error(400, "JSON_PARSER_ERROR", "The request body is not a JSON object");
    if (type == "Facture_Vadudo__c") return CreateFacture(body);
    if (type == "ContentVersion") return CreateVersion(body);
    if (type == "ContentDocumentLink") return CreateLink(body);
  } else if (method == "GET" && id == "describe") {
    return Describe(type);
  } else if (method == "GET" && !id.empty()) {
    httplib::Params params;
    httplib::detail::parse_query_text(query, params);
    auto fields = params.find("fields");
    return Read(type, id, fields == params.end() ? "" : fields->second);
  } else if (method == "DELETE" && type == "ContentDocument" && !id.empty()) {
    return DeleteDocument(id);
  } else if (method == "PATCH" && !id.empty()) {
    if (!object) return Error(400, "JSON_PARSER_ERROR", "The request body is not a JSON object");
    return Patch(type, id, body);
  }
  return Error(404, "NOT_FOUND", "The requested resource does not exist");
}

void Salesforce::Impl::Composite(const httplib::Request& req, httplib::Response& res) {
  if (!Authorized(req, res)) return;
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("compositeRequest") ||
      !body["compositeRequest"].is_array()) {
    Send(Error(400, "JSON_PARSER_ERROR", "compositeRequest is required"), res);
    return;
  }
  const json& subs = body["compositeRequest"];
  if (subs.size() > kMaxSubrequests) {
    Send(Error(400, "LIMIT_EXCEEDED",
               fmt::format("Exceeded max limit of subrequests: {}", kMaxSubrequests)),
         res);
    return;
  }
  bool all_or_none = body.value("allOrNone", false);
  std::lock_guard lock(mutex);
  dataPath = DataPathOf(req.path);
  Undo snapshot{records.size(), created.size(), files.size(), links.size(), {}};
  undo = &snapshot;
  std::map<std::string, json> done;  // referenceId -> body of a successful subrequest
  json answers = json::array();
  std::optional<std::size_t> failed;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    const json& sub = subs[i];
    std::string ref = sub.is_object() ? sub.value("referenceId", "") : "";
    Reply reply;
    if (failed && all_or_none) {
      reply = Error(400, "PROCESSING_HALTED",
                    "The transaction was rolled back since another operation in the same "
                    "transaction failed.");
    } else if (!sub.is_object() || !sub.contains("method") || !sub.contains("url") ||
               !sub["method"].is_string() || !sub["url"].is_string() || ref.empty()) {
      reply = Error(400, "INVALID_FIELD", "method, url and referenceId are required");
    } else {
      auto url = Substitute(sub["url"].get<std::string>(), done);
      auto sub_body = SubstituteAll(sub.value("body", json()), done);
      if (!url || !url->is_string() || !sub_body) {
        reply = Error(400, "PROCESSING_HALTED",
                      "Invalid reference specified. No value found for a reference in " + ref);
      } else {
        reply = Subrequest(sub["method"].get<std::string>(), url->get<std::string>(), *sub_body);
        if (reply.body.is_null() && !reply.raw.empty()) reply.body = json::parse(reply.raw);
      }
    }
    if (reply.status >= 400 && !failed) failed = i;
    if (reply.status < 400) done[ref] = reply.body;
    json entry = {{"body", reply.body},
                  {"httpHeaders", json::object()},
                  {"httpStatusCode", reply.status},
                  {"referenceId", ref}};
    if (!reply.location.empty()) entry["httpHeaders"]["Location"] = reply.location;
    answers.push_back(std::move(entry));
  }
  undo = nullptr;
  if (failed && all_or_none) {
    records.resize(snapshot.records);
    created.resize(snapshot.created);
    files.resize(snapshot.files);
    links.resize(snapshot.links);
    for (auto it = snapshot.temps.rbegin(); it != snapshot.temps.rend(); ++it) {
      if (it->first < files.size()) files[it->first].temp = it->second;
    }
    Reindex();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (i == *failed) continue;
      answers[i]["body"] = Error(400, "PROCESSING_HALTED",
                                 "The transaction was rolled back since another operation in "
                                 "the same transaction failed.")
                               .body;
      answers[i]["httpStatusCode"] = 400;
      answers[i]["httpHeaders"] = json::object();
    }
  }
  Send({200, json{{"compositeResponse", std::move(answers)}}, ""}, res);
}

}  // namespace fakes
