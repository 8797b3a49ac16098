// Hostile PDFs: small files that cost a naive reader gigabytes or minutes. Tests show that the
// reader refuses each with a clear error; the benchmark measures what refusing them costs.
#pragma once

#include <cstdint>
#include <string>

namespace fakes::pdf {

// One page whose content stream, Flate-compressed twice, inflates to `inflated` zero bytes
// (2 GiB fits in about 4 KB).
std::string InflationBomb(std::uint64_t inflated);

// A page tree that lists one page `fanout` x `fanout` times through `fanout` references to one
// node of `fanout` references; /Count says so (1000 gives a million pages in about 12 KB).
std::string PageListBomb(int fanout, long long declared_count);

// A page tree of empty /Pages nodes, `fanout` x `fanout` of them, under a root declaring one page.
std::string EmptyTreeBomb(int fanout);

// A ToUnicode map (Flate-compressed) that maps code <01> to `textBytes` bytes of UTF-16 text,
// shown `shows` times.
std::string MappedTextBomb(std::uint64_t textBytes, int shows);

// `fonts` distinct fonts sharing one two-byte ToUnicode map, each selected once by Tf.
std::string FontsBomb(int fonts);

// A ToUnicode map with `ranges` one-byte codespace ranges, and content that shows `shows` bytes.
std::string CodespaceBomb(int ranges, int shows);

// Content (Flate-compressed) that shows a little more than `textBytes` bytes of text, 256 bytes
// per code through a ToUnicode map.
std::string TextBomb(std::uint64_t textBytes);

// The catalog inside an object stream (found through a cross-reference stream) that, Flate-
// compressed twice, inflates to `inflated` bytes.
std::string ObjectStreamBomb(std::uint64_t inflated);

// A cross-reference stream that, Flate-compressed twice, inflates to `inflated` bytes: qpdf
// decodes it whole while opening the file.
std::string XrefStreamBomb(std::uint64_t inflated);

}  // namespace fakes::pdf
