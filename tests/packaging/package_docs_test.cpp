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

// Every name a manual page sets in bold: ".B NAME", ".BR NAME ...", ".BI NAME ...", ".BI NAME ...",
// "\fBNAME\fR", with roff's
// "\-" read as "-".
std::set<std::string> BoldWords(const std::string& page) {
  std::string text = page;
  for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
  static const std::regex kWord(R"((?:^\.B[IR]? |\\fB|" )(-{0,2}[A-Za-z_][-A-Za-z0-9_.]*))");
  std::set<std::string> words;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    for (std::sregex_iterator it(line.begin(), line.end(), kWord), end; it != end; ++it) {
      words.insert((*it)[1]);
    }
  }
  return words;
}

// The text of one section of a manual page, from ".SH NAME" to the next ".SH".
std::string Section(const std::string& page, const std::string& name) {
  const size_t start = page.find(".SH " + name + "\n");
  if (start == std::string::npos) return "";
  const size_t end = page.find("\n.SH ", start + 1);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string ManPage(const std::string& name) {
  return testsupport::ReadFile(kSource + "/packaging/man/" + name + ".in");
}

// The long options a program's --help lists ("  --name ...").
std::set<std::string> HelpOptions(const std::string& program) {
  testsupport::TempDir dir;
  auto r = testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/" + program, "--help"},
                                   dir.path(), {});
  EXPECT_EQ(r.exitStatus, 0) << program << r.err;
  static const std::regex kOption(R"((?:^|\n) +(?:-\w, )?(--[a-z][-a-z]*))");
  std::set<std::string> options;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), kOption), end; it != end; ++it) {
    options.insert((*it)[1]);
  }
  return options;
}

TEST(PackageDocsTest, SettingsManualPageNamesEveryReadmeSetting) {
  const std::set<std::string> settings = ReadmeSettings();
  ASSERT_GE(settings.size(), 10u);
  const std::string described = Section(ManPage("tallybridge.env.5"), "SETTINGS");
  const std::set<std::string> words = BoldWords(described);
  for (const std::string& name : settings) {
    EXPECT_TRUE(words.contains(name)) << name << " is not in tallybridge.env(5)'s SETTINGS";
  }
}

// What a program's --help lists, its manual page's OPTIONS section describes.
TEST(PackageDocsTest, ManualPagesDescribeEveryOptionOfTheirProgram) {
  for (const char* program : {"tallybridge", "tallybridge-sandbox"}) {
    const std::set<std::string> options = HelpOptions(program);
    ASSERT_GE(options.size(), 4u) << program;
    const std::set<std::string> words =
        BoldWords(Section(ManPage(std::string(program) + ".1"), "OPTIONS"));
    for (const std::string& option : options) {
      EXPECT_TRUE(words.contains(option)) << program << "(1) does not describe " << option;
    }
  }
}

// The job's exit statuses, from the operating guide's table, each in the manual page.
TEST(PackageDocsTest, JobManualPageGivesEveryExitStatus) {
  std::istringstream in(testsupport::ReadFile(kSource + "/docs/operating.md"));
  static const std::regex kRow(R"(^\| ([0-9]+)(?:, ([0-9]+))? \|)");
  std::set<std::string> statuses;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inSection = line == "## Exit status";
    std::smatch m;
    if (inSection && std::regex_search(line, m, kRow)) {
      statuses.insert(m[1]);
      if (m[2].matched) statuses.insert(m[2]);
    }
  }
  ASSERT_GE(statuses.size(), 6u) << "the operating guide's exit status table was not found";
  std::set<std::string> described;
  static const std::regex kNumber(R"(\.BR? ([0-9]+)(?: ", " ([0-9]+))?)");
  const std::string section = Section(ManPage("tallybridge.1"), "EXIT STATUS");
  for (std::sregex_iterator it(section.begin(), section.end(), kNumber), end; it != end; ++it) {
    described.insert((*it)[1]);
    if ((*it)[2].matched) described.insert((*it)[2]);
  }
  EXPECT_EQ(described, statuses);
}

}  // namespace
