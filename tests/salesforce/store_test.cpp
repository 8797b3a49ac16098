// The store against a fake org that keeps what it holds: exactly one record and one linked file
// per invoice, whatever fault the org produces on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/salesforce.h"
#include "http/http.h"
#include "logging/log.h"
#include "org.h"
#include "salesforce/retry.h"
#include "salesforce/salesforce.h"
#include "test_support.h"

namespace salesforce {
namespace {

namespace route = fakes::sfroute;

fakes::FactureRecord Record(const std::string& id, const std::string& vadudoID,
                            bool withFile = true) {
  fakes::FactureRecord r;
  r.id = id;
  r.vadudoId = vadudoID;
  r.withFile = withFile;
  return r;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::SetRetryPolicy(3, [this](std::chrono::milliseconds d) { slept.push_back(d); });
    // No jitter, so the pauses are the policy's own 1 s, 2 s, 4 s.
    http::SetRandom([] { return 0.0; });
  }
  void TearDown() override {
    internal::SetRetryPolicy(3, [](std::chrono::milliseconds) {});
    http::SetRandom(nullptr);
  }

  // Starts the org and logs in.
  void Start() { testing::StartAndLogIn(sf, testing::Acme()); }

  static Facture NewFacture(const std::string& id) { return testing::SampleFacture(id); }

  // The invoice `id` stored without its file, and its PDF in `dir`: what PostFile attaches.
  struct Pending {
    std::string path;
    std::string recordID;
  };
  static Pending StoredWithoutFile(const testsupport::TempDir& dir, const std::string& id) {
    Pending p{(dir / (id + "_d.pdf")).string(), ""};
    testsupport::WriteFile(p.path, "%PDF-1.4\n%%EOF\n");
    auto created = testing::SessionStore().Create(NewFacture(id));
    EXPECT_TRUE(created) << id;
    if (created) p.recordID = created->ID;
    return p;
  }

  fakes::Salesforce sf;
  std::vector<std::chrono::milliseconds> slept;
};

TEST_F(StoreTest, StoredInvoicesKnowWhetherAnyOfTheirRecordsHasItsFile) {
  sf.AddRecord(Record("a01", "WITH", true));
  sf.AddRecord(Record("a02", "WITHOUT", false));
  // Stored twice: the later record, without a file, is the one kept; the id is still complete.
  sf.AddRecord(Record("a03", "TWICE", true));
  sf.AddRecord(Record("a04", "TWICE", false));
  Start();

  auto stored = testing::SessionStore().GetFactures();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->factures.at("WITH").hasFile);
  EXPECT_FALSE(stored->factures.at("WITHOUT").hasFile);
  EXPECT_EQ(stored->factures.at("TWICE").ID, "a04");
  EXPECT_TRUE(stored->factures.at("TWICE").hasFile);
}

TEST_F(StoreTest, NestedLinkResultsThatAreNotDoneStillCountAsAFile) {
  fakes::SalesforceOptions options;
  options.linksPageSize = 1;
  fakes::Salesforce paged(options);
  paged.AddRecord(Record("a01", "F1", true));
  paged.Start();
  const fakes::SalesforceOptions& o = paged.options();
  ASSERT_TRUE(InitClient(o.user, o.password, o.clientId, o.securityToken, paged.BaseUrl()));
  auto stored = testing::SessionStore().GetFactures();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->factures.at("F1").hasFile);
}

TEST_F(StoreTest, DuplicatesAreListedInOrderOfFirstAppearanceWithEveryRecordId) {
  sf.AddRecord(Record("a01", "B"));
  sf.AddRecord(Record("a02", "A"));
  sf.AddRecord(Record("a03", "C"));
  sf.AddRecord(Record("a04", "A"));
  sf.AddRecord(Record("a05", "B"));
  sf.AddRecord(Record("a06", "A"));
  Start();
  auto stored = testing::SessionStore().GetFactures();
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->duplicates.size(), 2u);
  EXPECT_EQ(stored->duplicates[0].VadudoFactureId, "B");
  EXPECT_EQ(stored->duplicates[0].ids, (std::vector<std::string>{"a01", "a05"}));
  EXPECT_EQ(stored->duplicates[1].VadudoFactureId, "A");
  EXPECT_EQ(stored->duplicates[1].ids, (std::vector<std::string>{"a02", "a04", "a06"}));
}

