// The real program against fakes that serve hostile input for one invoice of a run: the job
// refuses that invoice with a clear error line, imports the other one, sends its report and
// leaves no PDF behind; no credential reaches a host the portal redirects to.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/pdf/bombs.h"
#include "fakes/services.h"
#include "job.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace portalroute = fakes::portalroute;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

using e2e::kAccount;
const std::string kOtherAccount = "001SBX000000000002";
const std::string kHostile = "H1";
const std::string kGood = "F2";

fakes::Invoice NewInvoice(const std::string& id) {
  fakes::Invoice invoice;
  invoice.id = id;
  invoice.num = "N" + id.substr(0, 2);
  invoice.date = "15/03/2024";
  invoice.periode = "03/2024";
  invoice.htCents = 10000;
  invoice.ttcCents = 12000;
  return invoice;
}

// The hostile invoice first, so that it is the PDF host's first call.
fakes::DataSet HostileThenGood(const std::string& hostileId = kHostile) {
  fakes::DataSet data;
  data.accounts = {
      {kAccount, "Boulangerie Martin", "C001", false, {NewInvoice(hostileId), NewInvoice(kGood)}}};
  return data;
}

// Runs the job to its end with no retries, so that each hostile answer is met once.
e2e::JobRun RunJob(const fakes::Services& fakes, const fs::path& dir) {
  return e2e::RunJob(fakes, dir, {"TALLYBRIDGE_RETRIES=0"});
}

// Downloads and their partial files alike.
std::vector<std::string> PdfsIn(const fs::path& dir) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".pdf") || name.ends_with(".part")) left.push_back(name.substr(0, 80));
  }
  return left;
}

// Lines that do not open with the logger's date, time and level: a forged or broken line.
std::vector<std::string> UnframedLines(const std::string& err) {
  static const std::regex kFrame(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (DEBU|INFO|WARN|ERRO|FATA) )");
  std::vector<std::string> bad;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, kFrame)) bad.push_back(line.substr(0, 200));
  }
  return bad;
}

size_t LongestLine(const std::string& err) {
  size_t longest = 0;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  return longest;
}

bool CarriesPortalCredential(const fakes::Recorded& request) {
  return request.headers.contains("Token") || request.headers.contains("Codeapi");
}

class HostileTest : public ::testing::Test {
 protected:
  // One invoice refused with `error` (a part of its error line), the good one imported with its
  // file, the report sent with those counters, no PDF left.
  void ExpectOnlyTheHostileInvoiceFailed(fakes::Services& fakes, const fs::path& dir, int status,
                                         const std::string& err, const std::string& hostileId,
                                         const ::testing::Matcher<const std::string&>& error,
                                         const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_EQ(status, 0) << err.substr(0, 4000);
    EXPECT_THAT(err, error) << err.substr(0, 4000);
    EXPECT_TRUE(fakes.salesforce().RecordsFor(hostileId).empty());
    auto records = fakes.salesforce().RecordsFor(kGood);
    ASSERT_EQ(records.size(), 1u) << err.substr(0, 4000);
    EXPECT_EQ(fakes.salesforce().LinkedDocuments(records[0].id).size(), 1u);
    EXPECT_THAT(err, HasSubstr("INFO Run summary: 2 invoices attempted, 1 imported, 1 failed, 0 "
                               "accounts unreadable\n"));
    ASSERT_EQ(fakes.teams().Posts().size(), 1u);
    const std::string report = fakes::TeamsText(fakes.teams().Posts()[0]);
    EXPECT_THAT(report, HasSubstr("Factures au total dans Vadudo : <b>2"));
    EXPECT_THAT(report, HasSubstr("Factures en erreur dans Salesforce : <b>1"));
    EXPECT_TRUE(PdfsIn(dir).empty()) << PdfsIn(dir)[0];
    EXPECT_THAT(UnframedLines(err), ::testing::IsEmpty());
  }

  fs::path Dir(const std::string& name) {
    fs::path dir = root / name;
    fs::create_directories(dir);
    return dir;
  }

  testsupport::TempDir root;
};

