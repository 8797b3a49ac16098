// The JWT bearer login against the fake org, which checks the assertion with the app's
// certificate as Salesforce does; OpenSSL's own tool checks the same bytes once more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "crmlink/crmlink.h"
#include "crmlink/internal.h"
#include "fakes/jwt_keys.h"
#include "fakes/wire.h"
#include "org.h"

namespace crmlink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const fakes::KeyPair& Pair() {
  static const fakes::KeyPair pair = fakes::MakeKeyPair("tests");
  return pair;
}

SigningKey Key(const std::string& pem = Pair().privateKeyPem) {
  auto key = SigningKey::FromPEM(pem);
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().message());
  return *key;
}

fakes::SalesforceOptions JwtOrg() {
  fakes::SalesforceOptions o = testing::OrgOptions();
  o.jwtCertificate = Pair().certificatePem;
  return o;
}

std::string Unbase64Url(std::string part) {
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4 != 0) part += '=';
  return fakes::wire::DecodeBase64(part).value_or("<not base64>");
}

struct Assertion {
  std::string raw, header, claims, signature, signingInput;
};

Assertion SentAssertion(const fakes::Salesforce& org) {
  for (const auto& r : org.host().Requests()) {
    if (r.path != "/services/oauth2/token") continue;
    httplib::Params params;
    httplib::detail::parse_query_text(r.body, params);
    EXPECT_EQ(params.find("grant_type")->second, "urn:ietf:params:oauth:grant-type:jwt-bearer");
    Assertion a;
    a.raw = params.find("assertion")->second;
    size_t first = a.raw.find('.'), second = a.raw.rfind('.');
    a.header = Unbase64Url(a.raw.substr(0, first));
    a.claims = Unbase64Url(a.raw.substr(first + 1, second - first - 1));
    a.signature = Unbase64Url(a.raw.substr(second + 1));
    a.signingInput = a.raw.substr(0, second);
    return a;
  }
  ADD_FAILURE() << "no token request";
  return {};
}

TEST(JwtBearer, LoginSendsASignedAssertionThatTheOrgAccepts) {
  fakes::Salesforce org(JwtOrg());
  org.Start();
  auto client = NewClient(org.BaseUrl() + "/", "app", "51.0");
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(client->LoginJWTBearer("app", testing::kUserName, Key()).has_value());
  EXPECT_EQ(org.Logins(), std::vector<std::string>{"jwt_bearer"});
  EXPECT_EQ(client->instanceURL(), org.BaseUrl());
  EXPECT_FALSE(client->sessionID().empty());

  Assertion a = SentAssertion(org);
  EXPECT_EQ(a.header, R"({"alg":"RS256"})");
  auto claims = nlohmann::json::parse(a.claims);
  EXPECT_EQ(claims["iss"], "app");
  EXPECT_EQ(claims["sub"], testing::kUserName);
  EXPECT_EQ(claims["aud"], org.BaseUrl());  // the login address, less its trailing "/"
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch());
  EXPECT_GT(claims["exp"].get<std::int64_t>(), now.count() + 170);
  EXPECT_LE(claims["exp"].get<std::int64_t>(), now.count() + 181);
  EXPECT_EQ(a.raw.find('='), std::string::npos) << "base64url parts carry no padding";

  auto page = client->Query("SELECT Id FROM Facture_Vadudo__c LIMIT 1");
  EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message());
}