TEST(SOQLStringTest, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(SOQLString("F1"), "'F1'");
  EXPECT_EQ(SOQLString("a'b\\c\"d\ne\rf\tg\bh\fi"), "'a\\'b\\\\c\\\"d\\ne\\rf\\tg\\bh\\fi'");
}

struct CreateFault {
  const char* name;
  fakes::Fault fault;
  int retries;
  bool wantCreated;  // the invoice ends up with exactly one record
  size_t wantPauses;
};

TEST_F(StoreTest, ACreateWithoutAClearAnswerIsLookedUpBeforeAnyResend) {
  Start();
  const CreateFault cases[] = {
      {"stored then 500", fakes::ErrorAfterStoring(), 3, true, 0},
      {"503 before storing", fakes::Unavailable(), 3, true, 1},
      {"503 with no retries", fakes::Unavailable(), 0, false, 0},
      {"refused",
       fakes::Answer(400, R"([{"message":"no","errorCode":"FIELD_INTEGRITY_EXCEPTION"}])"), 3,
       false, 0},
  };
  int n = 0;
  for (const CreateFault& c : cases) {
    const std::string id = "F" + std::to_string(++n);
    internal::SetRetryPolicy(c.retries,
                             [this](std::chrono::milliseconds d) { slept.push_back(d); });
    slept.clear();
    sf.host().ClearFaults();
    sf.Fail(route::kCreate, static_cast<int>(sf.host().Calls(route::kCreate)) + 1, c.fault);
    testsupport::CapturedStderr err;
    auto created = testing::SessionStore().Create(NewFacture(id));
    err.Finish();
    auto records = sf.RecordsFor(id);
    if (c.wantCreated) {
      ASSERT_TRUE(created) << c.name << ": " << created.error().message();
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(created->ID, records[0].id) << c.name;
      EXPECT_FALSE(created->hasFile) << c.name;
    } else {
      ASSERT_FALSE(created) << c.name;
      EXPECT_EQ(created.error().message(), "failed to create facture '" + id + "' into salesforce");
      EXPECT_TRUE(records.empty()) << c.name;
    }
    EXPECT_EQ(slept.size(), c.wantPauses) << c.name;
  }
}

TEST_F(StoreTest, RetriesOfACreateStopAfterTheSetNumberWithTheWarnLines) {
  Start();
  sf.Fail(route::kCreate, 0, fakes::Unavailable());
  testsupport::CapturedStderr err;
  auto created = testing::SessionStore().Create(NewFacture("F1"));
  std::string log = err.Finish();
  ASSERT_FALSE(created);
  EXPECT_TRUE(sf.RecordsFor("F1").empty());
  // One create and one look-up per attempt.
  EXPECT_EQ(sf.host().Calls(route::kCreate), 4u);
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{
                       std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)}));
  for (int attempt = 2; attempt <= 4; ++attempt) {
    EXPECT_NE(log.find("WARN Retrying POST " + sf.BaseUrl() + " in "), std::string::npos) << log;
    EXPECT_NE(log.find("attempt " + std::to_string(attempt) + " of 4"), std::string::npos) << log;
  }
}

TEST_F(StoreTest, ACreateRefusedWithRetryAfterWaitsAsAsked) {
  Start();
  fakes::Fault busy = fakes::Unavailable();
  busy.headers = {{"Retry-After", "7"}};
  sf.Fail(route::kCreate, 1, busy);
  testsupport::CapturedStderr err;
  auto created = testing::SessionStore().Create(NewFacture("F1"));
  std::string log = err.Finish();
  ASSERT_TRUE(created) << log;
  EXPECT_EQ(sf.RecordsFor("F1").size(), 1u);
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(7)}));
  EXPECT_NE(log.find("in 7s (503 Service Unavailable), attempt 2 of 4"), std::string::npos) << log;
}

TEST_F(StoreTest, TheAPILimitIsRecognisableInTheCreateError) {
  Start();
  sf.Fail(route::kCreate, 0, fakes::RequestLimit());
  testsupport::CapturedStderr err;
  auto created = testing::SessionStore().Create(NewFacture("F1"));
  err.Finish();
  ASSERT_FALSE(created);
  EXPECT_TRUE(IsAPILimit(created.error()));
  EXPECT_EQ(sf.host().Calls(route::kQuery), 0u);  // a refusal is no uncertain outcome
}

