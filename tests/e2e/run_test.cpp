// End-to-end: the real tallybridge program against the local fakes of every outside service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "fakes/services.h"
#include "test_support.h"

namespace {

using fakes::InvoiceFault;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Account ids shared between the data served by the fakes and the assertions: a created record
// must carry the id of the client whose list held the invoice. In the import data, kPharmacie is
// the client whose invoice list fails, so no record may ever carry it.
const std::string kMartin = "001SBX000000000001";
const std::string kDupont = "001SBX000000000002";
const std::string kPharmacie = "001SBX000000000003";

// The defaulted equality is what lets Contains and std::ranges::find look for a whole line, so a
// match needs both the exact level and the complete message. ParseLog adds one more level, "?",
// for text it meets before the first recognised line.
struct LogLine {
  std::string level;  // DEBU, INFO, WARN, ERRO, FATA, or "" for the record layer's plain lines
  std::string message;
  bool operator==(const LogLine&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failed match shows readable
// log lines and not a dump of the struct's bytes. It has to stay in the same namespace as LogLine.
void PrintTo(const LogLine& line, std::ostream* os) {
  *os << "[" << line.level << "] " << line.message;
}

// Splits standard error into log lines; a line without a timestamp continues the one before.
std::vector<LogLine> ParseLog(const std::string& err) {
  // regex_match must consume the whole line, so text that merely contains a level word is not
  // taken for a log line. Group 1 is the level, group 2 the message. Both patterns are static, so
  // they are compiled once for all calls.
  static const std::regex kLevelled(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (DEBU|INFO|WARN|ERRO|FATA) (.*)$)");
  // The "[crmlink]" tag sits inside the captured group, so it stays in the message, and expected
  // lines with level "" must start with it.
  static const std::regex kPlain(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\[crmlink\].*)$)");
  std::vector<LogLine> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    // Output that stops without a final newline still yields its last line. The step to end + 1
    // then puts start past the size, which ends the loop.
    if (end == std::string::npos) end = err.size();
    std::string text = err.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_match(text, m, kLevelled)) {
      lines.push_back({m[1], m[2]});
    } else if (std::regex_match(text, m, kPlain)) {
      lines.push_back({"", m[1]});
    } else if (!lines.empty()) {
      // The newline removed by the split is put back, so a multi-line message compares equal to
      // the string that was logged. An empty line counts too: "404" followed by a blank line
      // becomes "404\n", a form the refused Teams report relies on.
      lines.back().message += "\n" + text;
    } else {
      // There is no earlier line to extend here, so the text is kept under "?" and still shows up
      // when a test prints the log.
      lines.push_back({"?", text});
    }
  }
  return lines;
}

fakes::Invoice NewInvoice(std::string id, std::string num, std::string date, std::int64_t htCents,
                          std::int64_t ttcCents, InvoiceFault fault = InvoiceFault::kNone) {
  fakes::Invoice invoice;
  invoice.id = std::move(id);
  invoice.num = std::move(num);
  invoice.date = std::move(date);
  invoice.periode = "03/2024";
  invoice.htCents = htCents;
  invoice.ttcCents = ttcCents;
  invoice.fault = fault;
  return invoice;
}

fakes::FactureRecord StoredRecord(int n, std::string vadudoId) {
  return {"a0BSBX00000000000" + std::to_string(n),
          "FV-00000" + std::to_string(n),
          kMartin,
          std::move(vadudoId),
          "15/01/2024",
          100.0,
          120.0};
}