// The same bytes as the org checked them, checked by `openssl dgst` with the certificate's key.
TEST(JwtBearer, OpenSSLToolVerifiesTheSignature) {
  fakes::Salesforce org(JwtOrg());
  org.Start();
  auto client = NewClient(org.BaseUrl(), "app", "51.0");
  ASSERT_TRUE(client->LoginJWTBearer("app", testing::kUserName, Key()).has_value());
  Assertion a = SentAssertion(org);

  testsupport::TempDir dir;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(Pair().certificatePem.data(), static_cast<int>(Pair().certificatePem.size())),
      &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(cert);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(X509_get_pubkey(cert.get()),
                                                          &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PUBKEY(out.get(), pub.get()), 1);
  char* pem = nullptr;
  long n = BIO_get_mem_data(out.get(), &pem);
  testsupport::WriteFile(dir / "pub.pem", std::string(pem, static_cast<size_t>(n)));
  testsupport::WriteFile(dir / "input", a.signingInput);
  testsupport::WriteFile(dir / "sig", a.signature);

  auto verify = [&](const std::string& input) {
    return testsupport::RunProcess(
        {"/usr/bin/openssl", "dgst", "-sha256", "-verify", "pub.pem", "-signature", "sig", input},
        dir.path(), {"PATH=/usr/bin:/bin"});
  };
  auto good = verify("input");
  EXPECT_EQ(good.exitStatus, 0) << good.out << good.err;
  EXPECT_THAT(good.out, HasSubstr("Verified OK"));
  testsupport::WriteFile(dir / "other", a.signingInput + "x");
  EXPECT_NE(verify("other").exitStatus, 0);
}

struct Refusal {
  const char* name;
  std::function<void(fakes::SalesforceOptions&)> org = nullptr;
  std::string clientID = "app";
  std::chrono::minutes orgClockAhead{0};
  bool otherKey = false;
  bool localhostAudience = false;
  std::string expected;
};

TEST(JwtBearer, EachRefusalShowsSalesforcesDescription) {
  const Refusal cases[] = {
      {.name = "signed by another key",
       .otherKey = true,
       .expected = "Error Message:  invalid assertion Error Code: invalid_grant"},
      {.name = "unknown consumer key",
       .clientID = "someone-else",
       .expected = "Error Message:  client identifier invalid Error Code: invalid_client_id"},
      {.name = "user not pre-authorised",
       .org = [](fakes::SalesforceOptions& o) { o.jwtUsers = {"other@example.org"}; },
       .expected = "Error Message:  user hasn't approved this consumer Error Code: invalid_grant"},
      {.name = "audience of another address",
       .localhostAudience = true,
       .expected = "Error Message:  audience is invalid Error Code: invalid_grant"},
      {.name = "expired by the org's clock",
       .orgClockAhead = std::chrono::minutes(10),
       .expected = "Error Message:  expired authorization code Error Code: invalid_grant"},
      {.name = "too far ahead by the org's clock",
       .orgClockAhead = std::chrono::minutes(-10),
       .expected = "Error Message:  invalid assertion Error Code: invalid_grant"},
  };
  const fakes::KeyPair other = fakes::MakeKeyPair("other");
  for (const Refusal& c : cases) {
    fakes::SalesforceOptions options = JwtOrg();
    if (c.org) c.org(options);
    fakes::Salesforce org(options);
    org.Start();
    org.ShiftClock(c.orgClockAhead);
    std::string url = org.BaseUrl();
    if (c.localhostAudience) url.replace(url.find("127.0.0.1"), 9, "localhost");
    auto client = NewClient(url, c.clientID, "51.0");
    auto login =
        client->LoginJWTBearer(c.clientID, testing::kUserName,
                               Key(c.otherKey ? other.privateKeyPem : Pair().privateKeyPem));
    ASSERT_FALSE(login.has_value()) << c.name;
    EXPECT_THAT(login.error().message(), HasSubstr("http code: 400 " + c.expected)) << c.name;
    const Assertion a = SentAssertion(org);
    EXPECT_THAT(login.error().message(), Not(HasSubstr(a.raw.substr(0, 20)))) << c.name;
    EXPECT_TRUE(client->sessionID().empty()) << c.name;
  }
}

