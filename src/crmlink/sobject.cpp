#include "crmlink/crmlink.h"

#include <fmt/format.h>

#include "crmlink/internal.h"
#include "logging/log.h"

namespace crmlink {
namespace {

using json = nlohmann::json;

constexpr const char* kTag = "[crmlink]";

void LogReason(std::string_view reason) { logging::Println({kTag, reason}); }
void LogReason(std::string_view reason, const errors::Error& err) {
  logging::Println({kTag, reason, err.message()});
}

}  // namespace

const std::vector<std::string> internal::BlacklistedUpdateFields = {
    "LastModifiedDate", "LastReferencedDate", "IsClosed",      "ContactPhone", "CreatedById",
    "CaseNumber",       "ContactFax",         "ContactMobile", "IsDeleted",    "LastViewedDate",
    "SystemModstamp",   "CreatedDate",        "ContactEmail",  "ClosedDate",   "LastModifiedById",
};

const Value* SObject::InterfaceField(const std::string& key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : &it->second;
}

Value* SObject::MutableField(const std::string& key) {
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : &it->second;
}

std::string SObject::StringField(const std::string& key) const {
  const Value* v = InterfaceField(key);
  if (v == nullptr) return {};
  const json* j = std::get_if<json>(v);
  return j != nullptr && j->is_string() ? j->get<std::string>() : std::string();
}

std::string SObject::ID() const { return StringField("Id"); }

void SObject::Set(const std::string& key, Value value) { fields_[key] = std::move(value); }

void SObject::setID(const std::string& id) { Set("Id", json(id)); }

Client* SObject::client() const {
  const Value* v = InterfaceField("__client__");
  if (v == nullptr) return nullptr;
  Client* const* c = std::get_if<Client*>(v);
  return c != nullptr ? *c : nullptr;
}

void SObject::setClient(Client* client) { Set("__client__", client); }

std::string SObject::ExternalIDFieldName() const { return StringField("ExternalIDField"); }

std::optional<SObjectAttributes> SObject::AttributesField() const {
  const Value* v = InterfaceField("attributes");
  if (v == nullptr) return std::nullopt;
  if (const auto* a = std::get_if<SObjectAttributes>(v)) return *a;
  const json* j = std::get_if<json>(v);
  if (j == nullptr || !j->is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return SObjectAttributes{text("type"), text("url")};
}

std::string SObject::Type() const {
  std::optional<SObjectAttributes> a = AttributesField();
  return a ? a->Type : std::string();
}

void SObject::setType(const std::string& typeName) {
  auto it = fields_.find("attributes");
  if (it != fields_.end()) {
    if (auto* a = std::get_if<SObjectAttributes>(&it->second)) {
      a->Type = typeName;
      return;
    }
  }
  Set("attributes", SObjectAttributes{typeName, {}});
}

std::map<std::string, Value> SObject::makeCopy() const {
  const std::string externalID = ExternalIDFieldName();
  std::map<std::string, Value> copy;
  for (const auto& [key, value] : fields_) {
    if (key == "__client__" || key == "attributes" || key == "Id" || key == "ExternalIDField" ||
        key == externalID) {
      continue;
    }
    copy.emplace(key, value);
  }
  for (const std::string& name : internal::BlacklistedUpdateFields) copy.erase(name);
  return copy;
}

errors::Result<SObject*> SObject::Get() { return Get(ID()); }

namespace {

// A record that names no type or no client is no call at all: nothing is sent or logged.
std::optional<errors::Error> Unservable(const SObject& r) {
  if (r.Type().empty()) return internal::NotSentError("record has no type");
  if (r.client() == nullptr) return internal::NotSentError("record has no client");
  return std::nullopt;
}

}  // namespace

errors::Result<SObject*> SObject::Get(const std::string& id) {
  if (auto refused = Unservable(*this)) return std::unexpected(*refused);
  Client* c = client();
  std::string type = Type();
  if (id.empty()) {
    LogReason("object id not found.");
    return std::unexpected(internal::NotSentError("object id not found."));
  }
  errors::Result<std::string> data = internal::httpRequest(
      *c, "GET", internal::makeURL(*c, "sobjects/" + type + "/" + id), std::nullopt);
  if (!data) {
    LogReason("http request failed,", data.error());
    return std::unexpected(data.error());
  }
  errors::Result<json> decoded = internal::ParseJSON(*data);
  if (!decoded) {
    LogReason("json decode failed,", decoded.error());
    return std::unexpected(decoded.error());
  }
  json answer = std::move(*decoded);
  if (!answer.is_object()) {
    errors::Error notRecord(fmt::format("cannot decode JSON {} into a record", answer.type_name()));
    LogReason("json decode failed,", notRecord);
    return std::unexpected(std::move(notRecord));
  }
  for (auto& [key, member] : answer.items()) {
    internal::NumbersToDouble(member);
    Set(key, std::move(member));
  }
  return this;
}

errors::Result<SObject*> SObject::Create() {
  if (auto refused = Unservable(*this)) return std::unexpected(*refused);
  Client* c = client();
  std::string type = Type();
  errors::Result<std::string> body = internal::EncodeFields(makeCopy());
  if (!body) {
    LogReason("failed to convert sobject to json,", body.error());
    return std::unexpected(internal::NotSentError(body.error().message()));
  }
  errors::Result<std::string> data = internal::httpRequest(
      *c, "POST", internal::makeURL(*c, "sobjects/" + type + "/"), std::move(*body));
  if (!data) {
    LogReason("failed to process http request,", data.error());
    return std::unexpected(data.error());
  }
  if (errors::Status s = setIDFromResponseData(*data); !s) {
    LogReason("failed to parse response,", s.error());
    return std::unexpected(s.error());
  }
  return this;
}

errors::Result<SObject*> SObject::Update() {
  if (auto refused = Unservable(*this)) return std::unexpected(*refused);
  Client* c = client();
  std::string type = Type();
  std::string id = ID();
  if (id.empty()) return std::unexpected(internal::NotSentError("record has no id"));
  errors::Result<std::string> body = internal::EncodeFields(makeCopy());
  if (!body) {
    LogReason("failed to convert sobject to json,", body.error());
    return std::unexpected(internal::NotSentError(body.error().message()));
  }
  errors::Result<std::string> data = internal::httpRequest(
      *c, "PATCH", internal::makeURL(*c, "sobjects/" + type + "/" + id), std::move(*body));
  if (!data) {
    // A failed exchange hands back no bytes, so the bracketed list is empty.
    logging::Println({kTag, "failed to process http request,", internal::FormatBytes({}), ",",
                      data.error().message()});
    return std::unexpected(data.error());
  }
  return this;
}

errors::Status SObject::setIDFromResponseData(std::string_view respData) {
  errors::Result<json> decoded = internal::ParseJSON(respData);
  if (!decoded) {
    return errors::Fail("failed to process response data, " + decoded.error().message());
  }
  json answer = std::move(*decoded);
  std::string id;
  bool success = false;
  if (!answer.is_null()) {
    auto fail = [](std::string_view why) {
      return errors::Fail("failed to process response data, " + std::string(why));
    };
    if (!answer.is_object()) {
      return fail(fmt::format("cannot decode JSON {} into a create response", answer.type_name()));
    }
    if (auto it = answer.find("id"); it != answer.end() && !it->is_null()) {
      if (!it->is_string()) return fail("create response member \"id\" is not a string");
      id = it->get<std::string>();
    }
    if (auto it = answer.find("success"); it != answer.end() && !it->is_null()) {
      if (!it->is_boolean()) return fail("create response member \"success\" is not a boolean");
      success = it->get<bool>();
    }
  }
  if (!success || id.empty()) return errors::Fail("request was unsuccessful");
  setID(id);
  return {};
}

}  // namespace crmlink
