#include "settingsfile/loader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "test_support.h"

namespace {

using settingsfile::EnvMap;
using testsupport::ScopedChdir;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

settingsfile::ParseResult ParseText(const std::string& text) {
  std::istringstream in(text);
  return settingsfile::Parse(in);
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

struct ParseCase {
  const char* name;
  std::string input;
  EnvMap want;
};

const ParseCase kParseCases[] = {
    {"plain", "FOO=bar\n", {{"FOO", "bar"}}},
    {"spaces around key and value", "  FOO  =   bar baz  \n", {{"FOO", "bar baz"}}},
    {"export prefix", "export FOO=bar\n", {{"FOO", "bar"}}},
    {"export prefix with tabs", "\texport\t\tFOO = bar\n", {{"FOO", "bar"}}},
    {"export without space is part of the key", "exportFOO=bar\n", {{"exportFOO", "bar"}}},
    {"colon separator", "FOO: bar\n", {{"FOO", "bar"}}},
    {"colon before equals splits at colon", "FOO:bar=baz\n", {{"FOO", "bar=baz"}}},
    {"colon after equals stays in value",
     "HOST=example.com:8080\n",
     {{"HOST", "example.com:8080"}}},
    {"further equals stay in value", "Q=a=b=c\n", {{"Q", "a=b=c"}}},
    {"comment after value", "FOO=bar # note\n", {{"FOO", "bar"}}},
    {"comment without space", "FOO=bar#note\n", {{"FOO", "bar"}}},
    {"hash in double quotes", "FOO=\"a#b\" # note\n", {{"FOO", "a#b"}}},
    {"hash in single quotes", "FOO='a#b' # note\n", {{"FOO", "a#b"}}},
    {"apostrophe in comment joins the value", "FOO=bar # it's\n", {{"FOO", "bar # it's"}}},
    {"comment and blank lines ignored", "# head\n\n   \n  # indented\nFOO=bar\n", {{"FOO", "bar"}}},
    {"single quotes are literal", "FOO='a\\nb $X \\\\'\n", {{"FOO", "a\\nb $X \\\\"}}},
    {"double quote escapes", "FOO=\"a\\nb\\rc\\\"d\\\\e\\tf\"\n", {{"FOO", "a\nb\rc\"d\\etf"}}},
    {"unquoted keeps backslashes", "FOO=a\\nb\\\"c\n", {{"FOO", "a\\nb\\\"c"}}},
    {"expansion of an earlier key", "A=one\nB=${A}-$A-${A\n", {{"A", "one"}, {"B", "one-one-one"}}},
    {"expansion in double quotes", "A=one\nB=\"x $A\"\n", {{"A", "one"}, {"B", "x one"}}},
    {"no expansion in single quotes", "A=one\nB='$A'\n", {{"A", "one"}, {"B", "$A"}}},
    {"later key expands empty", "B=[$A]\nA=one\n", {{"A", "one"}, {"B", "[]"}}},
    {"undefined key expands empty", "B=[${NOPE}]\n", {{"B", "[]"}}},
    {"lower-case letters end a name", "A=one\nB=$Abc\n", {{"A", "one"}, {"B", "onebc"}}},
    {"escaped dollar is literal",
     "A=one\nB=\\$A\nC=\"\\${A}\"\n",
     {{"A", "one"}, {"B", "$A"}, {"C", "${A}"}}},
    {"dollar parenthesis dropped",
     "A=one\nB=$(A)\nC=$(echo hi)\n",
     {{"A", "one"}, {"B", "(A)"}, {"C", "(echo hi)"}}},
    {"dollar without name kept", "B=cost $ 5 $\n", {{"B", "cost $ 5 $"}}},
    {"one character values unchanged", "A=$\nB=\"\nC='\n", {{"A", "$"}, {"B", "\""}, {"C", "'"}}},
    {"two double quotes give empty", "A=\"\"\nB=''\n", {{"A", ""}, {"B", ""}}},
    {"empty value", "A=\n", {{"A", ""}}},
    {"empty key", "=value\nB=b\n", {{"", "value"}, {"B", "b"}}},
    {"later line wins", "A=1\nA=2\n", {{"A", "2"}}},
    {"CRLF line ends", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
    {"lone carriage return is a character", "A=x\ry\n", {{"A", "x\ry"}}},
    {"last line without line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
    {"unicode white space trimmed", "A=\xC2\xA0value\xE3\x80\x80\n", {{"A", "value"}}},
    {"byte-order mark stays on first key",
     "\xEF\xBB\xBF"
     "A=1\n",
     {{"\xEF\xBB\xBF"
       "A",
       "1"}}},
    {"quoted value with bytes that are not UTF-8", "A=\"\xFF\xFE\"\n", {{"A", "\xFF\xFE"}}},
    {"escaped newline then expansion", "A=x\nB=\"$A\\n$A\"\n", {{"A", "x"}, {"B", "x\nx"}}},
};

TEST(ParseTest, SyntaxTable) {
  for (const ParseCase& c : kParseCases) {
    settingsfile::ParseResult r = ParseText(c.input);
    EXPECT_FALSE(r.error.has_value()) << c.name << ": " << r.error->message();
    EXPECT_EQ(r.envMap, c.want) << c.name;
  }
}

TEST(ParseTest, LineWithoutSeparatorStopsWithPairsBefore) {
  settingsfile::ParseResult r = ParseText("A=1\nB=2\nJUSTAWORD\nC=3\n");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "Can't separate key from value");
  EXPECT_EQ(r.envMap, (EnvMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(r.errorLine, 3u);
}

TEST(ParseTest, FailingLineIsCountedWithBlankAndCommentLines) {
  // Blank lines, comments and CRLF ends count as lines: the number is the one an editor shows.
  settingsfile::ParseResult r = ParseText("# head\r\n\nA=1\r\n  \n# x\nWORD\n");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.errorLine, 6u);
  EXPECT_EQ(ParseText("A=1\n").errorLine, 0u);
}

TEST(ParseTest, SeparatorHiddenInCommentIsNoSeparator) {
  settingsfile::ParseResult r = ParseText("WORD # a=b\n");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "Can't separate key from value");
}

TEST(ParseTest, CommentAfterByteOrderMarkIsParsedAsDefinition) {
  settingsfile::ParseResult r = ParseText("\xEF\xBB\xBF# comment\nA=1\n");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "Can't separate key from value");
  EXPECT_TRUE(r.envMap.empty());
}

TEST(ParseTest, LineLengthLimit) {
  struct Case {
    const char* name;
    std::string input;
    size_t valueSize;  // 0: the line is refused
  } cases[] = {
      {"65535 bytes and line feed fit", "A=" + std::string(65533, 'x') + "\n", 65533},
      {"65536 bytes and line feed do not", "A=" + std::string(65534, 'x') + "\nB=1\n", 0},
      {"CRLF line that fits", "A=" + std::string(65532, 'x') + "\r\n", 65532},
      {"CRLF line that does not", "A=" + std::string(65533, 'x') + "\r\n", 0},
      {"last line of 65535 bytes", "A=" + std::string(65533, 'x'), 65533},
      {"last line of 65536 bytes", "A=" + std::string(65534, 'x'), 0},
  };
  for (const Case& c : cases) {
    settingsfile::ParseResult r = ParseText(c.input);
    EXPECT_EQ(r.error.has_value(), c.valueSize == 0) << c.name;
    if (c.valueSize == 0) {
      EXPECT_TRUE(r.envMap.empty()) << c.name;
    } else {
      EXPECT_EQ(r.envMap["A"].size(), c.valueSize) << c.name;
    }
  }
}

// Hands out `text`, then fails the way a broken device does.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  int_type underflow() override { throw std::runtime_error("device gone"); }

 private:
  std::string text_;
};

TEST(ParseTest, ReadErrorGivesNoPairs) {
  FailingBuffer buffer("A=1\nB=2\n");
  std::istream in(&buffer);
  settingsfile::ParseResult r = settingsfile::Parse(in);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.envMap.empty());
}

class LoadTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedChdir chdir{dir.path()};
};

TEST_F(LoadTest, MissingDefaultFileGivesOpenErrorAndChangesNothing) {
  ScopedEnv probe("TB_LOAD_PROBE", std::nullopt);
  errors::Status s = settingsfile::Load();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "open .env: No such file or directory");
  EXPECT_EQ(Env("TB_LOAD_PROBE"), std::nullopt);
}

TEST_F(LoadTest, DefaultFileSetsOnlyAbsentVariables) {
  ScopedEnv absent("TB_ABSENT", std::nullopt);
  ScopedEnv set("TB_SET", "outer");
  ScopedEnv empty("TB_EMPTY", "");
  WriteFile(dir / ".env", "TB_ABSENT=from file\nTB_SET=file\nTB_EMPTY=file\n");
  ASSERT_TRUE(settingsfile::Load().has_value());
  EXPECT_EQ(Env("TB_ABSENT"), "from file");
  EXPECT_EQ(Env("TB_SET"), "outer");
  EXPECT_EQ(Env("TB_EMPTY"), "");
}

TEST_F(LoadTest, ProcessEnvironmentIsNotUsedForExpansion) {
  ScopedEnv outer("TB_OUTER", "outer");
  ScopedEnv got("TB_GOT", std::nullopt);
  WriteFile(dir / ".env", "TB_GOT=[$TB_OUTER]\n");
  ASSERT_TRUE(settingsfile::Load().has_value());
  EXPECT_EQ(Env("TB_GOT"), "[]");
}

