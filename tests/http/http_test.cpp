#include "http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fakes/host.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Accepts one connection, keeps the request bytes as they came, answers "ok" and closes:
// httplib's parsed headers lose the order and spelling that this checks.
class RawServer {
 public:
  RawServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request head and body; valid once the client has its answer.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char buffer[4096];
    size_t wanted = std::string::npos;
    while (wanted == std::string::npos || received_.size() < wanted) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
      size_t end = received_.find("\r\n\r\n");
      if (end != std::string::npos && wanted == std::string::npos) {
        size_t length = 0;
        size_t at = received_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(received_.substr(at + 16));
        wanted = end + 4 + length;
      }
    }
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ssize_t written = ::write(fd, answer, sizeof answer - 1);
    (void)written;
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

// A GET of `url` with every other setting at its default.
http::Request Get(std::string url) {
  http::Request request;
  request.url = std::move(url);
  return request;
}

TEST(HttpTest, HeadersGoOutInTheCallersOrderAndSpellingAndNothingElse) {
  RawServer raw;
  http::Request request;
  request.method = "POST";
  request.url = raw.Url("/in?x=1");
  request.headers = {
      {"X-zeta", "1"}, {"content-type", "text/plain"}, {"X-Alpha", "two words"}, {"X-Empty", ""}};
  request.body = "payload";
  auto response = http::Client().Do(request);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  std::string port = raw.Url("").substr(std::string("http://").size());
  EXPECT_EQ(raw.Received(),
            "POST /in?x=1 HTTP/1.1\r\n"
            "Host: " +
                port +
                "\r\n"
                "X-zeta: 1\r\n"
                "content-type: text/plain\r\n"
                "X-Alpha: two words\r\n"
                "X-Empty:\r\n"
                "Content-Length: 7\r\n"
                "\r\n"
                "payload");
}

TEST(HttpTest, LargeUntypedBodyGoesOutWithoutAddedHeaders) {
  RawServer raw;
  http::Request request;
  request.method = "PUT";
  request.url = raw.Url("/big");
  request.body = std::string(2 << 20, 'b');
  auto response = http::Client().Do(request);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  std::string received = raw.Received();
  std::string port = raw.Url("").substr(std::string("http://").size());
  // Neither "Expect: 100-continue" nor a form Content-Type of libcurl's own.
  EXPECT_EQ(received.substr(0, received.find("\r\n\r\n") + 4),
            "PUT /big HTTP/1.1\r\nHost: " + port + "\r\nContent-Length: 2097152\r\n\r\n");
  EXPECT_EQ(received.size(), received.find("\r\n\r\n") + 4 + request.body->size());
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    };
    server.Get("/echo", echo);
    server.Post("/echo", echo);
    server.Patch("/echo", echo);
    server.Put("/echo", echo);
    server.Delete("/echo", echo);
    server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body " + std::string(req.matches[1]), "text/plain");
    });
    server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(left - 1), 302);
      }
    });
    server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd", 302);
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "text/plain",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write("part", 4);
                                 return offset == 0;
                               });
    });
    server.Start();
  }

  errors::Result<http::Response> Do(http::Request request) {
    request.url = server.BaseUrl() + request.url;
    return http::Client().Do(request);
  }

  fakes::Host server;
};

TEST_F(HttpServerTest, MethodAndBodyReachTheServer) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* want;
  } cases[] = {
      {"GET", std::nullopt, "GET "},
      {"POST", "a=1", "POST a=1"},
      {"PATCH", "{\"x\":1}", "PATCH {\"x\":1}"},
      {"PUT", "put body", "PUT put body"},
      {"DELETE", std::nullopt, "DELETE "},
      {"POST", "", "POST "},
  };
  for (const Case& c : cases) {
    http::Request request = Get("/echo");
    request.method = c.method;
    request.body = c.body;
    auto response = Do(request);
    ASSERT_TRUE(response.has_value()) << c.method << ": " << response.error().message();
    EXPECT_EQ(response->status, 200) << c.method;
    EXPECT_EQ(response->body, c.want) << c.method;
  }
}

