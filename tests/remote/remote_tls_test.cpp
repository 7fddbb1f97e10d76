// The bridge over HTTPS, with an authority made at test time: trusted it works, otherwise the
// certificate is refused for good.

#include <openssl/x509_vfy.h>

#include "remote/remote_fixture.h"

namespace stand::remote::testing {
namespace {

// Compared whole with the client's status, so a change of wording or of the code in brackets shows
// up here.
const std::string CERTIFICATE_REFUSED = "Міст: Не вдалося перевірити сертифікат HTTPS (TLS-CERT).";

class RemoteTlsTest : public RemoteTest {
 protected:
  void SetUp() override { authority.write_certificate(authority_file); }

  // Builds on the fixture's options, then points them at the given bridge with allow_local off.
  // The authority file is handed over only when trusted is set, the one difference between a
  // client that knows the authority and one that does not.
  RemoteOptions secure_options(const FakeBridge& secure, bool trusted) {
    RemoteOptions secure_options = options();
    secure_options.endpoint = secure.origin();
    secure_options.allow_local = false;
    if (trusted) secure_options.extra_ca_file = authority_file;
    return secure_options;
  }

  ::stand::testing::TestAuthority authority;
  std::filesystem::path authority_file = dir / "authority.pem";
};

TEST_F(RemoteTlsTest, TrustedCertificateEnrolsAndPolls) {
  // The address entry must match the host in the bridge's origin; a certificate that names only a
  // DNS host fails on exactly this in the next test.
  const auto issued = authority.issue({"IP:127.0.0.1"});
  FakeBridge secure(&issued);
  start(secure_options(secure, true));
  ASSERT_TRUE(waiting_for_engineer());
  ASSERT_TRUE(eventually([&] { return secure.count(POLL) > 0; }));
  client->close();
  ASSERT_TRUE(ended());
  EXPECT_EQ(secure.count(CLOSE), 1);
}

TEST_F(RemoteTlsTest, UntrustedOrMisnamedCertificateEndsTheClient) {
  struct Row {
    const char* name;
    ::stand::testing::IssuedCertificate issued;
    bool trusted;
    long verify_code;
  };
  // Each row breaks one thing: the first certificate names the right address but its authority is
  // not handed over, the second has a known authority but the wrong name.
  const Row rows[] = {
      {"unknown authority", authority.issue({"IP:127.0.0.1"}), false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"other host name", authority.issue({"DNS:bridge.example"}), true, X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBridge secure(&row.issued);
    start(secure_options(secure, row.trusted));
    ASSERT_TRUE(ended());
    EXPECT_EQ(client->status(), CERTIFICATE_REFUSED);
    EXPECT_EQ(secure.count(ENROL), 0);  // nothing reached the peer
    const Json error = events("remote_connection_error").back();
    EXPECT_EQ(error["code"], "TLS-CERT");
    EXPECT_EQ(error["phase"], "enrol");
    EXPECT_EQ(error["verify_code"], row.verify_code);
    // No retry is planned, which goes with ended() above.
    EXPECT_EQ(error["retry_seconds"], 0.0);
  }
}

}  // namespace
}  // namespace stand::remote::testing
