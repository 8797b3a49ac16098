// Whole runs of the real tallybridge program against the sandbox's fakes: wall time, the job
// process's peak resident memory and the TCP connections each fake host accepted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace {

struct JobRun {
  int exit_status = -1;
  double seconds = 0;
  double cpu_seconds = 0;  // user + system time of the job process
  double peak_rss_mb = 0;
  std::string err;
};

// A fresh directory removed with its content on destruction.
class WorkDir {
 public:
  WorkDir() {
    char pattern[] = "/tmp/tb-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the job in `dir` with exactly the fakes' settings. The job is started by GNU time: a
// process spawned straight from this one inherits this process's peak memory (the fakes' data
// set) in its own ru_maxrss, while the job forked by the small time process reports only its own.
JobRun RunJob(const sandbox::Sandbox& fakes, const std::filesystem::path& dir) {
  std::vector<std::string> env = {"LOG_LEVEL=info"};
  for (const auto& [key, value] : fakes.JobSettings()) env.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge";
  std::string err_path = (dir.parent_path() / (dir.filename().string() + ".err")).string();
  std::string usage_path = (dir.parent_path() / (dir.filename().string() + ".usage")).string();
  std::string time_program = "/usr/bin/time";
  std::string format_flag = "-f";
  std::string format = "%M %U %S";
  std::string output_flag = "-o";
  std::vector<char*> argv = {
      time_program.data(), format_flag.data(), format.data(), output_flag.data(),
      usage_path.data(),   program.data(),     nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  JobRun run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int spawned =
      posix_spawn(&pid, time_program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      run.exit_status = WEXITSTATUS(status);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The last line of time's output: peak resident kilobytes, user and system seconds.
    std::ifstream usage(usage_path);
    std::string line, last;
    while (std::getline(usage, line)) {
      if (!line.empty()) last = line;
    }
    std::istringstream fields(last);
    double kilobytes = 0, user = 0, system = 0;
    fields >> kilobytes >> user >> system;
    run.peak_rss_mb = kilobytes / 1024.0;
    run.cpu_seconds = user + system;
    std::filesystem::remove(usage_path);
  }
  std::ifstream in(err_path);
  std::ostringstream text;
  text << in.rdbuf();
  run.err = text.str();
  std::filesystem::remove(err_path);
  return run;
}

// Wall time depends on what else the machine runs; the job's CPU time shows its own share.
void Report(benchmark::State& state, const sandbox::Sandbox& fakes, double peak_rss_mb,
            double cpu_seconds) {
  sandbox::ConnectionCounts connections = fakes.Connections();
  state.counters["peak_rss_MB"] = peak_rss_mb;
  state.counters["job_cpu_s"] = cpu_seconds;
  state.counters["conn_portal"] = static_cast<double>(connections.portal);
  state.counters["conn_pdf"] = static_cast<double>(connections.pdf);
  state.counters["conn_salesforce"] = static_cast<double>(connections.salesforce);
  state.counters["conn_teams"] = static_cast<double>(connections.teams);
}

// 100 client accounts of 10 new invoices each: 1,000 complete imports.
void BM_ImportHundredAccounts(benchmark::State& state) {
  double peak = 0;
  for (auto _ : state) {
    sandbox::Sandbox fakes(sandbox::ScaleData(100, 10, 0), sandbox::Settings{});
    fakes.Start();
    WorkDir dir;
    JobRun run = RunJob(fakes, dir.path());
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peak_rss_mb);
    size_t imported = fakes.received().files.size();
    if (run.exit_status != 0 || imported != 1000) {
      state.SkipWithError(("run failed or incomplete: " + run.err.substr(0, 2000)).c_str());
      break;
    }
    Report(state, fakes, peak, run.cpu_seconds);
  }
}
BENCHMARK(BM_ImportHundredAccounts)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

// No accounts; 100,000 stored invoice records read over 50 pages of 2,000.
void BM_LoadHundredThousandStored(benchmark::State& state) {
  sandbox::Settings settings;
  settings.page_size = 2000;
  sandbox::Sandbox fakes(sandbox::ScaleData(0, 0, 100'000), settings);
  fakes.Start();
  double peak = 0;
  for (auto _ : state) {
    fakes.ResetConnections();
    WorkDir dir;
    JobRun run = RunJob(fakes, dir.path());
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peak_rss_mb);
    if (run.exit_status != 0) {
      state.SkipWithError(("run failed: " + run.err.substr(0, 2000)).c_str());
      break;
    }
    Report(state, fakes, peak, run.cpu_seconds);
  }
}
BENCHMARK(BM_LoadHundredThousandStored)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
