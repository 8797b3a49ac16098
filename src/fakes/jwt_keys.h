// A key pair for the JWT bearer login, as an administrator makes one for an External Client
// App: an RSA private key for the job and the self-signed certificate uploaded to the app.
#pragma once

#include <string>

namespace fakes {

struct KeyPair {
  std::string privateKeyPem;   // PKCS #8, unencrypted ("BEGIN PRIVATE KEY")
  std::string certificatePem;  // X.509, self-signed with that key
};

// A new 2048-bit RSA pair, made with OpenSSL's API; throws std::runtime_error if OpenSSL fails.
KeyPair MakeKeyPair(const std::string& commonName = "tallybridge-sandbox");

// Writes `pem` to `path` readable by its owner alone (0600); false on failure.
bool WritePrivateKey(const std::string& path, const std::string& pem);

}  // namespace fakes
