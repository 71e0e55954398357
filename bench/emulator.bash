# Sourced by the benchmarks that deploy against the local emulator, from the
# project root ($root). Sourcing it builds kmr and the emulator of the
# release preset in $build (BENCH_BUILD, default build/release) and makes
# $out, where results go; $scheme is SCHEME (https unless set to http).
#   bench_emulator NAME   makes $work (a temporary directory, removed on exit
#                         with the emulator stopped), starts the emulator of
#                         $build over $scheme with --auto-approve and exports
#                         HOME (inside $work), KMR_API_URL and KMR_AUTH_URL
#                         (and SSL_CERT_FILE over HTTPS); sets $kmr, $url.
scheme=${SCHEME:-https}
build=${BENCH_BUILD:-build/release}
out=$root/$build/bench-results
mkdir -p "$out"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target kmr kelmora-emulator -j2 >/dev/null

bench_cleanup() {
  if [ -n "${emu_pid:-}" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

bench_emulator() {
  kmr=$root/$build/kmr
  local emulator=$root/$build/emulator/kelmora-emulator
  work=$(mktemp -d "${TMPDIR:-/tmp}/kmr-$1-bench.XXXXXX")
  emu_pid=""
  trap bench_cleanup EXIT
  local tls=()
  if [ "$scheme" = https ]; then
    tls=(--tls --ca-file "$work/ca.pem")
    export SSL_CERT_FILE="$work/ca.pem"
  fi
  "$emulator" --port 0 --url-file "$work/url" --auto-approve "${tls[@]}" \
    >"$work/emulator.log" 2>&1 &
  emu_pid=$!
  for _ in $(seq 200); do
    [ -s "$work/url" ] && break
    sleep 0.05
  done
  url=$(head -n 1 "$work/url")
  export HOME="$work/home" KMR_API_URL="$url" KMR_AUTH_URL="$url"
  mkdir -p "$HOME"
}
