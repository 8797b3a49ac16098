// A seeded, randomized fault campaign over the fakes: each trial draws a data set, a write mode,
// a number in flight, one run or two at once in two working directories, one or two faulty
// rounds (several wire faults at once, a SIGKILL or SIGTERM right after a write or at a random
// moment), then one or two clean runs a quarter of an hour later by the org's clock. It runs the
// real program and then checks what the fakes hold: every listed invoice in Salesforce once, with
// one linked file whose bytes are its PDF and temp__c true, no file linked to nothing, no PDF or
// .part file left in a working directory, no run that hangs or ends with an unexpected status.
// A failing schedule is shrunk and printed as the command that replays it.
//
//   e2e_campaign --seeds 1-120 -j 4    the seeds CI runs
//   e2e_campaign --seeds 1-2000 -j 6   the long run
//   e2e_campaign --replay '<schedule>' one schedule, with its logs kept
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/services.h"
#include "fakes/teams.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Schedules

struct FaultSpec {
  std::string route;
  int call = 1;  // counted from the start of its round
  std::string kind;
};

struct KillSpec {
  int signal = 0;     // 0: none; SIGKILL or SIGTERM
  std::string route;  // after this write's call...
  int call = 0;       // ...counted from the round's start; 0: at `afterMs` instead
  int afterMs = 0;
  int victim = 0;  // which run, with two at once
};

struct Round {
  std::vector<FaultSpec> faults;
  KillSpec kill;
};

struct Schedule {
  // One word per account, one letter per invoice: n new, f stored with its file, o stored a day
  // ago without it, u listed without a document.
  std::vector<std::string> accounts;
  std::string mode = "steps";
  int inflight = 1;
  bool two = false;
  int pageSize = 2000;
  std::vector<Round> rounds;
  int clean = 1;
};

// The fault kinds the fakes make on the wire.
const std::vector<std::string> kKinds = {
    "503",   "429",     "401",   "403",  "403-concurrent", "500-stored",
    "delay", "trickle", "reset", "drop", "endless"};

std::optional<fakes::Fault> MakeFault(const std::string& kind) {
  if (kind == "503") return fakes::Unavailable();
  if (kind == "429") return fakes::TooManyRequests(1);
  if (kind == "401") return fakes::SessionExpired();
  if (kind == "403") return fakes::RequestLimit();
  if (kind == "403-concurrent") return fakes::ConcurrentRequestLimit();
  if (kind == "500-stored") return fakes::ErrorAfterStoring();
  if (kind == "delay") return fakes::Delay(700ms);
  if (kind == "trickle") return fakes::Trickle(1ms, 24);
  if (kind == "reset") return fakes::ResetMidBody();
  if (kind == "drop") return fakes::DropAfterStoring();
  if (kind == "endless") return fakes::EndlessBody();
  return std::nullopt;
}

const std::vector<std::string> kWrites = {"create", "upload", "link", "patch"};

std::string Encode(const Schedule& s) {
  std::ostringstream out;
  out << "data=";
  for (std::size_t i = 0; i < s.accounts.size(); ++i) out << (i ? "." : "") << s.accounts[i];
  out << " mode=" << s.mode << " inflight=" << s.inflight << " two=" << (s.two ? 1 : 0)
      << " page=" << s.pageSize;
  for (const Round& r : s.rounds) {
    out << " round=";
    for (std::size_t i = 0; i < r.faults.size(); ++i) {
      const FaultSpec& f = r.faults[i];
      out << (i ? "," : "") << f.route << "@" << f.call << ":" << f.kind;
    }
    if (r.kill.signal != 0) {
      out << "/" << (r.kill.signal == SIGKILL ? "kill" : "term") << ":" << r.kill.victim << ":";
      if (r.kill.call > 0) {
        out << r.kill.route << "@" << r.kill.call;
      } else {
        out << r.kill.afterMs << "ms";
      }
    }
  }
  out << " clean=" << s.clean;
  return out.str();
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, by)) out.push_back(part);
  return out;
}

