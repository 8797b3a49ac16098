// Debian's prometheus-node-exporter reads the file that a real run of the job wrote under the
// service's umask, as the exporter's own user where the test may switch to it: the job's series
// are there and the exporter reports no scrape error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/services.h"
#include "test_support.h"

namespace {

const char* const kExporter = "/usr/bin/prometheus-node-exporter";

// A port that was free a moment ago on 127.0.0.1.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// The exporter with the textfile collector alone, on 127.0.0.1; stopped on destruction.
class Exporter {
 public:
  explicit Exporter(const std::filesystem::path& textfiles) {
    // Another program may take the port between FreePort and the exporter's bind: try again.
    for (int attempt = 0; attempt < 5 && body_.empty(); ++attempt) {
      Stop();
      port_ = FreePort();
      Spawn(textfiles);
      body_ = FirstScrape();
    }
  }
  ~Exporter() { Stop(); }
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  const std::string& metrics() const { return body_; }

 private:
  void Spawn(const std::filesystem::path& textfiles) {
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    const std::string dir = "--collector.textfile.directory=" + textfiles.string();
    // Looked up before fork: the child only calls async-signal-safe functions.
    const passwd* prometheus = ::getuid() == 0 ? ::getpwnam("prometheus") : nullptr;
    const uid_t uid = prometheus != nullptr ? prometheus->pw_uid : ::getuid();
    const gid_t gid = prometheus != nullptr ? prometheus->pw_gid : ::getgid();
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (prometheus != nullptr &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    ::execl(kExporter, kExporter, listen.c_str(), "--collector.disable-defaults",
            "--collector.textfile", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  // The first /metrics answer, or "" when the exporter ended or never answered.
  std::string FirstScrape() {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(1));
    for (int i = 0; i < 200; ++i) {
      if (auto res = client.Get("/metrics"); res && res->status == 200) return res->body;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "";
      }
      // Waiting for a program to start listening, not for a retry policy.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int port_ = 0;
  pid_t pid_ = -1;
  std::string body_;
};

// Sample lines "name{labels} value" by name and labels; comments left out.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : saved(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved); }
  mode_t saved;
};

struct ScrapeCase {
  const char* name;
  bool loginRefused;
  int wantStatus;
  bool wantSuccess;  // a last success time other than 0
  const char* wantDelivered;
};

TEST(NodeExporterTest, ScrapesTheJobsSeriesWithoutError) {
  if (!std::filesystem::exists(kExporter)) {
    GTEST_SKIP() << kExporter << " is not installed (scripts/install-deps.sh installs it)";
  }
  const ScrapeCase cases[] = {
      {"a complete run", false, 0, true, "1"},
      // The first run of a new installation fails: the alert on the last success must see 0.
      {"a failed first run", true, 1, false, "0"},
  };
  for (const ScrapeCase& c : cases) {
    fakes::Services fakes(fakes::DemoData(), fakes::Settings{});
    if (c.loginRefused) {
      fakes.Fail("login", 0, fakes::Answer(500, fakes::SoapFault("sf:INVALID_LOGIN", "refused")));
    }
    fakes.Start();
    testsupport::TempDir work, textfiles;
    // The exporter's user must reach the directory, as the package's metrics directory allows.
    std::filesystem::permissions(
        textfiles.path(),
        std::filesystem::perms::others_read | std::filesystem::perms::others_exec |
            std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
        std::filesystem::perm_options::add);
    const auto file = textfiles / "tallybridge.prom";
    std::vector<std::string> env = {"TZ=UTC", "METRICS_FILE=" + file.string()};
    for (const auto& [key, value] : fakes.JobSettings()) env.push_back(key + "=" + value);
    testsupport::ProcessResult run;
    {
      // The service's umask.
      ScopedUmask umask(0077);
      run = testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"},
                                    work.path(), env);
    }
    ASSERT_EQ(run.exitStatus, c.wantStatus) << c.name << "\n" << run.err;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;

    Exporter exporter(textfiles.path());
    ASSERT_FALSE(exporter.metrics().empty()) << c.name << ": the exporter never answered";
    auto samples = Samples(exporter.metrics());
    EXPECT_EQ(samples["node_textfile_scrape_error"], "0") << c.name << "\n" << exporter.metrics();
    EXPECT_EQ(samples["tallybridge_last_run_exit_status"], std::to_string(c.wantStatus)) << c.name;
    EXPECT_EQ(samples["tallybridge_last_run_report_delivered"], c.wantDelivered) << c.name;
    ASSERT_TRUE(samples.contains("tallybridge_last_success_timestamp_seconds"))
        << c.name << "\n"
        << exporter.metrics();
    EXPECT_EQ(std::stod(samples["tallybridge_last_success_timestamp_seconds"]) > 0, c.wantSuccess)
        << c.name;
    // The counts are the run's: every record the fake holds now was imported by it.
    if (c.wantStatus == 0) {
      EXPECT_EQ(samples["tallybridge_last_run_invoices_imported"],
                std::to_string(fakes.received().created.size()))
          << c.name;
      EXPECT_NE(samples["tallybridge_last_run_invoices_failed"], "0") << c.name;
    }
    // The exporter saw the file itself, with its time.
    EXPECT_TRUE(samples.contains("node_textfile_mtime_seconds{file=\"" + file.string() + "\"}") ||
                samples.contains("node_textfile_mtime_seconds{file=\"tallybridge.prom\"}"))
        << c.name << "\n"
        << exporter.metrics();
  }
}

}  // namespace
