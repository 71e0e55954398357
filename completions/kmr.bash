# bash completion for kmr: command words, each command's flags, directories
# for `kmr deploy`. Installed as /usr/share/bash-completion/completions/kmr;
# without bash-completion, `source` this file from ~/.bashrc.

_kmr() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local commands="login link deploy logs promote ls version help"
  COMPREPLY=()
  if [ "$COMP_CWORD" -le 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    return 0
  fi

  local command=${COMP_WORDS[1]} flags="" valueFlags=""
  case $command in
    login) flags="--api --auth --help" valueFlags="api auth" ;;
    link) flags="--name --help" valueFlags="name" ;;
    deploy) flags="--prebuilt --prod --help" ;;
    logs) flags="--runtime --tail --help" valueFlags="tail" ;;
    *) return 0 ;; # promote, ls, version and help take no flags
  esac

  # Flags end at the first word that is not one, at "-" and after "--"; a
  # flag that takes a value and has no "=" takes the next word, whatever it
  # is.
  local i word name stop="" wantsValue=0
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [ "$wantsValue" = 1 ]; then
      wantsValue=0
      continue
    fi
    case $word in
      -- | - | [!-]* | "") stop=$word; break ;;
      *=*) ;;
      -*)
        name=${word#-}
        name=${name#-}
        case " $valueFlags " in *" $name "*) wantsValue=1 ;; esac
        ;;
    esac
  done
  # A word such as "--api=" can be split at "=" by bash's word breaks.
  if [ "$wantsValue" = 1 ] || [ "$cur" = "=" ] ||
    [ "${COMP_WORDS[COMP_CWORD - 1]}" = "=" ]; then
    return 0
  fi

  if [ "$i" = "$COMP_CWORD" ] && [[ $cur == -* ]] && [[ $cur != *=* ]]; then
    if [[ $cur == --* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
    else
      # "-prod" is the same flag as "--prod".
      mapfile -t COMPREPLY < <(compgen -W "${flags//--/-}" -- "$cur")
    fi
    return 0
  fi

  # DIR is the first word after the flags (after "--" when that ends them);
  # later words are ignored.
  if [ "$command" = deploy ] &&
    { [ "$i" = "$COMP_CWORD" ] || { [ "$stop" = -- ] && [ $((i + 1)) = "$COMP_CWORD" ]; }; }; then
    if declare -F _filedir >/dev/null; then
      _filedir -d
    else
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    fi
  fi
  return 0
}
complete -F _kmr kmr
