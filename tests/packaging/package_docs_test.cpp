// What an administrator reads after installing the package: the settings example names every
// setting of the configuration reference's table, and the PDF tool's manual page gives the usage
// the tool prints.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

const std::string kSource = TALLYBRIDGE_SOURCE_DIR;

// The first column of the table under "## Settings": "| `NAME` | ...".
std::set<std::string> ReadmeSettings() {
  std::istringstream in(testsupport::ReadFile(kSource + "/docs/configuration.md"));
  static const std::regex kRow(R"(^\| `([A-Z][A-Z0-9_]*)` \|)");
  std::set<std::string> names;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inSection = line == "## Settings";
    std::smatch m;
    if (inSection && std::regex_search(line, m, kRow)) names.insert(m[1]);
  }
  return names;
}

// "NAME=..." and "# NAME=..." lines of the example: true for a name set on a line of its own.
std::map<std::string, bool> ExampleSettings() {
  std::istringstream in(testsupport::ReadFile(kSource + "/packaging/tallybridge.env.example"));
  static const std::regex kLine(R"(^(# ?)?([A-Z][A-Z0-9_]*)=)");
  std::map<std::string, bool> names;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kLine)) names[m[2]] = names[m[2]] || !m[1].matched;
  }
  return names;
}

TEST(PackageDocsTest, SettingsExampleNamesEveryReadmeSetting) {
  const std::set<std::string> readme = ReadmeSettings();
  ASSERT_GE(readme.size(), 10u) << "the configuration reference's settings table was not found";
  std::set<std::string> example;
  for (const auto& [name, active] : ExampleSettings()) example.insert(name);
  EXPECT_EQ(example, readme);
}

TEST(PackageDocsTest, SettingsExampleDefaultsToTheCurrentPlatforms) {
  auto example = ExampleSettings();
  // Client credentials and a Workflows webhook are set; the retiring SOAP login's own settings
  // are only there as comments.
  for (const char* name : {"SALESFORCE_AUTH", "SALESFORCE_CLIENT_ID", "SALESFORCE_CLIENT_SECRET",
                           "SALESFORCE_LOGIN_URL", "TEAMS_URL", "TEAMS_WEBHOOK_KIND"}) {
    EXPECT_TRUE(example[name]) << name;
  }
  for (const char* name : {"SALESFORCE_USER", "SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN"}) {
    EXPECT_FALSE(example[name]) << name;
  }
  const std::string text = testsupport::ReadFile(kSource + "/packaging/tallybridge.env.example");
  EXPECT_NE(text.find("\nSALESFORCE_AUTH=client_credentials\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTEAMS_WEBHOOK_KIND=workflow\n"), std::string::npos) << text;
}

TEST(PackageDocsTest, PdfToolManualPageGivesTheToolsUsage) {
  testsupport::TempDir dir;
  auto r = testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge-pdftext"},
                                   dir.path(), {});
  ASSERT_EQ(r.exitStatus, 2);
  // "usage: tallybridge-pdftext [--totals] FILE"
  static const std::regex kUsage(R"(usage: (\S+) \[(--\w+)\] (\w+))");
  std::smatch usage;
  ASSERT_TRUE(std::regex_search(r.err, usage, kUsage)) << r.err;

  const std::string page =
      testsupport::ReadFile(kSource + "/packaging/man/tallybridge-pdftext.1.in");
  // Roff escapes each "-" of an option.
  auto roff = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  const std::string synopsis = ".B " + std::string(usage[1]) + "\n[\\fB" + roff(usage[2]) +
                               "\\fR] \\fI" + std::string(usage[3]) + "\\fR\n";
  EXPECT_NE(page.find(".SH SYNOPSIS\n" + synopsis), std::string::npos) << synopsis << "\n" << page;
  // Each exit status the tool has is described.
  for (const char* status : {"\n.B 0\n", "\n.B 1\n", "\n.B 2\n"}) {
    EXPECT_NE(page.find(status), std::string::npos) << status;
  }
}

}  // namespace
