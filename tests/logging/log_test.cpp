#include "logging/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <time.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using logging::Level;
using testsupport::CapturedStderr;
using testsupport::ScopedEnv;

// Restores the process-wide minimum level after each test.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { logging::SetLevel(Level::kInfo); }

  // What one call wrote, each line's leading timestamp replaced by "TS".
  template <class F>
  static std::string Captured(F&& write) {
    CapturedStderr err;
    write();
    return WithoutTimestamps(err.Finish());
  }

  static std::string WithoutTimestamps(std::string text) {
    static const RE2 stamp(R"((?m)^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    RE2::GlobalReplace(&text, stamp, "TS ");
    return text;
  }
};

TEST_F(LogTest, LineLayoutAndLabels) {
  logging::SetLevel(Level::kDebug);
  std::string log = Captured([] {
    logging::Debug("d");
    logging::Info("i");
    logging::Warn("w");
    logging::Error("e");
  });
  EXPECT_EQ(log, "TS DEBU d\nTS INFO i\nTS WARN w\nTS ERRO e\n");
}

TEST_F(LogTest, TimestampIsLocalTimeInTheDocumentedForm) {
  CapturedStderr err;
  logging::Info("x");
  std::string log = err.Finish();
  EXPECT_TRUE(RE2::FullMatch(log, R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO x\n)")) << log;
}

TEST_F(LogTest, TimestampFollowsTZ) {
  bool matched = false;
  {
    ScopedEnv tz("TZ", "<+05>-5");
    ::tzset();
    // Retried so that a second boundary between the two readings cannot fail the test.
    for (int attempt = 0; attempt < 3 && !matched; ++attempt) {
      std::time_t shifted = std::time(nullptr) + 5 * 3600;
      std::tm utc{};
      ::gmtime_r(&shifted, &utc);
      char want[32];
      std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S", &utc);
      matched = logging::LocalTimestamp() == want;
    }
  }
  ::tzset();
  EXPECT_TRUE(matched);
}

TEST_F(LogTest, MessageTextKeptExceptTabs) {
  struct Case {
    const char* message;
    const char* want;
  } cases[] = {
      {"a\tb", "TS INFO a    b\n"},
      {"\t\t", "TS INFO         \n"},
      {"ends with a newline\n", "TS INFO ends with a newline\n\n"},
      {"two\nlines", "TS INFO two\nlines\n"},
      {"", "TS INFO \n"},
      {"100% {} %s", "TS INFO 100% {} %s\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Captured([&] { logging::Info(c.message); }), c.want) << c.message;
  }
}

TEST_F(LogTest, LogfFormatsItsValues) {
  EXPECT_EQ(Captured([] { logging::Logf(Level::kWarn, "{} of {}", 2, "three"); }),
            "TS WARN 2 of three\n");
}

TEST_F(LogTest, MinimumLevelFiltersLowerLevels) {
  struct Case {
    Level minimum;
    const char* want;
  } cases[] = {
      {Level::kDebug, "TS DEBU d\nTS INFO i\nTS WARN w\nTS ERRO e\n"},
      {Level::kInfo, "TS INFO i\nTS WARN w\nTS ERRO e\n"},
      {Level::kWarn, "TS WARN w\nTS ERRO e\n"},
      {Level::kError, "TS ERRO e\n"},
      {Level::kFatal, ""},
  };
  for (const Case& c : cases) {
    logging::SetLevel(c.minimum);
    std::string log = Captured([] {
      logging::Debug("d");
      logging::Info("i");
      logging::Logf(Level::kWarn, "{}", "w");
      logging::Error("e");
    });
    EXPECT_EQ(log, c.want) << static_cast<int>(c.minimum);
  }
}

TEST_F(LogTest, NoEscapeSequencesWhenNotATerminal) {
  std::string log = Captured([] { logging::Error("e"); });
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesAreNeverInterleaved) {
  CapturedStderr err;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logging::Logf(Level::kInfo, "writer {} line {} end", t, i);
    });
  }
  for (auto& w : writers) w.join();
  std::string log = WithoutTimestamps(err.Finish());
  RE2 line(R"(TS INFO writer \d line \d+ end)");
  size_t count = 0;
  size_t start = 0;
  for (size_t nl = log.find('\n'); nl != std::string::npos; nl = log.find('\n', start)) {
    EXPECT_TRUE(RE2::FullMatch(log.substr(start, nl - start), line))
        << log.substr(start, nl - start);
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, 800u);
}

