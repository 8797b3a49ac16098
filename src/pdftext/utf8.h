// UTF-8 output helpers shared by every decoding: code points, pass-through bytes, UTF-16BE.
#pragma once

#include <string>
#include <string_view>

namespace pdftext {

inline constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(char32_t cp, std::string& out);

// Copies valid UTF-8 sequences as they are; each byte outside a valid sequence gives U+FFFD.
void AppendValidUtf8(std::string_view bytes, std::string& out);

// Surrogate pairs combine; a lone surrogate or an odd last byte gives U+FFFD.
void AppendUtf16BE(std::string_view bytes, std::string& out);

}  // namespace pdftext
