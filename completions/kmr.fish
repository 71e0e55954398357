# fish completion for kmr: command words, each command's flags, directories
# for `kmr deploy`. Installed as
# /usr/share/fish/vendor_completions.d/kmr.fish; elsewhere, copy it to
# ~/.config/fish/completions/.

# Where the cursor stands after `kmr COMMAND`, as kmr parses flags: "flags"
# while they are read (a word not starting with "-" is the first argument),
# "value" right after a flag that takes the next word, "afterdash" right
# after the "--" that ends them, "done" once an argument was given.
function __kmr_position
    set -l words (commandline -opc)
    set -e words[1..2]
    set -l state flags
    for word in $words
        if test "$state" = value
            set state flags
        else if test "$state" = afterdash
            set state done
        else if test "$state" = flags
            if test "$word" = --
                set state afterdash
            else if test "$word" = - -o -z "$word"
                set state done
            else if string match -qr -- '^--?(api|auth|name|tail)$' $word
                set state value
            else if not string match -q -- '-*' $word
                set state done
            end
        end
    end
    echo $state
end

# The directories whose names start with the word being completed. They are
# globbed, not asked of fish's file completion, whose answer is one name a
# line: a name holding a line break ("x\n/home/you/.ssh") would offer its
# pieces, one of them perhaps a path to another directory. Names with a line
# break or a tab (which would start a description) are left out.
function __kmr_directories
    set -l token (commandline -ct | string unescape 2>/dev/null)
    or return
    # "~" and "~/..." stand for the home directory, and stay in what is shown.
    set -l home
    if string match -qr '^~(/|$)' -- $token
        set home ~
        set token $home(string sub -s 2 -- $token)
    end
    for dir in $token*/
        if not string match -qr '[\n\t]' -- $dir
            if set -q home[1]
                set dir '~'(string sub -s (math (string length -- $home) + 1) -- $dir)
            end
            printf '%s\n' $dir
        end
    end
end

function __kmr_reads_flags -a command
    __fish_seen_subcommand_from $command; and test (__kmr_position) = flags
end

set -l commands login link deploy logs promote ls version help

complete -c kmr -f
complete -c kmr -n "not __fish_seen_subcommand_from $commands" -a login -d 'sign in through the browser'
complete -c kmr -n "not __fish_seen_subcommand_from $commands" -a link -d 'create or reuse a project for this directory'
complete -c kmr -n "not __fish_seen_subcommand_from $commands" -a deploy -d 'upload a directory as a new deployment'
complete -c kmr -n "not __fish_seen_subcommand_from $commands" -a logs -d 'stream the build log or what the app prints'
complete -c kmr -n "not __fish_seen_subcommand_from $commands" -a promote -d 'point production at a ready deployment'
complete -c kmr -n "not __fish_seen_subcommand_from $commands" -a ls -d 'recent deployments of the linked project'
complete -c kmr -n "not __fish_seen_subcommand_from $commands" -a version -d 'print the version of this CLI'
complete -c kmr -n "not __fish_seen_subcommand_from $commands" -a help -d 'print the usage text'

complete -c kmr -n '__kmr_reads_flags login' -l api -x -d 'API URL'
complete -c kmr -n '__kmr_reads_flags login' -l auth -x -d 'dashboard URL'
complete -c kmr -n '__kmr_reads_flags link' -l name -x -d 'project name (default: directory name)'
complete -c kmr -n '__kmr_reads_flags deploy' -l prod -d 'deploy to production'
complete -c kmr -n '__kmr_reads_flags deploy' -l prebuilt -d 'upload DIR as-is instead of building it remotely'
complete -c kmr -n '__fish_seen_subcommand_from deploy; and contains -- (__kmr_position) flags afterdash' -x -a '(__kmr_directories)'
complete -c kmr -n '__kmr_reads_flags logs' -l runtime -d 'show what the running application prints'
complete -c kmr -n '__kmr_reads_flags logs' -l tail -x -d 'with --runtime: how many recent lines to start with'
complete -c kmr -n '__kmr_reads_flags login; or __kmr_reads_flags link; or __kmr_reads_flags deploy; or __kmr_reads_flags logs' -l help -d 'list the flags'