// Successes, both skips, every kind of invoice failure and a client whose invoice list fails.
// Page size 3: the stored F1002 is on the third page of Facture_Vadudo__c.
fakes::DataSet ImportData() {
  fakes::Invoice no_document = NewInvoice("F1003", "2024/0003", "15/03/2024", 1500, 1800);
  no_document.hasDocument = false;
  fakes::DataSet data;
  data.accounts = {
      {kMartin,
       "Boulangerie Martin",
       "C001",
       false,
       {NewInvoice("F1001", "2024/0001", "15/03/2024", 102880, 123456),
        NewInvoice("F1002", "2024/0002", "15/02/2024", 98450, 118140), no_document,
        NewInvoice("F1004", "2024/0004", "15/03/2024", 10000, 13000),
        NewInvoice("F1005/B", "2024/0005", "15/03/2024", -5000, -6000)}},
      {kDupont,
       "Garage Dupont & Fils",
       "C 002/B",
       false,
       {NewInvoice("F2001", "2024/0101", "31/03/2024", 25000, 30000, InvoiceFault::kPdfMissing),
        NewInvoice("F2002", "2024/0102", "31/03/2024", 25000, 30000, InvoiceFault::kNoTotals),
        NewInvoice("F2003", "2024/0103", "31/03/2024", 25000, 30000, InvoiceFault::kRecordRefused),
        NewInvoice("F2004", "2024/0104", "31/03/2024", 25000, 30000,
                   InvoiceFault::kUploadRefused)}},
      {kPharmacie, "Pharmacie Centrale", "C003", true, {}},
  };
  for (int n = 1; n <= 6; ++n) data.stored.push_back(StoredRecord(n, "F09" + std::to_string(n)));
  data.stored.push_back(StoredRecord(7, "F1002"));
  return data;
}

fakes::Settings ImportSettings() {
  fakes::Settings settings;
  settings.sfPassword = R"(p&ss<w>rd"')";  // every character the SOAP login must escape
  settings.pageSize = 3;
  return settings;
}

// Turns the fakes' settings into KEY=value strings for the child process. A change replaces the
// value of a key that is already present; a key that is not in the list is dropped without a
// message, so a new variable has to be appended to the result by the caller.
std::vector<std::string> JobEnv(const fakes::Services& fakes,
                                const std::vector<std::pair<std::string, std::string>>& changes) {
  auto settings = fakes.JobSettings();
  // Many assertions look for DEBU lines, which need the debug level. It goes in before the changes
  // are applied, so a test can still override it.
  settings.insert(settings.begin(), {"LOG_LEVEL", "debug"});
  settings.push_back({"TZ", "UTC"});
  for (const auto& [key, value] : changes) {
    for (auto& setting : settings) {
      if (setting.first == key) setting.second = value;
    }
  }
  std::vector<std::string> env;
  for (const auto& [key, value] : settings) env.push_back(key + "=" + value);
  return env;
}

// Call it once the fakes are started, as each test here does. The job runs with workdir as its
// working directory, so a test can inspect what it leaves there, and a .env file placed there is
// within its reach.
testsupport::ProcessResult RunJob(
    const fakes::Services& fakes, const std::filesystem::path& workdir,
    const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  return testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"}, workdir,
                                 JobEnv(fakes, changes));
}

// Looks at the top level of the directory only and matches the extension exactly, so "X.PDF" or a
// file in a subdirectory is not listed. Directory iteration has no defined order, so sort the
// result before comparing several names.
std::vector<std::string> PdfsIn(const std::filesystem::path& dir) {
  std::vector<std::string> pdfs;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".pdf") pdfs.push_back(entry.path().filename());
  }
  return pdfs;
}

// The failure lines of the import data's runs: the unreadable account, then the invoices.
const char kUnreadableLines[] =
    "<br />• Pharmacie Centrale (C003) : liste des factures illisible (HTTP 500 : erreur du "
    "serveur)";
const char kFailedLines[] =
    "<br />Détail des factures en erreur :"
    "<br />• F2001 (Garage Dupont &amp; Fils) : téléchargement du PDF (HTTP 404)"
    "<br />• F2002 (Garage Dupont &amp; Fils) : lecture des totaux (aucun total trouvé)"
    "<br />• F2003 (Garage Dupont &amp; Fils) : création dans Salesforce "
    "(FIELD_CUSTOM_VALIDATION_EXCEPTION)"
    "<br />• F2004 (Garage Dupont &amp; Fils) : fichier dans Salesforce (STORAGE_LIMIT_EXCEEDED)";

