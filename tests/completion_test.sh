#!/usr/bin/env bash
# Checks the bash completion: the options, the very ones that --help lists,
# a FILE after --depfile (spelt either way), then a file, a directory, and
# the extensions that the chosen directory holds, wherever the options end.
#
# completion_test.sh COMPLETION MERVOLT [EMULATOR...]
set -u
source "$1"
fail=0
# --help's options as the completion spells them: "--depfile FILE" as
# --depfile, "--depfile=FILE" as --depfile=.
if ! help=$("${@:3}" "$2" --help); then
    echo "$2 --help failed"
    fail=1
fi
listed=$(sed -n 's/^  \(-[-a-z=]*\).*/\1/p' <<<"$help" | sort)
offered=$(tr ' ' '\n' <<<"$_mervolt_options" | sort)
if [[ $listed != "$offered" ]] || (($(wc -l <<<"$listed") < 2)); then
    echo "the completion's options differ from those of --help (<: --help, >: the completion):"
    diff <(echo "$listed") <(echo "$offered")
    fail=1
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir -p src/lib out
touch src/a.js src/b.min.js src/c.css src/Makefile src/.hidden.ts notes.txt -- -odd.js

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

# Without options, as before.
expect '.css .js .ts ' mervolt out.js src/ ''
expect '.js ' mervolt out.js src/ .j
expect 'src/ ' mervolt out.js s
expect 'notes.txt ' mervolt n
expect '' mervolt out.js missing/ ''
# The options, and files that start with a dash.
expect '-- --depfile --depfile= --exclude --exclude-from --exclude-from= --exclude= --first --first= --help --last --last= --quiet --recursive --source-map --source-map=inline --version --watch -odd.js ' mervolt -
expect '--source-map --source-map=inline ' mervolt --s
# --source-map's one value, split at "=" by bash, then the arguments after it.
expect 'inline ' mervolt --source-map = ''
expect 'inline ' mervolt --watch --source-map = i
expect 'src/ ' mervolt --source-map = inline out.js s
expect '--watch ' mervolt --source-map = inline --w
expect '--watch ' mervolt --source-map --w
expect '--watch ' mervolt --source-map=inline --w
expect '--quiet ' mervolt --watch --q
expect 'src/ ' mervolt --quiet --depfile out.d out.js s
expect '' mervolt out.js --w
# --depfile's FILE, then the three arguments after it.
expect 'notes.txt ' mervolt --depfile n
expect 'notes.txt ' mervolt --depfile = n
expect '-odd.js notes.txt out src ' mervolt --watch --depfile = ''
expect '--depfile=notes.txt ' mervolt --depfile=n
expect 'src/ ' mervolt --depfile out.d --watch out.js s
expect 'src/ ' mervolt --depfile = out.d out.js s
expect '.css .js .ts ' mervolt --source-map --depfile=out.d out.js src/ ''
# --recursive, then --exclude's PATTERN (nothing offered), spelt either way.
expect '--recursive ' mervolt --r
expect 'src/ ' mervolt --recursive --exclude '*.test.js' out.js s
expect '' mervolt --exclude ''
expect '' mervolt --exclude = n
expect '' mervolt --exclude=n
expect '.css .js .ts ' mervolt --exclude=vendor/ --recursive out.js src/ ''
expect '--watch ' mervolt --exclude = x --w
# --first's and --last's PATTERN offer nothing either; --exclude-from's FILE is a file.
expect '' mervolt --first ''
expect '' mervolt --last=n
expect 'notes.txt ' mervolt --exclude-from n
# After "--" nothing is an option.
expect 'src/ ' mervolt --watch -- --odd.js s
expect '' mervolt -- --w
exit $fail
