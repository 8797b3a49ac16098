// The command line, observed from outside: each argument case of the real executable.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "binary.h"
#include "fakes/salesforce.h"
#include "test_support.h"

namespace tallybridge {
namespace {

using testing::Env;
using testing::RunBinary;

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // regular expression over the whole standard output
  std::string err;  // regular expression over the whole standard error
};

TEST(CommandLineTest, EachArgumentCaseAndNothingElseDone) {
  const std::string usage = "Usage: tallybridge \\[--check \\| --dry-run\\] [^]*";
  const ArgsCase cases[] = {
      {"help", {"--help"}, 0, usage, ""},
      {"short help", {"-h"}, 0, usage, ""},
      {"version", {"--version"}, 0, "tallybridge [0-9]+\\.[0-9]+\\.[0-9]+\n", ""},
      {"unknown option", {"--bogus"}, 2, "", "tallybridge: unknown argument \"--bogus\"\n" + usage},
      {"operand", {"now"}, 2, "", "tallybridge: unknown argument \"now\"\n" + usage},
      {"unknown beside help",
       {"--help", "-x"},
       2,
       "",
       "tallybridge: unknown argument \"-x\"\n" + usage},
      {"check and dry run",
       {"--check", "--dry-run"},
       2,
       "",
       "tallybridge: --check and --dry-run cannot be combined\n" + usage},
      {"env file without name",
       {"--env-file"},
       2,
       "",
       "tallybridge: --env-file needs a file name\n" + usage},
      {"env file twice",
       {"--env-file=a", "--env-file", "b"},
       2,
       "",
       "tallybridge: --env-file given twice\n" + usage},
      {"control character shown safely",
       {"a\x1b[2Jb"},
       2,
       "",
       "tallybridge: unknown argument \"a\\?\\[2Jb\"\n" + usage},
  };
  for (const ArgsCase& c : cases) {
    // Every setting present: a run would log in at once.
    fakes::Salesforce sf;
    sf.Start();
    const Env env = {{"VADUDO_ID", "vid"},
                     {"VADUDO_SECRET", "vsecret"},
                     {"TEAMS_URL", sf.BaseUrl() + "/hook"},
                     {"SALESFORCE_USER", "u"},
                     {"SALESFORCE_PWD", "p"},
                     {"SALESFORCE_CLIENT_ID", "c"},
                     {"SALESFORCE_SECURITY_TOKEN", "t"},
                     {"SALESFORCE_LOGIN_URL", sf.BaseUrl()}};
    testsupport::TempDir dir;
    auto r = RunBinary(dir, env, c.args);
    EXPECT_EQ(r.exitStatus, c.status) << c.name << "\n" << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << c.name << "\n" << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << c.name << "\n" << r.err;
    EXPECT_TRUE(sf.host().Requests().empty()) << c.name;
  }
}

TEST(CommandLineTest, HelpNamesEveryOption) {
  testsupport::TempDir dir;
  auto r = RunBinary(dir, {}, {"--help"});
  for (const char* option : {"--check", "--dry-run", "--env-file PATH", "--help", "--version"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace tallybridge
