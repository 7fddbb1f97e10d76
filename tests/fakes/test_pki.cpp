/*
 * Makes keys and certificates with OpenSSL: one RSA key shared by the whole process, and an
 * authority with an EC key that signs itself and then server certificates. Certificates start in
 * new_certificate, get their issuer and extensions from the authority, and are signed last, since
 * the signature covers all the rest. Checked failures of OpenSSL become exceptions through
 * require. The base64url functions stand apart from this and work on plain strings.
 */
#include "fakes/test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace stand::testing {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// Takes over the key, which is freed with the last pointer to it; a null from a failed generation
// throws instead.
KeyPointer own(EVP_PKEY* key) {
  require(key != nullptr, "no key");
  return KeyPointer(key, EVP_PKEY_free);
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key to PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO goes.
  return std::string(data, static_cast<std::size_t>(length));
}

// The value is in OpenSSL's configuration syntax. The context supplies the certificates that
// "hash" and "keyid" read their keys from, so the subject's public key must already be set.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, value);
  X509_add_ext(certificate, extension, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// The days count from now and may be negative: from -1 starts yesterday, and a negative until_days
// gives an expired certificate. Issuer and signature are left to the caller.
CertificatePointer new_certificate(EVP_PKEY* key, const char* common_name, int from_days, int until_days) {
  static std::atomic<long> serial = 1;
  CertificatePointer certificate(X509_new(), X509_free);
  X509* c = certificate.get();
  // Versions are numbered from 0, so 2 means X.509 v3, which extensions need.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), from_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(c), until_days * 86400L);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return certificate;
}

KeyPointer new_ec_key() { return own(EVP_EC_gen("P-256")); }

}  // namespace

const std::string& service_account_key_pem() {
  static const std::string pem = pem_of(service_account_key().get());
  return pem;
}

// Generated at the first call; every later caller shares the same key, so signatures match the PEM
// text above.
KeyPointer service_account_key() {
  static const KeyPointer key = own(EVP_RSA_gen(2048));
  return key;
}

std::string base64url_encode(std::string_view bytes) {
  // Four characters for each started group of 3 bytes, plus the zero that EVP_EncodeBlock appends.
  // 5 bytes reserve 9; 8 are text, and dropping one '=' leaves 7.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::string base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // 7 characters need 1 '=', 8 need none. A remainder of 1 would need 3, which no byte count
  // produces.
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  if (padding == 3) throw std::invalid_argument("not base64url");
  standard.append(padding, '=');
  std::string bytes(standard.size() / 4 * 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  if (length < 0) throw std::invalid_argument("not base64url");
  // 7 characters, padded to 8, decode to 6 bytes, of which 5 are real.
  bytes.resize(static_cast<std::size_t>(length) - padding);  // EVP_DecodeBlock counts the padding as zeros
  return bytes;
}

TestAuthority::TestAuthority() : _key(new_ec_key()) {
  _certificate = new_certificate(_key.get(), "Stand Test Authority", -1, 365);
  X509* c = _certificate.get();
  // The issuer is its own subject, which makes this a self-signed root.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issued certificates copy this identifier through "keyid:always", so it must be present before
  // issue runs.
  add_extension(c, c, NID_subject_key_identifier, "hash");
  require(X509_sign(c, _key.get(), EVP_sha256()) > 0, "sign the authority");
}

IssuedCertificate TestAuthority::issue(const std::vector<std::string>& names, int from_days, int until_days) const {
  IssuedCertificate issued{.key = new_ec_key()};
  issued.certificate = new_certificate(issued.key.get(), "stand test server", from_days, until_days);
  X509* c = issued.certificate.get();
  X509_set_issuer_name(c, X509_get_subject_name(_certificate.get()));
  std::string alternative_names;
  for (const auto& name : names) alternative_names += (alternative_names.empty() ? "" : ",") + name;
  add_extension(c, _certificate.get(), NID_subject_alt_name, alternative_names.c_str());
  add_extension(c, _certificate.get(), NID_basic_constraints, "CA:FALSE");
  add_extension(c, _certificate.get(), NID_ext_key_usage, "serverAuth");
  add_extension(c, _certificate.get(), NID_authority_key_identifier, "keyid:always");
  require(X509_sign(c, _key.get(), EVP_sha256()) > 0, "sign the server certificate");
  return issued;
}

// Writes the certificate alone, without the private key; a client needs no more to verify what
// issue signs.
void TestAuthority::write_certificate(const std::filesystem::path& file) const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  require(PEM_write_bio_X509(bio.get(), _certificate.get()) == 1, "certificate to PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  std::ofstream(file, std::ios::binary).write(data, length);
}

}  // namespace stand::testing
