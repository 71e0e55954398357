#!/usr/bin/env bash
# The credentials file is private (0600 in a 0700 directory, whatever the
# umask), and a save that cannot finish (a read-only home, a full disk, a
# file where the directory should be) ends with one error line and leaves
# the old credentials whole, with no stray temporary file beside them.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"

CONFIG_DIR="$HOME/.config/kelmora"
CREDENTIALS="$CONFIG_DIR/auth.json"
REAL_KMR=$KMR
cd "$PROJECT_DIR"

expect_mode() { # path mode
  local mode
  mode=$(stat -c %a "$1")
  [ "$mode" = "$2" ] || fail "$1 has mode $mode, want $2"
}

# Fresh saves under three umasks.
for mask in 022 000 077; do
  rm -rf "$HOME/.config"
  (umask "$mask" && run_kmr login && expect_status 0)
  expect_mode "$HOME/.config" 700
  expect_mode "$CONFIG_DIR" 700
  expect_mode "$CREDENTIALS" 600
done

# A second sign-in replaces the key and keeps the file private.
first_key=$(json_field key <"$CREDENTIALS")
run_kmr login
expect_status 0
[ "$(json_field key <"$CREDENTIALS")" != "$first_key" ] || fail "the key was not replaced"
expect_mode "$CREDENTIALS" 600
saved=$(sha256sum "$CREDENTIALS")

expect_credentials_whole() {
  [ "$(sha256sum "$CREDENTIALS")" = "$saved" ] || fail "the old credentials were damaged"
  [ "$(ls -A "$CONFIG_DIR")" = auth.json ] ||
    fail "files left beside the credentials: $(ls -A "$CONFIG_DIR")"
}

# Runs kmr through a wrapper script given as its first argument.
run_wrapped() {
  local wrapper=$1
  shift
  KMR=$wrapper run_kmr "$@"
  KMR=$REAL_KMR
}

if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  # As root permission bits stop nothing, so the home is mounted read-only
  # and the credentials directory replaced by a full file system, each in a
  # mount namespace of kmr's own.
  cat >"$E2E_DIR/readonly-home" <<'EOF'
#!/bin/sh
exec unshare -m sh -c 'mount --bind -o ro "$HOME" "$HOME" && exec "$0" "$@"' "$REAL_KMR" "$@"
EOF
  cat >"$E2E_DIR/full-disk" <<'EOF'
#!/bin/sh
# The credentials directory becomes a small file system holding the old
# file and nothing free; what is left in it is reported in inside.txt.
exec unshare -m sh -c '
  dir=$HOME/.config/kelmora
  cp -p "$dir/auth.json" "$E2E_DIR/auth.copy"
  mount -t tmpfs -o size=16k,mode=700 tmpfs "$dir" || exit 90
  cp -p "$E2E_DIR/auth.copy" "$dir/auth.json"
  dd if=/dev/zero of="$dir/filler" bs=1k count=64 2>/dev/null
  rm -f "$E2E_DIR/auth.copy"
  status=0
  "$0" "$@" || status=$?
  { sha256sum "$dir/auth.json"; ls -A "$dir"; } >"$E2E_DIR/inside.txt"
  exit $status' "$REAL_KMR" "$@"
EOF
  chmod +x "$E2E_DIR/readonly-home" "$E2E_DIR/full-disk"
  export REAL_KMR E2E_DIR

  run_wrapped "$E2E_DIR/readonly-home" login
  expect_status 1
  expect_err "error: open $CREDENTIALS: read-only file system"
  expect_credentials_whole

  run_wrapped "$E2E_DIR/full-disk" login
  expect_status 1
  expect_err "error: write $CREDENTIALS: no space left on device"
  expect_text "what the full disk holds" "$(cat "$E2E_DIR/inside.txt")" \
    "$(sed "s|  .*|  $CREDENTIALS|" <<<"$saved")
auth.json
filler"
  expect_credentials_whole
elif [ "$(id -u)" != 0 ]; then
  # Without root, permission bits do it: a directory kmr may not write.
  chmod 500 "$CONFIG_DIR"
  run_kmr login
  chmod 700 "$CONFIG_DIR"
  expect_status 1
  expect_err "error: open $CREDENTIALS: permission denied"
  expect_credentials_whole
else
  echo "note: root without mount namespaces: read-only home and full disk not tried" >&2
fi

# A file where the credentials directory should be.
mv "$CONFIG_DIR" "$E2E_DIR/kept"
printf 'not a directory' >"$CONFIG_DIR"
run_kmr login
expect_status 1
expect_err "error: mkdir $CONFIG_DIR: not a directory"
[ "$(cat "$CONFIG_DIR")" = "not a directory" ] || fail "the file in the way was changed"
rm "$CONFIG_DIR"
mv "$E2E_DIR/kept" "$CONFIG_DIR"

# The old credentials still work.
run_kmr link --name still-signed-in
expect_status 0
expect_out "Linked to new project still-signed-in."
