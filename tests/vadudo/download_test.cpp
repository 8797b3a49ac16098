#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/host.h"
#include "raw_server.h"
#include "retry_settings.h"
#include "test_support.h"
#include "vadudo/vadudo.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kBOM = "\xEF\xBB\xBF";

// The PDF host on loopback, answering "/f.pdf" with a body that each case sets.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.Get("/f.pdf", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req.headers);
      }
      res.set_content(*body_, "application/pdf");
    });
    // A connection kept alive by the client would hold the server's stop for seconds.
    host_.set_keep_alive_max_count(1);
    host_.Start();
    link_.URL = host_.BaseUrl() + "/f.pdf";
  }

  fs::path Out(const std::string& name) const { return dir_ / name; }

  fakes::Host host_;
  std::shared_ptr<std::string> body_ = std::make_shared<std::string>();
  vadudo::FactureURL link_;
  testsupport::TempDir dir_;
  // Headers of each request, kept by the handler itself: the server's log may come later.
  std::mutex mu_;
  std::vector<httplib::Headers> seen_;
  std::vector<httplib::Headers> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
};

TEST_F(DownloadTest, BodyChecksAndRepairs) {
  struct Case {
    const char* name;
    std::string body;
    std::string written;  // when `error` is empty
    std::string error;
  };
  const Case cases[] = {
      {"cut after %%E", "%PDF-1.4\n%%E", "%PDF-1.4\n%%EOF", ""},
      {"complete trailer", "%PDF-1.4\n%%EOF", "%PDF-1.4\n%%EOF", ""},
      {"ends with a line feed", "%PDF-1.4\n%%EOF\n", "%PDF-1.4\n%%EOF\n", ""},
      {"ends with SUB", std::string("%PDF-1.4\n%%EOF\x1A"), "%PDF-1.4\n%%EOFEOF", ""},
      {"a lone E", "E", "EOF", ""},
      {"repaired once", "EE", "EEOF", ""},
      {"SUB then E",
       "\x1A"
       "E",
       "\x1A"
       "EOF",
       ""},
      {"byte-order marks dropped", kBOM + kBOM + "%PDF", "%PDF", ""},
      {"mark then <", kBOM + "<x", "<x", ""},
      {"empty body", "", "", "empty file"},
      {"only a byte-order mark", kBOM, "", "empty file"},
      {"html", "<html></html>", "", "html file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *body_ = c.body;
    fs::path out = Out("case.pdf");
    fs::remove(out);
    auto st = link_.DownloadPDF(out.string());
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(testsupport::ReadFile(out), c.written);
  }
}

TEST_F(DownloadTest, PdfExtensionIsAddedUnlessExactlyPresent) {
  struct Case {
    std::string path;
    std::string written;
  };
  const Case cases[] = {
      {"a.pdf", "a.pdf"},
      {"a", "a.pdf"},
      {"a.PDF", "a.PDF.pdf"},
      {"pdf", "pdf.pdf"},
      {"01_02_2024.pdf", "01_02_2024.pdf"},
  };
  *body_ = "%PDF-1.4\n%%EOF";
  testsupport::ScopedChdir in(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = link_.DownloadPDF(c.path);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(testsupport::ReadFile(Out(c.written)), *body_);
  }
  EXPECT_FALSE(fs::exists(Out("a.PDF")));
}

// A file of the same name is replaced, never written through: a symbolic link planted at the
// target is replaced by the file, and what it pointed to stays as it was.
TEST_F(DownloadTest, StaleFileOrLinkIsReplacedByAFileOfTheOwnerOnly) {
  mode_t saved = ::umask(022);
  testsupport::WriteFile(Out("old.pdf"), std::string(1000, 'o'));
  fs::permissions(Out("old.pdf"),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  testsupport::WriteFile(Out("victim"), "keep me");
  fs::create_symlink(Out("victim"), Out("link.pdf"));
  *body_ = "%PDF-new";

  for (const char* name : {"old.pdf", "link.pdf", "new.pdf"}) {
    SCOPED_TRACE(name);
    auto st = link_.DownloadPDF(Out(name).string());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_FALSE(fs::is_symlink(Out(name)));
    EXPECT_EQ(testsupport::ReadFile(Out(name)), "%PDF-new");
    struct stat info {};
    ASSERT_EQ(::lstat(Out(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  ::umask(saved);
  EXPECT_EQ(testsupport::ReadFile(Out("victim")), "keep me");
}

TEST_F(DownloadTest, NoPortalCredentialsAreSent) {
  std::string saved = vadudo::TokenSecret;
  vadudo::TokenSecret = "s3cr3t";
  *body_ = "%PDF";
  auto st = link_.DownloadPDF(Out("x.pdf").string());
  vadudo::TokenSecret = saved;
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].contains("Token"));
  EXPECT_FALSE(seen[0].contains("Codeapi"));
}

TEST_F(DownloadTest, PathWithNulIsRefusedBeforeAnything) {
  *body_ = "%PDF";
  const std::string path = Out("a").string() + std::string("\0b.pdf", 6);
  auto st = link_.DownloadPDF(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("NUL"));
  EXPECT_FALSE(fs::exists(Out("a")));
  EXPECT_FALSE(fs::exists(Out("a.pdf")));
  EXPECT_THAT(Seen(), IsEmpty());
}

TEST_F(DownloadTest, UnwritableTargetGivesTheSystemError) {
  *body_ = "%PDF";
  auto st = link_.DownloadPDF(Out("missing-dir/x.pdf").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("No such file or directory"));
}

TEST_F(DownloadTest, UnusableAddressIsAnError) {
  vadudo::FactureURL bad{"not a url"};
  auto st = bad.DownloadPDF(Out("x.pdf").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), Not(IsEmpty()));
  EXPECT_FALSE(fs::exists(Out("x.pdf")));
}

TEST(DownloadHostTest, ErrorStatusIsReportedWithBodyUnread) {
  fakes::Host host;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  host.Get("/f.pdf", [finished](const httplib::Request&, httplib::Response& res) {
    testsupport::ServeHugeBody(res, 404, finished);
  });
  host.Start();
  testsupport::TempDir dir;

  auto st = vadudo::FactureURL{host.BaseUrl() + "/f.pdf"}.DownloadPDF((dir / "x.pdf").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "request failed with status code 404");
  EXPECT_FALSE(finished->load());
  EXPECT_FALSE(fs::exists(dir / "x.pdf"));
}

TEST(DownloadHostTest, ReplyBrokenOffWritesNothing) {
  struct Case {
    const char* reply;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n",
       "request failed with status code 404"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n%PDF-1.4 cut", ""},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The server answers once: a retry would find nobody.
    testsupport::ScopedRetries once(0);
    testsupport::RawOnceServer raw(c.reply);
    auto st = vadudo::FactureURL{raw.BaseUrl() + "/f.pdf"}.DownloadPDF((dir / "x.pdf").string());
    ASSERT_FALSE(st.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      EXPECT_THAT(st.error().message(), Not(HasSubstr("status code")));
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// A PDF larger than the cap is refused by its announced length before any byte is read, and
// while it streams when no length is announced; nothing is left behind.
TEST(DownloadHostTest, OversizedPdfIsRefused) {
  fakes::Host host;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto streamed = std::make_shared<std::atomic<size_t>>(0);
  host.Get("/announced.pdf", [streamed](const httplib::Request&, httplib::Response& res) {
    constexpr size_t kAnnounced = (50u << 20) + 1;
    res.set_content_provider(kAnnounced, "application/pdf",
                             [streamed](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string chunk(64 * 1024, '%');
                               size_t n = std::min(length, chunk.size());
                               *streamed = offset + n;
                               return sink.write(chunk.data(), n);
                             });
  });
  host.Get("/endless.pdf", [finished](const httplib::Request&, httplib::Response& res) {
    testsupport::ServeHugeBody(res, 200, finished);
  });
  host.Start();
  testsupport::TempDir dir;
  for (const char* name : {"/announced.pdf", "/endless.pdf"}) {
    SCOPED_TRACE(name);
    auto st = vadudo::FactureURL{host.BaseUrl() + name}.DownloadPDF((dir / "x.pdf").string());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "pdf too large: more than 50 MiB");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  EXPECT_FALSE(finished->load());
  // Socket buffers let a little through before the client hangs up; far from the whole file.
  EXPECT_LT(streamed->load(), size_t{16} << 20);
}

// A download that breaks off is tried again from an empty file; the file holds one whole body.
TEST(DownloadHostTest, RetriedDownloadStartsAFreshFile) {
  testsupport::ScopedRetries retries(3);
  fakes::Host host;
  auto calls = std::make_shared<std::atomic<int>>(0);
  host.Get("/f.pdf", [calls](const httplib::Request&, httplib::Response& res) {
    if ((*calls)++ == 0) {
      res.set_content_provider(100, "application/pdf",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write("%PDF-first", 10);
                                 return offset == 0;
                               });
    } else {
      res.set_content("%PDF-second\n%%E", "application/pdf");
    }
  });
  host.Start();
  testsupport::TempDir dir;
  testsupport::CapturedStderr err;
  auto st = vadudo::FactureURL{host.BaseUrl() + "/f.pdf"}.DownloadPDF((dir / "x.pdf").string());
  std::string log = err.Finish();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(testsupport::ReadFile(dir / "x.pdf"), "%PDF-second\n%%EOF");
  EXPECT_EQ(calls->load(), 2);
  EXPECT_THAT(log, HasSubstr("(truncated answer), attempt 2 of 4"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A full disk fails the invoice with the system's error and leaves the disk as it was.
TEST(DownloadHostTest, FullDiskLeavesNoPartialFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  testsupport::TempDir dir;
  fs::path small = dir / "small";
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};

  fakes::Host host;
  host.Get("/f.pdf", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("%PDF" + std::string(512 * 1024, 'x'), "application/pdf");
  });
  host.Start();
  auto st = vadudo::FactureURL{host.BaseUrl() + "/f.pdf"}.DownloadPDF((small / "x.pdf").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("No space left on device"));
  EXPECT_TRUE(fs::is_empty(small));
}

TEST(DownloadHostTest, RedirectsAreFollowedOverHttpOnly) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "local.pdf", "%PDF-local");
  fakes::Host host;
  host.set_keep_alive_max_count(1);
  host.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/real.pdf", 302);
  });
  host.Get("/real.pdf", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("%PDF-remote", "application/pdf");
  });
  const std::string local = "file://" + (dir / "local.pdf").string();
  host.Get("/to-file", [local](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(local, 302);
  });
  host.Start();

  auto moved = vadudo::FactureURL{host.BaseUrl() + "/moved"}.DownloadPDF((dir / "m.pdf").string());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(testsupport::ReadFile(dir / "m.pdf"), "%PDF-remote");

  auto to_file =
      vadudo::FactureURL{host.BaseUrl() + "/to-file"}.DownloadPDF((dir / "f.pdf").string());
  EXPECT_FALSE(to_file.has_value());
  EXPECT_FALSE(fs::exists(dir / "f.pdf"));

  auto direct = vadudo::FactureURL{local}.DownloadPDF((dir / "d.pdf").string());
  EXPECT_FALSE(direct.has_value());
  EXPECT_FALSE(fs::exists(dir / "d.pdf"));
}

}  // namespace
