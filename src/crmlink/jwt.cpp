// The OAuth 2.0 JWT bearer flow's assertion: a JSON Web Token signed with RS256 through OpenSSL.
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "crmlink/internal.h"

namespace crmlink {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL's reason for the last failure, and its queue emptied for the next call.
std::string OpenSSLReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// An encrypted key would make OpenSSL ask for its passphrase on the terminal: refused instead.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

std::string internal::Base64URLEncode(std::string_view bytes) {
  std::string out = internal::Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

errors::Result<SigningKey> SigningKey::FromPEM(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return errors::Fail("not an RSA private key: " + OpenSSLReason());
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
  if (key == nullptr) {
    return errors::Fail("not a PEM private key without a passphrase: " + OpenSSLReason());
  }
  SigningKey signing;
  signing.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return errors::Fail("not an RSA private key (RS256 needs one)");
  }
  return signing;
}

errors::Result<std::string> SigningKey::SignRS256(std::string_view data) const {
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return errors::Fail("signing the assertion: " + OpenSSLReason());
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return errors::Fail("signing the assertion: " + OpenSSLReason());
  }
  signature.resize(length);
  return signature;
}

errors::Result<std::string> internal::JWTAssertion(const SigningKey& key, const JWTClaims& claims) {
  nlohmann::ordered_json body;
  body["iss"] = claims.issuer;
  body["sub"] = claims.subject;
  body["aud"] = claims.audience;
  body["exp"] = claims.expiry;
  std::string signingInput =
      Base64URLEncode(R"({"alg":"RS256"})") + "." +
      Base64URLEncode(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  errors::Result<std::string> signature = key.SignRS256(signingInput);
  if (!signature) return std::unexpected(signature.error());
  return signingInput + "." + Base64URLEncode(*signature);
}

}  // namespace crmlink