// The connector message's text up to the begin date: the outcome, then the three counters.
// The line of unreadable accounts shows only when there are some, each failure's line likewise.
std::string CountersText(std::int64_t total, std::int64_t success, std::int64_t errors,
                         std::int64_t unreadable) {
  std::string outcome = "<b>⚠️ " + std::to_string(errors) + " factures en erreur · " +
                        std::to_string(unreadable) + " compte Vadudo en erreur</b><br />";
  if (errors == 0 && unreadable == 0) {
    outcome = "<b>✅ " + std::to_string(success) + " factures importées</b><br />";
  }
  return outcome + "Factures au total dans Vadudo : <b>" + std::to_string(total) +
         "</b><br />Factures en succès dans Salesforce : <b>" + std::to_string(success) +
         "</b><br />Factures en erreur dans Salesforce : <b>" + std::to_string(errors) + "</b>" +
         (unreadable > 0 ? "<br />Comptes Vadudo en erreur : <b>" + std::to_string(unreadable) +
                               "</b>" + kUnreadableLines
                         : std::string()) +
         (errors > 0 ? kFailedLines : "") + "<br />-------------------<br />Date de début : <i>";
}

void ExpectReportText(const std::string& text, std::int64_t total, std::int64_t success,
                      std::int64_t errors, std::int64_t unreadable) {
  std::string head = CountersText(total, success, errors, unreadable);
  EXPECT_EQ(text.substr(0, head.size()), head);
  static const std::regex kTail(
      R"(\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}</i><br />Date de fin : <i>)"
      R"(\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}</i><br />Durée : <i>(\d+h)?(\d+m)?\d+s</i>)"
      R"(<br /><a href="http://127\.0\.0\.1:\d+/lightning/o/Facture_Vadudo__c/list">)"
      R"(Voir les factures dans Salesforce</a>)");
  EXPECT_TRUE(std::regex_match(text.substr(std::min(head.size(), text.size())), kTail)) << text;
}

// The line has to be the very last one. Untimestamped output after it would also be caught,
// because ParseLog joins it to this message and the pattern no longer matches. The check for an
// empty log must come before back().
bool FinalLineWritten(const std::vector<LogLine>& log) {
  static const std::regex kDone(R"(tallybridge done in (\d+h)?(\d+m)?\d+s)");
  return !log.empty() && log.back().level == "INFO" && std::regex_match(log.back().message, kDone);
}

// One complete run against fresh fakes, shared by the tests that read its outcome.
class ImportRun : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite. The fakes must be listening
  // before the job starts, and received() is read after the job has ended so that the snapshot
  // covers the whole run. No result is asserted here; the tests do that.
  static void SetUpTestSuite() {
    fakes_ = new fakes::Services(ImportData(), ImportSettings());
    fakes_->Start();
    workdir_ = new testsupport::TempDir();
    result_ = new testsupport::ProcessResult(RunJob(*fakes_, workdir_->path()));
    log_ = new std::vector<LogLine>(ParseLog(result_->err));
    received_ = new fakes::Received(fakes_->received());
  }
  // Deletes in the reverse order of creation, so the fakes and the working directory outlive the
  // results taken from them.
  static void TearDownTestSuite() {
    delete received_;
    delete log_;
    delete result_;
    delete workdir_;
    delete fakes_;
  }

  // GoogleTest builds a new fixture object for each test, so the shared run has to live in static
  // members. Tests must only read them: a change made by one would be seen by those that run after
  // it.
  static fakes::Services* fakes_;
  static testsupport::TempDir* workdir_;
  static testsupport::ProcessResult* result_;
  static std::vector<LogLine>* log_;
  static fakes::Received* received_;
};

