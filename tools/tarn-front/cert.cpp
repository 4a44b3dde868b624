/*
 * Fills an Identity with TLS credentials, a pin and a reset secret. Loaded files and a fresh
 * self-signed pair both end up as two PEM strings, which then take the same path. Pass a new
 * Identity, since allocation overwrites cred; after a failure its destructor frees what was
 * allocated.
 */
#include "cert.h"

#include <gnutls/crypto.h>

#include <fstream>
#include <sstream>

#include "tlsutil/pin.h"
#include "tlsutil/selfsigned.h"

namespace tarn::front {
namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("tarn-front: cannot load " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Identity::~Identity() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

Status loadIdentity(Identity& id, const std::string& certFile, const std::string& keyFile) {
  std::string certPEM, keyPEM;
  // The certificate name alone decides: when it is empty, keyFile is ignored.
  if (certFile.empty()) {
    auto ss = tlsutil::makeSelfSigned({"localhost", "127.0.0.1", "::1"});
    if (!ss) return fail(wrap("tarn-front", ss.error()));
    certPEM = ss->certPEM;
    keyPEM = ss->keyPEM;
  } else {
    auto c = readFile(certFile);
    if (!c) return fail(c.error());
    auto k = readFile(keyFile);
    if (!k) return fail(k.error());
    certPEM = *c;
    keyPEM = *k;
  }
  // The first certificate of the file is the leaf the launcher pins.
  auto pin = tlsutil::SPKIPinPEM(certPEM);
  if (!pin) return fail(wrap("tarn-front: " + (certFile.empty() ? "certificate" : certFile), pin.error()));

  if (int rv = gnutls_certificate_allocate_credentials(&id.cred); rv < 0) {
    return fail(std::string("tarn-front: credentials: ") + gnutls_strerror(rv));
  }
  // These only point into the two strings, which must stay unchanged until GnuTLS has parsed them.
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(certPEM.data()), unsigned(certPEM.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(keyPEM.data()), unsigned(keyPEM.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(id.cred, &c, &k, GNUTLS_X509_FMT_PEM); rv < 0) {
    std::string which = certFile.empty() ? "certificate" : certFile + " / " + keyFile;
    return fail("tarn-front: cannot use " + which + ": " + gnutls_strerror(rv));
  }
  id.pin = *pin;
  // The hash covers the PEM text, so processes share a secret only if their key files match byte
  // for byte. A self-signed identity gets a new secret at each load.
  std::string seed = "tarn-front stateless reset secret\n" + keyPEM;
  if (int rv = gnutls_hash_fast(GNUTLS_DIG_SHA256, seed.data(), seed.size(), id.resetSecret.data()); rv < 0) {
    return fail(std::string("tarn-front: reset secret: ") + gnutls_strerror(rv));
  }
  return {};
}

}  // namespace tarn::front