TEST_F(LoadTest, MalformedLineRejectsWholeFile) {
  ScopedEnv a("TB_A", std::nullopt);
  WriteFile(dir / ".env", "TB_A=1\nnot a definition\n");
  errors::Status s = settingsfile::Load();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "Can't separate key from value");
  EXPECT_EQ(Env("TB_A"), std::nullopt);
}

TEST_F(LoadTest, EmptyKeyIsSkippedAndOthersApplied) {
  ScopedEnv a("TB_A", std::nullopt);
  ScopedEnv b("TB_B", std::nullopt);
  WriteFile(dir / ".env", "TB_A=1\n=orphan\nTB_B=2\n");
  ASSERT_TRUE(settingsfile::Load().has_value());
  EXPECT_EQ(Env("TB_A"), "1");
  EXPECT_EQ(Env("TB_B"), "2");
}

TEST_F(LoadTest, ValueWithNulByteIsSkipped) {
  ScopedEnv a("TB_A", std::nullopt);
  ScopedEnv b("TB_B", std::nullopt);
  WriteFile(dir / ".env", std::string("TB_A=x\0y\nTB_B=2\n", 15));
  ASSERT_TRUE(settingsfile::Load().has_value());
  EXPECT_EQ(Env("TB_A"), std::nullopt);
  EXPECT_EQ(Env("TB_B"), "2");
}

TEST_F(LoadTest, FirstFailingFileStopsLoading) {
  ScopedEnv a("TB_A", std::nullopt);
  ScopedEnv c("TB_C", std::nullopt);
  WriteFile(dir / "one.env", "TB_A=1\n");
  WriteFile(dir / "three.env", "TB_C=3\n");
  errors::Status s = settingsfile::Load({"one.env", "missing.env", "three.env"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "open missing.env: No such file or directory");
  EXPECT_EQ(Env("TB_A"), "1");
  EXPECT_EQ(Env("TB_C"), std::nullopt);
}

TEST_F(LoadTest, EarlierFileWinsOverLaterOne) {
  ScopedEnv a("TB_A", std::nullopt);
  WriteFile(dir / "one.env", "TB_A=first\n");
  WriteFile(dir / "two.env", "TB_A=second\n");
  ASSERT_TRUE(settingsfile::Load({"one.env", "two.env"}).has_value());
  EXPECT_EQ(Env("TB_A"), "first");
}

TEST_F(LoadTest, KeyOfAnotherFileExpandsEmpty) {
  ScopedEnv a("TB_A", std::nullopt);
  ScopedEnv b("TB_B", std::nullopt);
  WriteFile(dir / "one.env", "TB_A=first\n");
  WriteFile(dir / "two.env", "TB_B=[$TB_A]\n");
  ASSERT_TRUE(settingsfile::Load({"one.env", "two.env"}).has_value());
  EXPECT_EQ(Env("TB_B"), "[]");
}

TEST_F(LoadTest, DirectoryGivesReadError) {
  std::filesystem::create_directory(dir / ".env");
  errors::Status s = settingsfile::Load();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "read .env: Is a directory");
}

TEST_F(LoadTest, ErrorsNameTheirFileAndLine) {
  struct Case {
    const char* name;
    std::string text;  // empty: the file is not written
    settingsfile::FileError want;
  };
  const Case cases[] = {
      {"missing", "", {"x.env", 0, ENOENT}},
      {"bad line", "A=1\n\nB\n", {"x.env", 3, 0}},
      {"too long", "A=" + std::string(70000, 'x'), {"x.env", 0, 0}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir / "x.env");
    if (!c.text.empty()) WriteFile(dir / "x.env", c.text);
    errors::Status s = settingsfile::Load({"x.env"});
    ASSERT_FALSE(s.has_value()) << c.name;
    const auto* where = s.error().Payload<settingsfile::FileError>();
    ASSERT_NE(where, nullptr) << c.name;
    EXPECT_EQ(where->filename, c.want.filename) << c.name;
    EXPECT_EQ(where->line, c.want.line) << c.name;
    EXPECT_EQ(where->openErrno, c.want.openErrno) << c.name;
  }
}

TEST_F(LoadTest, OverLongLineRejectsWholeFile) {
  ScopedEnv a("TB_A", std::nullopt);
  WriteFile(dir / ".env", "TB_A=1\nB=" + std::string(70000, 'x') + "\n");
  errors::Status s = settingsfile::Load();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(Env("TB_A"), std::nullopt);
}

}  // namespace
