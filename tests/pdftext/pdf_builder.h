// Small PDFs made by the tests themselves: hand-written objects with computed xref offsets, and
// rewrites through qpdf (object and cross-reference streams, compression, encryption).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pdftest {

class PdfBuilder {
 public:
  // Adds an object and returns its number; Reserve() and Set() allow forward references.
  int Add(std::string body);
  int AddStream(const std::string& data, const std::string& extra_dict = "");
  int Reserve();
  void Set(int number, std::string body);
  static std::string Ref(int number) { return std::to_string(number) + " 0 R"; }

  // The file, with `root` as the catalog.
  std::string Build(int root, const std::string& header = "%PDF-1.4\n") const;

  struct Page {
    std::string content;
    std::string resources;  // a dictionary's text, or empty for none
  };
  // A catalog and a flat page tree over `pages`, then Build().
  std::string Pages(const std::vector<Page>& pages);

 private:
  std::vector<std::string> objects_;
};

// Font dictionaries as the tests use them.
std::string WinAnsiFont();
std::string MacRomanFont();
std::string FontWithEncoding(const std::string& encoding_entry);  // e.g. "/Encoding /Foo"

// A ToUnicode CMap stream's data with the given codespace, bfchar and bfrange lines.
std::string CMap(const std::string& codespace, const std::string& bfchar,
                 const std::string& bfrange = "");

enum class Crypt { kNone, kRc4_40, kRc4_128, kAes128, kAes256 };
struct Rewrite {
  bool object_streams = false;  // object streams and a cross-reference stream
  Crypt crypt = Crypt::kNone;
  std::string user_password;
  std::string owner_password = "owner";
};
inline Rewrite How(Crypt crypt, bool object_streams = false, std::string user = "",
                   std::string owner = "owner") {
  Rewrite r;
  r.object_streams = object_streams;
  r.crypt = crypt;
  r.user_password = std::move(user);
  r.owner_password = std::move(owner);
  return r;
}
// The file written again by qpdf; streams come out Flate-compressed.
std::string RewriteWithQpdf(const std::string& pdf, const Rewrite& how);

}  // namespace pdftest