// Two limits share REQUEST_LIMIT_EXCEEDED: the concurrent one passes within seconds, the daily
// one does not. A rate limiter's plain 429 refuses before anything is stored.
TEST_F(StoreTest, APassingRefusalOfACreateIsSentAgainAndTheDailyLimitIsNot) {
  struct Case {
    const char* name;
    fakes::Fault fault;
    int call;  // 0: every call
    bool wantCreated;
    bool wantApiLimit;
    size_t wantCreates;
    std::vector<std::chrono::milliseconds> wantSlept;
    const char* wantLine;  // the retry line from " in " on, or "" for none
  };
  const Case cases[] = {
      {"concurrent limit",
       fakes::ConcurrentRequestLimit(),
       1,
       true,
       false,
       2,
       {std::chrono::seconds(1)},
       " in 1s (403 REQUEST_LIMIT_EXCEEDED), attempt 2 of 4"},
      {"rate limiter 429",
       fakes::TooManyRequests(7),
       1,
       true,
       false,
       2,
       {std::chrono::seconds(7)},
       " in 7s (429 Too Many Requests), attempt 2 of 4"},
      {"daily allocation", fakes::RequestLimit(), 0, false, true, 1, {}, ""},
      // A concurrent limit that outlasts the retries fails the invoice, not the run.
      {"concurrent limit throughout",
       fakes::ConcurrentRequestLimit(),
       0,
       false,
       false,
       4,
       {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)},
       " in 4s (403 REQUEST_LIMIT_EXCEEDED), attempt 4 of 4"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::SetRetryPolicy(3, [this](std::chrono::milliseconds d) { slept.push_back(d); });
    slept.clear();
    sf.host().ClearFaults();
    sf.Fail(route::kCreate, c.call == 0 ? 0 : static_cast<int>(sf.host().Calls(route::kCreate)) + 1,
            c.fault);
    const size_t before = sf.host().Calls(route::kCreate);
    testsupport::CapturedStderr err;
    auto created = testing::SessionStore().Create(NewFacture(c.name));
    std::string log = err.Finish();
    EXPECT_EQ(created.has_value(), c.wantCreated) << log;
    if (!created) {
      EXPECT_EQ(IsAPILimit(created.error()), c.wantApiLimit);
    }
    EXPECT_EQ(sf.RecordsFor(c.name).size(), c.wantCreated ? 1u : 0u);
    EXPECT_EQ(sf.host().Calls(route::kCreate) - before, c.wantCreates);
    EXPECT_EQ(slept, c.wantSlept);
    if (*c.wantLine == '\0') {
      EXPECT_EQ(log.find("Retrying"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.wantLine), std::string::npos) << log;
    }
    // Refused before anything was stored: no look-up.
    EXPECT_EQ(sf.host().Calls(route::kQuery), 0u);
  }
}

// Writes that fail transiently on every attempt, with look-ups that succeed between them: the
// third such invoice in a row gives the instance's writes up; reads go on.
TEST_F(StoreTest, WritesThatStayDownAreGivenUpAfterThreeInARow) {
  Start();
  internal::SetRetryPolicy(1, [this](std::chrono::milliseconds d) { slept.push_back(d); });
  sf.Fail(route::kCreate, 0, fakes::Unavailable());
  const std::string line = "ERRO Salesforce writes failed 3 times in a row: no more writes to " +
                           http::SchemeAndHost(sf.BaseUrl()) + " in this run.\n";
  std::string log;
  for (const char* id : {"F1", "F2", "F3", "F4", "F5"}) {
    testsupport::CapturedStderr err;
    auto created = testing::SessionStore().Create(NewFacture(id));
    log += err.Finish();
    EXPECT_FALSE(created) << id;
  }
  // Two attempts for each of the first three, none after.
  EXPECT_EQ(sf.host().Calls(route::kCreate), 6u);
  EXPECT_EQ(sf.host().Calls(route::kQuery), 6u);
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  auto stored = testing::SessionStore().GetFactures();
  EXPECT_TRUE(stored) << stored.error().message();

  // An answered write in between starts the count again.
  internal::SetRetryPolicy(1, [this](std::chrono::milliseconds d) { slept.push_back(d); });
  sf.host().ClearFaults();
  const size_t before = sf.host().Calls(route::kCreate);
  // G1 and G2 fail on both attempts, G3 is stored, G4 fails again, G5 is stored.
  for (size_t call : {1, 2, 3, 4, 6, 7}) {
    sf.Fail(route::kCreate, static_cast<int>(before + call), fakes::Unavailable());
  }
  testsupport::CapturedStderr err;
  EXPECT_FALSE(testing::SessionStore().Create(NewFacture("G1")));
  EXPECT_FALSE(testing::SessionStore().Create(NewFacture("G2")));
  EXPECT_TRUE(testing::SessionStore().Create(NewFacture("G3")));
  EXPECT_FALSE(testing::SessionStore().Create(NewFacture("G4")));
  EXPECT_TRUE(testing::SessionStore().Create(NewFacture("G5")));
  std::string again = err.Finish();
  EXPECT_EQ(sf.host().Calls(route::kCreate) - before, 8u);
  EXPECT_EQ(again.find("no more writes"), std::string::npos) << again;
}

