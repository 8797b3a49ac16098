#include "pdf_builder.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>

namespace pdftest {

int PdfBuilder::Add(std::string body) {
  objects_.push_back(std::move(body));
  return static_cast<int>(objects_.size());
}

int PdfBuilder::AddStream(const std::string& data, const std::string& extra_dict) {
  return Add("<< /Length " + std::to_string(data.size()) + " " + extra_dict + " >>\nstream\n" +
             data + "\nendstream");
}

int PdfBuilder::Reserve() { return Add("null"); }

void PdfBuilder::Set(int number, std::string body) { objects_.at(number - 1) = std::move(body); }

std::string PdfBuilder::Build(int root, const std::string& header) const {
  std::string out = header + "%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects_.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " + Ref(root) +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string PdfBuilder::Pages(const std::vector<Page>& pages) {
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

std::string RewriteWithQpdf(const std::string& pdf, const Rewrite& how) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("input", pdf.data(), pdf.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setStaticID(true);
  w.setObjectStreamMode(how.object_streams ? qpdf_o_generate : qpdf_o_disable);
  const char* user = how.user_password.c_str();
  const char* owner = how.owner_password.c_str();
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

}  // namespace pdftest