TEST_F(HttpServerTest, ErrorStatusIsAResponseWithItsBody) {
  for (int status : {400, 401, 404, 500, 503}) {
    auto response = Do(Get("/status/" + std::to_string(status)));
    ASSERT_TRUE(response.has_value()) << status << ": " << response.error().message();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, "status body " + std::to_string(status));
  }
}

TEST_F(HttpServerTest, SkipErrorBodyLeavesOnlyErrorBodiesUnread) {
  http::Request request = Get("/status/500");
  request.skipErrorBody = true;
  auto failed = Do(request);
  ASSERT_TRUE(failed.has_value()) << failed.error().message();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
  request.url = "/status/200";
  auto fine = Do(request);
  ASSERT_TRUE(fine.has_value()) << fine.error().message();
  EXPECT_EQ(fine->body, "status body 200");
}

TEST_F(HttpServerTest, RedirectsFollowedUpToTen) {
  auto one = Do(Get("/hop/1"));
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(one->body, "arrived");
  auto ten = Do(Get("/hop/10"));
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->body, "arrived");
  auto eleven = Do(Get("/hop/11"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_NE(eleven.error().message(), "");
}

TEST_F(HttpServerTest, RedirectToAFileIsRefused) {
  auto response = Do(Get("/to-file"));
  ASSERT_FALSE(response.has_value()) << response->body;
  EXPECT_EQ(response.error().message().find("root:"), std::string::npos);
}

TEST_F(HttpServerTest, TotalTimeoutStopsASlowAnswer) {
  auto start = std::chrono::steady_clock::now();
  http::Request request = Get("/slow");
  request.totalTimeout = 200ms;
  auto response = Do(request);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response.has_value());
  EXPECT_LT(elapsed, 1200ms);
}

TEST_F(HttpServerTest, BrokenOffBodyIsAnIncompleteResponseWithWhatArrived) {
  auto response = Do(Get("/cut"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_FALSE(response->complete);
  EXPECT_NE(response->failure, "");
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "part");
}

TEST_F(HttpServerTest, ConnectionsArePooledAcrossClients) {
  for (int i = 0; i < 3; ++i) {
    auto response = Do(Get("/echo"));
    ASSERT_TRUE(response.has_value()) << response.error().message();
  }
  http::Client kept;
  for (int i = 0; i < 2; ++i) {
    auto response = kept.Do(Get(server.BaseUrl() + "/status/200"));
    ASSERT_TRUE(response.has_value()) << response.error().message();
  }
  EXPECT_EQ(server.Requests().size(), 5u);
  EXPECT_EQ(server.Connections(), 1u);
}

TEST(HttpTransportTest, ErrorTextHidesPathAndQuery) {
  int port;
  {
    fakes::Host closed;
    closed.Start();
    port = closed.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/secret/path?token=abc";
  auto response = http::Client().Do(Get(url));
  ASSERT_FALSE(response.has_value());
  const std::string& message = response.error().message();
  EXPECT_NE(message, "");
  EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  EXPECT_EQ(message.find("token"), std::string::npos) << message;
}

TEST(HttpTransportTest, OnlyHttpAndHttpsAreSpoken) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto response = http::Client().Do(Get(url));
    EXPECT_FALSE(response.has_value()) << url;
  }
}

TEST(SchemeAndHostTest, KeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://example.com/hook/abc?sig=x", "https://example.com"},
      {"http://127.0.0.1:8080/p", "http://127.0.0.1:8080"},
      {"https://user:pw@example.com/p", "https://example.com"},
      {"https://example.com", "https://example.com"},
      {"not a url", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(http::SchemeAndHost(c.url), c.want) << c.url;
}

}  // namespace
