#!/usr/bin/env bash
# Signing in and linking a directory, as a user does it: kmr link before
# kmr login, kmr login approved at once, kmr link creating a project and
# then finding the link, a damaged link replaced, and sign-ins approved,
# denied and interrupted by hand.
source "$(dirname "$0")/common.sh"

CREDENTIALS="$HOME/.config/kelmora/auth.json"
cd "$PROJECT_DIR"

# Writes kmr's prompt for the user code in line 2 of $OUT; the code is taken
# from the output, everything else must match byte for byte.
expect_prompt() { # trailing text after the prompt
  local code
  code=$(sed -n 2p <<<"$OUT" | sed 's/^and confirm the code: //')
  [[ "$code" =~ ^[A-Z]{4}-[A-Z]{4}$ ]] || { show_kmr; fail "no user code in the prompt"; }
  expect_out "Open $EMU_URL/device?code=$code
and confirm the code: $code

Waiting for approval...$1"
}

# Waits until a kmr started in the background shows its prompt, and prints
# the user code.
wait_for_prompt() {
  local tries
  for tries in $(seq 200); do
    if grep -q '^Waiting for approval\.\.\.$' "$E2E_DIR/kmr.out" 2>/dev/null; then
      sed -n 2p "$E2E_DIR/kmr.out" | sed 's/^and confirm the code: //'
      return
    fi
    sleep 0.05
  done
  fail "kmr login showed no prompt within 10 seconds"
}

wait_kmr() {
  STATUS=0
  wait "$KMR_PID" || STATUS=$?
  KMR_PID=""
  collect_kmr
}

# Every API command needs credentials, even link in an unlinked directory.
run_kmr link
expect_status 1
expect_out ""
expect_err 'error: not logged in; run `kmr login`'

# Sign-in approved at once; the credentials name both endpoints, and only the
# user can read them.
run_kmr login
expect_status 0
expect_prompt "
Logged in."
expect_err ""
[ "$(stat -c %a "$CREDENTIALS")" = 600 ] || fail "credentials mode $(stat -c %a "$CREDENTIALS")"
[ "$(stat -c %a "$HOME/.config/kelmora")" = 700 ] || fail "credentials directory not private"
key=$(json_field key <"$CREDENTIALS")
[[ "$key" == kmr_* ]] || fail "unexpected key in the credentials"
expect_text credentials "$(cat "$CREDENTIALS")" "{
  \"api_url\": \"$EMU_URL\",
  \"auth_url\": \"$EMU_URL\",
  \"key\": \"$key\"
}"
# The file ends with the closing brace.
[ "$(tail -c 1 "$CREDENTIALS")" = "}" ] || fail "credentials end with a line feed"
# Neither the key nor the access token is ever shown.
[[ "$OUT$ERR" != *"$key"* ]] || fail "the key was printed"

# The first link creates a project named after the directory.
run_kmr link
expect_status 0
expect_out "Linked to new project project."
expect_err ""
project_id=$(json_field project_id <.kelmora/project.json)
[[ "$project_id" == prj_* ]] || fail "unexpected project id $project_id"
expect_text "link file" "$(cat .kelmora/project.json)" "{
  \"project_id\": \"$project_id\",
  \"slug\": \"project\"
}"
[ "$(stat -c %a .kelmora/project.json)" = 644 ] || fail "link file mode"

# Linking again finds the link; --name changes nothing.
run_kmr link --name other
expect_status 0
expect_out "Already linked to project ($project_id)."
expect_err ""

# A damaged link counts as none: a new project replaces it, keeping the
# file's bits.
printf '{"project_id": ' >.kelmora/project.json
chmod 600 .kelmora/project.json
run_kmr link --name "My Site"
expect_status 0
expect_out "Linked to new project my-site."
[ "$(json_field slug <.kelmora/project.json)" = my-site ] || fail "link not replaced"
[ "$(stat -c %a .kelmora/project.json)" = 600 ] || fail "link file bits not kept"

# Flag errors end kmr before anything else runs.
run_kmr link --name
expect_status 2
expect_err "flag needs an argument: -name
Usage of link:
  -name string
    	project name (default: directory name)"

# From here on the user decides in the browser.
start_emulator_manual
old_credentials=$(cat "$CREDENTIALS")

# Approved by hand: the wait ends and new credentials replace the old ones.
start_kmr login
code=$(wait_for_prompt)
emu_post /_emulator/approve "{\"user_code\":\"$code\"}" >/dev/null
wait_kmr
expect_status 0
expect_prompt "
Logged in."
expect_err ""
expect_text "auth_url" "$(json_field auth_url <"$CREDENTIALS")" "$EMU_URL"
[ "$(cat "$CREDENTIALS")" != "$old_credentials" ] || fail "credentials not replaced"
old_credentials=$(cat "$CREDENTIALS")

# Denied: an error, and the credentials stay as they were.
start_kmr login
code=$(wait_for_prompt)
emu_post /_emulator/deny "{\"user_code\":\"$code\"}" >/dev/null
wait_kmr
expect_status 1
expect_prompt ""
expect_err "error: login was denied"
expect_text credentials "$(cat "$CREDENTIALS")" "$old_credentials"

# Expired while waiting.
start_kmr login
code=$(wait_for_prompt)
emu_post /_emulator/expire "{\"user_code\":\"$code\"}" >/dev/null
wait_kmr
expect_status 1
expect_err "error: the login code expired; run kmr login again"

# Ctrl+C while waiting ends the wait at once; nothing is saved.
start_kmr login
wait_for_prompt >/dev/null
stop_kmr INT
expect_status 1
expect_prompt ""
expect_err "error: context canceled"
expect_text credentials "$(cat "$CREDENTIALS")" "$old_credentials"

echo ok
