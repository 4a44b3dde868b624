#include "tlsutil/pin.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nettle/sha2.h>

#include <memory>

#include "proto/base64.h"

namespace tarn::tlsutil {

Error errTLSPin() { return Error{std::string(kPinMismatch)}; }

namespace {

struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};
struct PubkeyDeleter {
  void operator()(gnutls_pubkey_st* p) const { gnutls_pubkey_deinit(p); }
};

Result<std::string> pinOf(const gnutls_datum_t& data, gnutls_x509_crt_fmt_t fmt) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return fail("tlsutil: out of memory");
  std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(raw);
  if (int rv = gnutls_x509_crt_import(crt.get(), &data, fmt); rv < 0)
    return fail(std::string("tlsutil: parse certificate: ") + gnutls_strerror(rv));

  gnutls_pubkey_t rawKey = nullptr;
  if (gnutls_pubkey_init(&rawKey) < 0) return fail("tlsutil: out of memory");
  std::unique_ptr<gnutls_pubkey_st, PubkeyDeleter> key(rawKey);
  if (int rv = gnutls_pubkey_import_x509(key.get(), crt.get(), 0); rv < 0)
    return fail(std::string("tlsutil: certificate key: ") + gnutls_strerror(rv));

  gnutls_datum_t spki{};
  if (int rv = gnutls_pubkey_export2(key.get(), GNUTLS_X509_FMT_DER, &spki); rv < 0)
    return fail(std::string("tlsutil: certificate key: ") + gnutls_strerror(rv));

  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, spki.size, spki.data);
  sha256_digest(&ctx, sizeof digest, digest);
  gnutls_free(spki.data);
  return proto::EncodeStdBase64(std::span<const uint8_t>(digest));
}

}  // namespace

Result<std::string> SPKIPin(std::span<const uint8_t> certDER) {
  gnutls_datum_t d{const_cast<uint8_t*>(certDER.data()), static_cast<unsigned>(certDER.size())};
  return pinOf(d, GNUTLS_X509_FMT_DER);
}

Result<std::string> SPKIPinPEM(std::string_view certPEM) {
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(certPEM.data())),
                   static_cast<unsigned>(certPEM.size())};
  return pinOf(d, GNUTLS_X509_FMT_PEM);
}

}  // namespace tarn::tlsutil
