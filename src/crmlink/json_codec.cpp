#include "crmlink/internal.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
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

// Reads a query page event by event: records go straight into their SObjects and the few
// page members that matter into a small object, while everything else is only checked. A whole
// page document, built and then copied into records, cost as much again in allocations.
class PageReader {
 public:
  explicit PageReader(Client* client) : client_(client) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return number(v); }
  bool number_unsigned(json::number_unsigned_t v) { return number(v); }
  bool number_float(json::number_float_t v, const std::string& /*text*/) { return scalar(json(v)); }
  bool string(std::string& v) { return scalar(json(v)); }
  bool binary(json::binary_t& v) { return scalar(json(std::move(v))); }
  bool start_object(std::size_t /*size*/) { return deeper() && open(json::value_t::object); }
  bool start_array(std::size_t /*size*/) { return deeper() && open(json::value_t::array); }
  bool end_object() { return shallower() && close(); }
  bool end_array() { return shallower() && close(); }
  bool key(std::string& name);
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const json::exception& e) {
    parseError_ = e.what();
    return false;
  }

  const std::string& parseError() const { return parseError_; }
  json::value_t rootType() const { return rootType_; }
  // The page members read from a page, less a records array, as a whole-page decode holds them.
  const json& members() const { return members_; }
  // Position and kind of the first records array entry that is not an object.
  std::optional<std::pair<size_t, json::value_t>> badRecord() const { return badRecord_; }
  std::vector<SObject> takeRecords() { return std::move(records_); }

 private:
  // Where the next value sits, outside any value being built or skipped.
  enum class At { kRoot, kPage, kRecords, kRecord, kDone };

  // Records hold every number as a double.
  template <typename Number>
  bool number(Number v) {
    if (at_ == At::kRecord) return scalar(json(static_cast<double>(v)));
    return scalar(json(v));
  }

  bool deeper() {
    if (++depth_ <= kMaxJSONDepth) return true;
    parseError_ = TooDeepText();
    return false;
  }
  bool shallower() {
    --depth_;
    return true;
  }
  bool scalar(json&& v);
  bool open(json::value_t type);
  bool close();
  // Puts a value into the container being built; returns where it now lives.
  json* place(json&& v);
  // A whole member value is read: keep it where it belongs.
  void finish(json&& v);

  Client* client_;
  At at_ = At::kRoot;
  json::value_t rootType_ = json::value_t::discarded;
  json members_ = json::object();
  std::vector<SObject> records_;
  size_t recordIndex_ = 0;
  std::optional<std::pair<size_t, json::value_t>> badRecord_;
  std::string key_;
  bool keep_ = false;            // whether the current page member is one a page reads
  size_t skipDepth_ = 0;         // containers open inside a value that is only checked
  json value_;                   // the member value being built
  std::vector<json*> building_;  // its containers that are open, innermost last
  json* slot_ = nullptr;         // the object member the next value fills
  std::string parseError_;
  size_t depth_ = 0;
};

