#pragma once

#include <string_view>

namespace kmr::manifest {

// Whether a file named `name` (its own name, no directory) is a secret that
// never leaves the machine: environment files (".env", ".env.*" except the
// three example names), credential stores (.npmrc, .netrc, .git-credentials,
// .htpasswd), SSH private and public keys (id_rsa*, id_ed25519*, id_ecdsa*)
// and key or certificate files (.pem, .key, .p12, .pfx). Case-insensitive.
bool isSecretFile(std::string_view name);

} // namespace kmr::manifest
