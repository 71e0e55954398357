// Starting and stopping: HTTPS, the data directory, and the executable's
// command-line contract.
#include "emulator/files.h"
#include "emulator/test_helpers.h"
#include "emulator/tls.h"

#include <csignal>
#include <cstdlib>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves declaring this to the program; spawn passes it on, so the child inherits the test's
// environment.
extern char** environ;

namespace kmr::emulator {
namespace {

using namespace std::chrono_literals;
using testing::json;
using testing::Running;
using testing::ScratchDir;

// Clients whose TLS matches no IP address are handed URLs naming localhost.
TEST(Lifecycle, UrlHostNamesTheHandedOutUrls) {
  auto options = testing::quickOptions();
  options.tls = true;
  // Upload URLs must be absolute here, or they would have no scheme and host to check.
  options.absoluteUploads = true;
  options.urlHost = "localhost";
  Running emu(options);
  ASSERT_TRUE(emu.url().starts_with("https://localhost:")) << emu.url();
  auto urls = json::parse(emu.Post("/v1/files/upload-urls",
                                   {{"hashes", {sha256Hex("")}}}, emu.Key())
                              ->body);
  EXPECT_TRUE(urls["urls"][sha256Hex("")]["url"].get<std::string>().starts_with(
      "https://localhost:"));
}

TEST(Lifecycle, ServesHttpsWithItsOwnCa) {
  auto options = testing::quickOptions();
  options.tls = true;
  options.absoluteUploads = true;
  Running emu(options);
  ASSERT_TRUE(emu.url().starts_with("https://127.0.0.1:"));
  auto res = emu.Client()->Get("/_emulator/journal");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // The certificate names localhost too.
  auto port = emu.url().substr(emu.url().rfind(':'));
  // The same server under another name: the handshake succeeds only if the certificate covers that
  // name as well.
  EXPECT_TRUE(
      emu.Client("https://localhost" + port)->Get("/_emulator/journal"));

  // Signed upload URLs use the same scheme.
  auto key = emu.Key();
  auto urls = json::parse(
      emu.Post("/v1/files/upload-urls", {{"hashes", {sha256Hex("")}}}, key)
          ->body);
  EXPECT_TRUE(urls["urls"][sha256Hex("")]["url"].get<std::string>().starts_with(
      "https://"));

  // A client without the CA refuses the server.
  httplib::Client untrusting(emu.url());
  untrusting.set_connection_timeout(5, 0);
  // A failed handshake gives an empty result, which converts to false.
  EXPECT_FALSE(untrusting.Get("/_emulator/journal"));
}

// Byte lengths of the two numbers of a certificate's ECDSA signature.
std::pair<int, int> signatureNumberLengths(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  // d2i_ECDSA_SIG moves the pointer it is given past what it has read, so it gets this local one
  // and not the certificate's own.
  const unsigned char* der = signature->data;
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, signature->length);
  if (parsed == nullptr) {
    // No signature has numbers of length 0, so a failed decode fails the caller's comparison with
    // 32.
    return {0, 0};
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(parsed, &r, &s);
  // BN_num_bytes leaves out leading zero bytes, so a number with a zero top byte counts as 31 or
  // fewer. `r` and `s` belong to `parsed`, so they are measured before it is freed.
  std::pair lengths(BN_num_bytes(r), BN_num_bytes(s));
  ECDSA_SIG_free(parsed);
  return lengths;
}

// Wine's verifier rejects a signature whose numbers are shorter than 32
// bytes (about one in a hundred at random), so every one is full length.
TEST(Lifecycle, CertificateSignaturesHaveFullLengthNumbers) {
  // Each round makes two signatures, 600 in all. With one short signature in a hundred, about six
  // would turn up, and a run would miss them all only about once in 400 times.
  for (int i = 0; i < 300; ++i) {
    auto made = makeCertificates();
    ASSERT_TRUE(made) << made.error();
    // The BIO reads from the string without copying it, so `made` has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(made->caPem.data(),
                        static_cast<int>(made->caPem.size())),
        BIO_free);
    std::unique_ptr<X509, X509Free> ca(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(ca);
    ASSERT_EQ(signatureNumberLengths(ca.get()), std::pair(32, 32));
    ASSERT_EQ(signatureNumberLengths(made->leaf.get()), std::pair(32, 32));
  }
}

TEST(Lifecycle, DataDirectoryKeepsStateAcrossRuns) {
  ScratchDir data;
  auto options = testing::quickOptions();
  options.dataDir = data.path().string();
  std::string key;
  std::string project;
  std::string shortId;
  std::string building;
  {
    // Ten minutes of build time make sure that the second deployment is still building when
    // `first` is destroyed at the end of the block.
    auto slow = options;
    slow.buildTime = std::chrono::minutes(10);
    Running first(slow);
    key = first.Key();
    project = json::parse(
        first.Post("/v1/projects", {{"name", "kept"}}, key)->body)["id"];
    first.Client()->Put("/v1/files/" + sha256Hex("page"), Running::headers(key),
                        "page", "application/octet-stream");
    json files = {
        {"/index.html",
         {{"h", sha256Hex("page")}, {"size", 4}, {"type", "text/html"}}}};
    auto res = first.Post("/v1/projects/" + project + "/deployments",
                          {{"files", files}, {"target", "production"}}, key);
    shortId = json::parse(res->body)["short_id"];
    // Sent as "source", this deployment has to be built, unlike the one above, whose files are
    // given ready to serve.
    res = first.Post("/v1/projects/" + project + "/deployments",
                     {{"source", files}, {"target", "preview"}}, key);
    building = json::parse(res->body)["id"];
  }
  // Keys are kept as digests only.
  auto keys = readFile(data.path() / "keys.json");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->find(key), std::string::npos);
  EXPECT_NE(keys->find(sha256Hex(key)), std::string::npos);