fakes::Services* ImportRun::fakes_ = nullptr;
testsupport::TempDir* ImportRun::workdir_ = nullptr;
testsupport::ProcessResult* ImportRun::result_ = nullptr;
std::vector<LogLine>* ImportRun::log_ = nullptr;
fakes::Received* ImportRun::received_ = nullptr;

TEST_F(ImportRun, CompleteRunExitsZeroWithFinalLine) {
  EXPECT_EQ(result_->exitStatus, 0) << result_->err;
  EXPECT_TRUE(FinalLineWritten(*log_)) << result_->err;
  EXPECT_EQ(result_->out, "");
  EXPECT_THAT(received_->unexpected, IsEmpty());
  EXPECT_THAT(received_->logins, ElementsAre("password"));
}

TEST_F(ImportRun, NewInvoicesAreStoredWithTheirTotalsAndAccount) {
  struct Expected {
    std::string vadudoId, compte, date;
    double ht, ttc;
  };
  // F1004 prints a TTC of 130,00 for an HT of 100,00: the record gets HT × 1.2. F1005/B is a
  // credit note. F2004's record is created before its upload is refused.
  std::vector<Expected> expected = {
      {"F1001", kMartin, "15/03/2024", 1028.80, 1234.56},
      {"F1004", kMartin, "15/03/2024", 100.00, 120.00},
      {"F1005/B", kMartin, "15/03/2024", -50.00, -60.00},
      {"F2004", kDupont, "31/03/2024", 250.00, 300.00},
  };
  ASSERT_EQ(received_->created.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const fakes::FactureRecord& got = received_->created[i];
    SCOPED_TRACE(expected[i].vadudoId);
    EXPECT_EQ(got.vadudoId, expected[i].vadudoId);
    EXPECT_EQ(got.compte, expected[i].compte);
    EXPECT_EQ(got.date, expected[i].date);
    EXPECT_DOUBLE_EQ(got.ht, expected[i].ht);
    EXPECT_DOUBLE_EQ(got.ttc, expected[i].ttc);
  }
}

