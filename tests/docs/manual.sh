#!/usr/bin/env bash
# The manual page renders without warnings (man and mandoc), and it and the
# four completion scripts name every command word, every flag and every
# environment variable that the code knows, so that none is forgotten when
# one is added.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
cd "$src"
page=docs/kmr.1
failures=0
complain() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

err=$(man --warnings -l "$page" 2>&1 >/dev/null) || complain "man cannot render $page"
[ -z "$err" ] || complain "man warns about $page: $err"
mandoc -T lint -W warning "$page" >&2 || complain "mandoc warns about $page"

# What the code knows: command words of the frame's table, flag names of the
# commands' flag tables, variables read from the environment.
# Variables only the project's tests set (KMR_TEST_...) are not for users.
commands=$(grep -oE '\{"[a-z]+",' src/cli/frame.cpp | tr -d '{",')
flags=$(cat src/cli/*_cmd*.cpp | tr '\n' ' ' |
  grep -oE '(text|switch|int)Flag\( *"[a-z]+"' | grep -oE '"[a-z]+"' | tr -d '"')
variables=$(find src -name '*.cpp' ! -name '*_test.cpp' ! -path 'src/testing/*' -print0 |
  xargs -0 cat | grep -oE '"[A-Za-z_]*(KMR_[A-Z_]+|_proxy|_PROXY|SSL_CERT_[A-Z]+|XDG_[A-Z_]+|HOME|USERPROFILE|LOCALAPPDATA)"' |
  tr -d '"' | grep -v '^KMR_TEST_' | sort -u)
[ -n "$commands" ] && [ -n "$flags" ] && [ -n "$variables" ] ||
  { echo "FAIL: found nothing to look for in the code" >&2; exit 1; }
for v in KMR_TOKEN KMR_API_URL https_proxy SSL_CERT_FILE XDG_CACHE_HOME; do
  grep -qx "$v" <<<"$variables" || complain "the code does not seem to read $v (is the search broken?)"
done

text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
for c in $commands; do
  grep -qE "kmr $c\b" <<<"$text" || complain "the manual page does not show kmr $c"
done
for f in $flags; do
  grep -qE -- "--$f\b" <<<"$text" || complain "the manual page does not name --$f"
done
for v in $variables; do
  grep -qw -- "$v" <<<"$text" || complain "the manual page does not name $v"
done

for script in completions/kmr.bash completions/_kmr completions/kmr.fish completions/kmr-completion.ps1; do
  for c in $commands; do
    grep -qE "(^|[^a-z])$c([^a-z]|$)" "$script" || complain "$script does not offer $c"
  done
  for f in $flags; do
    grep -qE -- "(--$f\b|-l $f\b)" "$script" || complain "$script does not offer --$f"
  done
done

[ "$failures" = 0 ] || exit 1
echo "manual: $(wc -w <<<"$commands") commands, $(wc -w <<<"$flags") flags, $(wc -w <<<"$variables") variables named everywhere"