TEST_F(StoreTest, ALookupFindsTheStoredRecordWithItsFile) {
  sf.AddRecord(Record("a09", "it's \"odd\"\n", true));
  Start();
  auto found = testing::SessionStore().FindFacture("it's \"odd\"\n");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, "a09");
  EXPECT_TRUE((*found)->hasFile);
  auto missing = testing::SessionStore().FindFacture("nope");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
}

struct AttachFault {
  const char* name;
  const char* route;
  fakes::Fault fault;
};

TEST_F(StoreTest, AnAttachmentFaultInjectedOnceStillLeavesExactlyOneLinkedFile) {
  Start();
  testsupport::TempDir dir;
  const AttachFault cases[] = {
      {"upload 503", route::kUpload, fakes::Unavailable()},
      {"upload stored then 500", route::kUpload, fakes::ErrorAfterStoring()},
      {"link 503", route::kLink, fakes::Unavailable()},
      {"link stored then 500", route::kLink, fakes::ErrorAfterStoring()},
  };
  int n = 0;
  for (const AttachFault& c : cases) {
    const std::string id = "P" + std::to_string(++n);
    auto created = testing::SessionStore().Create(NewFacture(id));
    ASSERT_TRUE(created) << c.name;
    const std::string path = (dir / (id + "_d.pdf")).string();
    testsupport::WriteFile(path, "%PDF-1.4\n%%EOF\n");
    sf.host().ClearFaults();
    sf.Fail(c.route, static_cast<int>(sf.host().Calls(c.route)) + 1, c.fault);
    testsupport::CapturedStderr err;
    auto st = testing::SessionStore().PostFile(path, created->ID);
    err.Finish();
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(sf.LinkedDocuments(created->ID).size(), 1u) << c.name;
    size_t files = 0;
    for (const fakes::UploadedFile& f : sf.Files()) files += f.pathOnClient == path;
    EXPECT_EQ(files, 1u) << c.name;
  }
}

TEST_F(StoreTest, PostFileMarksTheVersionWithTheFlagAlone) {
  Start();
  testsupport::TempDir dir;
  const std::string path = (dir / "F1_d.pdf").string();
  testsupport::WriteFile(path, "%PDF-1.4\n%%EOF\n");
  auto created = testing::SessionStore().Create(NewFacture("F1"));
  ASSERT_TRUE(created);
  sf.host().ClearRequests();
  ASSERT_TRUE(testing::SessionStore().PostFile(path, created->ID));
  std::vector<std::string> routes;
  std::string patch;
  for (const fakes::Recorded& r : sf.host().Requests()) {
    routes.push_back(r.route);
    if (r.route == route::kPatch) patch = r.body;
  }
  // The query: whether another run attached a file to the record meanwhile.
  EXPECT_EQ(routes, (std::vector<std::string>{route::kUpload, route::kRead, route::kLink,
                                              route::kQuery, route::kPatch}));
  EXPECT_EQ(patch, R"({"temp__c":true})");
  ASSERT_EQ(sf.Files().size(), 1u);
  EXPECT_TRUE(sf.Files()[0].temp);
}

