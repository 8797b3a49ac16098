// Whole runs of the real program against the shared fakes: a small data set and the job run to
// its end with the fakes' settings.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fakes/services.h"
#include "test_support.h"

namespace e2e {

inline const std::string kAccount = "001SBX000000000001";

inline fakes::Invoice NewInvoice(const std::string& id) {
  fakes::Invoice invoice;
  invoice.id = id;
  invoice.num = "N" + id;
  invoice.date = "15/03/2024";
  invoice.periode = "03/2024";
  invoice.htCents = 10000;
  invoice.ttcCents = 12000;
  return invoice;
}

// The fakes' settings, then `extra` ("KEY=value"), which win.
inline std::vector<std::string> JobEnv(const fakes::Services& fakes,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {"TZ=UTC"};
  for (const auto& [key, value] : fakes.JobSettings()) env.push_back(key + "=" + value);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct JobRun {
  int status = -1;  // the exit status, or 128 + the signal that ended the job
  std::string err;
};

// Runs the job to its end in `dir` (made if missing); its standard output must stay empty.
inline JobRun RunJob(const fakes::Services& fakes, const std::filesystem::path& dir,
                     const std::vector<std::string>& extra = {}) {
  std::filesystem::create_directories(dir);
  auto result = testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"}, dir,
                                        JobEnv(fakes, extra));
  EXPECT_EQ(result.out, "");
  return {result.exitStatus, result.err};
}

// Whether `route` of the fake org has had `calls` calls within 5 s.
inline bool WaitForCalls(const fakes::Salesforce& sf, const char* route, size_t calls) {
  for (int i = 0; i < 500; ++i) {
    if (sf.host().Calls(route) >= calls) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Every invoice of the data set: one record, one linked document.
inline void ExpectEachInvoiceOnceWithItsFile(fakes::Services& fakes, const std::string& context) {
  for (const fakes::Account& account : fakes.data().accounts) {
    for (const fakes::Invoice& invoice : account.invoices) {
      auto records = fakes.salesforce().RecordsFor(invoice.id);
      ASSERT_EQ(records.size(), 1u) << context << ": " << invoice.id;
      EXPECT_EQ(fakes.salesforce().LinkedDocuments(records[0].id).size(), 1u)
          << context << ": " << invoice.id;
    }
  }
}

// The job started in `dir`, without waiting for it; its standard error goes to `errPath` (by
// default job.err beside `dir`).
class Job {
 public:
  Job(const std::filesystem::path& dir, const std::vector<std::string>& env,
      std::filesystem::path errPath = {})
      : errPath_(errPath.empty() ? dir / "../job.err" : std::move(errPath)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
      const std::string binary = std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge";
      std::vector<char*> argv = {const_cast<char*>(binary.c_str()), nullptr};
      std::vector<char*> envp;
      for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Job() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  // The exit status, or 128 + the signal that ended it.
  int Wait() {
    if (status_ >= 0) return status_;
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }
  std::string Err() const {
    std::ifstream in(errPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path errPath_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace e2e
