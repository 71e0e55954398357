#!/usr/bin/env bash
# The shell completions, asked for real: bash with bash-completion loaded
# (the way an interactive shell has it), zsh's completion system in a
# pseudo-terminal (zsh_probe.zsh), and fish.
#
#   completion.sh                the scripts of the source tree
#   completion.sh --root DIR     the files a package installed under DIR (/
#                                for the system), found where the shells
#                                look for them
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)

root="" installed=""
if [ "${1:-}" = --root ]; then
  root=${2%/}
  installed=1
fi
if [ -n "$installed" ]; then
  bash_file="$root/usr/share/bash-completion/completions/kmr"
  zsh_file="$root/usr/share/zsh/vendor-completions/_kmr"
  fish_file="$root/usr/share/fish/vendor_completions.d/kmr.fish"
else
  bash_file="$src/completions/kmr.bash"
  zsh_file="$src/completions/_kmr"
  fish_file="$src/completions/kmr.fish"
fi
for f in "$bash_file" "$zsh_file" "$fish_file"; do
  [ -f "$f" ] || { echo "FAIL: no completion file $f" >&2; exit 1; }
done
bash_completion=/usr/share/bash-completion/bash_completion
[ -f "$bash_completion" ] || { echo "FAIL: bash-completion is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kmr-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/site" "$work/site two" "$work/src" "$work/.hidden"
: >"$work/site.txt" >"$work/notes"

# Each case: the command line up to the cursor, a tab, the completions
# expected (sorted, separated by "|"; empty for none).
cases=$(cat <<'EOF_CASES'
kmr 	deploy|help|link|login|logs|ls|promote|version
kmr de	deploy
kmr l	link|login|logs|ls
kmr deploy --p	--prebuilt|--prod
kmr deploy -p	-prebuilt|-prod
kmr deploy --prod --pre	--prebuilt
kmr deploy --	--help|--prebuilt|--prod
kmr login --	--api|--auth|--help
kmr login --api 	
kmr login --api http://x --a	--api|--auth
kmr link --n	--name
kmr link --name 	
kmr logs --	--help|--runtime|--tail
kmr logs --tail 	
kmr logs --tail 5 --r	--runtime
kmr deploy 	.hidden|site|site two|src
kmr deploy s	site|site two|src
kmr deploy --prod si	site|site two
kmr deploy site 	
kmr deploy site --p	
kmr deploy -- 	.hidden|site|site two|src
kmr deploy -- --p	
kmr promote 	
kmr ls -	
kmr version 	
kmr nosuch --	
EOF_CASES
)

failures=0
check() { # shell line want got
  if [ "$3" != "$4" ]; then
    printf 'FAIL: %s: "%s" completes to [%s], want [%s]\n' "$1" "$2" "$4" "$3" >&2
    failures=$((failures + 1))
  fi
}

# bash: bash-completion loaded, then the file found the way it finds it (by
# its loader from the installed place, or sourced from the tree).
bash_results=$(cd "$work" && BASH_FILE=$bash_file INSTALLED=$installed ROOT=$root CASES=$cases bash --norc --noprofile -c '
source /usr/share/bash-completion/bash_completion
if [ -n "$INSTALLED" ]; then
  XDG_DATA_DIRS=$ROOT/usr/share _completion_loader kmr
else
  source "$BASH_FILE"
fi
registered=$(complete -p kmr) || { echo "no completion registered for kmr" >&2; exit 1; }
fn=$(sed -n "s/.*-F \([^ ]*\) kmr$/\1/p" <<<"$registered")
# The function must come from the file under test, not from another kmr
# installed on this machine.
shopt -s extdebug
from=$(declare -F "$fn" | cut -d " " -f 3-)
shopt -u extdebug
[ "$from" -ef "$BASH_FILE" ] || { echo "the completion came from $from, not $BASH_FILE" >&2; exit 1; }
while IFS=$'\''\t'\'' read -r line want; do
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  "$fn" kmr "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  got=$(printf "%s\n" "${COMPREPLY[@]}" | sed "/^$/d" | LC_ALL=C sort | paste -sd "|")
  printf "%s\t%s\n" "$line" "$got"
done <<<"$CASES"
')
while IFS=$'\t' read -r line want; do
  got=$(grep -F -- "$line"$'\t' <<<"$bash_results" | head -n 1 | cut -f2)
  check bash "$line" "$want" "$got"
done <<<"$cases"

# fish: `complete -C` answers what Tab would offer (names and descriptions).
if command -v fish >/dev/null; then
  while IFS=$'\t' read -r line want; do
    if [ -n "$installed" ]; then
      # Found by fish itself among the vendor completions, which its own
      # configuration (not the user's: HOME is the scratch directory) adds
      # from XDG_DATA_DIRS; fish loads them for a command on the PATH.
      fish_run=(env HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share"
        XDG_DATA_DIRS="$root/usr/share" PATH="$root/usr/bin:$PATH" fish -c 'complete -C $argv[2]')
    else
      fish_run=(fish --no-config -c 'source $argv[1]; complete -C $argv[2]')
    fi
    got=$(cd "$work" && "${fish_run[@]}" "$fish_file" "$line" |
      cut -f1 | sed 's|/$||' | LC_ALL=C sort | paste -sd '|')
    # fish offers no hidden directories unless asked, and long flags only.
    want=${want//.hidden|/}
    [[ $line =~ \ -[a-z]+$ ]] && continue
    check fish "$line" "$want" "$got"
  done <<<"$cases"
else
  echo "FAIL: fish is not installed" >&2
  failures=$((failures + 1))
fi

# zsh: Tab pressed in an interactive zsh, whose compinit finds _kmr in
# $fpath: the vendor directory of the root, or the source tree.
zsh_dir=$(dirname "$zsh_file")
[ -n "$installed" ] && [ -z "$root" ] && zsh_dir=""
mapfile -t zsh_lines < <(cut -f1 <<<"$cases" | grep -vE ' -[a-z]+$')
zsh_results=$(cd "$work" && timeout 120 zsh -f "$src/tests/completion/zsh_probe.zsh" "$zsh_dir" "${zsh_lines[@]}") ||
  { echo "FAIL: the zsh probe did not finish" >&2; exit 1; }
while IFS=$'\t' read -r line want; do
  [[ $line =~ \ -[a-z]+$ ]] && continue
  got=$(grep -F -- "$line => " <<<"$zsh_results" | head -n 1 | sed 's/^.* => //; s/\\//g' |
    tr '|' '\n' | LC_ALL=C sort -u | paste -sd '|')
  # zsh offers no hidden directories unless asked.
  want=${want//.hidden|/}
  check zsh "$line" "$want" "$got"
done <<<"$cases"

# Hostile directory names (a cloned repository may hold any): Tab puts each
# on the command line so quoted that the shell hands kmr the name itself,
# and runs nothing. A name with a line break or a tab may instead be left
# out (bash's and fish's answers are one name a line), never offered in
# pieces. Each name is the one directory of its own scratch directory.
hostile=(
  "x’;touch PWNED;’" "a'b;touch PWNED'" 'a"b"c' 'a`touch PWNED`b'
  '$(touch PWNED)' 'a;touch PWNED' 'a b  c' 'a|b&c>d<e' '‘‚‛“”„'
  'a$HOME\b' '*?[x]' '#a!b~c' "a'\"\$(touch PWNED)\`touch PWNED\`"
  $'a\nb' $'a\tb'
)
for shell in bash zsh fish; do
  case $shell in
    bash) file=$bash_file ;;
    zsh) file=$zsh_file ;;
    fish) file=$fish_file ;;
  esac
  for name in "${hostile[@]}"; do
    shown="kmr deploy <Tab> beside a directory $(printf %q "$name")"
    case_dir="$work/hostile"
    rm -rf "$case_dir"
    mkdir -p "$case_dir/$name"
    got=$(cd "$work" && timeout 60 zsh -f "$src/tests/completion/insert_probe.zsh" "$shell" "$file" "$case_dir")
    [ -e "$case_dir/PWNED" ] && check "$shell" "$shown" "no command run" "a command run"
    if [[ $name == *[$'\n\t']* ]] && [ "$got" = $'ARG deploy\nEND' ]; then
      continue # left out
    fi
    case $got in
      "ARG deploy"$'\n'"ARG $name"$'\nEND' | "ARG deploy"$'\n'"ARG $name/"$'\nEND') ;;
      *) check "$shell" "$shown" "the name" "$(printf %q "$got")" ;;
    esac
  done