// What the attachment used to send: the version as read back, less the fields never sent.
// Salesforce refuses it as a whole, naming every field that an update may not set.
TEST_F(StoreTest, TheVersionAsReadBackCannotBeSentBackWhole) {
  sf.AddRecord(Record("a01", "F1", true));
  Start();
  const std::string versionID = sf.Files().at(0).id;
  crmlink::SObject version = client()->NewSObject("ContentVersion");
  ASSERT_TRUE(version.Get(versionID));
  version.Set("temp__c", nlohmann::json(true));
  testsupport::CapturedStderr err;
  auto updated = version.Update();
  err.Finish();
  ASSERT_FALSE(updated);
  const auto* refusal = updated.error().Payload<crmlink::SalesforceError>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->HttpCode, 400);
  EXPECT_EQ(refusal->ErrorCode, "INVALID_FIELD_FOR_INSERT_UPDATE");
  EXPECT_EQ(refusal->ErrorMessage,
            "Unable to create/update fields: Checksum, ContentBodyId, ContentDocumentId, "
            "ContentLocation, ContentModifiedById, ContentModifiedDate, ContentSize, "
            "FileExtension, FileType, FirstPublishLocationId, IsLatest, IsMajorVersion, Origin, "
            "PathOnClient, VersionData, VersionNumber. Please check the security settings of "
            "this field and verify that it is read/write for your profile or permission set.");
  EXPECT_FALSE(sf.Files().at(0).temp);
}

TEST_F(StoreTest, AttachmentErrorsCarryTheAPILimit) {
  Start();
  testsupport::TempDir dir;
  const std::string path = (dir / "F1_d.pdf").string();
  testsupport::WriteFile(path, "%PDF-1.4\n%%EOF\n");
  auto created = testing::SessionStore().Create(NewFacture("F1"));
  ASSERT_TRUE(created);
  for (const char* r : {route::kUpload, route::kLink}) {
    sf.host().ClearFaults();
    sf.Fail(r, 0, fakes::RequestLimit());
    testsupport::CapturedStderr err;
    auto st = testing::SessionStore().PostFile(path, created->ID);
    err.Finish();
    ASSERT_FALSE(st) << r;
    EXPECT_TRUE(IsAPILimit(st.error())) << r << ": " << st.error().message();
  }
}

}  // namespace
}  // namespace salesforce

