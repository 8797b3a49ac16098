#include "pdftext/decoder.h"

#include <array>
#include <cstdint>

#include "pdftext/cmap.h"
#include "pdftext/codepages.h"
#include "pdftext/glyphlist.h"
#include "pdftext/utf8.h"

namespace pdftext {

struct Decoder::ByteTable {
  std::string text;                    // every code's UTF-8 text, one after the other
  std::array<uint32_t, 257> offset{};  // code c is text[offset[c], offset[c + 1])
};

namespace {

template <class TextOf>
std::shared_ptr<const Decoder::ByteTable> MakeTable(TextOf text_of) {
  auto t = std::make_shared<Decoder::ByteTable>();
  for (int c = 0; c < 256; ++c) {
    t->offset[c] = static_cast<uint32_t>(t->text.size());
    text_of(c, t->text);
  }
  t->offset[256] = static_cast<uint32_t>(t->text.size());
  return t;
}

std::shared_ptr<const Decoder::ByteTable> CodePage(const char16_t (&page)[256]) {
  return MakeTable([&](int c, std::string& out) { AppendUtf8(page[c], out); });
}

const std::shared_ptr<const Decoder::ByteTable>& WinAnsi() {
  static const auto t = CodePage(kWinAnsi);
  return t;
}
const std::shared_ptr<const Decoder::ByteTable>& MacRoman() {
  static const auto t = CodePage(kMacRoman);
  return t;
}
const std::shared_ptr<const Decoder::ByteTable>& PdfDoc() {
  static const auto t = CodePage(kPdfDoc);
  return t;
}

}  // namespace

const Decoder& Decoder::PassThrough() {
  static const Decoder d;
  return d;
}

Decoder Decoder::ForFont(const FontDesc& font) {
  Decoder d;
  switch (font.encoding) {
    case FontDesc::Encoding::kWinAnsi:
      d.table_ = WinAnsi();
      break;
    case FontDesc::Encoding::kMacRoman:
      d.table_ = MacRoman();
      break;
    case FontDesc::Encoding::kUnicode:
      if (!font.to_unicode) {
        d.table_ = PdfDoc();
      } else if (auto map = ToUnicodeMap::Parse(*font.to_unicode)) {
        d.map_ = std::make_shared<const ToUnicodeMap>(std::move(*map));
      }
      // A malformed map is ignored: the font reads as pass-through.
      break;
    case FontDesc::Encoding::kDifferences: {
      std::array<std::string_view, 256> names{};
      for (const auto& [code, name] : font.differences) {
        if (code >= 0 && code < 256) names[code] = GlyphListLookup(name);
      }
      d.table_ = MakeTable([&](int c, std::string& out) {
        if (!names[c].empty()) {
          out += names[c];
        } else {
          AppendUtf8(static_cast<char32_t>(c), out);  // Latin-1
        }
      });
      break;
    }
    case FontDesc::Encoding::kPassThrough:
      break;
  }
  return d;
}

void Decoder::Append(std::string_view bytes, std::string& out) const {
  if (table_) {
    const ByteTable& t = *table_;
    for (unsigned char c : bytes) {
      out.append(t.text.data() + t.offset[c], t.offset[c + 1] - t.offset[c]);
    }
  } else if (map_) {
    map_->Append(bytes, out);
  } else {
    AppendValidUtf8(bytes, out);
  }
}

}  // namespace pdftext
