#!/usr/bin/env bash
# The npm package's command (bin/mervolt, made from npm/launcher.sh, and
# bin/mervolt.cmd beside it) in each node_modules layout that npm and pnpm make: it
# must start the platform package's binary for this machine, in the caller's
# directory with the arguments as given, and say in one line when there is
# none.
#   tests/launcher_test.sh NPM_DIR
set -euo pipefail
export LC_ALL=C
npm_dir=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
node "$npm_dir/make-command.js" "$npm_dir/launcher.sh" "$npm_dir/launcher.cmd" "$work/made"

case $(uname -m) in
x86_64) cpu=x64 other=arm64 ;;
aarch64) cpu=arm64 other=x64 ;;
*) cpu=$(uname -m) other=x64 ;;
esac

# main DIR: the main package in DIR (its node_modules/mervolt or the like).
main() {
    mkdir -p "$1/bin"
    cp -p "$work/made/mervolt" "$work/made/mervolt.cmd" "$1/bin/"
}

# platform DIR CPU: a platform package whose binary shows which one it is,
# where it runs and what it was given.
platform() {
    mkdir -p "$1/bin"
    printf '#!/bin/sh\necho "%s in $PWD"\nfor a in "$@"; do echo "[$a]"; done\n' "$2" >"$1/bin/mervolt"
    chmod +x "$1/bin/mervolt"
}

