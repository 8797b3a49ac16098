#include "fakes/pdf_writer.h"

#include <fmt/format.h>

#include <cstdlib>

namespace fakes {
namespace {

// UTF-8 to Windows-1252 bytes, enough for French invoice text: Latin-1 letters and the euro.
std::string ToWinAnsi(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t cp = 0;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
      cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
      len = 3;
    } else {
      cp = U'?';
    }
    i += len;
    if (cp == U'€') {
      out += '\x80';
    } else if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
    } else {
      out += '?';
    }
  }
  return out;
}

// A PDF literal string: parentheses and backslashes escaped, high bytes as octal escapes so
// the content stream stays printable.
std::string LiteralString(const std::string& bytes) {
  std::string out = "(";
  for (unsigned char c : bytes) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + ")";
}

}  // namespace

std::string FormatAmount(std::int64_t cents) {
  std::string sign = cents < 0 ? "-" : "";
  std::uint64_t value = static_cast<std::uint64_t>(cents < 0 ? -cents : cents);
  std::string units = std::to_string(value / 100);
  std::string grouped;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i > 0 && (units.size() - i) % 3 == 0) grouped += "€";
    grouped += units[i];
  }
  return fmt::format("{}{},{:02}", sign, grouped, value % 100);
}

std::string OnePagePdf(const std::vector<PdfLine>& lines) {
  std::string content = "BT\n/F1 11 Tf\n14 TL\n56 790 Td\n";
  for (const PdfLine& line : lines) {
    content += LiteralString(ToWinAnsi(line.text));
    content += line.glued ? " Tj\n" : " Tj T*\n";
  }
  content += "ET\n";

  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
      "/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
  };
  // The second line's high bytes mark the file as binary for transfer tools.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return pdf;
}

}  // namespace fakes
