#include "crmlink/internal.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace crmlink::internal {
namespace {

using json = nlohmann::json;

void WriteString(std::string& out, const std::string& text) {
  // Invalid UTF-8 becomes U+FFFD rather than failing the whole record.
  out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

errors::Status WriteDouble(std::string& out, double value) {
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (!std::isfinite(value)) {
    return errors::Fail(fmt::format("unsupported value: {}", std::string_view(buffer, r.ptr)));
  }
  out.append(buffer, r.ptr);
  return {};
}

errors::Status WriteJSON(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::number_float:
      return WriteDouble(out, value.get<double>());
    case json::value_t::string:
      WriteString(out, value.get_ref<const std::string&>());
      return {};
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (auto s = WriteJSON(out, element); !s) return s;
      }
      out += ']';
      return {};
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        WriteString(out, key);
        out += ':';
        if (auto s = WriteJSON(out, member); !s) return s;
      }
      out += '}';
      return {};
    }
    default:
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
      return {};
  }
}

errors::Status WriteValue(std::string& out, const Value& value) {
  if (const auto* j = std::get_if<json>(&value)) return WriteJSON(out, *j);
  if (const auto* a = std::get_if<SObjectAttributes>(&value)) {
    out += "{\"type\":";
    WriteString(out, a->Type);
    out += ",\"url\":";
    WriteString(out, a->URL);
    out += '}';
    return {};
  }
  // A client has no public fields to send.
  out += std::get<Client*>(value) == nullptr ? "null" : "{}";
  return {};
}

}  // namespace

void NumbersToDouble(json& value) {
  // Iterative, so a deeply nested answer cannot exhaust the stack.
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json* v = pending.back();
    pending.pop_back();
    if (v->is_number_integer() || v->is_number_unsigned()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

errors::Result<std::string> EncodeFields(const std::map<std::string, Value>& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ',';
    first = false;
    WriteString(out, key);
    out += ':';
    if (auto s = WriteValue(out, value); !s) return std::unexpected(s.error());
  }
  out += '}';
  return out;
}

errors::Result<QueryResult> DecodeQueryResult(std::string_view body, Client* client) {
  json answer;
  try {
    answer = json::parse(body);
  } catch (const json::exception& e) {
    return errors::Fail(e.what());
  }
  if (!answer.is_object()) {
    return errors::Fail(
        fmt::format("cannot decode JSON {} into a query result", answer.type_name()));
  }
  auto wrongType = [](std::string_view member, const json& v, std::string_view want) {
    return errors::Fail(
        fmt::format("cannot decode JSON {} into query result member \"{}\" of type {}",
                    v.type_name(), member, want));
  };
  QueryResult result;
  if (auto it = answer.find("totalSize"); it != answer.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      result.TotalSize = it->get<std::int64_t>();
    } else if (it->is_number_unsigned()) {
      // Unsigned only when above the signed range.
      return errors::Fail(
          fmt::format("number {} out of range for query result member \"totalSize\"", it->dump()));
    } else {
      return wrongType("totalSize", *it, "integer");
    }
  }
  if (auto it = answer.find("done"); it != answer.end() && !it->is_null()) {
    if (!it->is_boolean()) return wrongType("done", *it, "boolean");
    result.Done = it->get<bool>();
  }
  if (auto it = answer.find("nextRecordsUrl"); it != answer.end() && !it->is_null()) {
    if (!it->is_string()) return wrongType("nextRecordsUrl", *it, "string");
    result.NextRecordsURL = it->get<std::string>();
  }
  if (auto it = answer.find("records"); it != answer.end() && !it->is_null()) {
    if (!it->is_array()) return wrongType("records", *it, "array");
    result.Records.reserve(it->size());
    size_t index = 0;
    for (auto& entry : *it) {
      if (!entry.is_object()) {
        return errors::Fail(fmt::format("cannot decode JSON {} into query result record {}",
                                        entry.type_name(), index));
      }
      SObject record;
      for (auto& [key, member] : entry.items()) {
        NumbersToDouble(member);
        record.Set(key, std::move(member));
      }
      record.setClient(client);
      result.Records.push_back(std::move(record));
      ++index;
    }
  }
  return result;
}

}  // namespace crmlink::internal