TEST_F(ImportRun, EachImportedPdfIsUploadedLinkedAndMarked) {
  // An id holding "/" names its file with "_" in its place.
  std::vector<std::pair<std::string, std::string>> imports = {{"F1001", "F1001_15_03_2024"},
                                                              {"F1004", "F1004_15_03_2024"},
                                                              {"F1005/B", "F1005_B_15_03_2024"}};
  ASSERT_EQ(received_->files.size(), imports.size());
  ASSERT_EQ(received_->links.size(), imports.size());
  for (size_t i = 0; i < imports.size(); ++i) {
    const auto& [id, name] = imports[i];
    const fakes::UploadedFile& file = received_->files[i];
    const fakes::DocumentLink& link = received_->links[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(file.title, name);
    EXPECT_EQ(file.pathOnClient, name + ".pdf");
    EXPECT_EQ(file.ownerId, fakes_->UserId());
    EXPECT_EQ(file.bytes, fakes_->PdfFor(id));
    EXPECT_TRUE(file.temp);
    EXPECT_EQ(link.documentId, file.documentId);
    EXPECT_EQ(link.linkedEntityId, received_->created[i].id);
    EXPECT_EQ(link.shareType, "V");
    EXPECT_EQ(link.visibility, "AllUsers");
    EXPECT_THAT(*log_,
                Contains(LogLine{"DEBU", "File " + name + ".pdf uploaded with id " + file.id}));
  }
}

TEST_F(ImportRun, SkipsAndFailuresAreLoggedWithTheirCause) {
  // Each entry must appear as a whole line, level included, but the order between entries is not
  // checked. F1001 needs no mismatch line, since 1028.80 × 1.2 is exactly its TTC of 1234.56.
  std::vector<LogLine> expected = {
      {"DEBU", "Facture F1002 already exists in Salesforce, skipping it."},
      {"WARN", "Facture F1003 has no URL, skipping it."},
      {"DEBU", "TTC (130.00) != HT (100.00) * 1.2 (120.00)"},
      {"ERRO", "While downloading facture id 'F2001': request failed with status code 404"},
      {"ERRO",
       "While extracting total from facture id 'F2002': impossible d'extraire deux nombres "
       "décimaux à partir du fichier 'F2002_31_03_2024.pdf'"},
      {"",
       "[crmlink] failed to process http request, [crmlink] Error. http code: 400 Error "
       "Message:  Montant hors plage autorisée Error Code: FIELD_CUSTOM_VALIDATION_EXCEPTION"},
      {"ERRO", "failed to create facture 'F2003' into salesforce"},
      {"ERRO",
       "While posting file 'F2004_31_03_2024.pdf' to facture id 'F2004': failed to "
       "upload file 'F2004_31_03_2024.pdf', error : ERROR: statuscode: 400, body: " +
           std::string(fakes::kUploadRefusedBody)},
      {"WARN", "Error while getting factures: request failed with status code 500"},
  };
  for (const LogLine& line : expected) EXPECT_THAT(*log_, Contains(line)) << result_->err;
  EXPECT_THAT(*log_, Not(Contains(LogLine{"ERRO", "Error while sending teams report"})));
}

TEST_F(ImportRun, TeamsReportCountsAttemptsSuccessesAndFailures) {
  ASSERT_EQ(received_->teams.size(), 1u);
  const fakes::TeamsPost& post = received_->teams[0];
  EXPECT_FALSE(post.workflow);
  EXPECT_EQ(post.contentType, "application/json; charset=utf-8");
  // The HTML tags travel as \u003c escapes.
  EXPECT_THAT(post.body, Not(HasSubstr("<")));
  nlohmann::json message = nlohmann::json::parse(post.body);
  ASSERT_EQ(message.size(), 2u);
  EXPECT_EQ(message["title"], "Résumé pour la tâche tallybridge");
  ExpectReportText(message["text"], 7, 3, 4, 1);
}

// The shared run includes invoices that fail after their PDF was fetched, such as F2002 and F2004,
// so this covers cleanup on the error paths as well as after a success.
TEST_F(ImportRun, WorkingDirectoryHoldsNoPdfAfterwards) {
  EXPECT_THAT(PdfsIn(workdir_->path()), IsEmpty());
}

TEST_F(ImportRun, SecretsNeverReachTheLog) {
  const fakes::Settings& s = fakes_->settings();
  std::vector<std::string> secrets = {s.vadudoSecret, s.sfPassword, s.sfSecurityToken, "webhookb2",
                                      "7e3a-sbx"};
  for (const std::string& session : received_->sessions) secrets.push_back(session);
  for (const std::string& secret : secrets) {
    EXPECT_THAT(result_->err, Not(HasSubstr(secret)));
  }
}

TEST(SecondRun, ImportsNothingNewAndRetriesOnlyUnstoredFailures) {
  fakes::Services fakes(ImportData(), ImportSettings());
  fakes.Start();
  testsupport::TempDir workdir;
  ASSERT_EQ(RunJob(fakes, workdir.path()).exitStatus, 0);
  fakes::Received first = fakes.received();

  // The next run of the timer: F2004's record, stored without its PDF, is old enough to complete.
  fakes.salesforce().ShiftClock(std::chrono::minutes(16));
  testsupport::ProcessResult second = RunJob(fakes, workdir.path());
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  fakes::Received after = fakes.received();
  EXPECT_EQ(after.created.size(), first.created.size());
  EXPECT_EQ(after.files.size(), first.files.size());
  EXPECT_EQ(after.links.size(), first.links.size());
  std::vector<LogLine> log = ParseLog(second.err);
  for (std::string id : {"F1001", "F1002", "F1004", "F1005/B"}) {
    EXPECT_THAT(log, Contains(LogLine{
                         "DEBU", "Facture " + id + " already exists in Salesforce, skipping it."}));
  }
  // F2004's record exists without its PDF: the attachment is tried again, onto that record.
  auto f2004 = std::ranges::find(first.created, "F2004", &fakes::FactureRecord::vadudoId);
  ASSERT_NE(f2004, first.created.end());
  EXPECT_THAT(log, Contains(LogLine{"INFO",
                                    "Facture F2004 is stored in Salesforce without its "
                                    "PDF, attaching it to " +
                                        f2004->id + "."}));
  ASSERT_EQ(after.teams.size(), 2u);
  ExpectReportText(nlohmann::json::parse(after.teams[1].body)["text"], 4, 0, 4, 1);
  EXPECT_THAT(PdfsIn(workdir.path()), IsEmpty());
}

// Collects the texts of every TextBlock and fact of an Adaptive Card, markdown emphasis removed.
std::string CardText(const nlohmann::json& node) {
  std::string text;
  if (node.is_object() && node.value("type", "") == "FactSet") {
    for (const auto& fact : node["facts"]) {
      text += fact["title"].get<std::string>() + " : " + fact["value"].get<std::string>() + "\n";
    }
  } else if (node.is_object()) {
    if (node.value("type", "") == "TextBlock" && node.contains("text") &&
        node["text"].is_string()) {
      for (char c : node["text"].get<std::string>()) {
        if (c != '*') text += c;
      }
      text += "\n";
    }
    for (const auto& [key, value] : node.items()) text += CardText(value);
  } else if (node.is_array()) {
    for (const auto& value : node) text += CardText(value);
  }
  return text;
}

TEST(ClientCredentialsAndWorkflow, OAuthLoginImportsAndTheCardIsAccepted) {
  fakes::DataSet data;
  data.accounts = {{kMartin,
                    "Boulangerie Martin",
                    "C001",
                    false,
                    {NewInvoice("F1001", "2024/0001", "15/03/2024", 102880, 123456)}}};
  fakes::Settings settings;
  settings.auth = fakes::Auth::kClientCredentials;
  settings.teams = fakes::TeamsKind::kWorkflow;
  fakes::Services fakes(data, settings);
  fakes.Start();
  testsupport::TempDir workdir;

  testsupport::ProcessResult result = RunJob(fakes, workdir.path());

  EXPECT_EQ(result.exitStatus, 0) << result.err;
  std::vector<LogLine> log = ParseLog(result.err);
  EXPECT_TRUE(FinalLineWritten(log)) << result.err;
  EXPECT_THAT(log, Not(Contains(LogLine{"ERRO", "Error while sending teams report"})));
  EXPECT_THAT(result.err, Not(HasSubstr(settings.sfClientSecret)));
  EXPECT_THAT(result.err, Not(HasSubstr("sbx-workflow-sig")));
  fakes::Received received = fakes.received();
  EXPECT_THAT(received.logins, ElementsAre("client_credentials"));
  ASSERT_EQ(received.created.size(), 1u);
  EXPECT_DOUBLE_EQ(received.created[0].ttc, 1234.56);
  ASSERT_EQ(received.files.size(), 1u);
  EXPECT_EQ(received.files[0].ownerId, fakes.UserId());
  EXPECT_EQ(received.files[0].bytes, fakes.PdfFor("F1001"));
  ASSERT_EQ(received.teams.size(), 1u);
  EXPECT_TRUE(received.teams[0].workflow);
  EXPECT_EQ(received.teams[0].status, 202);
  std::string card = CardText(nlohmann::json::parse(received.teams[0].body));
  EXPECT_THAT(card, HasSubstr("Factures au total dans Vadudo : 1"));
  EXPECT_THAT(card, HasSubstr("Factures en succès dans Salesforce : 1"));
  EXPECT_THAT(card, HasSubstr("Factures en erreur dans Salesforce : 0"));
}

TEST(SandboxEnvFile, SettingsReadFromDotEnvRunTheJob) {
  // The password holds both quote characters, so the file must escape it.
  fakes::Services fakes(fakes::DemoData(), ImportSettings());
  fakes.Start();
  testsupport::TempDir workdir;
  testsupport::WriteFile(workdir / ".env", fakes::EnvFile(fakes));

  testsupport::ProcessResult result = testsupport::RunProcess(
      {std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"}, workdir.path(), {"TZ=UTC"});

  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_THAT(
      ParseLog(result.err),
      Contains(LogLine{"DEBU", "Facture F1002 already exists in Salesforce, skipping it."}));
  fakes::Received received = fakes.received();
  EXPECT_THAT(received.logins, ElementsAre("password"));
  EXPECT_EQ(received.created.size(), 3u);
}

TEST(TeamsRefusal, IsLoggedWithoutTheWebhookPathAndTheRunStillSucceeds) {
  fakes::Services fakes(fakes::DemoData(), fakes::Settings{});
  fakes.Start();
  testsupport::TempDir workdir;
  std::string webhook = fakes.TeamsUrl(fakes::TeamsKind::kConnector);
  std::string host = webhook.substr(0, webhook.find('/', std::string("http://").size()));

  testsupport::ProcessResult result =
      RunJob(fakes, workdir.path(), {{"TEAMS_URL", host + "/webhookb2/revoked-sbx-secret"}});

  EXPECT_EQ(result.exitStatus, 0) << result.err;
  std::vector<LogLine> log = ParseLog(result.err);
  EXPECT_THAT(log, Contains(LogLine{"ERRO", "Erreur pour la requete POST vers '" + host +
                                                "' code de retour HTTP : 404\n"}))
      << result.err;
  EXPECT_THAT(log, Contains(LogLine{"ERRO", R"([{"message":"The requested resource does not )"
                                            R"(exist","errorCode":"NOT_FOUND"}])"}));
  EXPECT_THAT(log, Contains(LogLine{"ERRO", "Error while sending teams report"}));
  EXPECT_TRUE(FinalLineWritten(log)) << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr("revoked-sbx-secret")));
}

