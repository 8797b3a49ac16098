// Shared test doubles: the fakes' loopback host under its older name, captured
// standard error, temporary folders and scoped environment variables.
#pragma once

#include <httplib.h>

#include "fakes/host.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent on the request line, query included
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const;
};

// The fakes' loopback host under its older name: register handlers on server(), then Start().
// New tests use fakes::Host directly (routes with names, scripted faults).
class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  fakes::Host& server() { return host_; }
  void Start() { host_.Start(); }
  void Stop() { host_.Stop(); }
  int port() const { return host_.port(); }
  std::string BaseUrl() const { return host_.BaseUrl(); }

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests() { host_.ClearRequests(); }
  // TCP connections the server has accepted that carried at least one request.
  size_t Connections() const { return host_.Connections(); }

 private:
  fakes::Host host_;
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
  int savedFd_ = -1;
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
  int exitStatus = -1;
  std::string out;
  std::string err;
};
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                         const std::vector<std::string>& env);

}  // namespace testsupport
