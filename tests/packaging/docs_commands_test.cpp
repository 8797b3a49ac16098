// The guides' commands that run on the sandbox do what the text around them says: each block is
// taken from the document as written and run with bash, with the build directory and a private
// directory in place of build/ and /tmp/tb.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

const std::string kSource = TALLYBRIDGE_SOURCE_DIR;

// The first ```sh block after `marker` in a document.
std::string ShellBlockAfter(const std::string& document, const std::string& marker) {
  const std::string text = testsupport::ReadFile(kSource + "/" + document);
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t open = text.find("```sh\n", at);
  if (open == std::string::npos) return "";
  const size_t begin = open + 6;
  return text.substr(begin, text.find("```", begin) - begin);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

TEST(DocsCommandsTest, TheSandboxFaultExampleShowsTheRetriedUpload) {
  std::string block = ShellBlockAfter("docs/development.md", "For example, from the source tree");
  ASSERT_NE(block.find("--fail upload:2:503"), std::string::npos) << block;
  testsupport::TempDir dir;
  ReplaceAll(block, "/tmp/tb", dir.path().string() + "/tb");
  ReplaceAll(block, "$OLDPWD/build/", "@BUILD@/");
  ReplaceAll(block, "build/", "@BUILD@/");
  ReplaceAll(block, "@BUILD@", TALLYBRIDGE_BUILD_DIR);
  auto r =
      testsupport::RunProcess({"/bin/bash", "-e", "-c", block}, dir.path(), {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.exitStatus, 0) << block << "\n" << r.err;
  // The job retried the refused upload and imported what the sandbox's data allows.
  EXPECT_NE(r.err.find("(503 Service Unavailable), attempt 2 of 4"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INFO Run summary: 5 invoices attempted, 3 imported, 2 failed"),
            std::string::npos)
      << r.err;
}

}  // namespace