TEST(LoginRefusal, AnHtmlPageAtTheLoginAddressIsLoggedAsOneEscapedLine) {
  fakes::Settings settings;
  settings.auth = fakes::Auth::kPassword;
  fakes::Services fakes(fakes::DemoData(), settings);
  // A proxy in front of the login address answers with its own page.
  fakes.Fail(fakes::sfroute::kLogin, 1,
             fakes::Answer(502,
                           "<!DOCTYPE html>\n<html>\n<head><meta charset=utf-8>\n"
                           "<title>502 Bad Gateway</title></head>\n<body>\n"
                           "<p>The proxy could not reach the server.<br>Try again later.\n"
                           "</body>\n</html>\n"));
  fakes.Start();
  testsupport::TempDir workdir;

  std::vector<std::string> env = JobEnv(fakes, {});
  env.push_back("TALLYBRIDGE_RETRIES=0");
  testsupport::ProcessResult result = testsupport::RunProcess(
      {std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"}, workdir.path(), env);

  EXPECT_EQ(result.exitStatus, 1);
  std::vector<LogLine> log = ParseLog(result.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().level, "FATA");
  EXPECT_EQ(log.back().message,
            "Error while initializing salesforce client: connexion impossible à salesforce :\n"
            "<!DOCTYPE html>\\n<html>\\n<head><meta charset=utf-8>\\n"
            "<title>502 Bad Gateway</title></head>\\n<body>\\n"
            "<p>The proxy could not reach the server.<br>Try again later.\\n"
            "</body>\\n</html>\\n")
      << result.err;
  // The page's own line breaks forge no line: the fatal message is its two lines and no more.
  const std::string fatal = result.err.substr(result.err.rfind(" FATA "));
  EXPECT_EQ(std::count(fatal.begin(), fatal.end(), '\n'), 2) << result.err;
}

// The connector reports throttling and its own faults inside a 200, as the real one does: the
// run logs the answer before its own line, counts the report as not sent and still ends with 0.
TEST(TeamsFailureIn200, IsLoggedAndTheRunStillSucceeds) {
  const std::pair<fakes::Fault, std::string> answers[] = {
      {fakes::ConnectorThrottled(), fakes::kConnectorThrottledBody},
      {fakes::ConnectorResponseDump(), fakes::kConnectorResponseDumpBody},
  };
  for (const auto& [answer, body] : answers) {
    SCOPED_TRACE(body);
    fakes::Services fakes(fakes::DemoData(), fakes::Settings{});
    ASSERT_TRUE(fakes.Fail(fakes::kTeamsRoute, 1, answer));
    fakes.Start();
    testsupport::TempDir workdir;

    testsupport::ProcessResult result = RunJob(fakes, workdir.path());

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::vector<LogLine> log = ParseLog(result.err);
    auto at = std::ranges::find(log, LogLine{"ERRO", body});
    ASSERT_NE(at, log.end()) << result.err;
    ASSERT_NE(at + 1, log.end()) << result.err;
    EXPECT_EQ(at[1].level, "ERRO");
    EXPECT_EQ(at[1].message, "Error while sending teams report");
    EXPECT_TRUE(FinalLineWritten(log)) << result.err;
    EXPECT_THAT(fakes.received().teams, IsEmpty());  // nothing reached the channel
  }
}

struct RefusedLogin {
  const char* name;
  fakes::Auth auth;
  std::string setting;
  std::string wrongValue;
  std::string fatalPrefix;
};

// Without this overload GoogleTest would print the parameter as raw bytes.
void PrintTo(const RefusedLogin& c, std::ostream* os) { *os << c.name; }

class LoginRefused : public ::testing::TestWithParam<RefusedLogin> {};

TEST_P(LoginRefused, EndsTheRunBeforeAnyImportWithoutShowingTheSecret) {
  const RefusedLogin& c = GetParam();
  fakes::Settings settings;
  settings.auth = c.auth;
  fakes::Services fakes(fakes::DemoData(), settings);
  fakes.Start();
  testsupport::TempDir workdir;

  testsupport::ProcessResult result = RunJob(fakes, workdir.path(), {{c.setting, c.wrongValue}});

  EXPECT_EQ(result.exitStatus, 1);
  std::vector<LogLine> log = ParseLog(result.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().level, "FATA");
  EXPECT_EQ(log.back().message.substr(0, c.fatalPrefix.size()), c.fatalPrefix) << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr(c.wrongValue)));
  fakes::Received received = fakes.received();
  EXPECT_THAT(received.created, IsEmpty());
  EXPECT_THAT(received.teams, IsEmpty());
}

// The password case spells out the fault text; its second line has no timestamp, so ParseLog joins
// it to the fatal line and the prefix can contain "\n". The lambda replaces GoogleTest's numeric
// suffixes with each case's name.
INSTANTIATE_TEST_SUITE_P(
    BothLogins, LoginRefused,
    ::testing::Values(
        RefusedLogin{"WrongPassword", fakes::Auth::kPassword, "SALESFORCE_PWD", "not-the-password",
                     "Error while initializing salesforce client: connexion impossible à "
                     "salesforce :\n[crmlink] Error. http code: 500 Error Message:  "
                     "INVALID_LOGIN: Invalid username, password, security token; or user "
                     "locked out. Error Code: sf:INVALID_LOGIN"},
        RefusedLogin{"WrongClientSecret", fakes::Auth::kClientCredentials,
                     "SALESFORCE_CLIENT_SECRET", "not-the-client-secret",
                     "Error while initializing salesforce client: connexion impossible à "
                     "salesforce :\n"}),
    [](const ::testing::TestParamInfo<RefusedLogin>& info) { return info.param.name; });

}  // namespace
