// The totals read from an invoice's plain text: the text-level half of ExtractTotalFromPDF,
// apart so that tests and the fuzzer can reach it without a PDF.
#pragma once

#include <string>
#include <string_view>

#include "vadudo/vadudo.h"

namespace vadudo {

// Finds the TTC, HT and "Total" run in `text`, converts both amounts and replaces a TTC that
// disagrees with 1.2 x HT by more than 0.02. `filename` only appears in error messages.
errors::Result<Totals> TotalsFromText(std::string_view text, const std::string& filename);

}  // namespace vadudo
