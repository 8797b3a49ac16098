// tallybridge-sandbox: the fake portal, PDF host, Salesforce and Teams webhook as one program,
// so the job can be run locally without any real service.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/jwt_keys.h"
#include "fakes/services.h"

namespace {

constexpr std::string_view kUsageHead = R"(Usage: tallybridge-sandbox [OPTION]...
Serves a fake Vadudo portal, a fake host of its invoice PDFs, a fake Salesforce and a fake
Teams webhook on 127.0.0.1 (one free port each), for running build/tallybridge locally.
Writes the job's settings, serves until stopped, then prints what the fakes received:
records created, files uploaded, links, the Teams message and the TCP connections each
fake host accepted.

The built-in data set has three client accounts: new invoices, one already stored, one
without a document, one whose PDF is missing (404) and one whose PDF holds no totals. The fake
Salesforce has the objects, fields and permission set of the metadata in salesforce-org/, as
built in; --revoke and --retype show how the job answers an org set up otherwise
(tallybridge --check names each problem).

Options:
  --env FILE         write the job's settings to FILE as "export KEY='value'" lines (a .env
                     file the job reads from its working directory, or a file to source);
                     without it they are printed on standard output
  --accounts N       generated data set: N client accounts (replaces the built-in one)
  --invoices M       with the generated data set: M new invoices per account (default 10)
  --stored K         with the generated data set: K invoice records already stored
  --page-size P      records per SOQL query page (default 2000)
  --auth KIND        login the settings select: password (SOAP, default),
                     client_credentials or jwt_bearer (OAuth); the fake accepts all three.
                     With jwt_bearer the sandbox makes a key pair: the org checks the
                     assertions with its certificate, and the private key is written
                     (mode 0600) beside the --env file, else in the working directory, as
                     tallybridge-sandbox.key
  --api-usage N/M    the org has counted N API calls of its daily allocation of M before
                     the run (default 0/100000): N near M less the job's reserve shows the
                     job stop on it
  --teams KIND       webhook the settings select: connector (answers "1", default) or
                     workflow (Adaptive Card, answers 202)
  --guard on|off     whether the org marks Vadudo_Facture_Id__c Unique, refusing a second
                     record of an invoice with DUPLICATE_VALUE (default on)
  --revoke RIGHT     take one right away from the job's permission set before the org reads
                     it: OBJECT.FIELD:read (the field is hidden), OBJECT.FIELD:edit (read
                     only), or OBJECT:read, OBJECT:create, OBJECT:edit; may be given several
                     times. Example: --revoke Facture_Vadudo__c.Total_HT__c:edit
  --retype FIELD:TYPE
                     give one field of the shipped metadata another type: OBJECT.FIELD:TYPE with
                     TYPE Text, TextArea, Number, Currency, Percent, Date, DateTime, Checkbox,
                     Lookup, Picklist or Email; Facture_Vadudo__c.Name:Text makes the name field
                     a required Text. Example: --retype Facture_Vadudo__c.DateFacture__c:Date
  --fail ROUTE:CALL:KIND
                     make the CALLth request to ROUTE (counted from 1, or * for every one)
                     fail as KIND; may be given several times
  --run-for SECONDS  stop after SECONDS
  --until-eof        stop when standard input ends
  -h, --help         show this help
It always stops on SIGINT or SIGTERM.

ROUTE is one of:
    invoices     portal: a client's invoice list (GET Factures/{client})
    invoice      portal: an invoice's link request (GET Facture/{num})
    pdf          PDF host: an invoice's PDF
    login        Salesforce: SOAP login
    token        Salesforce: OAuth token (client credentials, JWT bearer)
    query        Salesforce: a query's first page
    query-more   Salesforce: a query's next page
    create       Salesforce: create a Facture_Vadudo__c record
    upload       Salesforce: create a ContentVersion (the PDF)
    read         Salesforce: read a record (GET sobjects/TYPE/ID)
    link         Salesforce: create a ContentDocumentLink
    patch        Salesforce: update a record (PATCH)
    composite    Salesforce: POST composite
    describe     Salesforce: describe an object (GET sobjects/TYPE/describe)
    teams        Teams: the webhook post
KIND is one of:
)";

