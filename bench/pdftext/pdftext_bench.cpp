// In-process cost of ExtractTotalFromPDF on invoice-like PDFs that this program generates: a
// one-page invoice (Flate-compressed, three fonts: WinAnsi, PDFDocEncoding, Identity-H with a
// ToUnicode map) and a 20-page statement of the same kind.
//
//   pdftext_bench --write-inputs DIR   writes invoice-1page.pdf and statement-20pages.pdf
//   pdftext_bench [benchmark flags]    times ExtractTotalFromPDF on both (google benchmark)
//   pdftext_bench --processes TOOL FILE RUNS
//       whole-process times of `TOOL --totals FILE`, `pdftotext -q FILE -` and
//       `mutool draw -q -F txt -o /dev/null FILE`, run in turn so that a change of machine load
//       falls on all three alike; prints the median and minimum wall and CPU times and ratios
//   pdftext_bench --bombs TOOL DIR
//       writes the hostile PDFs of the reader's tests at full size into DIR and runs
//       `TOOL --totals FILE` on each: wall and CPU time, peak memory, and the error it ends with
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fakes/pdf/bombs.h"
#include "fakes/pdf/writer.h"
#include "vadudo/vadudo.h"

namespace {

using fakes::pdf::Builder;

// One page's content: header, twenty invoice lines, and on the last page the footer and totals.
std::string PageContent(int page, int pages) {
  std::string c =
      "q 0.9 g 40 760 515 30 re f Q\nBT /F1 14 Tf 50 770 Td (FACTURE N\\260 2024-0315-" +
      std::to_string(page) + ") Tj ET\n";
  c += "BT /F2 9 Tf 50 740 Td (Vadudo T\\351l\\351com, 12 rue de la Paix, 75002 Paris) Tj T* "
       "(Client : Soci\\351t\\351 Exemple SARL) Tj ET\n";
  for (int line = 0; line < 20; ++line) {
    const int y = 700 - 22 * line;
    c += "BT /F2 9 Tf 50 " + std::to_string(y) + " Td (Abonnement fibre pro ligne " +
         std::to_string(page * 100 + line) + ") Tj 300 0 Td [(1)-20(2)] TJ 60 0 Td (49,90) Tj " +
         "60 0 Td <00030004000500060007> Tj ET\n";
  }
  c += "BT /F2 8 Tf 270 30 Td (Page n\\260 " + std::to_string(page % 10) + ") Tj ET\n";
  if (page == pages) {
    c += "BT /F1 10 Tf 380 120 Td (1\\200234,56) Tj ET BT /F1 10 Tf 460 120 Td (1\\200028,80) Tj "
         "ET BT /F1 10 Tf 520 120 Td (Total) Tj ET\n";
  }
  return c;
}

std::string Invoice(int pages) {
  Builder b;
  const int win = b.Add(fakes::pdf::WinAnsiFont());
  const int doc = b.Add(fakes::pdf::FontWithEncoding(""));
  const int map = b.AddStream(
      fakes::pdf::CMap("<0000> <FFFF>", "<0003> <0031>\n<0004> <0032>", "<0005> <0007> <0033>"));
  const int uni =
      b.Add(fakes::pdf::FontWithEncoding("/Encoding /Identity-H /ToUnicode " + Builder::Ref(map)));
  const std::string res = "<< /Font << /F1 " + Builder::Ref(win) + " /F2 " + Builder::Ref(doc) +
                          " /F3 " + Builder::Ref(uni) + " >> >>";
  std::vector<Builder::Page> list;
  for (int p = 1; p <= pages; ++p) list.push_back({PageContent(p, pages), res});
  return fakes::pdf::RewriteWithQpdf(b.Pages(list), fakes::pdf::How(fakes::pdf::Crypt::kNone));
}

void WriteInputs(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "invoice-1page.pdf", std::ios::binary) << Invoice(1);
  std::ofstream(dir / "statement-20pages.pdf", std::ios::binary) << Invoice(20);
}

std::filesystem::path g_inputs;

void BM_ExtractTotalFromPDF(benchmark::State& state, const char* name) {
  const std::string path = (g_inputs / name).string();
  for (auto _ : state) {
    auto totals = vadudo::ExtractTotalFromPDF(path);
    if (!totals) {
      state.SkipWithError(totals.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(totals->ttc);
  }
}
BENCHMARK_CAPTURE(BM_ExtractTotalFromPDF, invoice_1page, "invoice-1page.pdf")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExtractTotalFromPDF, statement_20pages, "statement-20pages.pdf")
    ->Unit(benchmark::kMicrosecond);

struct Sample {
  double wallMs;
  double cpuMs;
  long maxRssKb;
};

// Runs argv once with its output thrown away (standard error into `err`); returns its wall and
// CPU (user + system) time.
Sample RunOnce(const std::vector<std::string>& argv, const char* err = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err, O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  const auto end = std::chrono::steady_clock::now();
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          ms(ru.ru_utime) + ms(ru.ru_stime), ru.ru_maxrss};
}

