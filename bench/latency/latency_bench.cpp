// Whole runs of the real job against the sandbox's fakes through a proxy that adds a round trip
// of latency to every exchange, in both Salesforce write modes: wall time, requests per service,
// Salesforce calls per new invoice and the serial floor (requests x round trip).
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fakes/services.h"
#include "latency_proxy.h"
#include "test_support.h"

namespace {

struct Outcome {
  int exit_status = -1;
  double seconds = 0;
  std::string err;
};

// "host:port" of an address.
std::string HostOf(const std::string& url) {
  std::string rest = url.substr(url.find("//") + 2);
  return rest.substr(0, rest.find('/'));
}

Outcome RunJob(const fakes::Services& fakes, const std::string& proxy, const std::string& mode) {
  // Every fake is reached through the proxy, loopback included.
  std::vector<std::string> env = {"LOG_LEVEL=warn", "http_proxy=" + proxy,
                                  "no_proxy=", "NO_PROXY=", "SALESFORCE_WRITE=" + mode};
  for (const auto& [key, value] : fakes.JobSettings()) env.push_back(key + "=" + value);
  testsupport::TempDir dir;
  Outcome out;
  auto start = std::chrono::steady_clock::now();
  testsupport::ProcessResult result = testsupport::RunProcess(
      {std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"}, dir.path(), env);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.exit_status = result.exit_status;
  out.err = std::move(result.err);
  return out;
}

struct Row {
  int rtt_ms;
  std::string mode;
  double seconds;
  std::map<std::string, size_t> perService;
  size_t total = 0;
  size_t imported = 0;
  size_t sfFixed = 0;
  size_t sfPerInvoice = 0;
  bool ok = false;
};

Row Measure(int accounts, int invoices, int rtt, const std::string& mode) {
  fakes::Services fakes(fakes::ScaleData(accounts, invoices, 0), fakes::Settings{});
  fakes.Start();
  latency::LatencyProxy proxy{std::chrono::milliseconds(rtt)};
  proxy.Start();
  Outcome run = RunJob(fakes, proxy.Url(), mode);

  const std::map<std::string, std::string> services = {
      {HostOf(fakes.PortalBaseUrl()), "portal"},
      {HostOf(fakes.PdfHostUrl()), "pdf"},
      {HostOf(fakes.SalesforceUrl()), "salesforce"},
      {HostOf(fakes.TeamsUrl(fakes.settings().teams)), "teams"},
  };
  Row row;
  row.rtt_ms = rtt;
  row.mode = mode;
  row.seconds = run.seconds;
  for (const auto& [host, target] : proxy.Targets()) {
    auto s = services.find(host);
    std::string name = s == services.end() ? "other" : s->second;
    ++row.perService[name];
    ++row.total;
    if (name != "salesforce") continue;
    // The login and the queries are made once per run, whatever the number of invoices.
    bool fixed = target.find("/query") != std::string::npos ||
                 target.find("/services/Soap/") != std::string::npos ||
                 target.find("/oauth2/") != std::string::npos;
    ++(fixed ? row.sfFixed : row.sfPerInvoice);
  }
  row.imported = fakes.received().files.size();
  row.ok = run.exit_status == 0 && row.imported == static_cast<size_t>(accounts * invoices);
  if (!row.ok) {
    fmt::print(stderr, "{} ms {}: exit {}, {} of {} imported\n{}\n", rtt, mode, run.exit_status,
               row.imported, accounts * invoices, run.err.substr(0, 3000));
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int accounts = argc > 1 ? std::atoi(argv[1]) : 20;
  int invoices = argc > 2 ? std::atoi(argv[2]) : 10;
  std::vector<int> rtts;
  for (int i = 3; i < argc; ++i) rtts.push_back(std::atoi(argv[i]));
  if (rtts.empty()) rtts = {0, 20, 50};
  if (accounts <= 0 || invoices <= 0 || accounts * invoices > 10'000) {
    fmt::print(stderr, "usage: latency_bench [ACCOUNTS INVOICES [RTT_MS...]] (at most 10,000)\n");
    return 2;
  }
  fmt::print("{} accounts x {} new invoices; every exchange held back by the round trip\n",
             accounts, invoices);
  fmt::print("{:>6} {:>9} {:>8} {:>9} {:>6} {:>5} {:>5} {:>5} {:>9} {:>12} {:>8}\n", "rtt_ms",
             "mode", "wall_s", "floor_s", "total", "portal", "pdf", "sf", "sf_fixed", "sf_per_inv",
             "teams");
  bool allOK = true;
  for (int rtt : rtts) {
    std::map<std::string, double> wall;
    for (const std::string mode : {"steps", "composite"}) {
      Row r = Measure(accounts, invoices, rtt, mode);
      allOK = allOK && r.ok;
      wall[mode] = r.seconds;
      double perInvoice =
          r.imported == 0 ? 0
                          : static_cast<double>(r.sfPerInvoice) / static_cast<double>(r.imported);
      fmt::print("{:>6} {:>9} {:>8.2f} {:>9.2f} {:>6} {:>5} {:>5} {:>5} {:>9} {:>12.2f} {:>8}{}\n",
                 rtt, mode, r.seconds, static_cast<double>(r.total) * rtt / 1000.0, r.total,
                 r.perService["portal"], r.perService["pdf"], r.perService["salesforce"], r.sfFixed,
                 perInvoice, r.perService["teams"], r.ok ? "" : "  FAILED");
      std::fflush(stdout);
    }
    fmt::print("{:>6} composite is {:.2f}x as fast as steps\n", rtt,
               wall["composite"] > 0 ? wall["steps"] / wall["composite"] : 0.0);
  }
  return allOK ? 0 : 1;
}
