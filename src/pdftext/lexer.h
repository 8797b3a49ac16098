// A lean tokenizer for content streams and CMaps over already decoded bytes: no object per
// token, string and name values written into a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pdftext {

enum class Tok : uint8_t {
  kEnd,
  kNumber,
  kString,  // literal or hexadecimal; value() holds the bytes
  kName,    // value() holds the name without its slash, #xx escapes resolved
  kArrayOpen,
  kArrayClose,
  kDictOpen,
  kDictClose,
  kBraceOpen,
  kBraceClose,
  kKeyword,  // operators, true, false, null; text() holds it
  kError,    // error() says why
};

class Lexer {
 public:
  explicit Lexer(std::string_view data) : data_(data) {}

  // Reads the next token. String and name values are appended to `buf`; value_begin() and
  // value_end() locate them there.
  Tok Next(std::string& buf);

  std::string_view text() const { return text_; }
  size_t value_begin() const { return valueBegin_; }
  size_t value_end() const { return valueEnd_; }
  std::string_view error() const { return error_; }

  // Skips an inline image's data, just after its ID operator, through the EI that ends it.
  bool SkipInlineImageData();

 private:
  Tok Fail(std::string_view why) {
    error_ = why;
    return Tok::kError;
  }
  Tok LiteralString(std::string& buf);
  Tok HexString(std::string& buf);
  void NameValue(std::string_view raw, std::string& buf);

  std::string_view data_;
  size_t pos_ = 0;
  std::string_view text_;
  size_t valueBegin_ = 0;
  size_t valueEnd_ = 0;
  std::string_view error_;
};

}  // namespace pdftext