done
rm -rf "$work/hostile"

# PowerShell (which Debian lacks): a completed path goes in as it is only
# when it is plain ASCII; every other is quoted by PowerShell's own escaping,
# which doubles every quote that ends a single-quoted string (' and the
# typographic ones), never by hand.
if [ -z "$installed" ]; then
  ps_file="$src/completions/kmr-completion.ps1"
  escaped=$(cat <<'EOF_PS'
"'" + [System.Management.Automation.Language.CodeGeneration]::EscapeSingleQuotedStringContent($path) + "'"
EOF_PS
)
  grep -qF -- "$escaped" "$ps_file" ||
    check powershell "the quoting of a path" "EscapeSingleQuotedStringContent" "something else"
  if grep -nE -- "-replace|''''" "$ps_file" >&2; then
    check powershell "the quoting of a path" "no quotes doubled by hand" "quotes doubled by hand"
  fi
  plain=$(grep -oP -- "-cmatch '\K[^']+(?=')" "$ps_file" || true)
  [ -n "$plain" ] || check powershell "the test of a plain path" "a -cmatch pattern" "none"
  for name in "${hostile[@]}" 'a–b' 'a—b' 'café' 'a%b' 'a@b' 'a,b'; do
    if printf '%s' ".\\$name" | grep -zqP -- "$plain"; then
      check powershell "$(printf %q "$name")" "quoted" "taken as plain"
    fi
  done
  for name in site site-two my_site.v2; do
    printf '%s' ".\\$name" | grep -zqP -- "$plain" ||
      check powershell "$name" "plain" "quoted"
  done
fi

[ "$failures" = 0 ] || exit 1
echo "completion: bash, zsh and fish answered as expected, hostile names quoted"