constexpr std::string_view kUsageTail = R"(
Example, from the source tree after building (the job's second upload answers 503 once):
  mkdir -p /tmp/tb
  build/tallybridge-sandbox --env /tmp/tb/.env --fail upload:2:503 --run-for 60 &
  sleep 1; (cd /tmp/tb && "$OLDPWD/build/tallybridge"); kill %1
)";

struct FailOption {
  std::string route;
  int call = 0;
  fakes::Fault fault;
};

struct Options {
  std::optional<std::string> envFile;
  std::optional<int> accounts;
  int invoices = 10;
  int stored = 0;
  fakes::Settings settings;
  std::vector<FailOption> failures;
  std::optional<double> runFor;
  bool untilEof = false;
};

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// ROUTE:CALL:KIND; nothing when a part is unknown.
std::optional<FailOption> ParseFail(std::string_view text) {
  auto first = text.find(':');
  auto last = text.rfind(':');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  FailOption failure;
  failure.route = text.substr(0, first);
  std::string_view call = text.substr(first + 1, last - first - 1);
  if (call != "*" && (!ParseNumber(call, failure.call) || failure.call < 1)) return std::nullopt;
  auto routes = fakes::Services::Routes();
  if (std::find(routes.begin(), routes.end(), failure.route) == routes.end()) return std::nullopt;
  auto fault = fakes::FaultNamed(text.substr(last + 1));
  if (!fault) return std::nullopt;
  failure.fault = std::move(*fault);
  return failure;
}

// Parses the command line; nullopt after printing the help or an error.
std::optional<Options> ParseArgs(int argc, char** argv, int& status) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsageHead << fakes::FaultKindsHelp() << kUsageTail;
      status = 0;
      return std::nullopt;
    }
    if (arg == "--until-eof") {
      options.untilEof = true;
      continue;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "tallybridge-sandbox: unknown option or missing value: {}\n", arg);
      status = 2;
      return std::nullopt;
    }
    std::string_view value = argv[++i];
    bool ok = true;
    int number = 0;
    if (arg == "--env") {
      options.envFile = std::string(value);
    } else if (arg == "--accounts") {
      ok = ParseNumber(value, number);
      options.accounts = number;
    } else if (arg == "--invoices") {
      ok = ParseNumber(value, options.invoices);
    } else if (arg == "--stored") {
      ok = ParseNumber(value, options.stored);
    } else if (arg == "--page-size") {
      ok = ParseNumber(value, options.settings.pageSize) && options.settings.pageSize > 0;
    } else if (arg == "--auth") {
      ok = value == "password" || value == "client_credentials" || value == "jwt_bearer";
      options.settings.auth = value == "password"     ? fakes::Auth::kPassword
                              : value == "jwt_bearer" ? fakes::Auth::kJwtBearer
                                                      : fakes::Auth::kClientCredentials;
    } else if (arg == "--api-usage") {
      auto slash = value.find('/');
      ok = slash != std::string_view::npos &&
           ParseNumber(value.substr(0, slash), options.settings.apiUsed) &&
           ParseNumber(value.substr(slash + 1), options.settings.apiAllocation) &&
           options.settings.apiAllocation > 0;
    } else if (arg == "--teams") {
      ok = value == "connector" || value == "workflow";
      options.settings.teams =
          value == "connector" ? fakes::TeamsKind::kConnector : fakes::TeamsKind::kWorkflow;
    } else if (arg == "--guard") {
      ok = value == "on" || value == "off";
      options.settings.uniqueFactureId = value == "on";
    } else if (arg == "--revoke" || arg == "--retype") {
      auto change =
          fakes::ParseMetadataChange(arg == "--revoke" ? fakes::MetadataChange::Kind::kRevoke
                                                       : fakes::MetadataChange::Kind::kRetype,
                                     value);
      ok = change.has_value();
      if (ok) options.settings.orgChanges.push_back(std::move(*change));
    } else if (arg == "--fail") {
      auto failure = ParseFail(value);
      ok = failure.has_value();
      if (ok) options.failures.push_back(std::move(*failure));
    } else if (arg == "--run-for") {
      double seconds = 0;
      ok = ParseNumber(value, seconds);
      options.runFor = seconds;
    } else {
      ok = false;
    }
    if (!ok) {
      fmt::print(stderr, "tallybridge-sandbox: bad option {} {} (see --help)\n", arg, value);
      status = 2;
      return std::nullopt;
    }
  }
  return options;
}

