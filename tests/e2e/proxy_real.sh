#!/usr/bin/env bash
# kmr in a company network, with real third-party servers: Debian's nginx in
# front of the emulator as the service's TLS 1.3 / HTTP/2 front (a CA of the
# scenario's own, keepalive_requests 100, so that connections end while
# kmr still uploads), and Debian's squid as the forward proxy named by
# HTTPS_PROXY, which alone can resolve the service's name. Through it: sign-in,
# link, a deploy of 2,000 files, logs, ls and promote. Then what goes wrong
# there: a proxy that wants a password, one that is down, one that never
# answers (the connect time-out, shortened for the test), and a proxy URL
# that cannot be parsed (its password is never printed). Every server runs
# unprivileged on free ports with its configuration in the scenario's
# directory, and is stopped at the end.
KMR_E2E_SCHEME=http
KMR_E2E_NO_START=1
source "$(dirname "$0")/common.sh"

NGINX=${KMR_NGINX:-/usr/sbin/nginx}
SQUID=${KMR_SQUID:-/usr/sbin/squid}
NCSA=/usr/lib/squid/basic_ncsa_auth
for tool in "$NGINX" "$SQUID" "$NCSA"; do
  if [ ! -x "$tool" ]; then
    echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 77
  fi
done

SRV="$E2E_DIR/servers"
mkdir -p "$SRV"
SERVER_PIDS=()
# Runs a server in place of the calling (background) shell, so that $! is
# the server itself: as nobody when the scenario runs as root.
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    exec setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
  fi
  exec "$@"
}

stop_servers() {
  local pid
  for pid in "${SERVER_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${SERVER_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  SERVER_PIDS=()
}
trap 'status=$?; stop_servers; e2e_cleanup $status' EXIT

