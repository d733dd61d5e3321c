#!/usr/bin/env bash
# scripts/install-deps with stand-ins for id, sudo, apt-get and npm, on a
# list of packages of its own: only the missing packages are asked for, and
# nothing at all is run when none is missing; root installs directly, others
# through sudo; where neither can install, the first line names the
# packages, status 1; the tests' npm packages only when out of date.
#   tests/install_deps_test.sh SCRIPT
set -uo pipefail
export LC_ALL=C
script=$(readlink -f "$1")
bash=$(command -v bash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A copy of the project that the script works on: the script, a list whose
# probes are files under $work/sys (apt-get's stand-in makes them), and the
# three npm projects.
repo=$work/repo
mkdir -p "$repo/scripts" "$work/sys" "$work/bin"
cp "$script" "$repo/scripts/install-deps"
cat >"$repo/scripts/debian-packages" <<LIST
# a comment, then an empty line

pkg-a   $work/sys/pkg-a        build test ci
pkg-b   $work/sys/b-*/probe    test ci
pkg-c   $work/sys/pkg-c        ci
tool-d  tool-d                 build test ci
LIST
for dir in tests/js tests/registry tests/wine; do
    mkdir -p "$repo/$dir"
    echo '{}' >"$repo/$dir/package.json"
    echo '{}' >"$repo/$dir/package-lock.json"
done

# The stand-ins log each call to $work/log. apt-get "installs" a package by
# making its probe; with FAKE_APT=fails it fails to install, with
# FAKE_APT=hollow it installs but makes no probe. Like the real one, it
# refuses to work for anyone but root.
cat >"$work/bin/apt-get" <<STUB
#!$bash
PATH=/usr/bin:/bin
echo "\${VIA_SUDO:+sudo }apt-get \$*" >>$work/log
[ "\$FAKE_UID" = 0 ] || { echo "apt-get: not root" >&2; exit 100; }
[ "\$3" = install ] || exit 0
[ "\$FAKE_APT" != fails ] || { echo "E: Unable to locate package" >&2; exit 100; }
[ "\$FAKE_APT" != hollow ] || exit 0
for p in "\$@"; do
    case \$p in
    pkg-b) mkdir -p $work/sys/b-1 && : >$work/sys/b-1/probe ;;
    tool-d) printf '#!/bin/sh\n' >$work/bin/tool-d && chmod +x $work/bin/tool-d ;;
    pkg-*) : >$work/sys/\$p ;;
    esac
done
STUB
cat >"$work/bin/id" <<STUB
#!$bash
echo "\$FAKE_UID"
STUB
# sudo runs the command as root when FAKE_SUDO=yes, and refuses to otherwise.
cat >"$work/bin/sudo" <<STUB
#!$bash
[ "\$FAKE_SUDO" = yes ] || { echo "sudo: not allowed" >&2; exit 1; }
[ "\$1" != -n ] || shift
PATH=$work/bin:/usr/bin:/bin FAKE_UID=0 VIA_SUDO=yes exec "\$@"
STUB
cat >"$work/bin/npm" <<STUB
#!$bash
PATH=/usr/bin:/bin
echo "npm \$* in \${PWD#$repo/}" >>$work/log
mkdir -p node_modules && echo '{}' >node_modules/.package-lock.json
STUB
chmod +x "$work/bin"/*

# run STEP: the script, with nothing on its PATH but the stand-ins.
run() {
    : >"$work/log"
    out=$(cd "$work" && PATH=$work/bin "$bash" "$repo/scripts/install-deps" "$1" 2>&1)
    status=$?
    log=$(cat "$work/log")
}

check() { # check NAME CONDITION...
    local name=$1
    shift
    if "$@"; then
        echo "ok   $name"
    else
        printf 'FAIL %s\n--- status %s, output\n%s\n--- calls\n%s\n' "$name" "$status" "$out" "$log"
        failures=$((failures + 1))
    fi
}
first_line() { [ "${out%%$'\n'*}" = "$1" ]; }
nothing_run() { [ -z "$log" ] && [ "$status" = 0 ] && [ -z "$out" ]; }

reset() { # reset PACKAGE...: only these are installed, and no npm packages
    rm -rf "$work/sys"/* "$work/bin/tool-d" "$repo"/tests/*/node_modules
    local p
    for p in "$@"; do
        case $p in
        pkg-b) mkdir -p "$work/sys/b-2" && : >"$work/sys/b-2/probe" ;;
        tool-d) printf '#!/bin/sh\n' >"$work/bin/tool-d" && chmod +x "$work/bin/tool-d" ;;
        *) : >"$work/sys/$p" ;;
        esac
    done
}

export FAKE_UID=0 FAKE_SUDO=no FAKE_APT=

reset pkg-a pkg-b pkg-c tool-d
run build
check "nothing missing: nothing is run, nothing printed" nothing_run

reset pkg-b
run build
check "root: apt-get update, then only the step's missing packages" \
    [ "$status" = 0 ] && [ "$log" = "apt-get -o DPkg::Lock::Timeout=300 update
apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends pkg-a tool-d" ]
run build
check "a second run changes nothing" nothing_run
run test
check "the test step: its packages are there, the npm packages are not" \
    [ "$status" = 0 ] && [ "$log" = "npm ci in tests/js" ]
run test
check "the npm packages once installed are not installed again" nothing_run
touch -d '+1 hour' "$repo/tests/js/package-lock.json"
run test
check "a newer lockfile installs them again" [ "$status" = 0 ] && [ "$log" = "npm ci in tests/js" ]
touch -d '+1 hour' "$repo/tests/js/node_modules/.package-lock.json"
run ci
check "ci: its own packages, and the npm projects out of date" [ "$status" = 0 ] &&
    [ "$log" = "apt-get -o DPkg::Lock::Timeout=300 update
apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends pkg-c
npm ci in tests/registry
npm ci in tests/wine" ]

reset pkg-a pkg-b
FAKE_APT=fails run build
check "apt-get fails: status 1, and the packages to install by hand" \
    [ "$status" = 1 ] && [[ $out == *"install these Debian packages by hand: tool-d"* ]]
FAKE_APT=hollow run build
check "apt-get installs, but the package is still missing: status 1" \
    [ "$status" = 1 ] && [[ $out == *"install these Debian packages by hand: tool-d"* ]]

export FAKE_UID=1000
reset pkg-a tool-d
FAKE_SUDO=yes run test
check "not root: through sudo" [ "$status" = 0 ] && [ "$log" = "sudo apt-get -o DPkg::Lock::Timeout=300 update
sudo apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends pkg-b
npm ci in tests/js" ]

reset tool-d
run test
check "not root, sudo refuses: the packages to install by hand first, status 1" \
    [ "$status" = 1 ] && [ -z "$log" ] && first_line "install these Debian packages by hand: pkg-a pkg-b"
rm "$work/bin/sudo"
run build
check "not root, no sudo: the same" \
    [ "$status" = 1 ] && [ -z "$log" ] && first_line "install these Debian packages by hand: pkg-a"
export FAKE_UID=0
rm "$work/bin/apt-get"
run build
check "no apt-get: the same" \
    [ "$status" = 1 ] && [ -z "$log" ] && first_line "install these Debian packages by hand: pkg-a"

run nonsense
check "an unknown step: the usage, status 2" [ "$status" = 2 ] && [ -z "$log" ]

[ "$failures" = 0 ]
