#include "fakes/pdf/writer.h"

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <fmt/format.h>

namespace fakes::pdf {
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

}  // namespace

int Builder::Add(std::string body) {
  objects_.push_back(std::move(body));
  return static_cast<int>(objects_.size());
}

int Builder::AddStream(const std::string& data, const std::string& extra_dict) {
  return Add("<< /Length " + std::to_string(data.size()) + " " + extra_dict + " >>\nstream\n" +
             data + "\nendstream");
}

int Builder::Reserve() { return Add("null"); }

void Builder::Set(int number, std::string body) { objects_.at(number - 1) = std::move(body); }

std::string Builder::Build(int root, const std::string& header) const {
  // The second line's high bytes mark the file as binary for transfer tools.
  std::string out = header + "%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects_.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects_[i]);
  }
  const size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
  for (size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root {} >>\nstartxref\n{}\n%%EOF\n",
                     objects_.size() + 1, Ref(root), xref);
  return out;
}

std::string Builder::Pages(const std::vector<Page>& pages) {
  const int tree = Reserve();
  std::string kids;
  for (const auto& p : pages) {
    const int content = AddStream(p.content);
    std::string page = "<< /Type /Page /Parent " + Ref(tree) + " /MediaBox [0 0 595 842]";
    if (!p.resources.empty()) page += " /Resources " + p.resources;
    page += " /Contents " + Ref(content) + " >>";
    kids += Ref(Add(page)) + " ";
  }
  Set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  const int catalog = Add("<< /Type /Catalog /Pages " + Ref(tree) + " >>");
  return Build(catalog);
}

std::string WinAnsiFont() { return FontWithEncoding("/Encoding /WinAnsiEncoding"); }
std::string MacRomanFont() { return FontWithEncoding("/Encoding /MacRomanEncoding"); }

std::string FontWithEncoding(const std::string& encoding_entry) {
  return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica " + encoding_entry + " >>";
}

std::string CMap(const std::string& codespace, const std::string& bfchar,
                 const std::string& bfrange) {
  std::string s =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n" +
      codespace + "\nendcodespacerange\n";
  if (!bfchar.empty()) s += "1 beginbfchar\n" + bfchar + "\nendbfchar\n";
  if (!bfrange.empty()) s += "1 beginbfrange\n" + bfrange + "\nendbfrange\n";
  return s + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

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

std::string FormatAmount(std::int64_t cents) {
  std::string sign = cents < 0 ? "-" : "";
  std::uint64_t value =
      cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  std::string units = std::to_string(value / 100);
  std::string grouped;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i > 0 && (units.size() - i) % 3 == 0) grouped += "€";
    grouped += units[i];
  }
  return fmt::format("{}{},{:02}", sign, grouped, value % 100);
}

std::string OnePageInvoice(const std::vector<Line>& lines) {
  std::string content = "BT\n/F1 11 Tf\n14 TL\n56 790 Td\n";
  for (const Line& line : lines) {
    content += LiteralString(ToWinAnsi(line.text));
    content += line.glued ? " Tj\n" : " Tj T*\n";
  }
  content += "ET\n";
  Builder b;
  const int font = b.Add(WinAnsiFont());
  return b.Pages({{content, "<< /Font << /F1 " + Builder::Ref(font) + " >> >>"}});
}

std::string RewriteWithQpdf(const std::string& pdf, const Rewrite& how) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("input", pdf.data(), pdf.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setStaticID(true);
  w.setObjectStreamMode(how.objectStreams ? qpdf_o_generate : qpdf_o_disable);
  const char* user = how.userPassword.c_str();
  const char* owner = how.ownerPassword.c_str();
  switch (how.crypt) {
    case Crypt::kNone:
      break;
    case Crypt::kRc4_40:
      w.setR2EncryptionParametersInsecure(user, owner, true, true, true, true);
      break;
    case Crypt::kRc4_128:
      w.setR3EncryptionParametersInsecure(user, owner, true, true, true, true, true, true,
                                          qpdf_r3p_full);
      break;
    case Crypt::kAes128:
      w.setR4EncryptionParametersInsecure(user, owner, true, true, true, true, true, true,
                                          qpdf_r3p_full, true, true);
      break;
    case Crypt::kAes256:
      w.setR6EncryptionParameters(user, owner, true, true, true, true, true, true, qpdf_r3p_full,
                                  true);
      break;
  }
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

std::string Deflate(const std::string& data) {
  Pl_Buffer sink("deflated");
  Pl_Flate flate("deflate", &sink, Pl_Flate::a_deflate);
  flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  flate.finish();
  auto buf = sink.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

}  // namespace fakes::pdf
