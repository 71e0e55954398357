#!/usr/bin/env bash
# 200,000 files (1,000 in each of 200 directories, 100 distinct contents):
# every file is hashed and named in the deployment, each content uploaded
# once, and files picked across the tree are served as they are on disk.
# Plain HTTP only: TLS changes nothing in walking and hashing, and the tree
# is costly to build.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"
if [ "$KMR_E2E_SCHEME" != http ]; then
  echo "skipped: run over plain HTTP only" >&2
  exit 77
fi

cd "$PROJECT_DIR"
login_and_link --name many
# Hard links make the tree quick to build; each is a regular file all the
# same.
python3 - <<'EOF'
import os
os.makedirs("many/contents")
for c in range(100):
    with open("many/contents/%03d.txt" % c, "w") as f:
        f.write("content %d\n" % c)
for d in range(200):
    os.mkdir("many/d%03d" % d)
    for i in range(1000 if d < 199 else 900):
        os.link("many/contents/%03d.txt" % (i % 100),
                "many/d%03d/f%04d.txt" % (d, i))
EOF

journal_reset
run_kmr deploy --prebuilt many
expect_status 0
expect_err ""
expect_out_match "hashed 200000 files
uploaded 100 new files, 0 already stored
preview deployment ready: $EMU_URL/d/[0-9a-z]{7}/"
[ "$(count_requests PUT /v1/files/)" = 100 ] || fail "want 100 uploads"
url=$(tail -n 1 <<<"$OUT" | sed 's/^preview deployment ready: //')
for file in d000/f0000.txt d123/f0456.txt d199/f0899.txt contents/099.txt; do
  [ "$(emu_curl "$url$file" | sha256sum)" = "$(sha256sum <"many/$file")" ] ||
    fail "$file is not served as it is on disk"
done
