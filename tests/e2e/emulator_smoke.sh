#!/usr/bin/env bash
# The harness and the emulator on their own, with curl only: the control
# API, the key check of the API, a scripted fault, the journal, and a clean
# stop on SIGTERM.
source "$(dirname "$0")/common.sh"

# The journal starts empty.
journal=$(emu_get /_emulator/journal)
[ "$(json_field requests <<<"$journal")" = "[]" ] || fail "journal not empty: $journal"

# The API wants a key.
body=$(emu_curl -w '\n%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data '{"name":"site"}' "$EMU_URL/v1/projects")
[ "$(tail -n 1 <<<"$body")" = 401 ] || fail "want 401 without a key, got: $body"
json_field error <<<"$(head -n 1 <<<"$body")" >/dev/null || fail "no JSON error: $body"

# A key from the control API opens the API.
key=$(emu_post /_emulator/keys '{"name":"smoke"}' | json_field key)
[[ "$key" == kmr_* ]] || fail "unexpected key $key"

# With the key the project is created; a scripted 503 answers the next one.
project=$(emu_curl -X POST -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
  --data '{"name":"My Site"}' "$EMU_URL/v1/projects")
[ "$(json_field slug <<<"$project")" = my-site ] || fail "slug: $project"
emu_post /_emulator/faults '{"kind":"status","method":"POST","path":"/v1/projects","status":503,"error":"try later"}' >/dev/null
status=$(emu_curl -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $key" \
  -H 'Content-Type: application/json' --data '{"name":"x"}' "$EMU_URL/v1/projects")
[ "$status" = 503 ] || fail "want the scripted 503, got $status"

# The journal saw every request of the service, with statuses.
statuses=$(emu_get /_emulator/journal | "$E2E_PYTHON" -c '
import json, sys
print(" ".join("%s:%s" % (r["target"], r["status"]) for r in json.load(sys.stdin)["requests"]))')
want="/v1/projects:401 /v1/projects:201 /v1/projects:503"
[ "$statuses" = "$want" ] || fail "journal: $statuses"
journal_reset
[ "$(emu_get /_emulator/journal | json_field requests)" = "[]" ] || fail "reset left entries"

stop_emulator
[ "$EMU_STATUS" = 0 ] || fail "the emulator exited with $EMU_STATUS on SIGTERM"
echo ok
