#!/usr/bin/env bash
# Checks the bash completion: a file, a directory, then the extensions that
# the chosen directory holds.
set -u
source "$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir -p src/lib out
touch src/a.js src/b.min.js src/c.css src/Makefile src/.hidden.ts notes.txt

fail=0
expect() { # expect WANT WORDS...
    local want=$1 got
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _mervolt
    got=$( ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    if [[ $got != "$want" ]]; then
        echo "completion of '${COMP_WORDS[*]}': got '$got', want '$want'"
        fail=1
    fi
}

expect '.css .js .ts ' mervolt out.js src/ ''
expect '.js ' mervolt out.js src/ .j
expect 'src/ ' mervolt out.js s
expect 'notes.txt ' mervolt n
expect '' mervolt out.js missing/ ''
exit $fail
