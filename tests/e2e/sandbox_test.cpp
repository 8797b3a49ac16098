// The tallybridge-sandbox program: its options, --fail above all, and what it prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/services.h"
#include "test_support.h"

namespace {

const std::string kSandbox = std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge-sandbox";

testsupport::ProcessResult RunSandbox(const testsupport::TempDir& dir,
                                      std::vector<std::string> args) {
  args.insert(args.begin(), kSandbox);
  return testsupport::RunProcess(args, dir.path(), {});
}

TEST(SandboxTest, FailOptionNamesARouteACallAndAKind) {
  struct Case {
    const char* fail;
    int status;
  } cases[] = {
      {"upload:2:503", 0},    {"create:1:drop", 0},      {"query:*:429", 0},  {"pdf:1:reset", 0},
      {"teams:1:endless", 0}, {"patch:3:500-stored", 0}, {"upload:0:503", 2}, {"upload:-1:503", 2},
      {"nowhere:1:503", 2},   {"upload:1:teapot", 2},    {"upload:1", 2},     {"upload:x:503", 2},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    auto r =
        RunSandbox(dir, {"--env", (dir / ".env").string(), "--fail", c.fail, "--run-for", "0"});
    EXPECT_EQ(r.exitStatus, c.status) << c.fail << "\n" << r.err;
    if (c.status == 0) {
      EXPECT_NE(r.out.find("Facture_Vadudo__c records created: 0"), std::string::npos) << c.fail;
    } else {
      EXPECT_NE(r.err.find(std::string("bad option --fail ") + c.fail), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "") << c.fail;
    }
  }
}

TEST(SandboxTest, GuardOptionIsOnOrOff) {
  testsupport::TempDir dir;
  for (const char* value : {"on", "off"}) {
    auto r =
        RunSandbox(dir, {"--env", (dir / ".env").string(), "--guard", value, "--run-for", "0"});
    EXPECT_EQ(r.exitStatus, 0) << value << "\n" << r.err;
  }
  auto r = RunSandbox(dir, {"--guard", "maybe", "--run-for", "0"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("bad option --guard maybe"), std::string::npos) << r.err;
}

// --revoke and --retype change the org's metadata, or are refused with the reason.
TEST(SandboxTest, RevokeAndRetypeChangeTheOrgOrAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // part of the refusal
  } cases[] = {
      {{"--revoke", "Facture_Vadudo__c.Total_HT__c:edit"}, 0, ""},
      {{"--revoke", "Facture_Vadudo__c:create", "--retype", "Facture_Vadudo__c.Name:Text"}, 0, ""},
      {{"--retype", "Facture_Vadudo__c.DateFacture__c:Date"}, 0, ""},
      {{"--revoke", "Facture_Vadudo__c.Total_HT__c:delete"},
       2,
       "bad option --revoke Facture_Vadudo__c.Total_HT__c:delete"},
      {{"--retype", "Facture_Vadudo__c:Date"}, 2, "bad option --retype Facture_Vadudo__c:Date"},
      // A required field: no permission set grants or takes it.
      {{"--revoke", "Facture_Vadudo__c.Compte__c:read"},
       2,
       "the permission set grants nothing on Facture_Vadudo__c.Compte__c"},
      {{"--retype", "Facture_Vadudo__c.Nope__c:Text"},
       2,
       "no custom field Facture_Vadudo__c.Nope__c"},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--env", (dir / ".env").string(), "--run-for", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunSandbox(dir, args);
    EXPECT_EQ(r.exitStatus, c.status) << c.args[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(SandboxTest, HelpNamesEveryRouteAndEveryFaultKind) {
  testsupport::TempDir dir;
  auto r = RunSandbox(dir, {"--help"});
  EXPECT_EQ(r.exitStatus, 0);
  for (const std::string& route : fakes::Services::Routes()) {
    EXPECT_NE(r.out.find("\n    " + route + " "), std::string::npos) << route;
  }
  for (const char* kind :
       {"503", "429", "401", "403", "500-stored", "delay", "trickle", "reset", "drop", "endless"}) {
    EXPECT_TRUE(fakes::FaultNamed(kind).has_value()) << kind;
    EXPECT_NE(r.out.find(std::string("\n    ") + kind + " "), std::string::npos) << kind;
  }
  EXPECT_NE(r.out.find("build/tallybridge-sandbox --env /tmp/tb/.env --fail upload:2:503"),
            std::string::npos);
}

}  // namespace
