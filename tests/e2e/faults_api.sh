#!/usr/bin/env bash
# A 5xx storm on every route of the API and the sign-in, replies cut short
# or not JSON, and a 3xx without Location. Each command ends with its one
# error line and status 1, leaves no file half-written, and works again as
# soon as the service does; what is finally deployed is byte for byte what
# is on disk.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"

CREDENTIALS="$HOME/.config/kelmora/auth.json"
LINK="$PROJECT_DIR/.kelmora/project.json"
cd "$PROJECT_DIR"
mkdir -p css
printf '<h1>storm</h1>\n' >index.html
printf 'h1 { color: red }\n' >css/site.css

# Sign-in: each of the three dashboard routes, then the sign-in that works.
storm POST /api/auth/device/code
run_kmr login
expect_status 1
expect_out ""
expect_err "error: could not start login (status 503): <nil>"
calm
fault '{"kind":"status","path":"/api/auth/device/code","status":502,"body":"<html>bad gateway</html>"}'
run_kmr login
expect_status 1
expect_err "error: could not start login (status 502): invalid character '<' looking for beginning of value"
storm POST /api/auth/device/token
run_kmr login
expect_status 1
expect_err "error: login failed: storm over /api/auth/device/token"
calm
storm POST /api/auth/api-key/create
run_kmr login
expect_status 1
expect_err "error: could not create an API key (status 503): <nil>"
calm
[ ! -e "$CREDENTIALS" ] || fail "a failed sign-in wrote credentials"
run_kmr login
expect_status 0

# Link: no project, no link file.
storm POST /v1/projects
run_kmr link --name storm
expect_status 1
expect_out ""
expect_err "error: api error 503: storm over /v1/projects"
[ ! -e "$LINK" ] || fail "a failed link wrote a link file"
calm
fault '{"kind":"status","method":"POST","path":"/v1/projects","status":200,"body":"{\"id\":\"prj_cut\",\"slug\":\"cu"}'
run_kmr link --name storm
expect_status 1
expect_err "error: unexpected EOF"
[ ! -e "$LINK" ] || fail "a cut reply wrote a link file"
run_kmr link --name storm
expect_status 0
link_before=$(sha256sum "$LINK")

# List: a storm, an error page, a body cut short, one that is not JSON, and
# a redirect without a Location.
storm GET /v1/projects/
run_kmr ls
expect_status 1
expect_err "error: api error 503: storm over /v1/projects/"
calm
fault '{"kind":"status","method":"GET","path":"/v1/projects/","status":500,"body":"<html>oops</html>"}'
run_kmr ls
expect_status 1
expect_err "error: api error 500: 500 Internal Server Error"
fault '{"kind":"status","method":"GET","path":"/v1/projects/","status":200,"body":"[{\"id\":\"01J\",\"short_id\":\"ab"}'
run_kmr ls
expect_status 1
expect_out ""
expect_err "error: unexpected EOF"
fault '{"kind":"status","method":"GET","path":"/v1/projects/","status":200,"body":"<html>hello</html>"}'
run_kmr ls
expect_status 1
expect_err "error: invalid character '<' looking for beginning of value"
fault '{"kind":"status","method":"GET","path":"/v1/projects/","status":302,"body":"moved"}'
run_kmr ls
expect_status 1
expect_err "error: api error 302: 302 Found"

# Deploy: every route it takes, in the order it takes them.
storm POST /v1/files/missing
run_kmr deploy --prebuilt
expect_status 1
expect_out "hashed 2 files"
expect_err "error: api error 503: storm over /v1/files/missing"
calm
fault '{"kind":"status","method":"POST","path":"/v1/files/missing","status":200,"body":"{\"missing\":[\"ab"}'
run_kmr deploy --prebuilt
expect_status 1
expect_err "error: unexpected EOF"
storm POST /v1/files/upload-urls
run_kmr deploy --prebuilt
expect_status 1
expect_err "error: api error 503: storm over /v1/files/upload-urls"
calm
storm PUT /v1/files/
run_kmr deploy --prebuilt
expect_status 1
expect_err_match "error: uploading (index\.html|css/site\.css): api error 503: storm over /v1/files/"
calm
storm POST /v1/projects/
run_kmr deploy --prebuilt
expect_status 1
expect_out "hashed 2 files
uploaded 2 new files, 0 already stored"
expect_err "error: api error 503: storm over /v1/projects/"
calm
fault '{"kind":"status","method":"POST","path":"/v1/projects/","status":307,"body":"elsewhere"}'
run_kmr deploy --prebuilt
expect_status 1
expect_err "error: api error 307: 307 Temporary Redirect"
[ "$(sha256sum "$LINK")" = "$link_before" ] || fail "the link file changed"

# A source deployment that works, for the routes that need one.
run_kmr deploy
expect_status 0
short=$(sed -n 's/^Queued preview deployment \(.*\)$/\1/p' <<<"$OUT")
[ -n "$short" ] || { show_kmr; fail "no queued line"; }
build_log=$(masked_out | sed -n '/^HH:MM:SS.mmm  /p')

# Promote.
storm POST /v1/deployments/
run_kmr promote "$short"
expect_status 1
expect_err "error: api error 503: storm over /v1/deployments/"
calm

# The build log rides out two 503 replies (retried after 1 and 2 seconds)
# and is printed once, whole; a 3xx is not retried.
fault '{"kind":"status","method":"GET","path":"/v1/deployments/","status":503,"error":"busy","count":2}'
journal_reset
run_kmr logs "$short"
expect_status 0
expect_err ""
expect_text "build log" "$(masked_out)" "$build_log"
[ "$(count_requests GET /v1/deployments/)" = 3 ] || fail "want 3 connections to the build log"
fault '{"kind":"status","method":"GET","path":"/v1/deployments/","status":302,"body":"moved"}'
journal_reset
run_kmr logs "$short"
expect_status 1
expect_out ""
expect_err "error: api error 302: 302 Found"
[ "$(count_requests GET /v1/deployments/)" = 1 ] || fail "a 3xx on the build log was retried"
calm

# The runtime log rides out two 503 replies too, then prints until Ctrl+C.
fault '{"kind":"status","method":"GET","path":"/v1/deployments/","status":503,"error":"busy","count":2}'
start_kmr logs --runtime --tail 1 "$short"
wait_for_out '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}  '
stop_kmr INT
expect_status 0
expect_err ""

# Everything works again, and the service serves exactly the bytes on disk.
run_kmr promote "$short"
expect_status 0
expect_out "Production now points at $short"
for file in index.html css/site.css; do
  [ "$(emu_curl "$EMU_URL/d/$short/$file" | sha256sum)" = "$(sha256sum <"$file")" ] ||
    fail "$file is not served as it is on disk"
done