namespace salesforce {
namespace {

// The lookup after an upload without a clear answer: the newest version of the file's path is
// this upload's only when it can be, by Salesforce's clock and by its bytes. An orphan of the same
// invoice (uploaded, never linked) is no proof that this upload was stored: the file is sent
// again and this attempt's version is the one linked.
TEST_F(StoreTest, AnUploadWithoutAnAnswerIsSettledOnlyByAVersionThisAttemptCanHaveMade) {
  struct Case {
    const char* name;
    std::chrono::hours later;  // the org's clock between the orphan and this attempt
    bool otherBytes;           // the file on disk changed since the orphan was uploaded
  };
  const Case cases[] = {
      {"an earlier run's orphan", std::chrono::hours(1), false},
      {"a version of other bytes made since", std::chrono::hours(0), true},
  };
  Start();
  testsupport::TempDir dir;
  std::chrono::hours offset{0};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "O" + std::to_string(++n);
    const std::string path = (dir / (id + "_d.pdf")).string();
    testsupport::WriteFile(path, "%PDF-1.4\n%the first download\n%%EOF\n");
    testsupport::CapturedStderr err;
    auto created = testing::SessionStore().Create(NewFacture(id));
    ASSERT_TRUE(created);
    // The earlier attempt: its upload stored, its link refused, the version left behind.
    sf.host().ClearFaults();
    sf.Fail(route::kLink, static_cast<int>(sf.host().Calls(route::kLink)) + 1,
            fakes::Answer(400, R"([{"message":"no","errorCode":"INVALID_CROSS_REFERENCE_KEY"}])"));
    ASSERT_FALSE(testing::SessionStore().PostFile(path, created->ID));
    ASSERT_EQ(sf.Files().size(), static_cast<size_t>(2 * n - 1));
    const std::string orphan = sf.Files().back().documentId;

    offset += c.later;
    sf.ShiftClock(offset);
    if (c.otherBytes) testsupport::WriteFile(path, "%PDF-1.4\n%downloaded again\n%%EOF\n");
    // This attempt's session, by the org's clock now; its upload fails before anything is kept.
    const fakes::SalesforceOptions& o = sf.options();
    ASSERT_TRUE(InitClient(o.user, o.password, o.clientId, o.securityToken, sf.BaseUrl()));
    sf.host().ClearFaults();
    sf.Fail(route::kUpload, static_cast<int>(sf.host().Calls(route::kUpload)) + 1,
            fakes::Unavailable());
    auto st = testing::SessionStore().PostFile(path, created->ID);
    err.Finish();
    ASSERT_TRUE(st) << st.error().message();
    std::vector<std::string> linked = sf.LinkedDocuments(created->ID);
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_NE(linked[0], orphan);
    EXPECT_EQ(linked[0], sf.Files().back().documentId);
    EXPECT_EQ(sf.Files().back().bytes, testsupport::ReadFile(path));
  }
}

// The flag is a write like the others: an answer lost after it was applied is settled by
// reading the flag back, not reported as a failed attachment.
TEST_F(StoreTest, AFlagWhoseAnswerIsLostIsSettledByReadingItBack) {
  Start();
  testsupport::TempDir dir;
  const Pending invoice = StoredWithoutFile(dir, "F1");
  sf.Fail(route::kPatch, 1, fakes::ErrorAfterStoring());
  testsupport::CapturedStderr err;
  auto st = testing::SessionStore().PostFile(invoice.path, invoice.recordID);
  err.Finish();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(sf.Files().size(), 1u);
  EXPECT_TRUE(sf.Files()[0].temp);
  EXPECT_EQ(sf.host().Calls(route::kPatch), 1u);
  EXPECT_EQ(sf.LinkedDocuments(invoice.recordID).size(), 1u);
}

// A write whose connection closed before any answer: libcurl's refusal to rewind the body is
// its own business; the lines and the error say the answer was lost, as the retry line does.
TEST_F(StoreTest, ALostAnswerIsNamedAsSuchInEveryLine) {
  Start();
  testsupport::TempDir dir;
  const Pending linked = StoredWithoutFile(dir, "F1");

  // The link is stored, its answer lost; sent again, it is refused as a duplicate: done.
  sf.Fail(route::kLink, 1, fakes::DropAfterStoring());
  testsupport::CapturedStderr err;
  ASSERT_TRUE(testing::SessionStore().PostFile(linked.path, linked.recordID));
  std::string log = err.Finish();
  EXPECT_NE(log.find("[crmlink] failed to process http request, no answer\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" in 1s (no answer), attempt 2 of 4\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("seek"), std::string::npos) << log;

  // An upload whose answer is lost and whose look-up is refused fails with the lost answer.
  sf.host().ClearFaults();
  const Pending uploaded = StoredWithoutFile(dir, "F2");
  sf.Fail(route::kUpload, static_cast<int>(sf.host().Calls(route::kUpload)) + 1,
          fakes::DropAfterStoring());
  sf.Fail(route::kQuery, static_cast<int>(sf.host().Calls(route::kQuery)) + 1,
          fakes::Answer(400, R"([{"message":"no","errorCode":"INVALID_QUERY_FILTER_OPERATOR"}])"));
  testsupport::CapturedStderr err2;
  auto st = testing::SessionStore().PostFile(uploaded.path, uploaded.recordID);
  err2.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to upload file '" + uploaded.path + "', error : no answer");
}

}  // namespace
}  // namespace salesforce

namespace salesforce {
namespace {

TEST(IsAPILimitTest, OnlyTheSpentAllocationOfARestCallOrOfTheLogin) {
  struct Case {
    const char* name;
    std::string code;
    std::string message;
    bool want;
  } cases[] = {
      {"a REST call", "REQUEST_LIMIT_EXCEEDED", "TotalRequests Limit exceeded.", true},
      {"the SOAP login", "sf:REQUEST_LIMIT_EXCEEDED", "TotalRequests Limit exceeded.", true},
      {"the concurrent limit", "REQUEST_LIMIT_EXCEEDED", "ConcurrentPerOrgLongTxn Limit exceeded",
       false},
      {"the concurrent limit at the login", "sf:REQUEST_LIMIT_EXCEEDED",
       "ConcurrentRequests (Concurrent API Requests) Limit exceeded.", false},
      {"another refusal", "INVALID_LOGIN", "Invalid username", false},
  };
  for (const Case& c : cases) {
    crmlink::SalesforceError e;
    e.HttpCode = 403;
    e.ErrorCode = c.code;
    e.ErrorMessage = c.message;
    EXPECT_EQ(IsAPILimit(errors::Error::WithPayload("refused", e)), c.want) << c.name;
  }
  EXPECT_FALSE(IsAPILimit(errors::Error("REQUEST_LIMIT_EXCEEDED")));
}

}  // namespace
}  // namespace salesforce
