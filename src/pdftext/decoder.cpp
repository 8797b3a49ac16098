#include "pdftext/decoder.h"

#include <algorithm>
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

errors::Result<Decoder> Decoder::ForFont(const FontDesc& font, Budget& budget) {
  Decoder d;
  switch (font.encoding) {
    case FontDesc::Encoding::kWinAnsi:
      d.table_ = WinAnsi();
      break;
    case FontDesc::Encoding::kMacRoman:
      d.table_ = MacRoman();
      break;
    case FontDesc::Encoding::kUnicode:
      if (!font.toUnicode) {
        d.table_ = PdfDoc();
      } else {
        auto map = ToUnicodeMap::Parse(*font.toUnicode, budget);
        if (!map) return std::unexpected(std::move(map.error()));
        if (*map) d.map_ = std::make_shared<const ToUnicodeMap>(std::move(**map));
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

void Decoder::Append(std::string_view bytes, std::string& out, Budget& budget) const {
  if (map_) {
    map_->Append(bytes, out, budget);
    return;
  }
  if (table_) {
    // A code can give a dozen bytes (a glyph name with several code points): the cap is
    // checked every few kilobytes shown rather than once per string.
    constexpr size_t kChunk = 4096;
    const ByteTable& t = *table_;
    while (!bytes.empty() && budget.TextRoom(out.size()) && budget.Tick()) {
      for (unsigned char c : bytes.substr(0, kChunk)) {
        out.append(t.text.data() + t.offset[c], t.offset[c + 1] - t.offset[c]);
      }
      bytes.remove_prefix(std::min(kChunk, bytes.size()));
    }
    budget.TextRoom(out.size());
    return;
  }
  if (!budget.TextRoom(out.size()) || !budget.Tick()) return;
  // Pass-through gives one to three bytes of text per byte shown, so a string longer than the
  // room left fails the text cap anyway: only one byte past the room is decoded.
  const uint64_t room = budget.limits().textBytes - out.size();
  if (bytes.size() > room) bytes = bytes.substr(0, room + 1);
  AppendValidUtf8(bytes, out);
  budget.TextRoom(out.size());
}

}  // namespace pdftext