TEST_F(LogTest, PrintlnJoinsPartsAndIgnoresTheMinimumLevel) {
  logging::SetLevel(Level::kFatal);
  EXPECT_EQ(Captured([] {
              logging::Println({"record", "001", "not found"});
            }),
            "TS record 001 not found\n");
  EXPECT_EQ(Captured([] { logging::Println({}); }), "TS \n");
}

// The fatal line is the program's last word: no minimum level hides it.
TEST_F(LogTest, FatalLineIsWrittenWhateverTheMinimum) {
  for (Level minimum : {Level::kDebug, Level::kError, Level::kFatal}) {
    logging::SetLevel(minimum);
    EXPECT_EQ(Captured([] { logging::Log(Level::kFatal, "cannot go on\tnow"); }),
              "TS FATA cannot go on    now\n");
  }
}

TEST_F(LogTest, JournalPrefixOnlyWhenJournalStreamNamesStandardError) {
  struct Case {
    const char* name;
    bool matching;  // JOURNAL_STREAM set to the captured file's own device and inode
    std::string want;
  };
  const Case cases[] = {
      // No time stamp of its own: the journal stamps every line.
      {"journald", true,
       "<7>DEBU d\n<6>INFO i\n<4>WARN w\n<3>ERRO two\n<3>lines\n"
       "<3>[crmlink] failed, cause\n<3>more\n"},
      {"other stream", false,
       "TS DEBU d\nTS INFO i\nTS WARN w\nTS ERRO two\nlines\nTS [crmlink] failed, cause\nmore\n"},
  };
  logging::SetLevel(Level::kDebug);
  for (const Case& c : cases) {
    CapturedStderr err;
    struct stat st {};
    ASSERT_EQ(::fstat(2, &st), 0);
    const unsigned long long ino = c.matching ? st.st_ino : st.st_ino + 1;
    ScopedEnv stream("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(ino));
    EXPECT_EQ(logging::DetectJournal(), c.matching) << c.name;
    logging::Debug("d");
    logging::Info("i");
    logging::Warn("w");
    logging::Error("two\nlines");
    // The client library's plain lines only report failures.
    logging::Println({"[crmlink]", "failed,", "cause\nmore"});
    std::string log = err.Finish();
    static const RE2 stamp(R"((?m)^(<\d>)?\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    RE2::GlobalReplace(&log, stamp, "\\1TS ");
    EXPECT_EQ(log, c.want) << c.name;
  }
  ScopedEnv none("JOURNAL_STREAM", std::nullopt);
  EXPECT_FALSE(logging::DetectJournal());
}

// Under journald a client line about a failure the job handled carries the warning priority,
// one about a failure that stands the error priority; the lines keep their order and text.
TEST_F(LogTest, HeldClientLinesTakeThePriorityOfTheirOutcome) {
  struct Case {
    const char* name;
    void (*write)();
    std::string want;
  };
  const Case cases[] = {
      {"retried, then answered",
       [] {
         logging::Hold hold;
         logging::Println({"[crmlink]", "503"});
         logging::Warn("Retrying");
         hold.Handled();
       },
       "<4>[crmlink] 503\n<4>WARN Retrying\n"},
      {"counted as done",
       [] {
         logging::Hold hold;
         logging::Println({"[crmlink]", "DUPLICATE_VALUE"});
         hold.Handled();
       },
       "<4>[crmlink] DUPLICATE_VALUE\n"},
      {"retried, then given up",
       [] {
         logging::Hold hold;
         logging::Println({"[crmlink]", "503"});
         logging::Warn("Retrying");
         logging::Println({"[crmlink]", "503\nagain"});
       },
       "<4>[crmlink] 503\n<4>WARN Retrying\n<3>[crmlink] 503\n<3>again\n"},
      {"an error line releases them as standing",
       [] {
         logging::Hold hold;
         logging::Println({"[crmlink]", "refused"});
         logging::Error("While posting file");
         hold.Handled();
       },
       "<3>[crmlink] refused\n<3>ERRO While posting file\n"},
      {"a hidden line still releases them",
       [] {
         logging::Hold hold;
         logging::Println({"[crmlink]", "401"});
         logging::Debug("renewing");
         logging::Println({"[crmlink]", "late"});
         hold.Handled();
       },
       "<4>[crmlink] 401\n<4>[crmlink] late\n"},
      {"nested: only the outermost end decides",
       [] {
         logging::Hold outer;
         {
           logging::Hold inner;
           logging::Println({"[crmlink]", "inner"});
         }
         logging::Println({"[crmlink]", "outer"});
         outer.Handled();
       },
       "<4>[crmlink] inner\n<4>[crmlink] outer\n"},
      {"no hold",
       [] {
         logging::Println({"[crmlink]", "x"});
       },
       "<3>[crmlink] x\n"},
  };
  logging::SetLevel(Level::kInfo);
  for (const Case& c : cases) {
    CapturedStderr err;
    struct stat st {};
    ASSERT_EQ(::fstat(2, &st), 0);
    ScopedEnv stream("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    ASSERT_TRUE(logging::DetectJournal());
    c.write();
    EXPECT_EQ(err.Finish(), c.want) << c.name;
  }
  ScopedEnv none("JOURNAL_STREAM", std::nullopt);
  logging::DetectJournal();
}

// Off the journal a held line is the line it would have been, with the time it was written; a
// hold on one thread keeps nothing of another's.
TEST_F(LogTest, HeldLinesAreUnchangedOffTheJournalAndPerThread) {
  logging::SetLevel(Level::kFatal);
  std::string log = Captured([] {
    logging::Hold hold;
    logging::Println({"[crmlink]", "held"});
    std::thread([] { logging::Println({"[crmlink]", "other thread"}); }).join();
  });
  EXPECT_EQ(log, "TS [crmlink] other thread\nTS [crmlink] held\n");
}

TEST(ParseLevelTest, NamesAreCaseInsensitiveAndAnythingElseIsInfo) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug},  {"Debug", Level::kDebug},
      {"info", Level::kInfo},   {"WARN", Level::kWarn},    {"error", Level::kError},
      {"Fatal", Level::kFatal}, {"warning", Level::kInfo}, {"trace", Level::kInfo},
      {" debug", Level::kInfo}, {"debug ", Level::kInfo},  {"", Level::kInfo},
      {"err", Level::kInfo},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logging::ParseLevel(c.name), c.want) << '"' << c.name << '"';
  }
}

}  // namespace

