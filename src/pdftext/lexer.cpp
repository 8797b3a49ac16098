#include "pdftext/lexer.h"

#include <array>

namespace pdftext {
namespace {

enum CharClass : uint8_t { kRegular, kSpace, kDelimiter };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> c{};
  for (unsigned char s : {0x00, 0x09, 0x0A, 0x0C, 0x0D, 0x20}) c[s] = kSpace;
  for (unsigned char d : std::string_view("()<>[]{}/%")) c[d] = kDelimiter;
  return c;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Tok Lexer::Next(std::string& buf) {
  const size_t n = data_.size();
  for (;;) {
    while (pos_ < n && kClass[static_cast<unsigned char>(data_[pos_])] == kSpace) ++pos_;
    if (pos_ == n) return Tok::kEnd;
    if (data_[pos_] != '%') break;
    while (pos_ < n && data_[pos_] != '\n' && data_[pos_] != '\r') ++pos_;
  }
  const char c = data_[pos_];
  switch (c) {
    case '(':
      ++pos_;
      return LiteralString(buf);
    case '<':
      if (pos_ + 1 < n && data_[pos_ + 1] == '<') {
        pos_ += 2;
        return Tok::kDictOpen;
      }
      ++pos_;
      return HexString(buf);
    case '>':
      if (pos_ + 1 < n && data_[pos_ + 1] == '>') {
        pos_ += 2;
        return Tok::kDictClose;
      }
      return Fail("unexpected '>'");
    case ')':
      return Fail("unexpected ')'");
    case '[':
      ++pos_;
      return Tok::kArrayOpen;
    case ']':
      ++pos_;
      return Tok::kArrayClose;
    case '{':
      ++pos_;
      return Tok::kBraceOpen;
    case '}':
      ++pos_;
      return Tok::kBraceClose;
    default:
      break;
  }
  const bool name = c == '/';
  const size_t start = name ? pos_ + 1 : pos_;
  size_t end = start;
  while (end < n && kClass[static_cast<unsigned char>(data_[end])] == kRegular) ++end;
  pos_ = end;
  text_ = data_.substr(start, end - start);
  if (name) {
    NameValue(text_, buf);
    return Tok::kName;
  }
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') return Tok::kNumber;
  return Tok::kKeyword;
}

void Lexer::NameValue(std::string_view raw, std::string& buf) {
  valueBegin_ = buf.size();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '#' && i + 2 < raw.size()) {
      const int hi = HexValue(raw[i + 1]);
      const int lo = HexValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        buf.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    buf.push_back(raw[i]);
  }
  valueEnd_ = buf.size();
}

Tok Lexer::LiteralString(std::string& buf) {
  valueBegin_ = buf.size();
  const size_t n = data_.size();
  int depth = 1;
  while (pos_ < n) {
    const char c = data_[pos_++];
    switch (c) {
      case '(':
        ++depth;
        buf.push_back(c);
        break;
      case ')':
        if (--depth == 0) {
          valueEnd_ = buf.size();
          return Tok::kString;
        }
        buf.push_back(c);
        break;
      case '\r':
        // An unescaped end of line reads as a line feed, whatever its form.
        if (pos_ < n && data_[pos_] == '\n') ++pos_;
        buf.push_back('\n');
        break;
      case '\\': {
        if (pos_ == n) break;
        const char e = data_[pos_++];
        switch (e) {
          case 'n':
            buf.push_back('\n');
            break;
          case 'r':
            buf.push_back('\r');
            break;
          case 't':
            buf.push_back('\t');
            break;
          case 'b':
            buf.push_back('\b');
            break;
          case 'f':
            buf.push_back('\f');
            break;
          case '\r':
            if (pos_ < n && data_[pos_] == '\n') ++pos_;
            break;
          case '\n':
            break;
          default:
            if (e >= '0' && e <= '7') {
              int v = e - '0';
              for (int k = 0; k < 2 && pos_ < n && data_[pos_] >= '0' && data_[pos_] <= '7'; ++k) {
                v = v * 8 + (data_[pos_++] - '0');
              }
              buf.push_back(static_cast<char>(v & 0xFF));
            } else {
              // Covers \( \) \\ and drops the backslash of an unknown escape.
              buf.push_back(e);
            }
        }
        break;
      }
      default:
        buf.push_back(c);
    }
  }
  return Fail("unterminated string");
}

Tok Lexer::HexString(std::string& buf) {
  valueBegin_ = buf.size();
  const size_t n = data_.size();
  int high = -1;
  while (pos_ < n) {
    const auto c = static_cast<unsigned char>(data_[pos_++]);
    if (c == '>') {
      if (high >= 0) buf.push_back(static_cast<char>(high << 4));
      valueEnd_ = buf.size();
      return Tok::kString;
    }
    if (kClass[c] == kSpace) continue;
    const int v = HexValue(c);
    if (v < 0) return Fail("invalid character in hexadecimal string");
    if (high < 0) {
      high = v;
    } else {
      buf.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return Fail("unterminated hexadecimal string");
}

bool Lexer::SkipInlineImageData() {
  const size_t n = data_.size();
  // One white-space byte separates ID from the data.
  if (pos_ < n && kClass[static_cast<unsigned char>(data_[pos_])] == kSpace) ++pos_;
  auto space = [&](size_t i) { return kClass[static_cast<unsigned char>(data_[i])] == kSpace; };
  for (size_t i = pos_; i + 1 < n; ++i) {
    if (data_[i] == 'E' && data_[i + 1] == 'I' && i > 0 && space(i - 1) &&
        (i + 2 == n || space(i + 2))) {
      pos_ = i + 2;
      return true;
    }
  }
  pos_ = n;
  return false;
}

}  // namespace pdftext
