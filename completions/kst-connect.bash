# bash completion for kst-connect.
#
# Every candidate comes from the program itself ("kst-connect __complete"),
# which knows each command's flags and reads target and lab IDs from the
# cached session file; it never contacts the broker, so Tab stays instant.

_kst_connect() {
    local cword=$COMP_CWORD
    local cur=${COMP_WORDS[cword]}
    local prev=${COMP_WORDS[cword-1]}
    local lead=
    # Bash splits "--target=ID" at "=": complete the value on its own, and
    # keep a lone "=" under the cursor in front of what replaces it.
    if [[ $cur == "=" ]]; then
        lead="="
        cur=
        prev=${COMP_WORDS[cword-1]}
    elif [[ $prev == "=" ]]; then
        prev=${COMP_WORDS[cword-2]}
    fi
    if [[ $prev == --client-path || $prev == -client-path ]]; then
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
        return 0
    fi

    # "flag=value" arrives as three words; join them again, as the program
    # reads them.
    local -a words=()
    local i w last joined=0
    for ((i = 1; i < cword; i++)); do
        w=${COMP_WORDS[i]}
        last=$((${#words[@]} - 1))
        if [[ $w == "=" && $last -ge 0 ]]; then
            words[last]+="="
            joined=1
        elif ((joined)); then
            words[last]+=$w
            joined=0
        else
            words+=("$w")
        fi
    done
    # A value typed after "flag=" completes as the value of "flag".
    if ((joined)); then
        last=$((${#words[@]} - 1))
        words[last]=${words[last]%=}
    fi
    words+=("$cur")

    COMPREPLY=()
    local line
    while IFS= read -r line; do
        COMPREPLY+=("$lead${line%%$'\t'*}")
    done < <("${COMP_WORDS[0]}" __complete words "${words[@]}" 2>/dev/null)
    return 0
}

complete -F _kst_connect kst-connect
