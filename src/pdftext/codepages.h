// The single-byte code pages that font encodings name, as Unicode code points; U+FFFD marks
// the codes a table leaves undefined.
#pragma once

namespace pdftext {

extern const char16_t kWinAnsi[256];   // Windows-1252
extern const char16_t kMacRoman[256];  // Mac OS Roman
extern const char16_t kPdfDoc[256];    // PDFDocEncoding

}  // namespace pdftext