// Written beside and renamed into place, so a reader never sees half a file.
bool WriteEnvFile(const std::string& path, const std::string& text) {
  std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  return !ec;
}

// Blocks until SIGINT or SIGTERM, the end of standard input (with untilEof) or the time
// limit.
void WaitForStop(int signal_fd, const Options& options) {
  auto deadline = options.runFor ? std::optional(std::chrono::steady_clock::now() +
                                                 std::chrono::duration<double>(*options.runFor))
                                 : std::nullopt;
  bool watch_stdin = options.untilEof;
  while (true) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timeout = static_cast<int>(left.count());
    }
    int n = ::poll(fds, watch_stdin ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[0].revents != 0) return;
    if (watch_stdin && fds[1].revents != 0) {
      char buffer[4096];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  std::optional<Options> options = ParseArgs(argc, argv, status);
  if (!options) return status;

  // Blocked before the server threads start, so only the signal descriptor receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("tallybridge-sandbox: signalfd");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  if (options->settings.auth == fakes::Auth::kJwtBearer) {
    std::filesystem::path dir =
        options->envFile ? std::filesystem::path(*options->envFile).parent_path() : "";
    std::filesystem::path keyFile =
        std::filesystem::absolute(dir.empty() ? "." : dir) / "tallybridge-sandbox.key";
    try {
      fakes::KeyPair pair = fakes::MakeKeyPair();
      if (!fakes::WritePrivateKey(keyFile.string(), pair.privateKeyPem)) {
        fmt::print(stderr, "tallybridge-sandbox: cannot write {}\n", keyFile.string());
        return 1;
      }
      options->settings.sfCertificate = std::move(pair.certificatePem);
      options->settings.sfPrivateKeyFile = keyFile.lexically_normal().string();
    } catch (const std::exception& e) {
      fmt::print(stderr, "tallybridge-sandbox: {}\n", e.what());
      return 1;
    }
  }

  fakes::DataSet data =
      options->accounts ? fakes::ScaleData(*options->accounts, options->invoices, options->stored)
                        : fakes::DemoData();
  std::unique_ptr<fakes::Services> services;
  try {
    services = std::make_unique<fakes::Services>(std::move(data), options->settings);
  } catch (const std::exception& e) {
    // A --revoke or --retype the metadata has no place for.
    fmt::print(stderr, "tallybridge-sandbox: {}\n", e.what());
    ::close(signal_fd);
    return 2;
  }
  fakes::Services& fakes = *services;
  for (const FailOption& failure : options->failures) {
    fakes.Fail(failure.route, failure.call, failure.fault);
  }
  try {
    fakes.Start();
  } catch (const std::exception& e) {
    fmt::print(stderr, "tallybridge-sandbox: {}\n", e.what());
    ::close(signal_fd);
    return 1;
  }
  fmt::print(stderr,
             "tallybridge-sandbox: portal {}, PDF host {}, Salesforce {}, Teams {}\n"
             "tallybridge-sandbox: serving until SIGINT/SIGTERM{}{}\n",
             fakes.PortalBaseUrl(), fakes.PdfHostUrl(), fakes.SalesforceUrl(),
             fakes.TeamsUrl(options->settings.teams), options->untilEof ? ", end of input" : "",
             options->runFor ? fmt::format(" or {} s", *options->runFor) : "");
  std::string env = fakes::EnvFile(fakes);
  if (options->envFile) {
    if (!WriteEnvFile(*options->envFile, env)) {
      fmt::print(stderr, "tallybridge-sandbox: cannot write {}\n", *options->envFile);
      ::close(signal_fd);
      return 1;
    }
  } else {
    std::cout << env << std::flush;
  }

  WaitForStop(signal_fd, *options);
  ::close(signal_fd);
  fakes.Stop();
  std::cout << "\n" << fakes::Summary(fakes.received(), fakes.Connections()) << std::flush;
  return 0;
}
