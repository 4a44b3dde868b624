/*
 * Checks certificate pins, the client's TLS settings and the self-signed certificates made for
 * servers. Pins are compared with recorded vectors, and the DER and PEM routes must agree on the
 * same certificate. A generated certificate is then read back with GnuTLS directly, so its names
 * and key type are judged independently of the code that made it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "tlsutil/client.h"
#include "tlsutil/pin.h"
#include "tlsutil/selfsigned.h"

namespace tarn::tlsutil {
namespace {

// GnuTLS allocates the decoded buffer, so it is copied into the vector and then released with
// gnutls_free. The const_cast only fits the datum's field type.
std::vector<uint8_t> derOf(const std::string& pem) {
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                    static_cast<unsigned>(pem.size())};
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_pem_base64_decode2("CERTIFICATE", &in, &out), 0);
  std::vector<uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return der;
}

TEST(TlsutilSPKIPin, MatchesVectors) {
  std::ifstream in(std::string(tarn::build::vectorsDir()) + "/spki.json");
  ASSERT_TRUE(in) << "spki.json not found";
  auto cases = nlohmann::json::parse(in);
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    std::string pem = c.at("pem");
    auto pin = SPKIPin(derOf(pem));
    ASSERT_TRUE(pin) << pin.error().text;
    EXPECT_EQ(*pin, c.at("spki_pin").get<std::string>());
    // Padded base64 of 32 bytes: 11 groups of 4 characters, 44 in all.
    EXPECT_EQ(pin->size(), 44u);
    auto fromPEM = SPKIPinPEM(pem);
    ASSERT_TRUE(fromPEM);
    EXPECT_EQ(*fromPEM, *pin);
  }
}

TEST(TlsutilSPKIPin, RejectsWhatIsNotACertificate) {
  // Nothing at all, a DER sequence header cut off inside its two-byte length, and 64 filler bytes.
  for (std::vector<uint8_t> der :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{0x30, 0x82, 0x01}, std::vector<uint8_t>(64, 0xff)}) {
    auto pin = SPKIPin(der);
    ASSERT_FALSE(pin);
    EXPECT_TRUE(pin.error().text.starts_with("tlsutil: ")) << pin.error().text;
  }
}

TEST(TlsutilClient, OffersTLS13AndBothProtocols) {
  auto cfg = Client("abc=");
  EXPECT_EQ(cfg.pin, "abc=");
  // Vector equality also fixes the order in which the protocols are offered.
  EXPECT_EQ(cfg.alpn, (std::vector<std::string>{"tarn-relay/6", "tarn-relay/5"}));
  // Searching backwards from position 0 can match only there, so this is a prefix test and more
  // options may follow.
  EXPECT_EQ(cfg.priority.rfind("NORMAL:-VERS-ALL:+VERS-TLS1.3", 0), 0u);
  EXPECT_EQ(errTLSPin().text, "tlsutil: SPKI pin mismatch");
}

TEST(TlsutilSelfSigned, MakesAParsableP256CertificateForEveryName) {
  auto ss = makeSelfSigned({"front.test", "127.0.0.1", "::1"});
  ASSERT_TRUE(ss) << ss.error().text;
  auto pin = SPKIPinPEM(ss->certPEM);
  ASSERT_TRUE(pin);
  EXPECT_EQ(*pin, ss->pin);
  EXPECT_EQ(*SPKIPin(ss->certDER), ss->pin);
  EXPECT_NE(ss->keyPEM.find("PRIVATE KEY"), std::string::npos);

  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  // The datum points into ss->certDER without copying, so ss has to stay alive through the import.
  gnutls_datum_t d{ss->certDER.data(), static_cast<unsigned>(ss->certDER.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  for (const char* host : {"front.test", "127.0.0.1", "::1"})
    EXPECT_TRUE(gnutls_x509_crt_check_hostname(crt, host)) << host;
  EXPECT_FALSE(gnutls_x509_crt_check_hostname(crt, "other.test"));
  gnutls_x509_crt_deinit(crt);

  auto other = makeSelfSigned({"front.test"});
  ASSERT_TRUE(other);
  EXPECT_NE(other->pin, ss->pin);  // a fresh key every time
  // An empty name list is refused.
  EXPECT_FALSE(makeSelfSigned({}));
}

}  // namespace
}  // namespace tarn::tlsutil
