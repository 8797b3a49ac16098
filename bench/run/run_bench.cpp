// Whole runs of the real tallybridge program against the sandbox's fakes: wall time, the job
// process's peak resident memory and the TCP connections each fake host accepted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/services.h"
#include "test_support.h"

namespace {

struct JobRun {
  int exitStatus = -1;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system time of the job process
  double peakRssMb = 0;
  std::string err;
};

// Runs the job in `dir` with exactly the fakes' settings. The job is started by GNU time: a
// process spawned straight from this one inherits this process's peak memory (the fakes' data
// set) in its own ru_maxrss, while the job forked by the small time process reports only its own.
JobRun RunJob(const fakes::Services& fakes, const std::filesystem::path& dir) {
  std::vector<std::string> env = {"LOG_LEVEL=info"};
  for (const auto& [key, value] : fakes.JobSettings()) env.push_back(key + "=" + value);
  testsupport::TempDir io;
  std::string usage_path = (io / "usage").string();
  JobRun run;
  auto start = std::chrono::steady_clock::now();
  testsupport::ProcessResult result =
      testsupport::RunProcess({"/usr/bin/time", "-f", "%M %U %S", "-o", usage_path,
                               std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"},
                              dir, env);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exitStatus = result.exitStatus;
  run.err = std::move(result.err);
  // The last line of time's output: peak resident kilobytes, user and system seconds.
  std::istringstream usage(testsupport::ReadFile(usage_path));
  std::string line, last;
  while (std::getline(usage, line)) {
    if (!line.empty()) last = line;
  }
  std::istringstream fields(last);
  double kilobytes = 0, user = 0, system = 0;
  fields >> kilobytes >> user >> system;
  run.peakRssMb = kilobytes / 1024.0;
  run.cpuSeconds = user + system;
  return run;
}

// Wall time depends on what else the machine runs; the job's CPU time shows its own share.
void Report(benchmark::State& state, const fakes::Services& fakes, double peakRssMb,
            double cpuSeconds) {
  fakes::ConnectionCounts connections = fakes.Connections();
  state.counters["peak_rss_MB"] = peakRssMb;
  state.counters["job_cpu_s"] = cpuSeconds;
  state.counters["conn_portal"] = static_cast<double>(connections.portal);
  state.counters["conn_pdf"] = static_cast<double>(connections.pdf);
  state.counters["conn_salesforce"] = static_cast<double>(connections.salesforce);
  state.counters["conn_teams"] = static_cast<double>(connections.teams);
}

// 100 client accounts of 10 new invoices each: 1,000 complete imports.
void BM_ImportHundredAccounts(benchmark::State& state) {
  double peak = 0;
  for (auto _ : state) {
    fakes::Services fakes(fakes::ScaleData(100, 10, 0), fakes::Settings{});
    fakes.Start();
    testsupport::TempDir dir;
    JobRun run = RunJob(fakes, dir.path());
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peakRssMb);
    size_t imported = fakes.received().files.size();
    if (run.exitStatus != 0 || imported != 1000) {
      state.SkipWithError(("run failed or incomplete: " + run.err.substr(0, 2000)).c_str());
      break;
    }
    Report(state, fakes, peak, run.cpuSeconds);
  }
}
BENCHMARK(BM_ImportHundredAccounts)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

// No accounts; 100,000 stored invoice records read over 50 pages of 2,000.
void BM_LoadHundredThousandStored(benchmark::State& state) {
  fakes::Settings settings;
  settings.pageSize = 2000;
  fakes::Services fakes(fakes::ScaleData(0, 0, 100'000), settings);
  fakes.Start();
  double peak = 0;
  for (auto _ : state) {
    fakes.ResetConnections();
    testsupport::TempDir dir;
    JobRun run = RunJob(fakes, dir.path());
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peakRssMb);
    if (run.exitStatus != 0) {
      state.SkipWithError(("run failed: " + run.err.substr(0, 2000)).c_str());
      break;
    }
    Report(state, fakes, peak, run.cpuSeconds);
  }
}
BENCHMARK(BM_LoadHundredThousandStored)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
