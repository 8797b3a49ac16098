// How a font's shown bytes become text: the font's /Encoding entry picks a code page, its
// ToUnicode map, a Differences array over Latin-1, or pass-through UTF-8.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "pdftext/limits.h"

namespace pdftext {

class ToUnicodeMap;

// What the text rules need of a font, read out of the PDF by the document layer.
struct FontDesc {
  enum class Encoding {
    kWinAnsi,      // /WinAnsiEncoding
    kMacRoman,     // /MacRomanEncoding
    kUnicode,      // /Identity-H or no entry: the ToUnicode map, else PDFDocEncoding
    kDifferences,  // a dictionary: its Differences array only
    kPassThrough,  // any other name or value
  };
  Encoding encoding = Encoding::kPassThrough;
  std::vector<std::pair<int, std::string>> differences;  // code and glyph name, in array order
  std::optional<std::string> toUnicode;                  // the map's bytes when it is a stream
};

class Decoder {
 public:
  static const Decoder& PassThrough();
  // Fails only when the font's ToUnicode map passes a map cap of `budget`.
  static errors::Result<Decoder> ForFont(const FontDesc& font, Budget& budget);

  // Appends the text of the shown bytes; stops early once `budget` fails (text cap, CPU time).
  void Append(std::string_view bytes, std::string& out, Budget& budget) const;

  struct ByteTable;  // the UTF-8 text of each of the 256 codes

 private:
  Decoder() = default;

  std::shared_ptr<const ByteTable> table_;
  std::shared_ptr<const ToUnicodeMap> map_;
};

}  // namespace pdftext
