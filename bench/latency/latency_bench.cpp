// Whole runs of the real job against the sandbox's fakes through a proxy that adds a round trip
// of latency to every exchange.
//   latency_bench [ACCOUNTS INVOICES [RTT_MS...]]
//     both Salesforce write modes: wall time, requests per service, Salesforce calls per new
//     invoice and the serial floor (requests x round trip).
//   latency_bench --inflight [--runs 1,2,3] [--values 1,4,8] [--rtt MS]
//     the runs below with each TALLYBRIDGE_INFLIGHT value: wall time, serial floor, requests,
//     connections and most requests at once per host, the job's peak memory, its exit status
//     and whether the fake org holds exactly what it should; then the goals.
//   latency_bench --self-check [--rtt MS] [--clients N]
//     N clients at once through the proxy, to show that it delays each one on its own.
#include <fmt/format.h>

#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/services.h"
#include "latency_proxy.h"
#include "test_support.h"

namespace {

struct Outcome {
  int exitStatus = -1;
  double seconds = 0;
  // The job's own: it is started by latency_peak_rss (see peak_rss.cpp).
  double peakRssMb = 0;
  double cpuSeconds = 0;  // user + system
  std::string err;
};

// "host:port" of an address.
std::string HostOf(const std::string& url) {
  std::string rest = url.substr(url.find("//") + 2);
  return rest.substr(0, rest.find('/'));
}

Outcome RunJob(const fakes::Services& fakes, const std::string& proxy,
               const std::vector<std::string>& extraEnv) {
  // Every fake is reached through the proxy, loopback included.
  std::vector<std::string> env = {"LOG_LEVEL=warn", "http_proxy=" + proxy,
                                  "no_proxy=", "NO_PROXY="};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  for (const auto& [key, value] : fakes.JobSettings()) env.push_back(key + "=" + value);
  testsupport::TempDir dir;
  testsupport::TempDir io;
  std::string usagePath = (io / "usage").string();
  Outcome out;
  auto start = std::chrono::steady_clock::now();
  testsupport::ProcessResult result = testsupport::RunProcess(
      {LATENCY_PEAK_RSS, usagePath, std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"},
      dir.path(), env);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.exitStatus = result.exitStatus;
  out.err = std::move(result.err);
  if (std::filesystem::exists(usagePath)) {
    std::istringstream usage(testsupport::ReadFile(usagePath));
    double kilobytes = 0;
    usage >> kilobytes >> out.cpuSeconds;
    out.peakRssMb = kilobytes / 1024.0;
  }
  return out;
}

// The service each fake's "host:port" stands for.
std::map<std::string, std::string> ServiceNames(const fakes::Services& fakes) {
  return {
      {HostOf(fakes.PortalBaseUrl()), "portal"},
      {HostOf(fakes.PdfHostUrl()), "pdf"},
      {HostOf(fakes.SalesforceUrl()), "salesforce"},
      {HostOf(fakes.TeamsUrl(fakes.settings().teams)), "teams"},
  };
}

std::string NameOf(const std::map<std::string, std::string>& names, const std::string& host) {
  auto s = names.find(host);
  return s == names.end() ? "other" : s->second;
}

int Usage() {
  fmt::print(stderr,
             "usage: latency_bench [ACCOUNTS INVOICES [RTT_MS...]]\n"
             "       latency_bench --inflight [--runs 1,2,3] [--values 1,4,8] [--rtt MS]\n"
             "       latency_bench --self-check [--rtt MS] [--clients N]\n"
             "runs: 1 = 20 x 10 new invoices, composite; 2 = the same, steps; 3 = 200 accounts, "
             "nothing new, 20,000 stored records\n");
  return 2;
}

// ---- The table of both write modes ----

struct Row {
  int rttMs;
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
  Outcome run = RunJob(fakes, proxy.Url(), {"SALESFORCE_WRITE=" + mode});

  const std::map<std::string, std::string> services = ServiceNames(fakes);
  Row row;
  row.rttMs = rtt;
  row.mode = mode;
  row.seconds = run.seconds;
  // One at a time, every call a run makes whatever its invoices (the login, the describes, the
  // accounts, the stored invoices and their mends) comes before the first invoice list.
  bool listed = false;
  for (const auto& [host, target] : proxy.Targets()) {
    std::string name = NameOf(services, host);
    ++row.perService[name];
    ++row.total;
    if (name == "portal") listed = true;
    if (name != "salesforce") continue;
    ++(listed ? row.sfPerInvoice : row.sfFixed);
  }
  row.imported = fakes.received().files.size();
  row.ok = run.exitStatus == 0 && row.imported == static_cast<size_t>(accounts * invoices);
  if (!row.ok) {
    fmt::print(stderr, "{} ms {}: exit {}, {} of {} imported\n{}\n", rtt, mode, run.exitStatus,
               row.imported, accounts * invoices, run.err.substr(0, 3000));
  }
  return row;
}

int ModesTable(int accounts, int invoices, std::vector<int> rtts) {
  if (rtts.empty()) rtts = {0, 20, 50};
  if (accounts <= 0 || invoices <= 0 || accounts * invoices > 10'000) {
    fmt::print(stderr, "at most 10,000 invoices\n");
    return Usage();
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

// ---- The proxy's self-check ----

// `clients` clients, each on its own kept-alive connection, send two requests each at the same
// moment through the proxy. A proxy that delays them one after the other takes 2 x clients
// round trips; one that delays each on its own takes two.
bool SelfCheck(int rtt, int clients) {
  fakes::Host host;
  host.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  host.Start();
  latency::LatencyProxy proxy{std::chrono::milliseconds(rtt)};
  proxy.Start();
  std::string proxyUrl = proxy.Url();
  int proxyPort = std::stoi(proxyUrl.substr(proxyUrl.rfind(':') + 1));

  constexpr int kRounds = 2;
  std::barrier ready(clients + 1);
  std::vector<int> answered(clients, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", host.port());
      client.set_proxy("127.0.0.1", proxyPort);
      client.set_keep_alive(true);
      ready.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        auto res = client.Get("/ping");
        if (res && res->status == 200 && res->body == "pong") ++answered[c];
      }
    });
  }
  ready.arrive_and_wait();
  auto start = std::chrono::steady_clock::now();
  for (auto& t : threads) t.join();
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  int total = 0;
  for (int a : answered) total += a;
  size_t peak = 0;
  for (const auto& [name, n] : proxy.PeakInFlight()) peak = std::max(peak, n);
  size_t viaProxy = proxy.Connections();
  size_t atHost = host.Connections();
  // Two round trips and some slack for the machine; far below the serial figure.
  bool ok = total == clients * kRounds && ms < kRounds * rtt + 0.5 * rtt + 20 &&
            peak == static_cast<size_t>(clients) && viaProxy == static_cast<size_t>(clients) &&
            atHost == static_cast<size_t>(clients);
  fmt::print(
      "proxy self-check: {} clients x {} requests at once, {} ms each: {:.0f} ms (one at a time: "
      "{} ms), {} of {} answered, at most {} in flight, {} connections to the proxy, {} to the "
      "host: {}\n",
      clients, kRounds, rtt, ms, clients * kRounds * rtt, total, clients * kRounds, peak, viaProxy,
      atHost, ok ? "ok" : "FAILED");
  std::fflush(stdout);
  return ok;
}

// ---- The runs of TALLYBRIDGE_INFLIGHT ----

struct RunSpec {
  int number;
  std::string title;
  int accounts;
  int invoices;
  bool nothingNew;   // every listed invoice is already stored, with its file
  std::string mode;  // SALESFORCE_WRITE; empty: the job's default
};

const std::vector<RunSpec>& Runs() {
  static const std::vector<RunSpec> runs = {
      {1, "20 accounts x 10 new invoices, composite", 20, 10, false, "composite"},
      {2, "20 accounts x 10 new invoices, steps", 20, 10, false, "steps"},
      {3, "200 accounts, nothing new, 20,000 stored records", 200, 100, true, ""},
  };
  return runs;
}

fakes::DataSet DataFor(const RunSpec& spec) {
  fakes::DataSet data = fakes::ScaleData(spec.accounts, spec.invoices, 0);
  if (!spec.nothingNew) return data;
  // Each client's portal list is the invoices the org already holds, so that every one of
  // them is looked up among the stored records and none is imported.
  int n = 0;
  for (const fakes::Account& account : data.accounts) {
    for (const fakes::Invoice& invoice : account.invoices) {
      data.stored.push_back({"", fmt::format("FV-{:06}", ++n), account.id, invoice.id, invoice.date,
                             static_cast<double>(invoice.htCents) / 100.0,
                             static_cast<double>(invoice.ttcCents) / 100.0, true});
    }
  }
  return data;
}

// What the fake org should hold after the run; empty when it does.
std::string CheckOrg(const RunSpec& spec, const fakes::Services& fakes) {
  const fakes::Salesforce& org = fakes.salesforce();
  fakes::Received received = fakes.received();
  if (!received.unexpected.empty()) return "unexpected request " + received.unexpected.front();
  if (spec.nothingNew) {
    if (!received.created.empty() || !received.files.empty() || !received.links.empty()) {
      return fmt::format("{} records, {} files, {} links made", received.created.size(),
                         received.files.size(), received.links.size());
    }
    return "";
  }
  // With several invoices in progress at once, a record may get another invoice's totals or
  // file: each one is checked against its own invoice.
  std::map<std::string, std::string> bytesOf;
  for (const fakes::UploadedFile& file : org.Files()) bytesOf[file.documentId] = file.bytes;
  size_t wrong = 0;
  std::string first;
  auto fault = [&](std::string what) {
    if (wrong++ == 0) first = std::move(what);
  };
  for (const fakes::Account& account : fakes.data().accounts) {
    for (const fakes::Invoice& invoice : account.invoices) {
      std::vector<fakes::FactureRecord> records = org.RecordsFor(invoice.id);
      std::vector<std::string> files =
          records.size() == 1 ? org.LinkedDocuments(records[0].id) : std::vector<std::string>{};
      if (records.size() != 1 || files.size() != 1) {
        fault(fmt::format("{}: {} records, {} files", invoice.id, records.size(), files.size()));
      } else if (records[0].compte != account.id ||
                 std::abs(records[0].ht - static_cast<double>(invoice.htCents) / 100.0) > 0.005 ||
                 std::abs(records[0].ttc - static_cast<double>(invoice.ttcCents) / 100.0) > 0.005) {
        fault(fmt::format("{}: record of another account or with other totals", invoice.id));
      } else if (bytesOf[files[0]] != fakes.PdfFor(invoice.id)) {
        fault(fmt::format("{}: the file is not its PDF", invoice.id));
      }
    }
  }
  size_t expected = static_cast<size_t>(spec.accounts) * static_cast<size_t>(spec.invoices);
  if (wrong > 0) return fmt::format("{} invoices wrong, first {}", wrong, first);
  if (received.created.size() != expected || received.files.size() != expected) {
    return fmt::format("{} records and {} files made for {} invoices", received.created.size(),
                       received.files.size(), expected);
  }
  return "";
}

struct InflightRow {
  double seconds = 0;
  double floorSeconds = 0;
  std::map<std::string, size_t> requests;
  std::map<std::string, size_t> peak;
  fakes::ConnectionCounts connections;
  size_t proxyConnections = 0;
  double peakRssMb = 0;
  double cpuSeconds = 0;
  int exitStatus = -1;
  std::string wrong;  // empty when the org holds what it should
  bool ok() const { return exitStatus == 0 && wrong.empty(); }
};

InflightRow MeasureInflight(const RunSpec& spec, int inflight, int rtt) {
  fakes::Services fakes(DataFor(spec), fakes::Settings{});
  fakes.Start();
  latency::LatencyProxy proxy{std::chrono::milliseconds(rtt)};
  proxy.Start();
  std::vector<std::string> env = {"TALLYBRIDGE_INFLIGHT=" + std::to_string(inflight)};
  if (!spec.mode.empty()) env.push_back("SALESFORCE_WRITE=" + spec.mode);
  Outcome run = RunJob(fakes, proxy.Url(), env);

  InflightRow row;
  row.seconds = run.seconds;
  row.peakRssMb = run.peakRssMb;
  row.cpuSeconds = run.cpuSeconds;
  row.exitStatus = run.exitStatus;
  const std::map<std::string, std::string> services = ServiceNames(fakes);
  size_t total = 0;
  for (const auto& [host, target] : proxy.Targets()) {
    ++row.requests[NameOf(services, host)];
    ++total;
  }
  row.floorSeconds = static_cast<double>(total) * rtt / 1000.0;
  for (const auto& [host, n] : proxy.PeakInFlight()) {
    size_t& peak = row.peak[NameOf(services, host)];
    peak = std::max(peak, n);
  }
  row.connections = fakes.Connections();
  row.proxyConnections = proxy.Connections();
  row.wrong = CheckOrg(spec, fakes);
  if (!row.ok()) {
    fmt::print(stderr, "run {} with {} in flight: exit {}, {}\n{}\n", spec.number, inflight,
               run.exitStatus, row.wrong.empty() ? "the org holds what it should" : row.wrong,
               run.err.substr(0, 3000));
  }
  return row;
}

std::string PerService(const std::map<std::string, size_t>& counts) {
  auto at = [&](const char* name) {
    auto it = counts.find(name);
    return it == counts.end() ? size_t{0} : it->second;
  };
  return fmt::format("{}/{}/{}/{}", at("portal"), at("pdf"), at("salesforce"), at("teams"));
}

std::optional<std::vector<int>> ParseList(std::string_view text) {
  std::vector<int> values;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string item(text.substr(0, comma));
    char* end = nullptr;
    long v = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0') return std::nullopt;
    values.push_back(static_cast<int>(v));
    text = comma == std::string_view::npos ? "" : text.substr(comma + 1);
  }
  if (values.empty()) return std::nullopt;
  return values;
}