int RunBombs(const std::string& tool, const std::filesystem::path& dir) {
  const std::vector<std::pair<std::string, std::function<std::string()>>> bombs = {
      {"inflates-to-2GiB", [] { return fakes::pdf::InflationBomb(2ull << 30); }},
      {"objstm-inflates-to-2GiB", [] { return fakes::pdf::ObjectStreamBomb(2ull << 30); }},
      {"xref-stream-inflates-to-2GiB", [] { return fakes::pdf::XrefStreamBomb(2ull << 30); }},
      {"page-listed-a-million-times", [] { return fakes::pdf::PageListBomb(1000, 1000000); }},
      {"million-empty-tree-nodes", [] { return fakes::pdf::EmptyTreeBomb(1000); }},
      {"code-mapped-to-1MiB", [] { return fakes::pdf::MappedTextBomb(1 << 20, 1000); }},
      {"4000-fonts", [] { return fakes::pdf::FontsBomb(4000); }},
      {"50000-codespace-ranges", [] { return fakes::pdf::CodespaceBomb(50000, 100000); }},
      {"1GiB-of-text", [] { return fakes::pdf::TextBomb(1ull << 30); }},
  };
  std::filesystem::create_directories(dir);
  std::printf("%-30s %10s %10s %10s %10s  %s\n", "bomb", "file", "wall", "cpu", "peak RSS",
              "error");
  for (const auto& [name, make] : bombs) {
    const auto path = (dir / (name + ".pdf")).string();
    const std::string bytes = make();
    std::ofstream(path, std::ios::binary) << bytes;
    const auto err = (dir / (name + ".err")).string();
    const Sample s = RunOnce({tool, "--totals", path}, err.c_str());
    std::ifstream in(err);
    std::string message;
    std::getline(in, message);
    std::printf("%-30s %8zu B %7.0f ms %7.0f ms %7ld MiB  %s\n", name.c_str(), bytes.size(),
                s.wallMs, s.cpuMs, s.maxRssKb / 1024, message.c_str());
  }
  return 0;
}

int CompareProcesses(const std::string& tool, const std::string& file, int runs) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"tallybridge-pdftext", {tool, "--totals", file}},
      {"pdftotext", {"pdftotext", "-q", file, "-"}},
      {"mutool", {"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", file}},
  };
  std::vector<std::vector<Sample>> samples(commands.size());
  for (int i = 0; i < runs + 5; ++i) {
    for (size_t k = 0; k < commands.size(); ++k) {
      const size_t c = (k + i) % commands.size();
      const Sample s = RunOnce(commands[c].second);
      if (i >= 5) samples[c].push_back(s);  // the first rounds warm the caches
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> wall_median, wall_min, cpu_median;
  for (const auto& list : samples) {
    std::vector<double> wall, cpu;
    for (const auto& s : list) {
      wall.push_back(s.wallMs);
      cpu.push_back(s.cpuMs);
    }
    wall_median.push_back(median(wall));
    wall_min.push_back(*std::min_element(wall.begin(), wall.end()));
    cpu_median.push_back(median(cpu));
  }
  std::printf("%-20s %12s %12s %12s   (%d runs each, interleaved)\n", "command", "wall median",
              "wall min", "cpu median", runs);
  for (size_t c = 0; c < commands.size(); ++c) {
    std::printf("%-20s %9.2f ms %9.2f ms %9.2f ms\n", commands[c].first.c_str(), wall_median[c],
                wall_min[c], cpu_median[c]);
  }
  for (size_t c = 1; c < commands.size(); ++c) {
    std::printf(
        "%s / tallybridge-pdftext: %.2fx (wall median), %.2fx (wall min), %.2fx (cpu median)\n",
        commands[c].first.c_str(), wall_median[c] / wall_median[0], wall_min[c] / wall_min[0],
        cpu_median[c] / cpu_median[0]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-inputs") {
    WriteInputs(argv[2]);
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--bombs") return RunBombs(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--processes") {
    return CompareProcesses(argv[2], argv[3], std::atoi(argv[4]));
  }
  char dir[] = "/tmp/pdftext-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  g_inputs = dir;
  WriteInputs(g_inputs);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_inputs);
  return 0;
}