  // Started only after the first emulator is gone, on the same directory but with the quick build
  // time, so what it knows of the project and key was read from disk.
  Running second(options);
  auto list = second.Get("/v1/projects/" + project + "/deployments", key);
  ASSERT_EQ(list->status, 200);
  auto deployments = json::parse(list->body);
  ASSERT_EQ(deployments.size(), 2U);
  // The list is newest first, so index 1 is the earlier deployment. Its URL must carry the address
  // of this run and not one saved by the first.
  EXPECT_EQ(deployments[1]["url"], second.url() + "/d/" + shortId + "/");
  // The build the restart cut short has failed, and its log says so.
  EXPECT_EQ(deployments[0]["id"], building);
  EXPECT_EQ(deployments[0]["status"], "failed");
  auto log =
      second.Stream("/v1/deployments/" + building + "/logs", key,
                    [](const std::string& text) {
                      return text.find("event: end") != std::string::npos;
                    });
  // Matching both lines as one text ties the failed status to the end event itself.
  EXPECT_NE(log.find("event: end\ndata: {\"status\":\"failed\"}"),
            std::string::npos)
      << log;
  // Shows that the uploaded bytes and the production deployment survived, not just the records.
  EXPECT_EQ(second.Client()->Get("/p/kept/")->body, "page");
  // The new project gets "kept-2" only if the slug "kept" was loaded again as taken.
  EXPECT_EQ(
      json::parse(
          second.Post("/v1/projects", {{"name", "kept"}}, key)->body)["slug"],
      "kept-2");
}

// Runs the emulator executable with `args`; returns its pid.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) {
    // posix_spawn wants pointers to non-const char; they point into `args`, which lives until the
    // call is over.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is used as a path and is not searched for in PATH.
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ),
            0);
  return pid;
}

TEST(Lifecycle, ExecutableWritesItsUrlAndStopsOnSignals) {
  const char* binary = std::getenv("KMR_EMULATOR");
  if (binary == nullptr) {
    GTEST_SKIP() << "KMR_EMULATOR is not set";
  }
  for (int signal : {SIGTERM, SIGINT}) {
    ScratchDir dir;
    auto urlFile = dir.path() / "url";
    auto caFile = dir.path() / "ca.pem";
    auto out = dir.path() / "out";
    // The shell is there only to redirect stdout. The arguments after the script become $0 to $3,
    // and exec replaces the shell, so `pid` is the emulator itself and the signal below reaches
    // it.
    pid_t pid =
        spawn({"/bin/sh", "-c",
               std::string("exec \"$0\" --port 0 --tls --ca-file \"$1\" "
                           "--url-file \"$2\" >\"$3\""),
               binary, caFile.string(), urlFile.string(), out.string()});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Port 0 lets the system choose a port, so this file tells the test the address. If it has not
    // appeared after ten seconds, the assertion below ends the test.
    while (!readFile(urlFile) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    auto url = readFile(urlFile);
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with("https://127.0.0.1:")) << *url;
    EXPECT_TRUE(url->ends_with("\n"));
    auto ca = readFile(caFile);
    ASSERT_TRUE(ca);
    EXPECT_TRUE(ca->starts_with("-----BEGIN CERTIFICATE-----"));

    // Drops the newline checked above, which is not part of the URL.
    httplib::Client client(url->substr(0, url->size() - 1));
    client.set_ca_cert_path(caFile.string());
    EXPECT_TRUE(client.Get("/_emulator/journal"));

    kill(pid, signal);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // False if the signal itself ended the process, so this shows that the emulator caught it and
    // shut down by its own code.
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << signal;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << signal;
    // Read after waitpid, when the process can write nothing more.
    EXPECT_EQ(readFile(out), url); // exactly one line on stdout
  }
}

TEST(Lifecycle, ExecutableRefusesBadFlags) {
  const char* binary = std::getenv("KMR_EMULATOR");
  if (binary == nullptr) {
    GTEST_SKIP() << "KMR_EMULATOR is not set";
  }
  // Unlike the command line accepted above, this one asks for --tls without a --ca-file; the
  // refusal is expected as exit status 2.
  pid_t pid = spawn({binary, "--tls", "--port", "0"});
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

} // namespace
} // namespace kmr::emulator