// A whole-document decode that stops past kMaxJSONDepth levels.
class BoundedDOM {
 public:
  explicit BoundedDOM(json& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& text) {
    return dom_.number_float(v, text);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t size) { return deeper() && dom_.start_object(size); }
  bool start_array(std::size_t size) { return deeper() && dom_.start_array(size); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool key(std::string& name) { return dom_.key(name); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const json::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool deeper() {
    if (++depth_ <= kMaxJSONDepth) return true;
    error_ = TooDeepText();
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  size_t depth_ = 0;
  std::optional<std::string> error_;
};

bool PageReader::key(std::string& name) {
  if (skipDepth_ > 0) return true;
  if (!building_.empty()) {
    // A repeated name replaces the earlier value, as in a whole-document decode.
    slot_ = &(*building_.back())[name];
    return true;
  }
  key_ = name;
  if (at_ == At::kPage) {
    keep_ = name == "totalSize" || name == "done" || name == "nextRecordsUrl" || name == "records";
    if (name == "records") {
      // The last "records" member is the one that counts.
      members_.erase(name);
      records_.clear();
      recordIndex_ = 0;
      badRecord_.reset();
    }
  }
  return true;
}

bool PageReader::scalar(json&& v) {
  if (skipDepth_ > 0) return true;
  if (!building_.empty()) {
    place(std::move(v));
    return true;
  }
  switch (at_) {
    case At::kRoot:
      rootType_ = v.type();
      at_ = At::kDone;
      break;
    case At::kPage:
    case At::kRecord:
      finish(std::move(v));
      break;
    case At::kRecords:
      if (!badRecord_) badRecord_.emplace(recordIndex_, v.type());
      ++recordIndex_;
      break;
    case At::kDone:
      break;
  }
  return true;
}

bool PageReader::open(json::value_t type) {
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return true;
  }
  if (!building_.empty()) {
    building_.push_back(place(json(type)));
    return true;
  }
  switch (at_) {
    case At::kRoot:
      rootType_ = type;
      if (type == json::value_t::object) {
        at_ = At::kPage;
      } else {
        at_ = At::kDone;
        skipDepth_ = 1;
      }
      return true;
    case At::kPage:
      if (!keep_) {
        skipDepth_ = 1;
      } else if (key_ == "records" && type == json::value_t::array) {
        at_ = At::kRecords;
      } else {
        value_ = json(type);
        building_.push_back(&value_);
      }
      return true;
    case At::kRecords:
      // Past a wrong entry the page fails, so later entries are only checked.
      if (type == json::value_t::object && !badRecord_) {
        records_.emplace_back();
        at_ = At::kRecord;
        return true;
      }
      if (!badRecord_) badRecord_.emplace(recordIndex_, type);
      skipDepth_ = 1;
      return true;
    case At::kRecord:
      value_ = json(type);
      building_.push_back(&value_);
      return true;
    case At::kDone:
      skipDepth_ = 1;
      return true;
  }
  return true;
}

bool PageReader::close() {
  if (skipDepth_ > 0) {
    if (--skipDepth_ == 0 && at_ == At::kRecords) ++recordIndex_;
    return true;
  }
  if (!building_.empty()) {
    building_.pop_back();
    if (building_.empty()) finish(std::move(value_));
    return true;
  }
  switch (at_) {
    case At::kPage:
      at_ = At::kDone;
      break;
    case At::kRecords:
      at_ = At::kPage;
      break;
    case At::kRecord:
      records_.back().setClient(client_);
      ++recordIndex_;
      at_ = At::kRecords;
      break;
    case At::kRoot:
    case At::kDone:
      break;
  }
  return true;
}

json* PageReader::place(json&& v) {
  json& container = *building_.back();
  if (container.is_array()) {
    auto& elements = container.get_ref<json::array_t&>();
    elements.push_back(std::move(v));
    return &elements.back();
  }
  *slot_ = std::move(v);
  return slot_;
}

void PageReader::finish(json&& v) {
  if (at_ == At::kRecord) {
    records_.back().Set(key_, std::move(v));
  } else if (keep_) {
    members_[key_] = std::move(v);
  }
}

}  // namespace

std::string TooDeepText() {
  return fmt::format("JSON nested deeper than {} levels", kMaxJSONDepth);
}

errors::Result<json> ParseJSON(std::string_view text) {
  json root;
  BoundedDOM reader(root);
  try {
    if (!json::sax_parse(text, &reader)) {
      return errors::Fail(reader.error().value_or("JSON decoding failed"));
    }
  } catch (const json::exception& e) {
    return errors::Fail(e.what());
  }
  // Whatever was built of a refused document is freed here, already bounded in depth.
  return root;
}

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
  PageReader reader(client);
  try {
    if (!json::sax_parse(body, &reader)) return errors::Fail(reader.parseError());
  } catch (const json::exception& e) {
    return errors::Fail(e.what());
  }
  if (reader.rootType() != json::value_t::object) {
    return errors::Fail(fmt::format("cannot decode JSON {} into a query result",
                                    json(reader.rootType()).type_name()));
  }
  const json& answer = reader.members();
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
    return wrongType("records", *it, "array");
  }
  if (std::optional<std::pair<size_t, json::value_t>> bad = reader.badRecord()) {
    return errors::Fail(fmt::format("cannot decode JSON {} into query result record {}",
                                    json(bad->second).type_name(), bad->first));
  }
  result.Records = reader.takeRecords();
  return result;
}

}  // namespace crmlink::internal