int InflightTable(std::vector<int> runs, std::vector<int> values, int rtt) {
  if (!SelfCheck(rtt, 8)) {
    fmt::print(stderr, "the proxy does not serve connections at once: figures would be its own\n");
    return 1;
  }
  fmt::print(
      "every exchange held back by {} ms; requests, connections and most requests at once "
      "per host as portal/pdf/salesforce/teams\n",
      rtt);
  fmt::print("{:<50} {:>8} {:>7} {:>7} {:>16} {:>13} {:>10} {:>5} {:>7} {:>6} {:>4}  {}\n", "run",
             "inflight", "wall_s", "floor_s", "requests", "connections", "at_once", "proxy",
             "rss_MB", "cpu_s", "exit", "result");
  std::map<std::pair<int, int>, InflightRow> rows;
  bool allOK = true;
  for (int number : runs) {
    const RunSpec& spec = Runs()[static_cast<size_t>(number - 1)];
    for (int inflight : values) {
      InflightRow r = MeasureInflight(spec, inflight, rtt);
      allOK = allOK && r.ok();
      fakes::ConnectionCounts c = r.connections;
      fmt::print(
          "{:<50} {:>8} {:>7.2f} {:>7.2f} {:>16} {:>13} {:>10} {:>5} {:>7.1f} {:>6.2f} {:>4}  {}\n",
          fmt::format("{}. {}", spec.number, spec.title), inflight, r.seconds, r.floorSeconds,
          PerService(r.requests),
          fmt::format("{}/{}/{}/{}", c.portal, c.pdf, c.salesforce, c.teams), PerService(r.peak),
          r.proxyConnections, r.peakRssMb, r.cpuSeconds, r.exitStatus,
          r.ok() ? "right" : "WRONG: " + (r.wrong.empty() ? "exit status" : r.wrong));
      std::fflush(stdout);
      rows[{number, inflight}] = r;
    }
  }

  // The time goals are set for a round trip of 50 ms.
  constexpr int kGoalRtt = 50;
  auto goal = [&](int run, double limit, const char* what) {
    auto it = rows.find({run, 8});
    if (it == rows.end() || rtt != kGoalRtt) {
      fmt::print("goal: {} at {} ms in {:.0f} s or less: not measured\n", what, kGoalRtt, limit);
      return;
    }
    const InflightRow& r = it->second;
    bool met = r.ok() && r.seconds <= limit;
    fmt::print("goal: {} at {} ms in {:.0f} s or less: {:.2f} s{}: {}\n", what, kGoalRtt, limit,
               r.seconds, r.ok() ? "" : " (result wrong)", met ? "met" : "NOT met");
  };
  goal(1, 8, "20 x 10 new invoices, composite, 8 in flight");
  goal(3, 2, "200 accounts, nothing new, 8 in flight");
  bool measured = false;
  for (int number : runs) {
    auto one = rows.find({number, 1});
    auto eight = rows.find({number, 8});
    if (one == rows.end() || eight == rows.end()) continue;
    measured = true;
    double ratio = one->second.peakRssMb > 0 ? eight->second.peakRssMb / one->second.peakRssMb : 0;
    fmt::print(
        "goal: run {} peak memory with 8 in flight at most twice that with 1: {:.1f} MB "
        "against {:.1f} MB ({:.2f}x): {}\n",
        number, eight->second.peakRssMb, one->second.peakRssMb, ratio,
        ratio > 0 && ratio <= 2.0 ? "met" : "NOT met");
  }
  if (!measured) fmt::print("goal: peak memory with 8 against 1: not measured (needs 1 and 8)\n");
  return allOK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 &&
      (std::string_view(argv[1]) == "--inflight" || std::string_view(argv[1]) == "--self-check")) {
    bool selfCheck = std::string_view(argv[1]) == "--self-check";
    std::vector<int> runs = {1, 2, 3};
    std::vector<int> values = {1, 4, 8};
    int rtt = 50;
    int clients = 8;
    for (int i = 2; i < argc; ++i) {
      std::string_view flag = argv[i];
      if (i + 1 >= argc) return Usage();
      std::optional<std::vector<int>> list = ParseList(argv[++i]);
      if (!list) return Usage();
      if (flag == "--runs" && !selfCheck) {
        runs = *list;
      } else if (flag == "--values" && !selfCheck) {
        values = *list;
      } else if (flag == "--rtt" && list->size() == 1) {
        rtt = list->front();
      } else if (flag == "--clients" && selfCheck && list->size() == 1) {
        clients = list->front();
      } else {
        return Usage();
      }
    }
    for (int r : runs) {
      if (r < 1 || r > static_cast<int>(Runs().size())) return Usage();
    }
    for (int v : values) {
      if (v < 1) return Usage();
    }
    if (rtt < 0 || clients < 1) return Usage();
    if (selfCheck) return SelfCheck(rtt, clients) ? 0 : 1;
    return InflightTable(runs, values, rtt);
  }
  int accounts = argc > 1 ? std::atoi(argv[1]) : 20;
  int invoices = argc > 2 ? std::atoi(argv[2]) : 10;
  std::vector<int> rtts;
  for (int i = 3; i < argc; ++i) rtts.push_back(std::atoi(argv[i]));
  return ModesTable(accounts, invoices, rtts);
}
