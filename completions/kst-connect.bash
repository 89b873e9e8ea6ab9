# bash completion for kst-connect.
#
# Every candidate comes from the program itself ("kst-connect __complete"),
# which knows each command's flags and reads target and lab IDs from the
# cached session file; it never contacts the broker, so Tab stays instant.

_kst_connect() {
    # Bash also splits at ":" (COMP_WORDBREAKS), so an ID such as
    # "lab-1:node3" arrives as "lab-1", ":", "node3": put it back together,
    # and below take off the part that bash keeps in front of the word it
    # replaces.
    local -a cw=("${COMP_WORDS[0]}")
    local i w last glue=0
    for ((i = 1; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        last=$((${#cw[@]} - 1))
        if [[ -n $w && -z ${w//:/} && $last -ge 1 ]]; then
            cw[last]+=$w
            glue=1
        elif ((glue)); then
            cw[last]+=$w
            glue=0
        else
            cw+=("$w")
        fi
    done
    local cword=$((${#cw[@]} - 1))
    local cur=${cw[cword]}
    local prev=${cw[cword-1]}
    local lead= kept=
    if [[ $COMP_WORDBREAKS == *:* && $cur == *:* ]]; then
        kept=${cur%"${cur##*:}"}
    fi
    # Bash splits "--target=ID" at "=": complete the value on its own, and
    # keep a lone "=" under the cursor in front of what replaces it.
    if [[ $cur == "=" ]]; then
        lead="="
        cur=
        prev=${cw[cword-1]}
    elif [[ $prev == "=" ]]; then
        prev=${cw[cword-2]}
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
    local joined=0
    for ((i = 1; i < cword; i++)); do
        w=${cw[i]}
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
        line=${line%%$'\t'*}
        COMPREPLY+=("$lead${line#"$kept"}")
    done < <("${COMP_WORDS[0]}" __complete words "${words[@]}" 2>/dev/null)
    return 0
}

complete -F _kst_connect kst-connect
