#!/bin/sh
# The mervolt command of the npm package, as POSIX shells run it (the package
# ships it as bin/mervolt, beside bin/mervolt.cmd for cmd: npm/make-command.js).
# On Linux x64 and arm64 it finds the binary of the platform package,
# @mervolt/linux-CPU, where node would resolve that dependency of this
# package, and becomes it (exec): node never starts, and no process is forked
# on Linux 6.1 or later, so a build pays little more than the binary's own
# start. Everywhere else node runs the WebAssembly build (lib/run.js).

# This machine's platform, in node's names. /proc is read by the shell
# itself; uname (a process) only where the kernel does not show its
# architecture there.
os=
cpu=
read -r os 2>/dev/null </proc/sys/kernel/ostype
read -r cpu 2>/dev/null </proc/sys/kernel/arch
[ -n "$os" ] || os=$(uname -s)
[ -n "$cpu" ] || cpu=$(uname -m)
case $os in
Linux) os=linux ;;
Darwin) os=darwin ;;
FreeBSD) os=freebsd ;;
MINGW* | MSYS* | CYGWIN*) os=win32 ;;
esac
case $cpu in
x86_64 | amd64) cpu=x64 ;;
aarch64 | arm64) cpu=arm64 ;;
esac
platform=$os-$cpu

# Where this file really is. npm links the command to it from
# node_modules/.bin, or from PREFIX/bin when installed globally; a shell
# cannot read a link without starting a process, so the places those links
# point to are tried first, each checked to be this very file.
self=$0
case $self in
*/*) ;;
*) self=./$self ;;
esac
if [ -h "$self" ]; then
    for real in "${self%/*}/../mervolt/bin/mervolt" "${self%/*}/../lib/node_modules/mervolt/bin/mervolt"; do
        if [ ! -h "$real" ] && [ "$real" -ef "$self" ]; then
            self=$real
            break
        fi
    done
    [ ! -h "$self" ] || self=$(readlink -f -- "$self")
fi

# This package's directory is $self/../..; the kernel resolves each "..",
# after any link on the way, as node does. The platform package is nested in
# it (npm, when hoisting was not possible), beside it (npm's hoisted layout,
# and pnpm's store, where the package's own directory is a link into
# .pnpm/NAME@VERSION/node_modules), or in a node_modules of a directory
# above (workspaces).
pkg=${self%/*}/..
package=@mervolt/$platform
if [ "$os" = linux ] && { [ "$cpu" = x64 ] || [ "$cpu" = arm64 ]; }; then
    for bin in "$pkg/node_modules/$package/bin/mervolt" "$pkg/../$package/bin/mervolt"; do
        [ ! -x "$bin" ] || exec "$bin" "$@"
    done
    up=$pkg/../..
    while ! [ "$up" -ef / ] && [ -d "$up" ]; do
        bin=$up/../node_modules/$package/bin/mervolt
        [ ! -x "$bin" ] || exec "$bin" "$@"
        up=$up/..
    done
    # Left out by --omit=optional (or --no-optional, or omit=optional in an
    # .npmrc): the line says how to get it.
    echo "[mervolt] no binary for $platform: the optional dependency $package is not installed;" \
        "reinstall without --omit=optional or --no-optional, or add it by name:" \
        "npm install --save-dev $package" >&2
    exit 1
fi
# node finds the WebAssembly package as it finds any dependency.
command -v node >/dev/null 2>&1 && exec node "$pkg/lib/run.js" "$@"
echo "[mervolt] no binary for $platform: the WebAssembly build runs here under node, which is not on the PATH" >&2
exit 1
