#include "crmlink/crmlink.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "crmlink/internal.h"

namespace crmlink {
namespace {

std::string Message(std::int64_t statusCode, std::string_view errorMessage,
                    std::string_view errorCode) {
  return fmt::format("[crmlink] Error. http code: {} Error Message:  {} Error Code: {}", statusCode,
                     errorMessage, errorCode);
}

// The REST error list: a non-empty array of objects whose "message" and "errorCode" are texts
// where present (a null counts as absent, as a decoder into fixed fields reads it).
std::optional<errors::Error> FromJSONList(std::int64_t statusCode, std::string_view body) {
  errors::Result<nlohmann::json> decoded = internal::ParseJSON(body);
  if (!decoded) return std::nullopt;
  const nlohmann::json& list = *decoded;
  if (!list.is_array() || list.empty()) return std::nullopt;
  for (const auto& element : list) {
    if (!element.is_object()) return std::nullopt;
    for (const char* key : {"message", "errorCode"}) {
      auto it = element.find(key);
      if (it != element.end() && !it->is_null() && !it->is_string()) return std::nullopt;
    }
  }
  auto text = [&](const char* key) {
    auto it = list[0].find(key);
    return it != list[0].end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  errors::Error refusal =
      internal::MakeSalesforceError(statusCode, text("message"), text("errorCode"));
  auto fields = list[0].find("fields");
  if (fields == list[0].end() || !fields->is_array() || fields->empty()) return refusal;
  SalesforceError e = *refusal.Payload<SalesforceError>();
  for (const auto& field : *fields) {
    if (field.is_string()) e.fields.push_back(field.get<std::string>());
  }
  std::string message = e.Message;
  return errors::Error::WithPayload(std::move(message), std::move(e));
}

std::optional<errors::Error> FromXMLFault(std::int64_t statusCode, std::string_view body) {
  pugi::xml_document doc;
  if (!internal::ParseFirstElement(body, doc)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  std::string faultString =
      internal::DirectText(internal::PathByLocalName(root, {"Body", "Fault", "faultstring"}));
  std::string faultCode =
      internal::DirectText(internal::PathByLocalName(root, {"Body", "Fault", "faultcode"}));
  return internal::MakeSalesforceError(statusCode, faultString, faultCode);
}

}  // namespace

errors::Error ParseSalesforceError(std::int64_t statusCode, std::string_view responseBody) {
  try {
    if (auto e = FromJSONList(statusCode, responseBody)) return *e;
    if (auto e = FromXMLFault(statusCode, responseBody)) return *e;
  } catch (const std::exception&) {
    // Only allocation can throw here; the raw reading below still holds.
  }
  SalesforceError e{std::string(responseBody), statusCode, {}, {}, {}, {}};
  std::string text = e.Message;
  return errors::Error::WithPayload(std::move(text), std::move(e));
}

const errors::Error& ErrAuthentication() {
  static const errors::Error sentinel = errors::Error::Sentinel("authentication failure");
  return sentinel;
}

namespace internal {

errors::Error MakeSalesforceError(std::int64_t statusCode, std::string_view errorMessage,
                                  std::string_view errorCode) {
  SalesforceError e{Message(statusCode, errorMessage, errorCode),
                    statusCode,
                    std::string(errorCode),
                    std::string(errorMessage),
                    {},
                    {}};
  std::string text = e.Message;
  return errors::Error::WithPayload(std::move(text), std::move(e));
}

namespace {

bool StartsAt(std::string_view s, size_t pos, std::string_view prefix) {
  return s.substr(pos, prefix.size()) == prefix;
}

bool IsNameStart(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

// Position just past a markup item that is not an element ("<!--", "<![CDATA[", "<?", "<!"),
// npos when it never ends, or nullopt when `lt` starts no such item.
std::optional<size_t> SkipMarkup(std::string_view s, size_t lt, bool allowDeclaration) {
  auto past = [&](std::string_view end, size_t from) {
    size_t at = s.find(end, from);
    return at == std::string_view::npos ? at : at + end.size();
  };
  if (StartsAt(s, lt, "<!--")) return past("-->", lt + 4);
  if (StartsAt(s, lt, "<![CDATA[")) return past("]]>", lt + 9);
  if (StartsAt(s, lt, "<?")) return past("?>", lt + 2);
  if (StartsAt(s, lt, "<!")) {
    if (!allowDeclaration) return std::string_view::npos;
    // A document type declaration may hold an internal subset in brackets and quoted texts.
    int brackets = 0;
    char quote = 0;
    for (size_t i = lt + 2; i < s.size(); ++i) {
      char c = s[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  return std::nullopt;
}

// Position of the ">" that closes the tag opened at `lt`, quotes respected.
size_t TagEnd(std::string_view s, size_t lt) {
  char quote = 0;
  for (size_t i = lt + 1; i < s.size(); ++i) {
    char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> FirstElement(std::string_view s) {
  constexpr size_t npos = std::string_view::npos;
  size_t i = 0;
  size_t start = npos;
  while (start == npos) {
    size_t lt = s.find('<', i);
    if (lt == npos) return std::nullopt;
    if (auto next = SkipMarkup(s, lt, true)) {
      if (*next == npos) return std::nullopt;
      i = *next;
    } else if (lt + 1 < s.size() && IsNameStart(s[lt + 1])) {
      start = lt;
    } else {
      return std::nullopt;
    }
  }
  int depth = 0;
  i = start;
  while (true) {
    size_t lt = s.find('<', i);
    if (lt == npos) return std::nullopt;
    if (auto next = SkipMarkup(s, lt, false)) {
      if (*next == npos) return std::nullopt;
      i = *next;
      continue;
    }
    size_t gt = TagEnd(s, lt);
    if (gt == npos) return std::nullopt;
    i = gt + 1;
    if (s[lt + 1] == '/') {
      --depth;
    } else if (s[gt - 1] != '/') {
      ++depth;
    }
    if (depth <= 0) return s.substr(start, i - start);
  }
}

errors::Status ParseFirstElement(std::string_view text, pugi::xml_document& doc) {
  std::optional<std::string_view> element = FirstElement(text);
  // Without an element of its own, the whole text gives pugixml's wording of the fault.
  std::string_view input = element ? *element : text;
  pugi::xml_parse_result result = doc.load_buffer(
      input.data(), input.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!result) return errors::Fail(result.description());
  if (!element) return errors::Fail("XML syntax error");
  return {};
}

pugi::xml_node PathByLocalName(pugi::xml_node node, std::initializer_list<std::string_view> path) {
  auto local = [](std::string_view name) {
    size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  };
  for (std::string_view step : path) {
    pugi::xml_node found;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element && local(child.name()) == step) {
        found = child;
        break;
      }
    }
    if (!found) return {};
    node = found;
  }
  return node;
}

std::string DirectText(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

}  // namespace internal
}  // namespace crmlink
