# fish completion for kst-connect.
#
# Every candidate comes from the program itself ("kst-connect __complete"),
# which knows each command's flags and reads target and lab IDs, with their
# node and lab names, from the cached session file; it never contacts the
# broker, so Tab stays instant.

function __kst_connect_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    if contains -- $tokens[-1] --client-path -client-path
        __fish_complete_path $current
        return
    end
    $tokens[1] __complete words $tokens[2..-1] $current 2>/dev/null
end

complete -c kst-connect -f -a '(__kst_connect_complete)'
