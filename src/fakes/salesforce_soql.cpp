#include "fakes/salesforce_soql.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "fakes/salesforce_org.h"

namespace fakes::soql {
namespace {

using json = nlohmann::json;

bool SameNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Token {
  enum class Kind { kWord, kString, kNumber, kPunct, kEnd } kind = Kind::kEnd;
  std::string text;  // kString: the value, unescaped
  std::size_t at = 0;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::expected<Token, std::string> Next() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    Token t;
    t.at = pos_;
    if (pos_ == text_.size()) return t;
    const char c = text_[pos_];
    if (c == '\'') {
      std::size_t end = pos_ + 1;
      while (end < text_.size() && text_[end] != '\'') end += text_[end] == '\\' ? 2 : 1;
      if (end >= text_.size()) return std::unexpected("unterminated string literal");
      auto value = ParseSoqlLiteral(text_.substr(pos_, end + 1 - pos_));
      if (!value) {
        return std::unexpected(
            fmt::format("malformed string literal: {}", text_.substr(pos_, end + 1 - pos_)));
      }
      t.kind = Token::Kind::kString;
      t.text = std::move(*value);
      pos_ = end + 1;
      return t;
    }
    if (std::string_view("(),").find(c) != std::string_view::npos) {
      t.kind = Token::Kind::kPunct;
      t.text = std::string(1, c);
      ++pos_;
      return t;
    }
    for (std::string_view op : {"!=", "<>", "<=", ">=", "=", "<", ">"}) {
      if (text_.substr(pos_).starts_with(op)) {
        t.kind = Token::Kind::kPunct;
        t.text = op == "<>" ? "!=" : std::string(op);
        pos_ += op.size();
        return t;
      }
    }
    std::size_t end = pos_;
    // Words, numbers and dateTime literals (2027-01-02T15:04:05.000+0000, 2027-01-02T15:04:05Z).
    while (end < text_.size()) {
      const char d = text_[end];
      if (std::isalnum(static_cast<unsigned char>(d)) || d == '_' || d == '.' || d == ':' ||
          ((d == '-' || d == '+') && end > pos_)) {
        ++end;
      } else {
        break;
      }
    }
    if (end == pos_) return std::unexpected(fmt::format("unexpected character '{}'", c));
    t.text = std::string(text_.substr(pos_, end - pos_));
    t.kind = std::isdigit(static_cast<unsigned char>(c)) || c == '-' ? Token::Kind::kNumber
                                                                     : Token::Kind::kWord;
    pos_ = end;
    return t;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  std::expected<Query, std::string> Statement() {
    if (auto st = Advance(); !st) return std::unexpected(st.error());
    Query q;
    auto select = SelectList(q.select);
    if (!select) return std::unexpected(select.error());
    if (!Keyword("from")) return std::unexpected(Unexpected("FROM"));
    auto from = Name();
    if (!from) return std::unexpected(from.error());
    q.from = *from;
    if (Keyword("where")) {
      do {
        auto c = Comparison();
        if (!c) return std::unexpected(c.error());
        q.where.push_back(std::move(*c));
      } while (Keyword("and"));
    }
    if (Keyword("order")) {
      if (!Keyword("by")) return std::unexpected(Unexpected("BY"));
      auto field = Name();
      if (!field) return std::unexpected(field.error());
      q.orderBy = *field;
      if (Keyword("desc")) {
        q.descending = true;
      } else {
        Keyword("asc");
      }
    }
    if (Keyword("limit")) {
      if (token_.kind != Token::Kind::kNumber) return std::unexpected(Unexpected("a number"));
      std::size_t n = 0;
      auto [end, ec] =
          std::from_chars(token_.text.data(), token_.text.data() + token_.text.size(), n);
      if (ec != std::errc() || end != token_.text.data() + token_.text.size()) {
        return std::unexpected(Unexpected("a number"));
      }
      q.limit = n;
      if (auto st = Advance(); !st) return std::unexpected(st.error());
    }
    if (token_.kind != Token::Kind::kEnd) return std::unexpected(Unexpected("the end"));
    return q;
  }

 private:
  std::expected<void, std::string> Advance() {
    auto t = lexer_.Next();
    if (!t) return std::unexpected(t.error());
    token_ = std::move(*t);
    return {};
  }

  bool Keyword(std::string_view word) {
    if (token_.kind != Token::Kind::kWord || !SameNoCase(token_.text, word)) return false;
    return Advance().has_value();
  }

  bool Punct(std::string_view p) {
    if (token_.kind != Token::Kind::kPunct || token_.text != p) return false;
    return Advance().has_value();
  }

  std::string Unexpected(std::string_view wanted) const {
    return fmt::format("unexpected token: '{}' at {}, expecting {}",
                       token_.kind == Token::Kind::kEnd ? "<EOF>" : token_.text, token_.at + 1,
                       wanted);
  }

  std::expected<std::string, std::string> Name() {
    if (token_.kind != Token::Kind::kWord) return std::unexpected(Unexpected("a name"));
    std::string name = token_.text;
    if (auto st = Advance(); !st) return std::unexpected(st.error());
    return name;
  }

  std::expected<void, std::string> SelectList(std::vector<Item>& items) {
    if (!Keyword("select")) return std::unexpected(Unexpected("SELECT"));
    do {
      if (Punct("(")) {
        Select children;
        std::vector<Item> inner;
        auto list = SelectList(inner);
        if (!list) return std::unexpected(list.error());
        for (Item& i : inner) {
          if (i.children) return std::unexpected("nested queries go one level deep");
          children.fields.push_back(std::move(i.field));
        }
        if (!Keyword("from")) return std::unexpected(Unexpected("FROM"));
        auto from = Name();
        if (!from) return std::unexpected(from.error());
        children.from = *from;
        if (!Punct(")")) return std::unexpected(Unexpected("')'"));
        items.push_back({"", std::move(children)});
        continue;
      }
      auto name = Name();
      if (!name) return std::unexpected(name.error());
      items.push_back({*name, std::nullopt});
    } while (Punct(","));
    return {};
  }

  std::expected<json, std::string> Literal() {
    json value;
    if (token_.kind == Token::Kind::kString) {
      value = token_.text;
    } else if (token_.kind == Token::Kind::kNumber) {
      if (token_.text.find('T') != std::string::npos) {
        value = token_.text;  // a dateTime literal
      } else {
        double n = 0;
        auto [end, ec] =
            std::from_chars(token_.text.data(), token_.text.data() + token_.text.size(), n);
        if (ec != std::errc() || end != token_.text.data() + token_.text.size()) {
          return std::unexpected(Unexpected("a value"));
        }
        value = n;
      }
    } else if (token_.kind == Token::Kind::kWord && SameNoCase(token_.text, "null")) {
      value = nullptr;
    } else if (token_.kind == Token::Kind::kWord &&
               (SameNoCase(token_.text, "true") || SameNoCase(token_.text, "false"))) {
      value = SameNoCase(token_.text, "true");
    } else {
      return std::unexpected(Unexpected("a value"));
    }
    if (auto st = Advance(); !st) return std::unexpected(st.error());
    return value;
  }

  std::expected<Condition, std::string> Comparison() {
    auto field = Name();
    if (!field) return std::unexpected(field.error());
    Condition c{*field, "", nullptr};
    if (Keyword("in")) {
      c.op = "IN";
      if (!Punct("(")) return std::unexpected(Unexpected("'('"));
      c.value = json::array();
      do {
        auto v = Literal();
        if (!v) return std::unexpected(v.error());
        c.value.push_back(std::move(*v));
      } while (Punct(","));
      if (!Punct(")")) return std::unexpected(Unexpected("')'"));
      return c;
    }
    if (token_.kind != Token::Kind::kPunct || token_.text == "(" || token_.text == ")" ||
        token_.text == ",") {
      return std::unexpected(Unexpected("an operator"));
    }
    c.op = token_.text;
    if (auto st = Advance(); !st) return std::unexpected(st.error());
    auto v = Literal();
    if (!v) return std::unexpected(v.error());
    c.value = std::move(*v);
    return c;
  }

  Lexer lexer_;
  Token token_;
};

// '' is null in Salesforce.
json Normal(const json& v) {
  if (v.is_string() && v.get_ref<const std::string&>().empty()) return nullptr;
  return v;
}

bool IsDateTime(const std::string& text) {
  return text.size() >= 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
         text[13] == ':' && text[16] == ':';
}

// "2027-01-02T15:04:05" and three digits of milliseconds.
std::string Millis(const std::string& text) {
  std::string out = text.substr(0, 19);
  std::string fraction;
  if (text.size() > 19 && text[19] == '.') {
    for (std::size_t i = 20; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
         ++i) {
      fraction += text[i];
    }
  }
  fraction.resize(3, '0');
  return out + fraction.substr(0, 3);
}

int Compare(const json& a, const json& b, bool caseSensitive) {
  if (a.is_null() || b.is_null()) return a.is_null() == b.is_null() ? 0 : a.is_null() ? -1 : 1;
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_boolean() && b.is_boolean()) return a.get<bool>() == b.get<bool>() ? 0 : 1;
  std::string x = a.is_string() ? a.get<std::string>() : a.dump();
  std::string y = b.is_string() ? b.get<std::string>() : b.dump();
  // dateTimes ("2027-01-02T15:04:05.000+0000", "2027-01-02T15:04:05Z"), all in UTC here: by
  // their time and milliseconds, whatever the notation.
  if (IsDateTime(x) && IsDateTime(y)) {
    x = Millis(x);
    y = Millis(y);
    caseSensitive = true;
  }
  const int order = caseSensitive ? x.compare(y) : Lower(x).compare(Lower(y));
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

std::expected<Query, std::string> Parse(std::string_view text) { return Parser(text).Statement(); }

bool Holds(const Condition& c, const json& value, bool caseSensitive) {
  const json v = Normal(value);
  if (c.op == "IN") {
    return std::ranges::any_of(
        c.value, [&](const json& item) { return Compare(v, Normal(item), caseSensitive) == 0; });
  }
  const json want = Normal(c.value);
  const int order = Compare(v, want, caseSensitive);
  if (c.op == "=") return order == 0;
  if (c.op == "!=") return order != 0;
  // An ordering comparison never holds for null.
  if (v.is_null() || want.is_null()) return false;
  if (c.op == "<") return order < 0;
  if (c.op == "<=") return order <= 0;
  if (c.op == ">") return order > 0;
  return order >= 0;
}

bool Less(const json& a, const json& b) { return Compare(Normal(a), Normal(b), true) < 0; }

}  // namespace fakes::soql
