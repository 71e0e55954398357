/*
 * Checks that the HTTP client accepts a TLS server when SSL_CERT_FILE or SSL_CERT_DIR leads to its
 * certificate, and refuses it otherwise. The test makes a self-signed identity, writes its PEM
 * text both as a plain file and into a hashed directory, and serves one page with that identity
 * from a second thread. The rows of a table then set the two variables, build a new client and
 * make one GET. The server has to be running before the first request, and is stopped after the
 * last.
 */
#include "platform/net/http.h"
#include "testing/http_helpers.h"
#include "testing/temp_dir.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <optional>
#include <thread>

namespace kmr::platform::http {
namespace {

using namespace std::chrono_literals;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};

// A self-signed certificate for 127.0.0.1 and localhost, made for the test.
struct Identity {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;

  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before
  // BIO_free releases it.
  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
  }
};

// The certificate stands as both issuer and subject in the context because it signs itself.
// X509_add_ext adds a copy, so `ext` is still ours to free. ASSERT_NE needs a function returning
// void.
void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Identity makeIdentity() {
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  X509* cert = id.cert.get();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The start lies a minute back, so the certificate is already valid at the handshake.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, id.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("kmr test server"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  // Both hosts that the cases connect to must be listed here, as the common name matches neither.
  addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert, id.key.get(), EVP_sha256());
  return id;
}

TEST(HttpTls, PeerVerifiedAgainstTheCertificatesTheEnvironmentNames) {
  testing::NoProxyEnv noProxy;
  Identity id = makeIdentity();
  testing::TempDir dir;
  auto certFile = dir.write("server.pem", id.pem());
  // A hashed directory, as SSL_CERT_DIR expects.
  auto hashed = dir.write(
      fmt::format("certs/{:08x}.0", X509_subject_name_hash(id.cert.get())),
      id.pem());

  httplib::SSLServer server(id.cert.get(), id.key.get());
  ASSERT_TRUE(server.is_valid());
  server.Get("/tls", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  // Binding before the thread starts makes the port known here for the URLs.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) {
    std::this_thread::yield();
  }

  struct Case {
    std::string name;
    std::optional<std::string> certFile;
    std::optional<std::string> certDir;
    std::string host;
    bool ok;
  };
  std::vector<Case> cases = {
      {"system store only", std::nullopt, std::nullopt, "127.0.0.1", false},
      {"SSL_CERT_FILE", certFile.string(), std::nullopt, "127.0.0.1", true},
      {"SSL_CERT_FILE by name", certFile.string(), std::nullopt, "localhost",
       true},
      {"SSL_CERT_DIR", std::nullopt, hashed.parent_path().string(), "127.0.0.1",
       true},
      {"missing SSL_CERT_FILE", (dir.path() / "absent.pem").string(),
       std::nullopt, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set before the client below is built, and last for one pass of the loop.
    testing::ScopedEnv file("SSL_CERT_FILE", c.certFile);
    testing::ScopedEnv directory("SSL_CERT_DIR", c.certDir);
    std::string url = fmt::format("https://{}:{}/tls", c.host, port);
    Request request;
    request.method = "GET";
    request.url = url;
    auto response = Client(5s).perform(Context(), request);
    if (c.ok) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->body, "secure");
    } else {
      // The part after the URL is left unchecked; the prefix must be the method and the quoted
      // URL.
      ASSERT_FALSE(response);
      EXPECT_TRUE(
          response.error().message().starts_with("Get \"" + url + "\": "))
          << response.error().message();
    }
  }

  // stop() makes listen_after_bind return; joining first would wait forever.
  server.stop();
  serving.join();
}

} // namespace
} // namespace kmr::platform::http
