// The text of one page's content stream: the strings that Tj, ' and TJ show and a line feed
// per T*, each decoded with the font that the last Tf selected; nothing else adds text.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "pdftext/decoder.h"
#include "pdftext/limits.h"

namespace pdftext {

// Resolves the font names that Tf uses. nullptr means no page so far lists the name (the text
// then reads as pass-through); an error fails the page.
class FontResolver {
 public:
  virtual ~FontResolver() = default;
  virtual errors::Result<const Decoder*> Find(std::string_view name) = 0;
};

// Appends the page's text to `out`. The double-quote operator, operands that do not fit their
// operator and unreadable tokens fail the page, and so does a cap of `budget` passed.
errors::Status AppendPageText(std::string_view content, FontResolver& fonts, std::string& out,
                              Budget& budget);

}  // namespace pdftext
