// Reads a source map with Mozilla's source-map package, the way devtools
// resolve it from the map's own URL, and checks it against expectations
// written by the C++ test:
//   node check_map.js MAP EXPECTED
// EXPECTED has one line per bundle position, lines counted from 1:
//   "LINE COLUMN -"                      the position maps to nothing
//   "LINE COLUMN ORIGINAL_LINE PATH"     it maps to PATH, that line, column 0
// Every source's content must be the file's own text, or null where the
// file is not valid UTF-8. Prints one closing line; exits 1 on any mismatch.
'use strict';

const fs = require('fs');
const { pathToFileURL, fileURLToPath } = require('url');
const { SourceMapConsumer } = require('source-map');

function fileText(path) {
    try {
        return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(fs.readFileSync(path));
    } catch (e) {
        if (e instanceof TypeError) {
            return null; // not valid UTF-8
        }
        throw e;
    }
}

function checkPositions(consumer, expected, fail) {
    let checked = 0;
    for (const line of expected.split('\n')) {
        if (line === '') {
            continue;
        }
        const m = /^(\d+) (\d+) (?:(-)|(\d+) (.*))$/.exec(line);
        if (m === null) {
            throw new Error(`bad expectation: ${line}`);
        }
        const at = { line: Number(m[1]), column: Number(m[2]) };
        const pos = consumer.originalPositionFor(at);
        const where = `${at.line}:${at.column}`;
        checked++;
        if (m[3] === '-') {
            if (pos.source !== null) {
                fail(`${where} maps to ${pos.source}:${pos.line}, expected nothing`);
            }
            continue;
        }
        const source = pos.source === null ? null : fileURLToPath(pos.source);
        if (source !== m[5] || pos.line !== Number(m[4]) || pos.column !== 0) {
            fail(`${where} maps to ${source}:${pos.line}:${pos.column}, expected ${m[5]}:${m[4]}:0`);
        }
    }
    return checked;
}

function checkContents(consumer, fail) {
    for (const source of consumer.sources) {
        const path = fileURLToPath(source);
        const want = fileText(path);
        const got = consumer.sourceContentFor(source, true);
        if (got !== want) {
            fail(`content of ${path} differs from the file's text`);
        }
    }
    return consumer.sources.length;
}

async function main() {
    const [mapPath, expectedPath] = process.argv.slice(2);
    const raw = JSON.parse(fs.readFileSync(mapPath, 'utf8'));
    let failed = 0;
    const fail = (message) => {
        failed++;
        console.log(`FAIL ${message}`);
    };
    const expected = fs.readFileSync(expectedPath, 'utf8');
    const [positions, sources] = await SourceMapConsumer.with(raw, pathToFileURL(mapPath).href,
        (consumer) => [checkPositions(consumer, expected, fail), checkContents(consumer, fail)]);
    console.log(`checked ${positions} positions and ${sources} sources, ${failed} failed`);
    process.exitCode = failed === 0 && positions > 0 ? 0 : 1;
}

main().catch((e) => {
    console.log(`FAIL ${e.stack}`);
    process.exitCode = 1;
});
