// Build-time generator: turns glyphlist.txt into a sorted C++ table of name to UTF-8 text.
// Usage: glyphlist_gen INPUT OUTPUT
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

void AppendUtf8(unsigned long cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: glyphlist_gen INPUT OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto semi = line.find(';');
    if (semi == std::string::npos) {
      std::cerr << "bad line: " << line << "\n";
      return 1;
    }
    std::istringstream codes(line.substr(semi + 1));
    std::string utf8, hex;
    while (codes >> hex) AppendUtf8(std::stoul(hex, nullptr, 16), utf8);
    if (utf8.empty()) {
      std::cerr << "bad line: " << line << "\n";
      return 1;
    }
    entries.emplace_back(line.substr(0, semi), utf8);
  }
  std::sort(entries.begin(), entries.end());
  std::ofstream out(argv[2]);
  out << "// Generated from glyphlist.txt by glyphlist_gen; do not edit.\n"
         "#include \"pdftext/glyphlist.h\"\n\n#include <algorithm>\n#include <iterator>\n\n"
         "namespace pdftext {\nnamespace {\n\n"
         "struct Glyph {\n  std::string_view name;\n  std::string_view utf8;\n};\n\n"
         "constexpr Glyph kGlyphs[] = {\n";
  for (const auto& [name, utf8] : entries) {
    out << "    {\"" << name << "\", \"";
    for (unsigned char c : utf8) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out << buf;
    }
    out << "\"},\n";
  }
  out << "};\n\n}  // namespace\n\n"
         "std::string_view GlyphListLookup(std::string_view name) {\n"
         "  const auto* it = std::lower_bound(std::begin(kGlyphs), std::end(kGlyphs), name,\n"
         "      [](const Glyph& g, std::string_view n) { return g.name < n; });\n"
         "  if (it == std::end(kGlyphs) || it->name != name) return {};\n"
         "  return it->utf8;\n}\n\n"
         "static_assert(std::size(kGlyphs) == "
      << entries.size() << ");\n\n}  // namespace pdftext\n";
  return out ? 0 : 1;
}
