// Shared test doubles: a loopback HTTP server standing for the outside services, captured
// standard error, temporary folders and scoped environment variables.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;    // as sent on the request line, query included
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const;
};

// A real HTTP server on 127.0.0.1 and a free port. Register handlers on server(), then Start().
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  void Start();
  void Stop();
  int port() const { return port_; }
  std::string BaseUrl() const;  // "http://127.0.0.1:PORT"

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // TCP connections the server has accepted that carried at least one request.
  size_t Connections() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::set<std::pair<std::string, int>> peers_;
};

// Redirects the process's standard error (fd 2) to a file until Finish() or destruction.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  std::string Finish();

 private:
  int saved_fd_ = -1;
  std::filesystem::path path_;
  std::optional<std::string> finished_;
};

// A fresh folder removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the life of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path saved_;
};

// Sets (or, with nullopt, unsets) one environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// Runs a program with arguments in `dir`, with exactly `env` as its environment, and returns
// its exit status, standard output and standard error.
struct ProcessResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                         const std::vector<std::string>& env);

}  // namespace testsupport
