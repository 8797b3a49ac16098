// Whole files through the reader and qpdf: each input is written to a file and read as the
// totals extraction reads it. qpdf's headers only build with g++ here, so this target is
// replayed by g++ (under ASan/UBSan in a sanitizer build) over the seeds and mutated copies of
// them: byte flips, truncations, splices, each also with "%%EOF" put back so that qpdf sees it.
//
// Usage: pdftext_file_replay [--mutations N] [--seconds S] PATH...   (files or folders)
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pdftext/pdftext.h"
#include "vadudo/totals.h"

namespace {

std::filesystem::path ScratchFile() {
  static const std::filesystem::path path = [] {
    char dir[] = "/tmp/pdftext-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    return std::filesystem::path(dir) / "input.pdf";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = ScratchFile();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Caps far below the reader's, so that mutated bombs stay cheap and reach each cap; a file
  // read within them is read again as the totals extraction reads it.
  pdftext::Limits limits;
  limits.streamBytes = 1 << 20;
  limits.documentBytes = 4 << 20;
  limits.textBytes = 1 << 20;
  limits.pages = 1000;
  limits.pageTreeNodes = 2000;
  limits.fonts = 64;
  limits.cpu = std::chrono::seconds(2);
  auto doc = pdftext::Document::Open(path, limits);
  if (!doc) return 0;
  auto text = doc->PlainText(limits);
  if (!text && text.error().message().starts_with("pdf too large: ")) return 0;
  (void)vadudo::ExtractTotalFromPDF(path);
  return 0;
}

#ifndef TALLYBRIDGE_LIBFUZZER
namespace {

std::string Mutate(const std::vector<std::string>& seeds, const std::string& seed,
                   std::mt19937& rng) {
  auto pick = [&](size_t n) {
    return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  std::string s = seed;
  switch (pick(5)) {
    case 0:  // flip a few bytes
      for (size_t k = 0, n = 1 + pick(8); k < n && !s.empty(); ++k)
        s[pick(s.size())] ^= static_cast<char>(1 + pick(255));
      break;
    case 1:  // truncate
      s.resize(pick(s.size() + 1));
      break;
    case 2: {  // splice the start of this seed with the end of another
      const std::string& other = seeds[pick(seeds.size())];
      s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
      break;
    }
    case 3: {  // delete a range
      const size_t at = pick(s.size() + 1);
      s.erase(at, pick(64));
      break;
    }
    default: {  // duplicate a range
      const size_t at = pick(s.size() + 1);
      s.insert(at, s.substr(pick(s.size() + 1), pick(64)));
    }
  }
  if (pick(2) == 0) s += "\n%%EOF\n";
  return s;
}

void Run(const std::string& bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  long mutations = 0;
  double seconds = 0;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mutations" && i + 1 < argc) {
      mutations = std::atol(argv[++i]);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::vector<std::filesystem::path> files;
      if (std::filesystem::is_directory(arg)) {
        for (const auto& e : std::filesystem::directory_iterator(arg)) files.push_back(e.path());
      } else {
        files.emplace_back(arg);
      }
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) {
          std::fprintf(stderr, "cannot read %s\n", f.c_str());
          return 1;
        }
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
  }
  for (const auto& s : seeds) Run(s);
  std::mt19937 rng(20240315);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0;
  for (bool more = !seeds.empty(); more;) {
    for (const auto& s : seeds) {
      Run(Mutate(seeds, s, rng));
      ++runs;
    }
    more = seconds > 0 ? std::chrono::steady_clock::now() < deadline
                       : runs < mutations * static_cast<long>(seeds.size());
  }
  std::filesystem::remove_all(ScratchFile().parent_path());
  std::printf("replayed %zu seeds and %ld mutated copies\n", seeds.size(), runs);
  return 0;
}
#endif
