// An npm package's package.json: the fields of WANT as given, none of the
// keys named after it, a description, and no way to run a script at install
// time nor a dependency of any kind but an optional one.
//
// node check-package-json.js PACKAGE_JSON WANT_JSON [ABSENT_KEY...]
'use strict';
const path = require('path');

const [file, wantText, ...absent] = process.argv.slice(2);
const p = require(path.resolve(file));
const want = JSON.parse(wantText);
for (const [k, v] of Object.entries(want)) {
    if (JSON.stringify(p[k]) !== JSON.stringify(v)) {
        throw new Error(`${file} ${k}: ${JSON.stringify(p[k])}, want ${JSON.stringify(v)}`);
    }
}
const never = ['scripts', 'gypfile', 'dependencies', 'peerDependencies', 'bundleDependencies',
    'bundledDependencies'];
for (const k of [...never, ...absent]) {
    if (k in p) {
        throw new Error(`${file} must have no ${k}`);
    }
}
if (!p.description) {
    throw new Error(`${file} has no description`);
}
