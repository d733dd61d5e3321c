#!/usr/bin/env bash
# The npm packages through a real registry, as a user gets them: verdaccio on
# 127.0.0.1 with a storage of its own and no uplink, so nothing but the three
# packages published here can be installed. Then, each in a new project:
# npm install and pnpm add, each run through npx or pnpm exec and an npm
# script; npm with the platform flags for arm64, whose binary is run under
# qemu; npm with those of macOS and Windows, which get the WebAssembly
# package; npm without optional dependencies, then with the package that the
# command's message names; and npm install -g. Every bundle is compared byte
# for byte.
#   tests/registry/run.sh TARBALL_DIR VERSION   (after npm ci in tests/registry)
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
tarballs=$(cd "$1" && pwd)
version=$2
examples=$here/../../examples/web
bin=$here/node_modules/.bin
[ -x "$bin/verdaccio" ] && [ -x "$bin/pnpm" ] || {
    echo "verdaccio and pnpm are missing: run npm ci in $here"
    exit 1
}

work=$(mktemp -d)
registry_pid=
stop() {
    if [ -n "$registry_pid" ]; then
        kill "$registry_pid" 2>/dev/null || true
        wait "$registry_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap stop EXIT

step() { printf -- '--- %s\n' "$*"; }

# A free port on loopback, chosen by the kernel.
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); });')
registry=http://127.0.0.1:$port/

cat >"$work/config.yaml" <<EOF
storage: $work/storage
auth:
  htpasswd:
    file: $work/htpasswd
uplinks: {}
packages:
  '**':
    access: \$all
    publish: \$authenticated
listen: 127.0.0.1:$port
web:
  enable: false
log: { type: stdout, format: pretty, level: warn }
EOF

step "verdaccio on 127.0.0.1:$port"
"$bin/verdaccio" --config "$work/config.yaml" >"$work/verdaccio.log" 2>&1 &
registry_pid=$!
# Up within 30 s, or the test fails with the registry's log.
node -e '
const url = process.argv[1] + "-/ping";
const deadline = Date.now() + 30000;
(async function poll() {
    try { if ((await fetch(url)).ok) return; } catch (e) {}
    if (Date.now() > deadline) { console.error("no answer from " + url); process.exit(1); }
    setTimeout(poll, 100);
})();' "$registry" || { cat "$work/verdaccio.log"; exit 1; }

