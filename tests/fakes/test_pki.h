#pragma once

// Keys and certificates made at test time, so that no secret and no certificate that could expire
// lives in the source tree: an RSA key for the fake service account, and a certificate authority
// that issues server certificates for local TLS peers.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace stand::testing {

using KeyPointer = std::shared_ptr<EVP_PKEY>;
using CertificatePointer = std::shared_ptr<X509>;

// One 2048-bit RSA key per test process (making one takes a noticeable while), as PKCS#8 PEM,
// the form of a service-account key file's "private_key".
const std::string& service_account_key_pem();
// The same key, for checking signatures.
KeyPointer service_account_key();

// Base64url without padding (RFC 4648, section 5), both ways.
std::string base64url_encode(std::string_view bytes);
std::string base64url_decode(std::string_view text);

struct IssuedCertificate {
  CertificatePointer certificate;
  KeyPointer key;
};

class TestAuthority {
 public:
  TestAuthority();

  // A server certificate for `names` ("DNS:localhost", "IP:127.0.0.1"), valid from `from_days`
  // to `until_days` counted from now.
  IssuedCertificate issue(const std::vector<std::string>& names, int from_days = -1, int until_days = 30) const;
  // The authority's own certificate as PEM, written to `file`.
  void write_certificate(const std::filesystem::path& file) const;

 private:
  KeyPointer _key;
  CertificatePointer _certificate;
};

}  // namespace stand::testing
