# Asks zsh's completion system, in a pseudo-terminal, what Tab offers for
# each command line given: prints "LINE => match|match..." (sorted).
zmodload zsh/zpty
comp_dir=$1; shift   # "" for the directories zsh knows
zpty z zsh -f -i
zpty -w z "PROMPT=''; RPROMPT=''; fpath=($comp_dir \$fpath); autoload -Uz compinit; compinit -u -D"
# Matches are captured by a wrapper of compadd; the markers are computed, so
# that the echo of these lines never looks like them.
zpty -w z 'compadd() { local -a __hits; builtin compadd -O __hits "$@"; (( ${#__hits} )) && print -r -- "<<HIT$((7))>>${(j:|:)__hits}"; builtin compadd "$@"; }'
zpty -w z 'comp-probe() { zle complete-word; print -r -- "<<END$((7))>>"; }; zle -N comp-probe; bindkey "^X" comp-probe'
zpty -w z 'print -r -- "<<READY$((7))>>"'
out=""
while zpty -r z chunk; do out+=$chunk; [[ $out == *'<<READY7>>'* ]] && break; done
for line in "$@"; do
  zpty -w -n z "$line"$'\x18'
  out=""
  while zpty -r z chunk; do
    out+=$chunk
    [[ $out == *'<<END7>>'* ]] && break
  done
  hits=$(print -r -- $out | tr '\r' '\n' | grep -ao '<<HIT7>>.*' | sed 's/<<HIT7>>//' | tr '|' '\n' | LC_ALL=C sort -u | paste -sd '|')
  print -r -- "$line => $hits"
  zpty -w -n z $'\x15'
done
zpty -w z "exit"
zpty -d z
