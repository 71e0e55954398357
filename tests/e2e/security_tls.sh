#!/usr/bin/env bash
# TLS is always checked. Against the emulator's own CA, unknown to the
# system, every command fails with a clear error until SSL_CERT_FILE names
# that CA; no environment variable or flag turns the check off, and a CA
# file that is empty or missing does not either. Always over HTTPS,
# whichever scheme the run asks for.
KMR_E2E_SCHEME=https
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"

cd "$PROJECT_DIR"
TRUSTED_CA=$SSL_CERT_FILE
login_and_link --name tls
printf '<p>tls</p>\n' >index.html
host_url=${EMU_URL%/}

# Variables other tools read to skip certificate checks.
insecure_env=(GIT_SSL_NO_VERIFY=1 NODE_TLS_REJECT_UNAUTHORIZED=0
  PYTHONHTTPSVERIFY=0 CURL_INSECURE=1 SSL_NO_VERIFY=1 KMR_INSECURE=1
  KMR_TLS_INSECURE=1 KMR_SKIP_VERIFY=1 CURL_CA_BUNDLE=)

unknown_ca() { # extra environment...
  env -u SSL_CERT_FILE -u SSL_CERT_DIR "$@" "$KMR" ls \
    >"$E2E_DIR/kmr.out" 2>"$E2E_DIR/kmr.err" </dev/null && STATUS=0 || STATUS=$?
  collect_kmr
}

unknown_ca
expect_status 1
expect_out ""
expect_err_match "error: Get \"$host_url/v1/projects/[^\"]+/deployments\": .*(certificate|issuer|CA).*"
unknown_ca "${insecure_env[@]}"
expect_status 1
expect_err_match "error: Get \"$host_url/[^\"]+\": .*(certificate|issuer|CA).*"

# An empty CA file trusts nothing, and a missing one is an error of its own.
: >"$E2E_DIR/empty.pem"
for ca in empty.pem absent.pem; do
  unknown_ca SSL_CERT_FILE="$E2E_DIR/$ca"
  expect_status 1
  expect_err_match "error: Get \"$host_url/[^\"]+\": error setting certificate file: $E2E_DIR/$ca"
done

# Deploy and sign-in refuse the same way; there is no flag to skip checks.
unknown_deploy=$(env -u SSL_CERT_FILE "${insecure_env[@]}" "$KMR" deploy \
  --prebuilt 2>&1 </dev/null) && fail "deploy trusted an unknown CA"
[[ "$unknown_deploy" == *"error: Post \"$host_url/v1/files/missing\": "* ]] ||
  fail "unexpected deploy failure: $unknown_deploy"
unknown_login=$(env -u SSL_CERT_FILE "$KMR" login 2>&1 </dev/null) &&
  fail "login trusted an unknown CA"
[[ "$unknown_login" == "error: could not start login (status 0): Post \"$host_url/api/auth/device/code\": "* ]] ||
  fail "unexpected login failure: $unknown_login"
for flag in --insecure -k --no-verify --skip-tls-verify; do
  run_kmr deploy "$flag"
  expect_status 2
  name=${flag#-}
  [[ "$ERR" == "flag provided but not defined: -${name#-}"* ]] ||
    fail "deploy accepted $flag"
done

# With the CA trusted, the same commands work.
SSL_CERT_FILE=$TRUSTED_CA run_kmr deploy --prebuilt
expect_status 0
SSL_CERT_FILE=$TRUSTED_CA run_kmr ls
expect_status 0
