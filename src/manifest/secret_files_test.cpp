/*
 * Checks isSecretFile against a table of names and expected answers in a single test. Near misses
 * sit beside the matches, so that loosening or tightening a rule shows up as a failing name.
 */
#include "manifest/secret_files.h"

#include <gtest/gtest.h>
#include <string>

namespace kmr::manifest {
namespace {

TEST(SecretFiles, Names) {
  // Example names are exempt only as a whole: .env.example is false, but .env.example.local falls
  // through to the ".env." prefix and is true. The escaped literals are split because the hex
  // escape would otherwise take the following E or e as another digit.
  const std::pair<std::string, bool> cases[] = {
      {".env", true},
      {".ENV", true},
      {".env.local", true},
      {".env.production", true},
      {".env.", true},
      {".env.example.local", true},
      {".env.example", false},
      {".env.sample", false},
      {".env.template", false},
      {".ENV.Example", false},
      {"prod.env", false},
      {".envrc", false},
      {"env", false},
      {".npmrc", true},
      {".NETRC", true},
      {".git-credentials", true},
      {".htpasswd", true},
      {"npmrc", false},
      {".npmrc.bak", false},
      {"id_rsa", true},
      {"id_rsa.pub", true},
      {"ID_RSA", true},
      {"id_ed25519_work", true},
      {"id_ecdsa.pub", true},
      {"id_dsa", false},
      {"my_id_rsa", false},
      {"server.PEM", true},
      {"tls.key", true},
      {"cert.p12", true},
      {"cert.pfx", true},
      {".pem", true},
      {"key", false},
      {"notes.key.txt", false},
      {"pem", false},
      {"index.html", false},
      {".DS_Store", false},
      // Unicode lower-casing: the Kelvin sign becomes an ASCII "k".
      {"tls.\xe2\x84\xaa"
       "EY",
       true},
      {"\xef\xbc\x8e"
       "env",
       false}, // a full-width dot is no dot
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(isSecretFile(name), want) << name;
  }
}

} // namespace
} // namespace kmr::manifest