free_port() {
  "$E2E_PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() { # port what
  local tries
  for tries in $(seq 200); do
    if "$E2E_PYTHON" -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  for log in "$SRV"/*.log; do echo "--- $log" >&2; tail -n 20 "$log" >&2; done
  fail "$2 is not listening on port $1"
}

# The scenario's own CA, and a certificate for the service's name.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kmr proxy test CA" \
  -keyout "$SRV/ca.key" -out "$SRV/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=api.kelmora.test" \
  -keyout "$SRV/leaf.key" -out "$SRV/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:api.kelmora.test\n' >"$SRV/leaf.ext"
openssl x509 -req -in "$SRV/leaf.csr" -CA "$SRV/ca.pem" -CAkey "$SRV/ca.key" \
  -CAcreateserial -days 2 -extfile "$SRV/leaf.ext" -out "$SRV/leaf.pem" 2>/dev/null
# Kept where the name of a folder is beyond any ANSI code page: kmr.exe
# reads the variable as UTF-16 and the file through it.
mkdir -p "$SRV/証明書"
cp "$SRV/ca.pem" "$SRV/証明書/ca.pem"
export SSL_CERT_FILE="$SRV/証明書/ca.pem"

start_emulator
emu_port=${EMU_URL##*:}
emu_port=${emu_port%%/*}

nginx_port=$(free_port)
mkdir -p "$SRV/nginx"
cat >"$SRV/nginx.conf" <<EOF
worker_processes 1;
pid $SRV/nginx.pid;
error_log $SRV/nginx-error.log;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $SRV/nginx/body;
  proxy_temp_path $SRV/nginx/proxy;
  fastcgi_temp_path $SRV/nginx/fastcgi;
  uwsgi_temp_path $SRV/nginx/uwsgi;
  scgi_temp_path $SRV/nginx/scgi;
  client_max_body_size 0;
  keepalive_requests 100;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    server_name api.kelmora.test;
    ssl_certificate $SRV/leaf.pem;
    ssl_certificate_key $SRV/leaf.key;
    # TLS 1.3 for libcurl with OpenSSL; 1.2 too for Schannel under Wine.
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      proxy_pass http://127.0.0.1:$emu_port;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 300s;
    }
  }
}
EOF

squid_port=$(free_port)
auth_port=$(free_port)
printf '127.0.0.1 api.kelmora.test\n' >"$SRV/hosts"
printf 'bob:%s\n' "$(openssl passwd -1 's3cret')" >"$SRV/passwd"
cat >"$SRV/squid.conf" <<EOF
http_port 127.0.0.1:$squid_port name=open
http_port 127.0.0.1:$auth_port name=auth
pid_filename $SRV/squid.pid
cache_log $SRV/squid-cache.log
access_log stdio:$SRV/squid-access.log
cache deny all
cache_mem 8 MB
hosts_file $SRV/hosts
coredump_dir $SRV
pinger_enable off
visible_hostname kmr-test-proxy
# Names come from the hosts file above; nothing asks a real DNS server.
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
auth_param basic program $NCSA $SRV/passwd
auth_param basic realm kmr
acl open_port myportname open
acl users proxy_auth REQUIRED
http_access allow open_port localhost
http_access allow users
http_access deny all
EOF

# A proxy that takes connections and never answers: nothing accepts them.
cat >"$SRV/silent.py" <<'EOF'
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
time.sleep(600)
EOF

if [ "$(id -u)" -eq 0 ]; then
  chmod 711 "$E2E_DIR"
  chown -R 65534:65534 "$SRV"
fi
as_server "$NGINX" -p "$SRV" -c "$SRV/nginx.conf" -e "$SRV/nginx-error.log" \
  -g 'daemon off;' >"$SRV/nginx.log" 2>&1 &
SERVER_PIDS+=($!)
as_server "$SQUID" -N -n "kmrtest$squid_port" -f "$SRV/squid.conf" \
  >"$SRV/squid.log" 2>&1 &
SERVER_PIDS+=($!)
"$E2E_PYTHON" "$SRV/silent.py" >"$SRV/silent.port" 2>"$SRV/silent.log" &
SERVER_PIDS+=($!)
wait_port "$nginx_port" nginx
wait_port "$squid_port" squid
wait_port "$auth_port" "squid (basic authentication)"
for tries in $(seq 100); do [ -s "$SRV/silent.port" ] && break; sleep 0.05; done
silent_port=$(cat "$SRV/silent.port")
down_port=$(free_port)

# Windows keeps one variable whatever the letter case of its name, so
# kmr.exe names it as it asked for it (the lower-case spelling first).
upper_var=HTTPS_PROXY
if [ -n "${KMR_EXE:-}" ]; then
  upper_var='(HTTPS_PROXY|https_proxy)'
fi
SERVICE="https://api.kelmora.test:$nginx_port"
export KMR_API_URL="$SERVICE" KMR_AUTH_URL="$SERVICE"
export HTTPS_PROXY="http://127.0.0.1:$squid_port"
unset https_proxy all_proxy ALL_PROXY no_proxy NO_PROXY http_proxy HTTP_PROXY

# The whole journey, through the proxy.
cd "$PROJECT_DIR"
login_and_link --name behind-proxy
grep -q "CONNECT api.kelmora.test:$nginx_port" "$SRV/squid-access.log" ||
  fail "the requests did not go through the proxy"

mkdir -p site
for i in $(seq 2000); do
  printf 'file %d\n' "$i" >"site/f$i.txt"
done
journal_reset
KMR_E2E_TIMEOUT=300 run_kmr deploy site
expect_status 0
short=$(sed -n 's/^Queued preview deployment \(.*\)$/\1/p' <<<"$OUT")
[[ "$short" =~ ^[0-9a-z]{7}$ ]] || { show_kmr; fail "no short id"; }
[[ "$OUT" == "hashed 2000 files
uploaded 2000 new files, 0 already stored
Queued preview deployment $short"* ]] || { show_kmr; fail "unexpected deploy output"; }
[[ "$OUT" == *"preview deployment ready: "* ]] || { show_kmr; fail "not ready"; }
[ "$(count_requests PUT /v1/files/)" -ge 2000 ] || fail "want 2000 uploads"

run_kmr logs "$short"
expect_status 0
[[ "$OUT" == *"Build finished: 2000 files"* ]] || { show_kmr; fail "no build log"; }
run_kmr ls
expect_status 0
[[ "$OUT" == *"$short"*"preview"*"ready"* ]] || { show_kmr; fail "deployment not listed"; }
run_kmr promote "$short"
expect_status 0
[[ "$OUT" == *"$short"* ]] || { show_kmr; fail "not promoted"; }

# A proxy that wants a password: given in the URL it works, and the error
# without it says what the proxy wants, which proxy and from where.
HTTPS_PROXY="http://bob:s3cret@127.0.0.1:$auth_port" run_kmr ls
expect_status 0
[[ "$OUT" == *"$short"* ]] || { show_kmr; fail "ls through the authenticating proxy"; }
HTTPS_PROXY="http://127.0.0.1:$auth_port" run_kmr ls
expect_status 1
expect_err_match "error: Get \"$SERVICE/v1/projects/[^\"]+/deployments\": CONNECT tunnel failed, response 407: the proxy asks for credentials \(through the proxy 127\.0\.0\.1:$auth_port from $upper_var\)"
HTTPS_PROXY="http://bob:wr0ng-pass@127.0.0.1:$auth_port" run_kmr ls
expect_status 1
[[ "$ERR" == *"response 407"* && "$ERR" != *wr0ng* ]] || { show_kmr; fail "wrong password"; }

# A proxy that is down, named by the lower-case variable.
env -u HTTPS_PROXY https_proxy="http://127.0.0.1:$down_port" \
  "$KMR" ls >"$E2E_DIR/kmr.out" 2>"$E2E_DIR/kmr.err" </dev/null && STATUS=0 || STATUS=$?
collect_kmr
expect_status 1
expect_err_match "error: Get \"$SERVICE/[^\"]+\": .* \(through the proxy 127\.0\.0\.1:$down_port from https_proxy\)"

# A proxy that never answers: the connect time-out says what it waited for.
started=$(date +%s%N)
HTTPS_PROXY="http://127.0.0.1:$silent_port" KMR_TEST_CONNECT_TIMEOUT_MS=1500 run_kmr ls
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
expect_status 1
expect_err_match "error: Get \"$SERVICE/[^\"]+\": connect timed out after 1500 ms: the proxy opened no tunnel to api\.kelmora\.test:$nginx_port \(through the proxy 127\.0\.0\.1:$silent_port from $upper_var\)"
[ "$elapsed_ms" -ge 1500 ] && [ "$elapsed_ms" -lt 60000 ] ||
  fail "the connect time-out took $elapsed_ms ms"
echo "connect time-out of 1500 ms ended kmr ls after $elapsed_ms ms" >&2

# A proxy URL that cannot be parsed: its password is never printed.
HTTPS_PROXY="http://bob:p@ss:w/rd@127.0.0.1:$squid_port" run_kmr ls
expect_status 1
[[ "$ERR" == "error: "* ]] || { show_kmr; fail "no error line"; }
[[ "$ERR" != *"p@ss"* && "$ERR" != *"w/rd"* && "$ERR" != *"ss:w"* ]] ||
  { show_kmr; fail "the proxy password was printed"; }

# NO_PROXY=* (in either spelling, alone or among other names) sends every
# request straight, though kmr adds its own loopback names to the list:
# straight, the service's name does not resolve here, and no proxy is
# named. Without it, the same request goes to the (down) proxy.
down_proxy="http://127.0.0.1:$down_port"
for no_proxy in NO_PROXY='*' no_proxy='*' NO_PROXY='example.com, *' \
  no_proxy=.kelmora.test; do
  env HTTPS_PROXY="$down_proxy" "$no_proxy" "$KMR" ls \
    >"$E2E_DIR/kmr.out" 2>"$E2E_DIR/kmr.err" </dev/null && STATUS=0 || STATUS=$?
  collect_kmr
  expect_status 1
  [[ "$ERR" == *"api.kelmora.test"* && "$ERR" != *"through the proxy"* ]] ||
    { show_kmr; fail "$no_proxy did not send the request straight"; }
done
HTTPS_PROXY="$down_proxy" NO_PROXY=example.com run_kmr ls
expect_status 1
[[ "$ERR" =~ \(through\ the\ proxy\ 127\.0\.0\.1:$down_port\ from\ $upper_var\)$ ]] ||
  { show_kmr; fail "NO_PROXY=example.com left out api.kelmora.test"; }

stop_servers