TEST(OutsideValueTest, ControlCharactersAreEscapedAndTextKept) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "F1001", "F1001"},
      {"newline forges no line", "F1\n2024/01/01 00:00:00 INFO x",
       "F1\\n2024/01/01 00:00:00 INFO x"},
      {"carriage return", "a\rb", "a\\rb"},
      {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"tab kept for the layout", "a\tb", "a\tb"},
      {"UTF-8 kept", "Montant hors plage autorisée 1 234 €",
       "Montant hors plage autorisée 1 234 €"},
      {"C1 control",
       "a\xc2\x9b"
       "b",
       "a\\u009bb"},
      {"bidirectional override and isolates", "F1\u202e fdp.exe\u2066x\u2069",
       "F1\\u202e fdp.exe\\u2066x\\u2069"},
      {"embeddings and separators", "a\u202a\u202b\u202c\u202db\u2028c\u2029",
       "a\\u202a\\u202b\\u202c\\u202db\\u2028c\\u2029"},
      {"neighbours kept", "\u2027\u202f\u2065\u206a\u200f", "\u2027\u202f\u2065\u206a\u200f"},
      {"invalid UTF-8 byte",
       "a\x9b\xff"
       "b",
       "a\\x9b\\xffb"},
  };
  for (const Case& c : cases) EXPECT_EQ(logging::Outside(c.in), c.want) << c.name;
}

TEST(OutsideValueTest, LongValuesAreCutWithAMarkerOnACharacterBoundary) {
  EXPECT_EQ(logging::Outside(std::string(2000, 'x')), std::string(2000, 'x'));
  EXPECT_EQ(logging::Outside(std::string(300'000'000 / 1000, 'y')),
            std::string(2000, 'y') + "...[cut at 2000 of 300000 bytes]");
  // "é" is two bytes; the one that would cross the cut is left out whole.
  std::string accents = std::string(1999, 'a') + "éé";
  EXPECT_EQ(logging::Outside(accents), std::string(1999, 'a') + "...[cut at 1999 of 2003 bytes]");
}