std::optional<Schedule> Decode(const std::string& text) {
  Schedule s;
  try {
    for (const std::string& word : Split(text, ' ')) {
      if (word.empty()) continue;
      auto eq = word.find('=');
      if (eq == std::string::npos) return std::nullopt;
      std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      if (key == "data") {
        s.accounts = Split(value, '.');
      } else if (key == "mode") {
        s.mode = value;
      } else if (key == "inflight") {
        s.inflight = std::stoi(value);
      } else if (key == "two") {
        s.two = value == "1";
      } else if (key == "page") {
        s.pageSize = std::stoi(value);
      } else if (key == "clean") {
        s.clean = std::stoi(value);
      } else if (key == "round") {
        Round r;
        auto slash = value.find('/');
        std::string faults = value.substr(0, slash);
        for (const std::string& f : Split(faults, ',')) {
          if (f.empty()) continue;
          auto at = f.find('@'), colon = f.find(':');
          if (at == std::string::npos || colon == std::string::npos) return std::nullopt;
          r.faults.push_back(
              {f.substr(0, at), std::stoi(f.substr(at + 1, colon - at - 1)), f.substr(colon + 1)});
          if (!MakeFault(r.faults.back().kind)) return std::nullopt;
        }
        if (slash != std::string::npos) {
          auto parts = Split(value.substr(slash + 1), ':');
          if (parts.size() != 3) return std::nullopt;
          r.kill.signal = parts[0] == "kill" ? SIGKILL : SIGTERM;
          r.kill.victim = std::stoi(parts[1]);
          if (parts[2].ends_with("ms")) {
            r.kill.afterMs = std::stoi(parts[2]);
          } else {
            auto at = parts[2].find('@');
            if (at == std::string::npos) return std::nullopt;
            r.kill.route = parts[2].substr(0, at);
            r.kill.call = std::stoi(parts[2].substr(at + 1));
          }
        }
        s.rounds.push_back(std::move(r));
      } else {
        return std::nullopt;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (s.accounts.empty()) return std::nullopt;
  return s;
}

Schedule Draw(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  Schedule s;
  const int accounts = pick(1, 4);
  const int invoices = pick(std::max(3, accounts), 20);
  s.accounts.assign(accounts, "");
  for (int i = 0; i < invoices; ++i) {
    int a = i < accounts ? i : pick(0, accounts - 1);
    int roll = pick(0, 99);
    char state = roll < 55 ? 'n' : roll < 72 ? 'f' : roll < 95 ? 'o' : 'u';
    s.accounts[a] += state;
  }
  s.mode = chance(0.5) ? "steps" : "composite";
  s.inflight = std::vector<int>{1, 4, 8}[pick(0, 2)];
  s.two = chance(0.5);
  s.pageSize = chance(0.2) ? 3 : 2000;
  // The routes each write mode uses, and how many calls a run makes on each, roughly.
  std::vector<std::pair<std::string, int>> routes = {
      {"login", 2},           {"query", 3},          {"describe", 1},   {"read", 2 * invoices},
      {"invoices", accounts}, {"invoice", invoices}, {"pdf", invoices}, {"teams", 1}};
  if (s.pageSize < 2000) routes.push_back({"query-more", 4});
  if (s.mode == "steps") {
    for (const char* r : {"create", "upload", "link", "patch"}) routes.push_back({r, invoices});
    // Writes are where exactly-once is at stake: drawn more often.
    for (const char* r : {"create", "upload", "link", "patch"}) routes.push_back({r, invoices});
  } else {
    routes.push_back({"composite", invoices});
    routes.push_back({"composite", invoices});
    routes.push_back({"composite", invoices});
  }
  const int rounds = pick(1, 2);
  for (int k = 0; k < rounds; ++k) {
    Round r;
    const int faults = pick(1, 5);
    for (int f = 0; f < faults; ++f) {
      const auto& [route, calls] = routes[pick(0, static_cast<int>(routes.size()) - 1)];
      r.faults.push_back({route, pick(1, std::max(1, calls)), kKinds[pick(0, kKinds.size() - 1)]});
    }
    if (chance(0.6)) {
      r.kill.signal = chance(0.6) ? SIGKILL : SIGTERM;
      r.kill.victim = s.two ? pick(0, 1) : 0;
      if (chance(0.6)) {
        r.kill.route = s.mode == "steps" ? kWrites[pick(0, 3)] : "composite";
        r.kill.call = pick(1, std::max(1, invoices / 2));
      } else {
        r.kill.afterMs = pick(20, 1500);
      }
    }
    s.rounds.push_back(std::move(r));
  }
  s.clean = pick(1, 2);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Trials

struct Figures {
  std::uint64_t trials = 0, runs = 0, violations = 0;
  std::map<std::string, std::uint64_t> fired;  // by fault kind, kills too
  void Add(const Figures& o) {
    trials += o.trials;
    runs += o.runs;
    violations += o.violations;
    for (const auto& [k, v] : o.fired) fired[k] += v;
  }
};

struct Trial {
  std::vector<std::string> violations;
  Figures figures;
  std::string logs;  // every run's standard error, for a replay
};

// The program under test; --binary names another build of it.
std::string kBinary = std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Process {
 public:
  Process(const fs::path& dir, const std::vector<std::string>& env, fs::path err)
      : err_(std::move(err)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (err_.string() + ".out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> argv = {const_cast<char*>(kBinary.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      while (!Poll()) std::this_thread::sleep_for(1ms);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool running() const { return pid_ > 0 && status_ < 0; }
  // True once it has ended.
  bool Poll() {
    if (pid_ <= 0) return true;
    if (status_ >= 0) return true;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
  }
  void Signal(int signal) {
    if (running()) ::kill(pid_, signal);
  }
  int status() const { return pid_ <= 0 ? -2 : status_; }
  std::string Err() const { return ReadAll(err_); }
  std::string Out() const { return ReadAll(err_.string() + ".out"); }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

struct Built {
  fakes::DataSet data;
  // Portal id -> the document of its file stored before the run, for those stored with one.
  std::set<std::string> storedWithFile, listedWithDocument;
};

Built BuildData(const Schedule& s) {
  Built b;
  int n = 0;
  for (std::size_t a = 0; a < s.accounts.size(); ++a) {
    fakes::Account account;
    account.id = fmt::format("001SBX{:012}", a + 1);
    account.name = fmt::format("Client {}", a + 1);
    account.sageId = fmt::format("C{:03}", a + 1);
    for (char state : s.accounts[a]) {
      ++n;
      fakes::Invoice invoice;
      invoice.id = fmt::format("F{}", n);
      invoice.num = fmt::format("N{}", n);
      invoice.date = fmt::format("{:02}/03/2024", n % 28 + 1);
      invoice.periode = "03/2024";
      invoice.htCents = 10000 + n;
      invoice.ttcCents = 12000 + n;
      invoice.hasDocument = state != 'u';
      if (invoice.hasDocument) b.listedWithDocument.insert(invoice.id);
      if (state == 'f' || state == 'o') {
        fakes::FactureRecord record;
        record.compte = account.id;
        record.vadudoId = invoice.id;
        record.date = invoice.date;
        record.ht = invoice.htCents / 100.0;
        record.ttc = invoice.ttcCents / 100.0;
        record.withFile = state == 'f';
        if (record.withFile) b.storedWithFile.insert(invoice.id);
        b.data.stored.push_back(record);
      }
      account.invoices.push_back(invoice);
    }
    b.data.accounts.push_back(std::move(account));
  }
  return b;
}

std::size_t Calls(fakes::Services& f, const std::string& route) {
  if (f.salesforce().host().HasRoute(route)) return f.salesforce().host().Calls(route);
  if (f.portal().portal_host().HasRoute(route)) return f.portal().portal_host().Calls(route);
  if (f.portal().pdf_host().HasRoute(route)) return f.portal().pdf_host().Calls(route);
  if (f.teams().host().HasRoute(route)) return f.teams().host().Calls(route);
  return 0;
}

void ClearFaults(fakes::Services& f) {
  f.salesforce().host().ClearFaults();
  f.portal().portal_host().ClearFaults();
  f.portal().pdf_host().ClearFaults();
  f.teams().host().ClearFaults();
}

constexpr auto kHang = 150s;

Trial RunTrial(const Schedule& s, const fs::path& root) {
  Trial t;
  t.figures.trials = 1;
  Built built = BuildData(s);
  fakes::Settings settings;
  settings.pageSize = s.pageSize;
  fakes::Services fakes(built.data, settings);
  // Files another tool attached before the job ran: none may change.
  const std::vector<fakes::UploadedFile> before = fakes.salesforce().Files();
  fakes.Start();
  std::vector<std::string> env = {"TZ=UTC", "LOG_LEVEL=debug", "SALESFORCE_WRITE=" + s.mode,
                                  "TALLYBRIDGE_INFLIGHT=" + std::to_string(s.inflight)};
  for (const auto& [key, value] : fakes.JobSettings()) env.push_back(key + "=" + value);
  const std::vector<fs::path> dirs = {root / "a" / "work", root / "b" / "work"};
  for (const fs::path& d : dirs) fs::create_directories(d);
  const int runsAtOnce = s.two ? 2 : 1;
  std::chrono::minutes shift{0};
  int runNumber = 0;

  auto round = [&](const Round* faulty) {
    std::map<std::string, std::size_t> base;
    auto absolute = [&](const std::string& route, int call) {
      if (!base.contains(route)) base[route] = Calls(fakes, route);
      return static_cast<int>(base[route]) + call;
    };
    if (faulty != nullptr) {
      for (const FaultSpec& f : faulty->faults) {
        fakes.Fail(f.route, absolute(f.route, f.call), *MakeFault(f.kind));
      }
      if (faulty->kill.call > 0) {
        // Stored, its answer held back: the kill comes between the write and its answer.
        fakes.Fail(faulty->kill.route, absolute(faulty->kill.route, faulty->kill.call),
                   fakes::Delay(400ms));
      }
    }
    std::vector<std::unique_ptr<Process>> procs;
    for (int i = 0; i < runsAtOnce; ++i) {
      ++runNumber;
      procs.push_back(std::make_unique<Process>(
          dirs[i], env, root / fmt::format("run{}-{}.err", runNumber, i == 0 ? "a" : "b")));
      ++t.figures.runs;
    }
    const auto start = Clock::now();
    bool killed = faulty == nullptr || faulty->kill.signal == 0;
    int killCall = 0;
    if (!killed && faulty->kill.call > 0)
      killCall = absolute(faulty->kill.route, faulty->kill.call);
    for (;;) {
      bool all = true;
      for (auto& p : procs) all = p->Poll() && all;
      if (all) break;
      if (!killed) {
        bool now = faulty->kill.call > 0
                       ? Calls(fakes, faulty->kill.route) >= static_cast<std::size_t>(killCall)
                       : Clock::now() - start >= std::chrono::milliseconds(faulty->kill.afterMs);
        if (now) {
          Process& victim = *procs[std::min<std::size_t>(faulty->kill.victim, procs.size() - 1)];
          if (victim.running()) {
            victim.Signal(faulty->kill.signal);
            ++t.figures.fired[faulty->kill.signal == SIGKILL ? "SIGKILL" : "SIGTERM"];
          }
          killed = true;
        }
      }
      if (Clock::now() - start > kHang) {
        t.violations.push_back(fmt::format("run {} hung (over {}s)", runNumber, kHang.count()));
        for (auto& p : procs) p->Signal(SIGKILL);
      }
      std::this_thread::sleep_for(2ms);
    }
    for (std::size_t i = 0; i < procs.size(); ++i) {
      Process& p = *procs[i];
      const std::string err = p.Err();
      t.logs +=
          fmt::format("----- run {} in {} ({}), status {}\n{}", runNumber - procs.size() + i + 1,
                      i == 0 ? "a" : "b", faulty ? "faulty" : "clean", p.status(), err);
      if (!p.Out().empty()) t.violations.push_back("standard output not empty");
      const int st = p.status();
      bool expected = st == 0;
      if (faulty != nullptr) {
        expected = expected || st == 3 || st == 130 || st == 137 || st == 143 ||
                   (st == 1 && (err.find(" FATA ") != std::string::npos));
        // A report that could not be sent at all.
        if (st == 1 && err.find("Error while sending teams report") != std::string::npos)
          expected = true;
      }
      if (!expected) {
        t.violations.push_back(fmt::format("{} run in {} ended with status {}",
                                           faulty ? "faulty" : "clean", i == 0 ? "a" : "b", st));
      }
    }
    if (faulty != nullptr) {
      for (const FaultSpec& f : faulty->faults) {
        if (Calls(fakes, f.route) >= static_cast<std::size_t>(absolute(f.route, f.call))) {
          ++t.figures.fired[f.kind];
        }
      }
    }
    // A killed run's last requests may still be on their way in; the next run comes a quarter of
    // an hour later by the org's clock, so they must land before the clock moves, as they would.
    bool signalled = faulty != nullptr && faulty->kill.signal != 0;
    if (signalled) std::this_thread::sleep_for(300ms);
    ClearFaults(fakes);
  };

  for (const Round& r : s.rounds) round(&r);
  for (int k = 0; k < s.clean; ++k) {
    shift += 16min;
    fakes.salesforce().ShiftClock(shift);
    round(nullptr);
  }
  fakes.Stop();

  // The whole invariant, on what the org holds.
  const auto files = fakes.salesforce().Files();
  const auto links = fakes.salesforce().Links();
  std::map<std::string, const fakes::UploadedFile*> byDocument;
  for (const auto& f : files) byDocument[f.documentId] = &f;
  std::set<std::string> linkedDocuments;
  for (const auto& l : links) {
    linkedDocuments.insert(l.documentId);
    if (!byDocument.contains(l.documentId)) {
      t.violations.push_back("a link to a document that is gone: " + l.id);
    }
  }
  for (const auto& f : files) {
    if (!linkedDocuments.contains(f.documentId)) {
      t.violations.push_back(fmt::format("file {} ({}) linked to nothing", f.id, f.pathOnClient));
    }
  }
  for (const fakes::Account& account : built.data.accounts) {
    for (const fakes::Invoice& invoice : account.invoices) {
      auto records = fakes.salesforce().RecordsFor(invoice.id);
      const bool stored = std::ranges::any_of(
          built.data.stored, [&](const auto& r) { return r.vadudoId == invoice.id; });
      if (!invoice.hasDocument && !stored) {
        if (!records.empty()) t.violations.push_back(invoice.id + " without document stored");
        continue;
      }
      if (records.size() != 1) {
        t.violations.push_back(fmt::format("{} stored {} times", invoice.id, records.size()));
        continue;
      }
      auto docs = fakes.salesforce().LinkedDocuments(records[0].id);
      if (!invoice.hasDocument && docs.empty()) continue;  // stored without file, unlisted PDF
      if (docs.size() != 1) {
        t.violations.push_back(fmt::format("{} has {} linked files", invoice.id, docs.size()));
        continue;
      }
      auto file = byDocument.find(docs[0]);
      if (file == byDocument.end()) continue;
      if (built.storedWithFile.contains(invoice.id)) continue;  // another tool's file, as it was
      if (file->second->bytes != fakes.PdfFor(invoice.id)) {
        t.violations.push_back(invoice.id + "'s file is not its PDF");
      }
      if (!file->second->temp) t.violations.push_back(invoice.id + "'s file has temp__c false");
    }
  }
  for (const fakes::UploadedFile& b : before) {
    auto now = std::ranges::find(files, b.id, &fakes::UploadedFile::id);
    if (now == files.end() || now->temp != b.temp || now->bytes != b.bytes) {
      t.violations.push_back("another tool's file " + b.id + " was changed");
    }
  }
  // What the mends did, by the lines that say so.
  const std::pair<const char*, const char*> kMends[] = {
      {"the one linked first, and deleted", "mend: second file deleted"},
      {"instead of uploading it again", "mend: unlinked upload reused"},
      {"setting it to true", "mend: temp__c set"},
      {"linked to nothing, deleting it", "mend: unlinked upload deleted"},
      {"by another run during this one, leaving it to that run", "left to another run"},
  };
  for (const auto& [text, name] : kMends) {
    for (std::size_t at = t.logs.find(text); at != std::string::npos;
         at = t.logs.find(text, at + 1)) {
      ++t.figures.fired[name];
    }
  }
  for (int i = 0; i < runsAtOnce; ++i) {
    for (const auto& entry : fs::directory_iterator(dirs[i])) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".pdf") || name.ends_with(".part")) {
        t.violations.push_back(fmt::format("{} left in {}", name, i == 0 ? "a" : "b"));
      }
    }
  }
  t.figures.violations = t.violations.empty() ? 0 : 1;
  return t;
}

// Smaller schedules that may fail the same way, simplest first.
std::vector<Schedule> Smaller(const Schedule& s) {
  std::vector<Schedule> out;
  if (s.rounds.size() > 1) {
    for (std::size_t i = 0; i < s.rounds.size(); ++i) {
      Schedule c = s;
      c.rounds.erase(c.rounds.begin() + i);
      out.push_back(c);
    }
  }
  for (std::size_t i = 0; i < s.rounds.size(); ++i) {
    if (s.rounds[i].kill.signal != 0) {
      Schedule c = s;
      c.rounds[i].kill = {};
      out.push_back(c);
    }
    for (std::size_t f = 0; f < s.rounds[i].faults.size(); ++f) {
      Schedule c = s;
      c.rounds[i].faults.erase(c.rounds[i].faults.begin() + f);
      out.push_back(c);
    }
  }
  if (s.two) {
    Schedule c = s;
    c.two = false;
    for (Round& r : c.rounds) r.kill.victim = 0;
    out.push_back(c);
  }
  if (s.inflight > 1) {
    Schedule c = s;
    c.inflight = 1;
    out.push_back(c);
  }
  if (s.clean > 1) {
    Schedule c = s;
    c.clean = 1;
    out.push_back(c);
  }
  if (s.pageSize < 2000) {
    Schedule c = s;
    c.pageSize = 2000;
    out.push_back(c);
  }
  for (std::size_t a = 0; a < s.accounts.size(); ++a) {
    if (s.accounts.size() > 1) {
      Schedule c = s;
      c.accounts.erase(c.accounts.begin() + a);
      out.push_back(c);
    }
    for (std::size_t i = 0; i < s.accounts[a].size() && s.accounts[a].size() > 1; ++i) {
      Schedule c = s;
      c.accounts[a].erase(i, 1);
      out.push_back(c);
    }
  }
  return out;
}

std::string Self;

struct Options {
  std::uint64_t first = 1, last = 24;
  int jobs = 2;
  bool shrink = true;
  std::optional<std::string> replay;
  bool keep = false;
};

fs::path NewRoot() {
  static std::atomic<int> counter{0};
  fs::path p = fs::temp_directory_path() /
               fmt::format("tallybridge-campaign-{}-{}", ::getpid(), counter.fetch_add(1));
  fs::create_directories(p);
  return p;
}

// The trial run twice at most: a fault that depends on timing may not show every time.
bool StillFails(const Schedule& s) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    fs::path root = NewRoot();
    Trial t = RunTrial(s, root);
    fs::remove_all(root);
    if (!t.violations.empty()) return true;
  }
  return false;
}

Schedule Shrink(Schedule s) {
  int budget = 40;
  bool progress = true;
  while (progress && budget > 0) {
    progress = false;
    for (const Schedule& c : Smaller(s)) {
      if (budget-- <= 0) break;
      if (StillFails(c)) {
        s = c;
        progress = true;
        break;
      }
    }
  }
  return s;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

int Usage() {
  std::fprintf(stderr,
               "usage: e2e_campaign [--seeds FIRST-LAST] [-j JOBS] [--no-shrink] [--binary PATH]\n"
               "       e2e_campaign --replay 'SCHEDULE' [--keep] [--binary PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Self = fs::absolute(argv[0]).string();
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--seeds") {
      auto v = next();
      if (!v) return Usage();
      auto dash = v->find('-');
      o.first = std::stoull(v->substr(0, dash));
      o.last = dash == std::string::npos ? o.first : std::stoull(v->substr(dash + 1));
    } else if (a == "-j") {
      auto v = next();
      if (!v) return Usage();
      o.jobs = std::max(1, std::stoi(*v));
    } else if (a == "--no-shrink") {
      o.shrink = false;
    } else if (a == "--replay") {
      o.replay = next();
      if (!o.replay) return Usage();
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--binary") {
      auto v = next();
      if (!v) return Usage();
      kBinary = fs::absolute(*v).string();
    } else {
      return Usage();
    }
  }

  if (o.replay) {
    auto s = Decode(*o.replay);
    if (!s) {
      std::fprintf(stderr, "not a schedule: %s\n", o.replay->c_str());
      return 2;
    }
    fs::path root = NewRoot();
    Trial t = RunTrial(*s, root);
    std::fputs(t.logs.c_str(), stdout);
    std::printf("schedule: %s\n", Encode(*s).c_str());
    for (const std::string& v : t.violations) std::printf("VIOLATION: %s\n", v.c_str());
    if (t.violations.empty()) std::printf("no violation\n");
    if (o.keep) {
      std::printf("kept in %s\n", root.c_str());
    } else {
      fs::remove_all(root);
    }
    return t.violations.empty() ? 0 : 1;
  }

  std::mutex mutex;
  Figures total;
  std::vector<std::pair<std::uint64_t, Schedule>> failing;
  std::atomic<std::uint64_t> nextSeed{o.first};
  const auto began = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < o.jobs; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          std::uint64_t seed = nextSeed.fetch_add(1);
          if (seed > o.last) return;
          Schedule s = Draw(seed);
          fs::path root = NewRoot();
          Trial t = RunTrial(s, root);
          fs::remove_all(root);
          std::lock_guard lock(mutex);
          total.Add(t.figures);
          if (!t.violations.empty()) {
            const fs::path logs =
                fs::temp_directory_path() / fmt::format("tallybridge-campaign-seed-{}.log", seed);
            std::ofstream(logs) << t.logs;
            std::printf("seed %llu: %s\n  logs: %s\n", static_cast<unsigned long long>(seed),
                        Encode(s).c_str(), logs.c_str());
            for (const std::string& v : t.violations) std::printf("  VIOLATION: %s\n", v.c_str());
            std::fflush(stdout);
            failing.push_back({seed, s});
          }
        }
      });
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
  std::printf("trials %llu, runs %llu, violations %llu, %llds\n",
              static_cast<unsigned long long>(total.trials),
              static_cast<unsigned long long>(total.runs),
              static_cast<unsigned long long>(total.violations), static_cast<long long>(seconds));
  std::printf("faults fired:");
  for (const auto& [kind, n] : total.fired) {
    std::printf(" %s %llu", kind.c_str(), static_cast<unsigned long long>(n));
  }
  std::printf("\n");
  if (!failing.empty() && o.shrink) {
    // The first failure only: shrinking costs trials.
    std::sort(failing.begin(), failing.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Schedule small = Shrink(failing.front().second);
    std::printf(
        "smallest failing schedule found from seed %llu; replay it with:\n  %s --replay %s\n",
        static_cast<unsigned long long>(failing.front().first), Self.c_str(),
        Quote(Encode(small)).c_str());
  }
  std::fflush(stdout);
  return failing.empty() ? 0 : 1;
}
