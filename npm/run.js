'use strict';
// The mervolt command where no native binary fits (macOS, Windows, FreeBSD,
// Linux on other CPUs): the WebAssembly build of the optional dependency
// @mervolt/wasm32, found as node finds any dependency of this package.
const wasm = '@mervolt/wasm32';
let runner;
try {
    runner = require.resolve(`${wasm}/run.js`);
} catch {
    const platform = `${process.platform}-${process.arch}`;
    process.stderr.write(
        `[mervolt] no binary for ${platform}: the optional dependency ${wasm} is not installed; ` +
            'reinstall without --omit=optional or --no-optional, or add it by name: ' +
            `npm install --save-dev ${wasm}\n`);
    process.exit(1);
}
// It runs the tool with this process's arguments, as `node run.js ARGS...` would.
require(runner);
