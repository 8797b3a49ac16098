#include "vadudo/totals.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "logging/log.h"
#include "pdftext/pdftext.h"

namespace vadudo {
namespace {

// Group 1 swallows a page footer's digit so that it is not read as the TTC's first digit; "€" is
// the thousands separator and the comma the decimal one.
constexpr char kPattern[] =
    "(Page n\u00b0 \\d{1})?(-?\\d{1,3}(?:\u20ac\\d{3})*,\\d{2})(-?\\d{1,3}(?:\u20ac\\d{3})*,\\d{2})"
    "Total";
static_assert(sizeof(kPattern) - 1 == 82);

constexpr std::string_view kEuro = "\u20ac";
constexpr double kTaxFactor = 1.2;
constexpr double kScale = 100;
constexpr double kTolerance = 0.02;

// A text in double quotes with special characters escaped, as Go's %q writes it.
std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\a':
        q += "\\a";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\v':
        q += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          q += fmt::format("\\x{:02x}", c);
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  return q + "\"";
}

errors::Result<double> ParseAmount(std::string_view group) {
  std::string text;
  for (size_t i = 0; i < group.size();) {
    if (group.substr(i).starts_with(kEuro)) {
      i += kEuro.size();
    } else {
      text += group[i++];
    }
  }
  std::string number = text;
  for (char& c : number) {
    if (c == ',') c = '.';
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) {
    const auto why = ec != std::errc()
                         ? std::make_error_code(ec).message()
                         : std::make_error_code(std::errc::invalid_argument).message();
    return errors::Fail(fmt::format("impossible de convertir {} en float64: {}", Quote(text), why));
  }
  return value;
}

}  // namespace

errors::Result<Totals> TotalsFromText(std::string_view text, const std::string& filename) {
  static const RE2 pattern(kPattern);
  re2::StringPiece ttc_group, ht_group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, nullptr, &ttc_group,
                         &ht_group)) {
    return errors::Fail(fmt::format(
        "impossible d'extraire deux nombres d\u00e9cimaux \u00e0 partir du fichier '{}'",
        filename));
  }
  auto ttc = ParseAmount(std::string_view(ttc_group.data(), ttc_group.size()));
  if (!ttc) return std::unexpected(std::move(ttc.error()));
  auto ht = ParseAmount(std::string_view(ht_group.data(), ht_group.size()));
  if (!ht) return std::unexpected(std::move(ht.error()));
  Totals totals{*ttc, *ht};
  if (totals.ttc == totals.ht) return totals;
  const double calc_ttc = std::round(kTaxFactor * totals.ht * kScale) / kScale;
  if (calc_ttc > totals.ttc + kTolerance || calc_ttc < totals.ttc - kTolerance) {
    logging::Logf(logging::Level::kDebug, "TTC ({:.2f}) != HT ({:.2f}) * 1.2 ({:.2f})", totals.ttc,
                  totals.ht, calc_ttc);
    totals.ttc = calc_ttc;
  }
  return totals;
}

errors::Result<Totals> ExtractTotalFromPDF(const std::string& filename) {
  auto doc = pdftext::Document::Open(filename);
  if (!doc) {
    return errors::Fail(
        fmt::format("impossible d'ouvrir le fichier '{}': {}", filename, doc.error().message()));
  }
  // The document closes its file on every way out from here.
  auto text = doc->PlainText();
  if (!text) {
    return errors::Fail(
        fmt::format("impossible de lire le fichier '{}': {}", filename, text.error().message()));
  }
  return TotalsFromText(*text, filename);
}

}  // namespace vadudo
