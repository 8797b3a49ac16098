#include "vadudo/vadudo.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vadudo/internal.h"

namespace vadudo {

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 9> kFactureKeys = {
    "id_facture",      "periode",   "num_facture",   "date_facture", "client",
    "refClientVadudo", "operateur", "raisonSociale", "token",
};
constexpr std::array<std::string_view, 1> kFactureURLKeys = {"url"};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Fills records of text fields from JSON events in document order, so that a key repeated in
// an object fills its field with the later value (a parsed nlohmann object would keep only one).
// A value of the wrong type is remembered, its content skipped and the parse carried to its end,
// so that text that is not JSON is reported as such whatever comes before the fault.
class RecordReader {
 public:
  using Record = std::vector<std::string>;

  // `list`: the document is an array of records; otherwise it is one record.
  RecordReader(std::span<const std::string_view> keys, bool list, std::string_view document_type,
               std::string_view record_type)
      : keys_(keys), list_(list), documentType_(document_type), recordType_(record_type) {}

  std::vector<Record>& records() { return records_; }

  // The decoding's verdict once the parse is over.
  errors::Status status() const {
    if (syntaxError_) return errors::Fail(*syntaxError_);
    if (typeError_) return errors::Fail(*typeError_);
    return {};
  }

  // SAX interface of nlohmann::json.
  bool null() { return Scalar("null", nullptr); }
  bool boolean(bool) { return Scalar("bool", nullptr); }
  bool number_integer(json::number_integer_t) { return Scalar("number", nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar("number", nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) {
    return Scalar("number", nullptr);
  }
  bool string(json::string_t& value) { return Scalar("string", &value); }
  bool binary(json::binary_t&) { return Scalar("binary", nullptr); }
  bool start_object(std::size_t) { return Deeper() && Start(true); }
  bool start_array(std::size_t) { return Deeper() && Start(false); }
  bool end_object() { return End(); }
  bool end_array() { return End(); }
  bool key(json::string_t& name) {
    if (skip_ == 0) field_ = FieldOf(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntaxError_ = ex.what();
    return false;
  }

 private:
  enum class Slot { kDocument, kRecord, kField };

  Slot Where() const {
    if (depth_ == 0) return Slot::kDocument;
    if (list_ && depth_ == 1) return Slot::kRecord;
    return Slot::kField;
  }

  int FieldOf(std::string_view name) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == name) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (equalFoldASCII(keys_[i], name)) return static_cast<int>(i);
    }
    return -1;
  }

  void Mismatch(std::string_view kind, std::string_view into) {
    if (!typeError_) typeError_ = fmt::format("json: cannot unmarshal {} into {}", kind, into);
  }
  void DocumentMismatch(std::string_view kind) {
    Mismatch(kind, fmt::format("value of type {}", documentType_));
  }
  void RecordMismatch(std::string_view kind) {
    Mismatch(kind, fmt::format("value of type {}", recordType_));
  }
  void FieldMismatch(std::string_view kind) {
    Mismatch(kind, fmt::format("field {} of type string", keys_[static_cast<std::size_t>(field_)]));
  }

  bool Scalar(std::string_view kind, json::string_t* text) {
    if (skip_ > 0) return true;
    const bool is_null = kind == "null";
    switch (Where()) {
      case Slot::kDocument:
        // A null document leaves the list empty or the record unset.
        if (!is_null) DocumentMismatch(kind);
        break;
      case Slot::kRecord:
        if (is_null) {
          records_.emplace_back(keys_.size());
        } else {
          RecordMismatch(kind);
        }
        break;
      case Slot::kField:
        if (field_ < 0 || is_null) break;
        if (text == nullptr) {
          FieldMismatch(kind);
        } else {
          records_.back()[static_cast<std::size_t>(field_)] = std::move(*text);
        }
        break;
    }
    return true;
  }

  bool Start(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const std::string_view kind = object ? "object" : "array";
    bool enter = false;
    switch (Where()) {
      case Slot::kDocument:
        enter = list_ ? !object : object;
        if (!enter) DocumentMismatch(kind);
        if (enter && !list_) records_.emplace_back(keys_.size());
        break;
      case Slot::kRecord:
        enter = object;
        if (enter) {
          records_.emplace_back(keys_.size());
        } else {
          RecordMismatch(kind);
        }
        break;
      case Slot::kField:
        if (field_ >= 0) FieldMismatch(kind);
        break;
    }
    if (enter) {
      ++depth_;
    } else {
      skip_ = 1;
    }
    return true;
  }

  // Nothing deeper is ever read, and a bound keeps every later pass over a value shallow.
  bool Deeper() {
    if (++nesting_ <= kMaxDepth) return true;
    syntaxError_ = fmt::format("JSON nested deeper than {} levels", kMaxDepth);
    return false;
  }

  bool End() {
    --nesting_;
    if (skip_ > 0) {
      --skip_;
    } else {
      --depth_;
    }
    return true;
  }

  std::span<const std::string_view> keys_;
  bool list_;
  std::string_view documentType_;
  std::string_view recordType_;
  std::vector<Record> records_;
  static constexpr int kMaxDepth = 64;
  int nesting_ = 0;  // containers open, whatever their role
  int depth_ = 0;    // containers entered as list or record
  int skip_ = 0;     // containers open inside a value that is ignored
  int field_ = -1;
  std::optional<std::string> syntaxError_;
  std::optional<std::string> typeError_;
};

errors::Status parse(const std::string& body, RecordReader& reader) {
  try {
    json::sax_parse(body, &reader);
  } catch (const std::exception& ex) {
    return errors::Fail(ex.what());
  }
  return reader.status();
}

}  // namespace

errors::Result<Factures> decodeFactures(const std::string& body) {
  RecordReader reader(kFactureKeys, true, "Factures", "Facture");
  if (auto st = parse(body, reader); !st) return std::unexpected(std::move(st.error()));
  Factures factures;
  factures.reserve(reader.records().size());
  for (auto& r : reader.records()) {
    factures.push_back(Facture{
        .IDFacture = std::move(r[0]),
        .Periode = std::move(r[1]),
        .NumFacture = std::move(r[2]),
        .DateFacture = std::move(r[3]),
        .Client = std::move(r[4]),
        .RefClientVadudo = std::move(r[5]),
        .Operateur = std::move(r[6]),
        .RaisonSociale = std::move(r[7]),
        .URL = std::move(r[8]),
    });
  }
  return factures;
}

errors::Result<FactureURL> decodeFactureURL(const std::string& body) {
  RecordReader reader(kFactureURLKeys, false, "FactureURL", "FactureURL");
  if (auto st = parse(body, reader); !st) return std::unexpected(std::move(st.error()));
  FactureURL url;
  if (!reader.records().empty()) url.URL = std::move(reader.records().front()[0]);
  return url;
}

errors::Result<Factures> GetFactures(const std::string& clientID) {
  if (clientID.empty()) return errors::Fail("clientID vide");
  auto segment = escapeSegment(clientID);
  if (!segment) return std::unexpected(std::move(segment.error()));
  auto body = request("Factures/" + *segment);
  if (!body) return std::unexpected(std::move(body.error()));
  return decodeFactures(*body);
}

errors::Result<FactureURL> GetFactureURL(const std::string& factureID) {
  auto segment = escapeSegment(factureID);
  if (!segment) return std::unexpected(std::move(segment.error()));
  auto body = request("Facture/" + *segment);
  if (!body) return std::unexpected(std::move(body.error()));
  return decodeFactureURL(*body);
}

}  // namespace vadudo