# expect NAME COMMAND...: run from $work/cwd, the output must name this
# CPU's package, the caller's directory and the arguments.
expect() {
    local name=$1 got want
    shift
    want=$(printf '%s in %s\n[a]\n[]\n[b c]' "$cpu" "$work/cwd")
    got=$(cd "$work/cwd" && "$@" a '' 'b c' 2>&1) || true
    if [ "$got" != "$want" ]; then
        printf 'FAIL %s\n--- got\n%s\n--- want\n%s\n' "$name" "$got" "$want"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

# refused NAME COMMAND...: one line naming the platform and how to install
# its package, status 1.
refused() {
    local name=$1 got status=0
    shift
    got=$(cd "$work/cwd" && "$@" a 2>&1 >/dev/null) || status=$?
    local want="[mervolt] no binary for linux-$cpu: the optional dependency @mervolt/linux-$cpu is not installed;\
 reinstall without --omit=optional or --no-optional, or add it by name: npm install --save-dev @mervolt/linux-$cpu"
    if [ "$status" != 1 ] || [ "$got" != "$want" ]; then
        printf 'FAIL %s: status %s\n--- got\n%s\n--- want\n%s\n' "$name" "$status" "$got" "$want"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

mkdir -p "$work/cwd"

# npm: hoisted beside the main package, the command a link in .bin.
p=$work/hoisted/node_modules
main "$p/mervolt"
platform "$p/@mervolt/linux-$cpu" "$cpu"
platform "$p/@mervolt/linux-$other" "$other"
mkdir -p "$p/.bin"
ln -s ../mervolt/bin/mervolt "$p/.bin/mervolt"
expect "npm, hoisted, through .bin" "$p/.bin/mervolt"
expect "npm, hoisted, found on the PATH" env PATH="$p/.bin:$PATH" mervolt
expect "npm, hoisted, the file itself" "$p/mervolt/bin/mervolt"
expect "npm, hoisted, relative path" ../hoisted/node_modules/.bin/mervolt

# npm: nested in the main package.
p=$work/nested/node_modules
main "$p/mervolt"
platform "$p/mervolt/node_modules/@mervolt/linux-$cpu" "$cpu"
mkdir -p "$p/.bin"
ln -s ../mervolt/bin/mervolt "$p/.bin/mervolt"
expect "npm, nested" "$p/.bin/mervolt"

# npm, installed globally: PREFIX/bin links into PREFIX/lib/node_modules.
g=$work/global
main "$g/lib/node_modules/mervolt"
platform "$g/lib/node_modules/mervolt/node_modules/@mervolt/linux-$cpu" "$cpu"
mkdir -p "$g/bin"
ln -s ../lib/node_modules/mervolt/bin/mervolt "$g/bin/mervolt"
expect "npm, global" "$g/bin/mervolt"

# npm workspaces: the main package in a workspace, the platform's at the root.
w=$work/workspace
main "$w/packages/app/node_modules/mervolt"
platform "$w/node_modules/@mervolt/linux-$cpu" "$cpu"
mkdir -p "$w/packages/app/node_modules/.bin"
ln -s ../mervolt/bin/mervolt "$w/packages/app/node_modules/.bin/mervolt"
expect "npm workspace, platform package at the root" "$w/packages/app/node_modules/.bin/mervolt"

# pnpm: every package in .pnpm/NAME@VERSION/node_modules, its dependencies
# links beside it; node_modules/mervolt a link into the store, and .bin a
# script of pnpm's that runs sh on the path through that link.
p=$work/pnpm/node_modules
s=$p/.pnpm
main "$s/mervolt@1.3.0/node_modules/mervolt"
platform "$s/@mervolt+linux-$cpu@1.3.0/node_modules/@mervolt/linux-$cpu" "$cpu"
mkdir -p "$s/mervolt@1.3.0/node_modules/@mervolt"
ln -s "../../../@mervolt+linux-$cpu@1.3.0/node_modules/@mervolt/linux-$cpu" \
    "$s/mervolt@1.3.0/node_modules/@mervolt/linux-$cpu"
ln -s .pnpm/mervolt@1.3.0/node_modules/mervolt "$p/mervolt"
mkdir -p "$p/.bin"
expect "pnpm, through the package's link" sh "$p/.bin/../mervolt/bin/mervolt"
expect "pnpm, in the store" "$s/mervolt@1.3.0/node_modules/mervolt/bin/mervolt"

# A link that npm does not make (from elsewhere, absolute): still found.
mkdir -p "$work/tools"
ln -s "$work/hoisted/node_modules/mervolt/bin/mervolt" "$work/tools/mervolt"
ln -s "$work/tools/mervolt" "$work/tools/mv2"
expect "a link of the user's own, to a link" "$work/tools/mv2"

# No package for this machine, or only another CPU's.
p=$work/none/node_modules
main "$p/mervolt"
mkdir -p "$p/.bin"
ln -s ../mervolt/bin/mervolt "$p/.bin/mervolt"
refused "no platform package" "$p/.bin/mervolt"
platform "$p/@mervolt/linux-$other" "$other"
refused "only another CPU's package" "$p/.bin/mervolt"

# In npm's layout the command starts no process: it becomes the binary.
if [ -r /proc/sys/kernel/arch ] && command -v strace >/dev/null &&
    strace -qq -f -o /dev/null true 2>/dev/null; then
    (cd "$work/cwd" && strace -qq -f -e trace=process -o "$work/trace" "$work/hoisted/node_modules/.bin/mervolt" >/dev/null)
    forks=$(grep -cE '(clone|fork|vfork)' "$work/trace" || true)
    execs=$(grep -c 'execve(' "$work/trace" || true)
    if [ "$forks" != 0 ] || [ "$execs" != 2 ]; then
        printf 'FAIL no process started: %s forks, %s execs\n' "$forks" "$execs"
        cat "$work/trace"
        failures=$((failures + 1))
    else
        echo "ok   no process started, one exec"
    fi
else
    echo "skip no process started: needs /proc/sys/kernel/arch and strace that can attach"
fi

# On Windows npm writes shims from the file's "#!" line: they must start
# bin/mervolt itself (cmd and PowerShell take bin/mervolt.cmd for it, Git
# Bash runs it with sh), not /bin/sh, which is not there. Checked with the
# shim writer of the npm on this machine.
shim_writer=$(npm root -g 2>/dev/null)/npm/node_modules/cmd-shim
if [ -d "$shim_writer" ]; then
    mkdir -p "$work/win/node_modules/.bin"
    main "$work/win/node_modules/mervolt"
    node -e 'require(process.argv[1])(process.argv[2], process.argv[3])' "$shim_writer" \
        "$work/win/node_modules/mervolt/bin/mervolt" "$work/win/node_modules/.bin/mervolt"
    want='"%dp0%\..\mervolt\bin\mervolt"   %*'
    if [ "$(tail -n 1 "$work/win/node_modules/.bin/mervolt.cmd" | tr -d '\r')" != "$want" ] ||
        ! grep -q '& "$basedir/../mervolt/bin/mervolt"   $args' "$work/win/node_modules/.bin/mervolt.ps1" ||
        ! grep -q '^exec "$basedir/../mervolt/bin/mervolt"   "$@"' "$work/win/node_modules/.bin/mervolt"; then
        echo "FAIL npm's Windows shims do not start the command itself"
        tail -n 3 "$work/win/node_modules/.bin/mervolt"*
        failures=$((failures + 1))
    else
        echo "ok   npm's Windows shims start the command itself"
    fi
else
    echo "skip npm's Windows shims: npm's cmd-shim not found under $(npm root -g 2>/dev/null)"
fi

[ "$failures" = 0 ]