# A user of this registry alone, and its token, for publishing.
token=$(node -e '
fetch(process.argv[1] + "-/user/org.couchdb.user:ci", {
    method: "PUT", headers: { "content-type": "application/json" },
    body: JSON.stringify({ name: "ci", password: "ci-" + process.pid + "-" + Date.now() }),
}).then(async (r) => {
    const body = await r.json();
    if (!body.token) { console.error(r.status, body); process.exit(1); }
    console.log(body.token);
});' "$registry")

# Every npm and pnpm call below goes to this registry only, with caches,
# stores and configuration of this run's own.
printf 'registry=%s\n//127.0.0.1:%s/:_authToken=%s\n' "$registry" "$port" "$token" >"$work/npmrc"
export npm_config_userconfig=$work/npmrc npm_config_registry=$registry
export npm_config_cache=$work/npm-cache
export npm_config_update_notifier=false npm_config_audit=false npm_config_fund=false

step "publish the four packages"
for name in mervolt-linux-x64 mervolt-linux-arm64 mervolt-wasm32 mervolt; do
    npm publish "$tarballs/$name-$version.tgz"
done
[ "$(npm view mervolt@"$version" optionalDependencies."@mervolt/linux-arm64")" = "$version" ]
[ "$(npm view mervolt@"$version" optionalDependencies."@mervolt/wasm32")" = "$version" ]

# new_app DIR: a project with the example sources and an npm script.
new_app() {
    mkdir -p "$1/src"
    cp "$examples"/*.js "$1/src/"
    printf '%s\n' '{' '  "name": "mervolt-registry-app",' '  "version": "0.0.0",' '  "private": true,' \
        '  "scripts": { "build": "mervolt dist/app.js src/ .js" }' '}' >"$1/package.json"
    (cd "$1" && for f in src/*.js; do printf '\n/* %s */\n' "$f"; cat "$f"; done) >"$1/expected"
}

# binary_of CPU: the binary that the platform package for CPU carries.
binary_of() {
    rm -rf "$work/unpacked"
    mkdir "$work/unpacked"
    tar -xzf "$tarballs/mervolt-linux-$1-$version.tgz" -C "$work/unpacked"
    echo "$work/unpacked/package/bin/mervolt"
}

step "npm install --save-dev mervolt"
app=$work/npm-app
new_app "$app"
(
    cd "$app"
    npm install --save-dev mervolt
    node -e 'const d = require("./package.json").devDependencies;
             if (d.mervolt !== "^" + process.argv[1]) throw new Error(JSON.stringify(d));' "$version"
    [ ! -e node_modules/@mervolt/linux-arm64 ] || { echo "the arm64 package was installed too"; exit 1; }
    cmp node_modules/@mervolt/linux-x64/bin/mervolt "$(binary_of x64)"
    npx mervolt dist/app.js src/ .js
    cmp dist/app.js expected
    rm -r dist
    npm run build
    cmp dist/app.js expected
)

step "pnpm add -D mervolt"
app=$work/pnpm-app
new_app "$app"
(
    cd "$app"
    "$bin/pnpm" add --store-dir "$work/pnpm-store" -D mervolt
    [ -d "node_modules/.pnpm/mervolt@$version" ] || { echo "not pnpm's layout"; exit 1; }
    [ ! -e "node_modules/.pnpm/@mervolt+linux-arm64@$version" ] || {
        echo "the arm64 package was installed too"
        exit 1
    }
    "$bin/pnpm" exec mervolt dist/app.js src/ .js
    cmp dist/app.js expected
    rm -r dist
    "$bin/pnpm" run build
    cmp dist/app.js expected
)

# What the command says on x86-64 where the package for it is not installed.
no_x64="[mervolt] no binary for linux-x64: the optional dependency @mervolt/linux-x64 is not installed;\
 reinstall without --omit=optional or --no-optional, or add it by name: npm install --save-dev @mervolt/linux-x64"

step "npm install --cpu=arm64 --os=linux mervolt"
app=$work/arm64-app
new_app "$app"
(
    cd "$app"
    npm install --cpu=arm64 --os=linux mervolt
    [ ! -e node_modules/@mervolt/linux-x64 ] || { echo "the x64 package was installed too"; exit 1; }
    arm64=node_modules/@mervolt/linux-arm64/bin/mervolt
    cmp "$arm64" "$(binary_of arm64)"
    file -b "$arm64"
    file -b "$arm64" | grep -q 'ARM aarch64'
    qemu-aarch64-static "$arm64" dist/app.js src/ .js
    cmp dist/app.js expected
    # Here, on x86-64, the command finds no package for this machine.
    status=0
    msg=$(npx mervolt dist/other.js src/ .js 2>&1) || status=$?
    [ "$status" = 1 ] && [ "$msg" = "$no_x64" ] || {
        echo "on x86-64 without its package: status $status, $msg"
        exit 1
    }
    [ ! -e dist/other.js ]
)

# Where no native binary fits, npm installs the WebAssembly package, and the
# command runs it under node (lib/run.js, which the command starts there).
for platform in darwin-arm64 win32-x64; do
    step "npm install --os=${platform%-*} --cpu=${platform#*-} mervolt"
    app=$work/$platform-app
    new_app "$app"
    (
        cd "$app"
        npm install --os="${platform%-*}" --cpu="${platform#*-}" mervolt
        [ -s node_modules/@mervolt/wasm32/mervolt.wasm ] || { echo "no WebAssembly package"; exit 1; }
        for cpu in x64 arm64; do
            [ ! -e "node_modules/@mervolt/linux-$cpu" ] || { echo "the linux-$cpu package was installed"; exit 1; }
        done
        node node_modules/mervolt/lib/run.js dist/app.js src/ .js
        cmp dist/app.js expected
    )
done

step "npm install --omit=optional mervolt, then the package the message names"
app=$work/omit-app
new_app "$app"
(
    cd "$app"
    npm install --save-dev --omit=optional mervolt
    [ ! -e node_modules/@mervolt/linux-x64 ] || { echo "the optional package was installed"; exit 1; }
    status=0
    msg=$(npx mervolt dist/app.js src/ .js 2>&1) || status=$?
    [ "$status" = 1 ] && [ "$msg" = "$no_x64" ] || {
        echo "without the optional package: status $status, $msg"
        exit 1
    }
    # The command that the message ends with, as given.
    ${msg##*: }
    npx mervolt dist/app.js src/ .js
    cmp dist/app.js expected
)

step "npm install --global mervolt"
app=$work/global-app
new_app "$app"
npm install --global --prefix "$work/global" mervolt
(cd "$app" && "$work/global/bin/mervolt" dist/app.js src/ .js && cmp dist/app.js expected)

step "registry test passed"