// Assertions made by hand, as an attacker or a broken client would: the org must check the
// signature over the header and claims it is given, and the algorithm it names.
TEST(JwtBearer, OrgRefusesForgedAssertions) {
  fakes::Salesforce org(JwtOrg());
  org.Start();
  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>(
          (std::chrono::system_clock::now() + std::chrono::minutes(2)).time_since_epoch())
          .count();
  auto signedFor = [&](const std::string& audience) {
    return *internal::JWTAssertion(
        Key(),
        {.issuer = "app", .subject = testing::kUserName, .audience = audience, .expiry = exp});
  };
  const std::string good = signedFor(org.BaseUrl());
  const std::string parts = good.substr(0, good.rfind('.'));
  const std::string signature = good.substr(good.rfind('.') + 1);
  const std::string other = signedFor("https://x.example");
  const std::string otherClaims =
      internal::Base64URLEncode(R"({"iss":"app","sub":"other@example.org","aud":")" +
                                org.BaseUrl() + R"(","exp":)" + std::to_string(exp) + "}");
  const struct {
    const char* name;
    std::string assertion;
    int status;
  } cases[] = {
      {"as signed", good, 200},
      {"alg none, no signature",
       internal::Base64URLEncode(R"({"alg":"none"})") + parts.substr(parts.find('.')) + ".", 400},
      {"claims swapped under the signature",
       parts.substr(0, parts.find('.') + 1) + otherClaims + "." + signature, 400},
      {"signature of another assertion", parts + "." + other.substr(other.rfind('.') + 1), 400},
      {"padded signature", parts + "." + signature + "%3D", 400},
      {"two parts", parts, 400},
  };
  for (const auto& c : cases) {
    httplib::Client http(org.BaseUrl());
    auto res = http.Post(
        "/services/oauth2/token",
        "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + c.assertion,
        "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    if (c.status == 400) {
      EXPECT_EQ(res->body, R"({"error":"invalid_grant","error_description":"invalid assertion"})")
          << c.name;
    }
  }
}

TEST(JwtBearer, ExpiredSessionIsRenewedWithANewAssertion) {
  fakes::Salesforce org(JwtOrg());
  org.Start();
  auto client = NewClient(org.BaseUrl(), "app", "51.0");
  ASSERT_TRUE(client->LoginJWTBearer("app", testing::kUserName, Key()).has_value());
  org.ExpireSessions();
  testsupport::CapturedStderr err;
  auto page = client->Query("SELECT Id FROM Facture_Vadudo__c LIMIT 1");
  const std::string log = err.Finish();
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(org.Logins(), (std::vector<std::string>{"jwt_bearer", "jwt_bearer"}));
  EXPECT_EQ(client->sessionID(), "SESSION-2");
  EXPECT_THAT(log, HasSubstr("Salesforce session expired, logging in again."));
  EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(log, Not(HasSubstr(SentAssertion(org).raw.substr(0, 20))));
}

// The PEM text of `key`, encrypted with `cipher` and "secret" when one is given.
std::string PrivatePem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  char pass[] = "secret";
  PEM_write_bio_PrivateKey(out.get(), key, cipher, nullptr, 0, nullptr, cipher ? pass : nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

TEST(JwtBearer, KeysThatCannotSignAreRefusedWithoutShowingThem) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  const std::string ecPem = PrivatePem(ec.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(Pair().privateKeyPem.data(), static_cast<int>(Pair().privateKeyPem.size())),
      &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  const std::string encrypted = PrivatePem(rsa.get(), EVP_aes_256_cbc());

  const struct {
    const char* name;
    std::string pem;
    std::string expected;
  } cases[] = {
      {"an EC key", ecPem, "not an RSA private key"},
      {"an encrypted key", encrypted, "not a PEM private key without a passphrase"},
      {"a certificate", Pair().certificatePem, "not a PEM private key without a passphrase"},
      {"no PEM at all", "hello", "not a PEM private key without a passphrase"},
  };
  for (const auto& c : cases) {
    auto key = SigningKey::FromPEM(c.pem);
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_THAT(key.error().message(), HasSubstr(c.expected)) << c.name;
    EXPECT_THAT(key.error().message(), Not(HasSubstr("MII"))) << c.name;
  }
}

TEST(JwtBearer, Base64URLHasNoPaddingAndTheURLAlphabet) {
  EXPECT_EQ(internal::Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(internal::Base64URLEncode("ab"), "YWI");
  EXPECT_EQ(internal::Base64URLEncode(""), "");
}

}  // namespace
}  // namespace crmlink
