#!/usr/bin/env bash
# Fails, listing them, when processes of the given executables are still
# running once the other tests are done, and stops them. CTest runs this
# after every test (the clean-up of the kmr_processes fixture).
set -euo pipefail
left=()
for exe in "$@"; do
  for pid in $(pgrep -x -- "$(basename "$exe" | cut -c1-15)" || true); do
    # The executable itself, however it was started ("(deleted)" once it
    # has been rebuilt).
    running=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
    if [ "${running% (deleted)}" = "$exe" ]; then
      left+=("$pid")
    fi
  done
done
[ ${#left[@]} -eq 0 ] && exit 0
echo "processes left behind by the tests:" >&2
ps -o pid=,args= -p "$(IFS=,; echo "${left[*]}")" >&2 || true
kill -KILL "${left[@]}" 2>/dev/null || true
exit 1
