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

// The JSON key of each field, in the portal's order.
template <typename Record>
struct Field {
  std::string_view key;
  std::string Record::*member;
};

constexpr std::array<Field<Facture>, 9> kFactureFields = {{
    {"id_facture", &Facture::IDFacture},
    {"periode", &Facture::Periode},
    {"num_facture", &Facture::NumFacture},
    {"date_facture", &Facture::DateFacture},
    {"client", &Facture::Client},
    {"refClientVadudo", &Facture::RefClientVadudo},
    {"operateur", &Facture::Operateur},
    {"raisonSociale", &Facture::RaisonSociale},
    {"token", &Facture::URL},
}};
constexpr std::array<Field<FactureURL>, 1> kFactureURLFields = {{{"url", &FactureURL::URL}}};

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
// The values go straight into `out` (each string moved out of the parser), so that the document
// and the records are the only copies held; without `out` it only counts the records.
template <typename Record>
class RecordReader {
 public:
  // `list`: the document is an array of records; otherwise it is one record.
  RecordReader(std::span<const Field<Record>> fields, bool list, std::string_view document_type,
               std::string_view record_type, std::vector<Record>* out)
      : fields_(fields),
        list_(list),
        documentType_(document_type),
        recordType_(record_type),
        out_(out) {}

  std::size_t count() const { return count_; }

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
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == name) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (equalFoldASCII(fields_[i].key, name)) return static_cast<int>(i);
    }
    return -1;
  }

  void NewRecord() {
    ++count_;
    if (out_) out_->emplace_back();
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
    Mismatch(kind,
             fmt::format("field {} of type string", fields_[static_cast<std::size_t>(field_)].key));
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
          NewRecord();
        } else {
          RecordMismatch(kind);
        }
        break;
      case Slot::kField:
        if (field_ < 0 || is_null) break;
        if (text == nullptr) {
          FieldMismatch(kind);
        } else if (out_) {
          out_->back().*fields_[static_cast<std::size_t>(field_)].member = std::move(*text);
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
        if (enter && !list_) NewRecord();
        break;
      case Slot::kRecord:
        enter = object;
        if (enter) {
          NewRecord();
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

  std::span<const Field<Record>> fields_;
  bool list_;
  std::string_view documentType_;
  std::string_view recordType_;
  std::vector<Record>* out_;
  std::size_t count_ = 0;
  static constexpr int kMaxDepth = 64;
  int nesting_ = 0;  // containers open, whatever their role
  int depth_ = 0;    // containers entered as list or record
  int skip_ = 0;     // containers open inside a value that is ignored
  int field_ = -1;
  std::optional<std::string> syntaxError_;
  std::optional<std::string> typeError_;
};

template <typename Record>
errors::Status parse(const std::string& body, RecordReader<Record>& reader) {
  try {
    json::sax_parse(body, &reader);
  } catch (const std::exception& ex) {
    return errors::Fail(ex.what());
  }
  return reader.status();
}

}  // namespace

errors::Result<Factures> decodeFactures(const std::string& body) {
  // A first pass counts the records, so that the list is allocated once at its size: growing
  // it would hold the old and the new array at once.
  RecordReader<Facture> counter(kFactureFields, true, "Factures", "Facture", nullptr);
  if (auto st = parse(body, counter); !st) return std::unexpected(std::move(st.error()));
  Factures factures;
  factures.reserve(counter.count());
  RecordReader<Facture> reader(kFactureFields, true, "Factures", "Facture", &factures);
  if (auto st = parse(body, reader); !st) return std::unexpected(std::move(st.error()));
  return factures;
}

errors::Result<FactureURL> decodeFactureURL(const std::string& body) {
  std::vector<FactureURL> urls;
  RecordReader<FactureURL> reader(kFactureURLFields, false, "FactureURL", "FactureURL", &urls);
  if (auto st = parse(body, reader); !st) return std::unexpected(std::move(st.error()));
  if (urls.empty()) return FactureURL{};
  return std::move(urls.front());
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