// A body cut short after its head, with a Content-Length far above the cap: a job that reads it
// instead of refusing it at the head fails on the truncation, not on the size.
void ServeOversizedHead(fakes::Host& host) {
  host.Get(
      "/big/(.+)",
      [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(60ull << 20, "application/pdf",
                                 [](size_t, size_t, httplib::DataSink& sink) {
                                   const std::string start = "%PDF-1.4\n" + std::string(1024, ' ');
                                   sink.write(start.data(), start.size());
                                   return false;
                                 });
      },
      "big");
}

TEST_F(HostileTest, AnOversizedDownloadIsRefusedAndTheRunGoesOn) {
  struct Case {
    const char* name;
    std::function<void(fakes::Services&)> beforeStart;
    std::function<void(fakes::Services&)> afterStart;
    const char* servingRoute;  // on the PDF host: the hostile body was really served
  };
  const Case cases[] = {
      {"endless body", [](fakes::Services&) {},
       [](fakes::Services& f) { f.Fail(portalroute::kPdf, 1, fakes::EndlessBody()); },
       portalroute::kPdf},
      {"Content-Length above the cap",
       [](fakes::Services& f) { ServeOversizedHead(f.portal().pdf_host()); },
       [](fakes::Services& f) {
         f.Fail(portalroute::kPdf, 1,
                fakes::Answer(307, "", {{"Location", f.PdfHostUrl() + "/big/H1.pdf"}}));
       },
       "big"},
  };
  for (const Case& c : cases) {
    fakes::Services fakes(HostileThenGood(), fakes::Settings{});
    c.beforeStart(fakes);
    fakes.Start();
    c.afterStart(fakes);
    const fs::path dir = Dir(c.name);
    auto [status, err] = RunJob(fakes, dir);
    ExpectOnlyTheHostileInvoiceFailed(
        fakes, dir, status, err, kHostile,
        HasSubstr("ERRO While downloading facture id 'H1': pdf too large: more than 50 MiB\n"),
        c.name);
    EXPECT_GE(fakes.portal().pdf_host().Calls(c.servingRoute), 1u) << c.name;
  }
}

TEST_F(HostileTest, APdfBombIsRefusedByTheReaderAndTheRunGoesOn) {
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"inflation bomb", [] { return fakes::pdf::InflationBomb(40ull << 20); }},
      {"one page listed a million times", [] { return fakes::pdf::PageListBomb(1000, 1000000); }},
      {"a code mapped to 1 MiB of text", [] { return fakes::pdf::MappedTextBomb(1 << 20, 1000); }},
      {"4,000 fonts", [] { return fakes::pdf::FontsBomb(4000); }},
      {"50,000 codespace ranges", [] { return fakes::pdf::CodespaceBomb(50000, 1000); }},
  };
  for (const auto& [name, bomb] : cases) {
    fakes::Services fakes(HostileThenGood(), fakes::Settings{});
    fakes.portal().ServePdf(kHostile, bomb());
    fakes.Start();
    const fs::path dir = Dir(name);
    auto [status, err] = RunJob(fakes, dir);
    ExpectOnlyTheHostileInvoiceFailed(
        fakes, dir, status, err, kHostile,
        ContainsRegex("ERRO While extracting total from facture id 'H1': [^\n]*: pdf too large: "),
        name);
  }
}

TEST_F(HostileTest, AnIdWithControlCharactersIsLoggedEscapedAndForgesNoLine) {
  const std::string id = "H1\n2026/12/16 10:00:00 INFO forged line\x1b[2J";
  fakes::DataSet data = HostileThenGood(id);
  // Refused on the download, whose error line names the invoice; the good invoice goes first.
  std::swap(data.accounts[0].invoices[0], data.accounts[0].invoices[1]);
  fakes::Services fakes(data, fakes::Settings{});
  fakes.Start();
  fakes.Fail(portalroute::kPdf, 2, fakes::Answer(404, "Not Found"));
  const fs::path dir = Dir("control");
  auto [status, err] = RunJob(fakes, dir);
  ExpectOnlyTheHostileInvoiceFailed(
      fakes, dir, status, err, id,
      HasSubstr("ERRO While downloading facture id "
                "'H1\\n2026/12/16 10:00:00 INFO forged line\\x1b[2J': "),
      "control characters");
  EXPECT_THAT(err, Not(HasSubstr("\x1b")));
}

