// The Adobe Glyph List (glyphlist.txt 2.0), matched by exact name; the table is generated at
// build time from third_party/glyphlist/glyphlist.txt.
#pragma once

#include <string_view>

namespace pdftext {

// The UTF-8 text of a glyph name (several characters for some names), or an empty view when the
// list lacks the name.
std::string_view GlyphListLookup(std::string_view name);

}  // namespace pdftext
