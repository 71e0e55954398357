#include "emulator/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace kmr::emulator {
namespace {

using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

constexpr long kNotBefore = -3600; // an hour ago, against clock skew
constexpr long kLifetime = 24 * 3600;

std::string lastError(const char* what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(what) + ": " + text;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) {
    return false;
  }
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `commonName`, not yet signed.
Cert newCertificate(EVP_PKEY* key, const char* commonName) {
  Cert cert(X509_new());
  if (!cert) {
    return nullptr;
  }
  X509_set_version(cert.get(), 2);
  // A random 64-bit serial: clients reject two certificates from one issuer
  // with the same serial, and every run makes a new CA anyway.
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), kNotBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kLifetime);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName),
                             -1, -1, 0);
  return cert;
}

// Whether an ECDSA signature's two numbers both take their full 32 bytes.
// Some verifiers (Wine's, for one) reject a valid signature whose number
// is shorter, which happens for about one signature in a hundred.
bool hasFullLengthNumbers(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(&signature, &algorithm, cert);
  const unsigned char* der = signature->data;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
      d2i_ECDSA_SIG(nullptr, &der, signature->length), ECDSA_SIG_free);
  if (!parsed) {
    return false;
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(parsed.get(), &r, &s);
  return BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
}

// Signs `cert` with `key`, again until the signature has full-length numbers
// (each try has fresh randomness, so a few tries suffice).
bool sign(X509* cert, EVP_PKEY* key) {
  for (int tries = 0; tries < 64; ++tries) {
    if (X509_sign(cert, key, EVP_sha256()) == 0) {
      return false;
    }
    if (hasFullLengthNumbers(cert)) {
      return true;
    }
  }
  return false;
}

} // namespace

std::expected<Certificates, std::string> makeCertificates() {
  Key caKey(EVP_EC_gen("P-256"));
  Key leafKey(EVP_EC_gen("P-256"));
  if (!caKey || !leafKey) {
    return std::unexpected(lastError("generating keys"));
  }
  Cert ca = newCertificate(caKey.get(), "Kelmora emulator CA");
  Cert leaf = newCertificate(leafKey.get(), "127.0.0.1");
  if (!ca || !leaf) {
    return std::unexpected(lastError("creating certificates"));
  }
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  bool ok =
      addExtension(ca.get(), ca.get(), NID_basic_constraints,
                   "critical,CA:TRUE") &&
      addExtension(ca.get(), ca.get(), NID_key_usage,
                   "critical,keyCertSign,cRLSign") &&
      addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
      addExtension(leaf.get(), ca.get(), NID_basic_constraints, "CA:FALSE") &&
      addExtension(leaf.get(), ca.get(), NID_key_usage,
                   "critical,digitalSignature") &&
      addExtension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
      addExtension(leaf.get(), ca.get(), NID_subject_alt_name,
                   "IP:127.0.0.1,DNS:localhost") &&
      addExtension(leaf.get(), ca.get(), NID_authority_key_identifier,
                   "keyid:always");
  if (!ok) {
    return std::unexpected(lastError("adding certificate extensions"));
  }
  if (!sign(ca.get(), caKey.get()) || !sign(leaf.get(), caKey.get())) {
    return std::unexpected(lastError("signing certificates"));
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), ca.get()) != 1) {
    return std::unexpected(lastError("writing the CA certificate"));
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return Certificates{std::move(leaf), std::move(leafKey),
                      std::string(data, static_cast<std::size_t>(size))};
}

} // namespace kmr::emulator