TEST_F(HostileTest, AVeryLongIdIsCutInTheLog) {
  const std::string id = "H1" + std::string(1'000'000, 'x');
  fakes::Services fakes(HostileThenGood(id), fakes::Settings{});
  fakes.Start();
  // A short link, so that the long id reaches the file name rather than a request line.
  fakes.Fail(portalroute::kInvoice, 1,
             fakes::Answer(200, R"({"url":")" + fakes.PdfHostUrl() + R"(/pdf/F2.pdf"})",
                           {{"Content-Type", "application/json"}}));
  const fs::path dir = Dir("long");
  auto [status, err] = RunJob(fakes, dir);
  ExpectOnlyTheHostileInvoiceFailed(fakes, dir, status, err, id,
                                    HasSubstr("ERRO While downloading facture id 'H1xxx"),
                                    "long id");
  EXPECT_THAT(err, HasSubstr("...[cut at 2000 of 1000002 bytes]"));
  // Each outside value is cut; a line holds a few of them at most.
  EXPECT_LT(LongestLine(err), 3 * 2100u);
}

TEST_F(HostileTest, APortalListingRedirectedToAnotherHostCarriesNoCredentialThere) {
  fakes::Host other;
  other.Otherwise([](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  other.Start();
  fakes::DataSet data;
  data.accounts = {{kAccount, "Boulangerie Martin", "C001", false, {NewInvoice("F1")}},
                   {kOtherAccount, "Fromagerie Duval", "C002", false, {NewInvoice(kGood)}}};
  fakes::Services fakes(data, fakes::Settings{});
  fakes.Start();
  fakes.Fail(portalroute::kInvoices, 1,
             fakes::Answer(307, "", {{"Location", other.BaseUrl() + "/api/public/Factures/C001"}}));
  const fs::path dir = Dir("listing redirect");
  auto [status, err] = RunJob(fakes, dir);
  EXPECT_EQ(status, 0) << err;
  for (const fakes::Recorded& request : other.Requests()) {
    EXPECT_FALSE(CarriesPortalCredential(request)) << request.target;
  }
  // The redirected account counts as unreadable; the other one is imported.
  EXPECT_THAT(err, HasSubstr("WARN Error while getting factures: "));
  EXPECT_THAT(err, HasSubstr("INFO Run summary: 1 invoices attempted, 1 imported, 0 failed, 1 "
                             "accounts unreadable\n"));
  EXPECT_EQ(
      fakes.salesforce().RecordsFor("F1").size() + fakes.salesforce().RecordsFor(kGood).size(), 1u);
  ASSERT_EQ(fakes.teams().Posts().size(), 1u);
  EXPECT_THAT(fakes::TeamsText(fakes.teams().Posts()[0]),
              HasSubstr("Comptes Vadudo en erreur : <b>1"));
  EXPECT_TRUE(PdfsIn(dir).empty());
}

TEST_F(HostileTest, ADownloadLinkRedirectedToAnotherHostIsFollowedWithoutCredential) {
  fakes::DataSet data = HostileThenGood("F1");
  fakes::Services fakes(data, fakes::Settings{});
  fakes::Host other;
  other.Get(
      "/moved/(.+)\\.pdf",
      [&fakes](const httplib::Request& req, httplib::Response& res) {
        res.set_content(fakes.PdfFor(req.matches[1]), "application/pdf");
      },
      "moved");
  other.Start();
  fakes.Start();
  fakes.Fail(portalroute::kPdf, 1,
             fakes::Answer(302, "", {{"Location", other.BaseUrl() + "/moved/F1.pdf"}}));
  const fs::path dir = Dir("download redirect");
  auto [status, err] = RunJob(fakes, dir);
  EXPECT_EQ(status, 0) << err;
  ASSERT_EQ(other.Calls("moved"), 1u) << err;
  for (const fakes::Recorded& request : other.Requests()) {
    EXPECT_FALSE(CarriesPortalCredential(request)) << request.target;
  }
  for (const char* id : {"F1", "F2"}) {
    auto records = fakes.salesforce().RecordsFor(id);
    ASSERT_EQ(records.size(), 1u) << id << "\n" << err;
    EXPECT_EQ(fakes.salesforce().LinkedDocuments(records[0].id).size(), 1u) << id;
  }
  EXPECT_EQ(fakes.teams().Posts().size(), 1u);
  EXPECT_TRUE(PdfsIn(dir).empty());
}

}  // namespace
