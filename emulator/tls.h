#pragma once

#include <expected>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>

// Certificates made in process for serving HTTPS on loopback.
namespace kmr::emulator {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct Certificates {
  std::unique_ptr<X509, X509Free> leaf; // for 127.0.0.1 and localhost
  std::unique_ptr<EVP_PKEY, KeyFree> leafKey;
  std::string caPem; // the certificate that signed `leaf`, for clients
};

// A fresh CA (P-256, valid a day from an hour ago) and a server certificate
// it signs for IP 127.0.0.1 and DNS localhost. Fails with OpenSSL's reason.
std::expected<Certificates, std::string> makeCertificates();

} // namespace kmr::emulator
