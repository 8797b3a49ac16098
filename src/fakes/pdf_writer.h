// Small, real one-page invoice PDFs for the fake PDF host: uncompressed content, one
// WinAnsiEncoding Helvetica font, a correct cross-reference table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fakes {

// An amount in cents as the invoices print it: "€" between groups of three digits, a comma
// before the cents ("1€234,56", "-12,00"). UTF-8.
std::string FormatAmount(std::int64_t cents);

// One line of page text. Lines are shown one after the other, each ended by T*, except that
// `glued` lines are shown by consecutive Tj with no line break (the totals block).
struct PdfLine {
  std::string text;  // UTF-8; characters outside Windows-1252 become "?"
  bool glued = false;
};

// A complete PDF file of one A4 page showing `lines` in order.
std::string OnePagePdf(const std::vector<PdfLine>& lines);

}  // namespace fakes
