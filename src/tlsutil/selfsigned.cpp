#include "tlsutil/selfsigned.h"

#include "tlsutil/pin.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>

namespace tarn::tlsutil {
namespace {

struct Key {
  gnutls_x509_privkey_t k = nullptr;
  ~Key() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

Error certFail(std::string_view what, int rv) {
  return Error{std::string("tlsutil: self-signed ") + std::string(what) + ": " + gnutls_strerror(rv)};
}

std::string takeDatum(gnutls_datum_t d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

}  // namespace

Result<SelfSigned> makeSelfSigned(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return fail("tlsutil: self-signed certificate needs a host name");
  Key key;
  Crt crt;
  int rv = gnutls_x509_privkey_init(&key.k);
  if (rv == 0)
    rv = gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return fail(certFail("key", rv));

  if ((rv = gnutls_x509_crt_init(&crt.c)) < 0) return fail(certFail("certificate", rv));
  uint8_t serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial number
  const std::string& cn = hosts.front();
  std::time_t now = std::time(nullptr);
  if ((rv = gnutls_x509_crt_set_version(crt.c, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.c, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.c, now + 10L * 365 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt.c, key.k)) < 0 ||
      (rv = gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rv = gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0)
    return fail(certFail("certificate", rv));

  for (const auto& h : hosts) {
    unsigned char ip[16];
    if (inet_pton(AF_INET, h.c_str(), ip) == 1) {
      rv = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_IPADDRESS, ip, 4, GNUTLS_FSAN_APPEND);
    } else if (inet_pton(AF_INET6, h.c_str(), ip) == 1) {
      rv = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_IPADDRESS, ip, 16, GNUTLS_FSAN_APPEND);
    } else {
      rv = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, h.data(),
                                                static_cast<unsigned>(h.size()), GNUTLS_FSAN_APPEND);
    }
    if (rv < 0) return fail(certFail("name", rv));
  }
  if ((rv = gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0)) < 0)
    return fail(certFail("signature", rv));

  SelfSigned out;
  gnutls_datum_t d{};
  if ((rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_PEM, &d)) < 0) return fail(certFail("export", rv));
  out.certPEM = takeDatum(d);
  if ((rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &d)) < 0) return fail(certFail("export", rv));
  std::string der = takeDatum(d);
  out.certDER.assign(der.begin(), der.end());
  if ((rv = gnutls_x509_privkey_export2(key.k, GNUTLS_X509_FMT_PEM, &d)) < 0)
    return fail(certFail("key export", rv));
  out.keyPEM = takeDatum(d);
  auto pin = SPKIPin(out.certDER);
  if (!pin) return fail(pin.error());
  out.pin = *pin;
  return out;
}

}  // namespace tarn::tlsutil
