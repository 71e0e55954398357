#include "manifest/secret_files.h"

#include "platform/text/text.h"

#include <array>
#include <string>

namespace kmr::manifest {

bool isSecretFile(std::string_view name) {
  const std::string lower = platform::text::toLower(name);
  const std::string_view n = lower;
  // Example files carry no values; they are deployed like any other file.
  for (std::string_view example :
       {".env.example", ".env.sample", ".env.template"}) {
    if (n == example) {
      return false;
    }
  }
  if (n == ".env" || n.starts_with(".env.")) {
    return true;
  }
  for (std::string_view store :
       {".npmrc", ".netrc", ".git-credentials", ".htpasswd"}) {
    if (n == store) {
      return true;
    }
  }
  // Prefixes on purpose: id_rsa.pub and id_rsa.bak are kept home as well.
  for (std::string_view key : {"id_rsa", "id_ed25519", "id_ecdsa"}) {
    if (n.starts_with(key)) {
      return true;
    }
  }
  const auto dot = n.rfind('.');
  const std::string_view extension = dot == n.npos ? "" : n.substr(dot);
  for (std::string_view secret : {".pem", ".key", ".p12", ".pfx"}) {
    if (extension == secret) {
      return true;
    }
  }
  return false;
}

} // namespace kmr::manifest
