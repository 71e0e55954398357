# Has a shell complete `kmr deploy ` (Tab) in a pseudo-terminal, in a
# directory, and run the line it made, with kmr a function that prints the
# arguments it gets: prints "ARG <argument>" for each, then "END"; or
# "NOANSWER" when the shell never ran the line (an unclosed quote).
#   insert_probe.zsh bash|zsh|fish COMPLETION_FILE DIR
zmodload zsh/zpty zsh/zselect
shell=$1 file=$2 dir=$3
# The markers are computed, so that the echo of these lines never looks
# like them.
print_args='printf "<<%s>>%s<<%s>>\n" ARG7 "$a" END7'
case $shell in
  bash)
    zpty z bash --norc --noprofile -i
    zpty -w z "PS1=''; source /usr/share/bash-completion/bash_completion; source ${(q)file}"
    zpty -w z "kmr() { local a; for a; do $print_args; done; printf '<<%s>>\n' DONE7; }"
    ;;
  zsh)
    zpty z zsh -f -i
    zpty -w z "PROMPT=''; RPROMPT=''; fpath=(${(q)file:h} \$fpath); autoload -Uz compinit; compinit -u -D"
    zpty -w z "kmr() { local a; for a; do $print_args; done; printf '<<%s>>\n' DONE7; }"
    ;;
  fish)
    zpty z fish --no-config -i
    zpty -w z "source ${(q)file}"
    zpty -w z "function kmr; for a in \$argv; $print_args; end; printf '<<%s>>\n' DONE7; end"
    ;;
esac
zpty -w z "cd ${(q)dir}"
zpty -w -n z $'kmr deploy \t'
zselect -t 100 # the completion is inserted before Enter comes
zpty -w -n z $'\r'
out=""
integer deadline=$(( SECONDS + 20 ))
while (( SECONDS < deadline )); do
  if zpty -rt z chunk; then
    out+=$chunk
    [[ $out == *'<<DONE7>>'* ]] && break
  else
    zselect -t 5
  fi
done
zpty -d z
out=${out//$'\r'/}
if [[ $out != *'<<DONE7>>'* ]]; then
  print -r -- NOANSWER
  exit
fi
while [[ $out == *'<<ARG7>>'*'<<END7>>'* ]]; do
  out=${out#*'<<ARG7>>'}
  print -r -- "ARG ${out%%'<<END7>>'*}"
  out=${out#*'<<END7>>'}
done
print -r -- END
