#include <fmt/format.h>

#include <algorithm>

#include "crmlink/crmlink.h"
#include "crmlink/internal.h"

namespace crmlink {
namespace {

using json = nlohmann::json;

void AppendString(std::string& out, std::string_view text) {
  out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

errors::Result<std::vector<CompositeSubresponse>> DecodeComposite(std::string_view body,
                                                                  size_t expected) {
  auto fail = [](std::string_view why) {
    return errors::Fail(fmt::format("cannot decode composite response: {}", why));
  };
  errors::Result<json> answer = internal::ParseJSON(body);
  if (!answer) return fail(answer.error().message());
  if (!answer->is_object())
    return fail(fmt::format("JSON {} instead of an object", answer->type_name()));
  auto list = answer->find("compositeResponse");
  if (list == answer->end() || !list->is_array()) return fail("no \"compositeResponse\" array");
  if (list->size() != expected) {
    return fail(fmt::format("{} answers for {} subrequests", list->size(), expected));
  }
  std::vector<CompositeSubresponse> responses;
  responses.reserve(expected);
  for (json& entry : *list) {
    if (!entry.is_object()) return fail("an answer is not an object");
    auto status = entry.find("httpStatusCode");
    if (status == entry.end() || !status->is_number_integer()) {
      return fail("an answer has no integer \"httpStatusCode\"");
    }
    CompositeSubresponse r;
    r.httpStatusCode = status->get<std::int64_t>();
    if (auto ref = entry.find("referenceId"); ref != entry.end() && ref->is_string()) {
      r.referenceId = ref->get<std::string>();
    }
    if (auto b = entry.find("body"); b != entry.end()) r.body = std::move(*b);
    responses.push_back(std::move(r));
  }
  return responses;
}

}  // namespace

errors::Error CompositeSubresponse::Refusal() const {
  return ParseSalesforceError(httpStatusCode,
                              body.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool CompositeSubresponse::Halted() const {
  if (Succeeded() || !body.is_array() || body.empty() || !body[0].is_object()) return false;
  auto code = body[0].find("errorCode");
  return code != body[0].end() && code->is_string() && *code == "PROCESSING_HALTED";
}

std::string Client::dataPath(const std::string& req) const {
  // The version is taken with or without its "v"; the client's own setting stays as given.
  std::string version = apiVersion_;
  std::erase(version, 'v');
  return fmt::format("/services/data/v{}/{}", version, req);
}

CompositeSubrequest SObject::CreateSubrequest(const std::string& referenceId) const {
  return CompositeSubrequest{.method = "POST",
                             .path = "sobjects/" + Type() + "/",
                             .referenceId = referenceId,
                             .body = makeCopy()};
}

errors::Result<CompositeSubrequest> Client::UploadSubrequest(
    const std::string& filePath, const std::string& referenceId,
    const std::map<std::string, Value>& extraFields) {
  errors::Result<std::string> bytes = internal::ReadWholeFile(filePath);
  if (!bytes) return std::unexpected(internal::NotSentError(bytes.error().message()));
  std::map<std::string, Value> fields = extraFields;
  fields["Title"] = json(internal::UploadTitle(filePath));
  fields["ContentLocation"] = json("S");
  fields["OwnerId"] = json(user().id);
  fields["PathOnClient"] = json(filePath);
  fields["VersionData"] = json(internal::Base64Encode(*bytes));
  return CompositeSubrequest{.method = "POST",
                             .path = "sobjects/ContentVersion",
                             .referenceId = referenceId,
                             .body = std::move(fields)};
}

errors::Result<std::vector<CompositeSubresponse>> Client::Composite(
    const std::vector<CompositeSubrequest>& requests, bool allOrNone) {
  if (requests.empty() || requests.size() > kMaxCompositeSubrequests) {
    return std::unexpected(
        internal::NotSentError(fmt::format("a composite call holds 1 to {} subrequests, not {}",
                                           kMaxCompositeSubrequests, requests.size())));
  }
  std::string body = fmt::format(R"({{"allOrNone":{},"compositeRequest":[)", allOrNone);
  for (const CompositeSubrequest& r : requests) {
    if (&r != &requests.front()) body += ',';
    body += R"({"method":)";
    AppendString(body, r.method);
    body += R"(,"url":)";
    AppendString(body, dataPath(r.path));
    body += R"(,"referenceId":)";
    AppendString(body, r.referenceId);
    if (r.body) {
      errors::Result<std::string> fields = internal::EncodeFields(*r.body);
      if (!fields) return std::unexpected(internal::NotSentError(fields.error().message()));
      body += R"(,"body":)";
      body += *fields;
    }
    body += '}';
  }
  body += "]}";
  errors::Result<std::string> answer = httpRequest("POST", makeURL("composite"), std::move(body));
  if (!answer) return std::unexpected(answer.error());
  return DecodeComposite(*answer, requests.size());
}

}  // namespace crmlink
