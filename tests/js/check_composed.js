// Checks a bundle's source map against the maps of the files it was made
// from, reading both with Mozilla's source-map package:
//   node check_composed.js [--like OTHER_BUNDLE] BUNDLE SOURCE...
// SOURCE are the bundled files' joined paths, in bundle order. The bundle must
// be each of them behind its "/* path */" header, then the line that links
// the bundle's map (a file or a data: URL). A source that links a map of its
// own must have every segment of that map at the same generated column, its
// generated line moved by the lines before the source in the bundle, with the
// same original source, line, column and name; a source without one must map
// each of its lines to itself. Nothing else may be mapped. With --like, the
// two bundles' maps must be the same JSON. Prints "source PATH" for each
// source of the bundle's map as a consumer resolves it, then one closing
// line; exits 1 on any mismatch.
'use strict';

const fs = require('fs');
const path = require('path');
const { isDeepStrictEqual } = require('util');
const { pathToFileURL, fileURLToPath } = require('url');
const { SourceMapConsumer } = require('source-map');

const shownFailures = 20;
let failed = 0;
function fail(message) {
    failed++;
    if (failed <= shownFailures) {
        console.log(`FAIL ${message}`);
    }
}

function utf8OrNull(bytes) {
    try {
        return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
    } catch (e) {
        if (e instanceof TypeError) {
            return null;
        }
        throw e;
    }
}

// The URL in a file's last line that holds anything but white space, when
// that line is a sourceMappingURL comment; null otherwise.
function linkedURL(text) {
    const lines = text.split('\n').filter((l) => l.trim() !== '');
    if (lines.length === 0) {
        return null;
    }
    const m = /^\s*(?:\/\/[#@] sourceMappingURL=(\S+)\s*|\/\*# sourceMappingURL=(\S+)\s*\*\/\s*)$/.exec(
        lines[lines.length - 1]);
    return m === null ? null : (m[1] || m[2]);
}

// The map a URL names, read from a file beside `fromPath` or from the URL
// itself, and the URL its sources resolve against.
function readMap(url, fromPath) {
    const data = /^data:application\/json(;charset=utf-8)?(;base64)?,(.*)$/i.exec(url);
    if (data !== null) {
        const text = data[2] ? Buffer.from(data[3], 'base64').toString('utf8') : decodeURIComponent(data[3]);
        return { raw: JSON.parse(text), base: pathToFileURL(fromPath).href };
    }
    const file = path.resolve(path.dirname(fromPath), decodeURIComponent(url.replace(/[?#].*$/, '')));
    return { raw: JSON.parse(fs.readFileSync(file, 'utf8')), base: pathToFileURL(file).href };
}

// A source's URL as a consumer resolves it: through sourceRoot, then against
// the map's own URL.
function sourceURL(raw, index, base) {
    const root = raw.sourceRoot ? raw.sourceRoot.replace(/\/?$/, '/') : '';
    return new URL(root + raw.sources[index], base).href;
}

function ignoredURLs(raw, base) {
    const list = raw.ignoreList || raw.x_google_ignoreList || [];
    return list.map((i) => sourceURL(raw, i, base));
}

function key(line, column) {
    return `${line}:${column}`;
}

function origin(m) {
    return `${m.source}|${m.originalLine}|${m.originalColumn}|${m.name}`;
}

function addTo(table, at, what) {
    if (!table.has(at)) {
        table.set(at, []);
    }
    table.get(at).push(what);
}

// Lines of a text as a bundle line counts them: none after a final line feed.
function lineCount(text) {
    if (text.length === 0) {
        return 0;
    }
    const feeds = text.split('\n').length - 1;
    return text.endsWith('\n') ? feeds : feeds + 1;
}

// Splits the bundle into its sources, checking their bytes; returns for each
// source the number of bundle lines before it, and the bundle's map URL.
function layout(bundlePath, sources) {
    const bundle = fs.readFileSync(bundlePath);
    const parts = [];
    const placed = [];
    let feeds = 0; // line feeds before the next byte
    let offset = 0;
    const countFeeds = (b) => b.reduce((n, c) => n + (c === 10 ? 1 : 0), 0);
    for (const source of sources) {
        const header = Buffer.from(`\n/* ${source} */\n`);
        const bytes = fs.readFileSync(source);
        feeds += countFeeds(header);
        placed.push({ source, bytes, before: feeds });
        feeds += countFeeds(bytes);
        parts.push(header, bytes);
        offset += header.length + bytes.length;
    }
    const expected = Buffer.concat(parts);
    if (bundle.length < offset || !bundle.subarray(0, offset).equals(expected)) {
        throw new Error(`${bundlePath} is not its sources behind their headers`);
    }
    const trailer = bundle.subarray(offset).toString('utf8');
    const m = /^\n(?:\/\/# sourceMappingURL=(\S+)|\/\*# sourceMappingURL=(\S+) \*\/)$/.exec(trailer);
    if (m === null) {
        throw new Error(`${bundlePath} does not end with one line linking its map: ${JSON.stringify(trailer.slice(0, 80))}`);
    }
    return { placed, url: m[1] || m[2] };
}

// What the bundle's map must hold, from the sources and their own maps.
async function expectations(placed) {
    const want = new Map();
    const contents = new Map(); // source URL -> text or null, first non-null wins
    const ignored = new Set();
    let segments = 0;
    const noteContent = (url, text) => {
        if (!contents.has(url) || contents.get(url) === null) {
            contents.set(url, text);
        }
    };
    for (const { source, bytes, before } of placed) {
        const text = bytes.toString('utf8');
        const count = lineCount(text);
        const url = linkedURL(text);
        if (url === null) {
            const self = pathToFileURL(source).href;
            for (let line = 1; line <= count; line++) {
                addTo(want, key(before + line, 0), `${self}|${line}|0|null`);
                segments++;
            }
            noteContent(self, utf8OrNull(bytes));
            continue;
        }
        const { raw, base } = readMap(url, source);
        ignoredURLs(raw, base).forEach((u) => ignored.add(u));
        await SourceMapConsumer.with(raw, base, (own) => {
            own.eachMapping((m) => {
                if (m.generatedLine <= count) {
                    addTo(want, key(before + m.generatedLine, m.generatedColumn), origin(m));
                    segments++;
                }
            });
            for (const s of own.sources) {
                noteContent(s, own.sourceContentFor(s, true));
            }
        });
    }
    return { want, contents, ignored, segments };
}

function compareMappings(want, got) {
    for (const at of new Set([...want.keys(), ...got.keys()])) {
        const w = (want.get(at) || []).slice().sort();
        const g = (got.get(at) || []).slice().sort();
        if (!isDeepStrictEqual(w, g)) {
            fail(`bundle ${at} maps to [${g.join(', ')}], expected [${w.join(', ')}]`);
        }
    }
}

function checkFields(raw, bundlePath, expected) {
    if (raw.version !== 3) {
        fail(`version ${raw.version}`);
    }
    if (raw.file !== path.basename(bundlePath)) {
        fail(`file ${JSON.stringify(raw.file)}, expected ${JSON.stringify(path.basename(bundlePath))}`);
    }
    for (const field of ['sources', 'names']) {
        const list = raw[field] || [];
        if (new Set(list).size !== list.length) {
            fail(`${field} names an entry twice: ${JSON.stringify(list)}`);
        }
    }
    const ignored = new Set(ignoredURLs(raw, expected.base));
    if (!isDeepStrictEqual(ignored, expected.ignored)) {
        fail(`ignoreList holds [${[...ignored]}], expected [${[...expected.ignored]}]`);
    }
}

async function main() {
    const args = process.argv.slice(2);
    let like = null;
    if (args[0] === '--like') {
        like = args[1];
        args.splice(0, 2);
    }
    const [bundlePath, ...sources] = args;
    const { placed, url } = layout(bundlePath, sources);
    const { raw, base } = readMap(url, bundlePath);
    const expected = await expectations(placed);
    expected.base = base;
    checkFields(raw, bundlePath, expected);
    if (like !== null) {
        const other = readMap(layout(like, sources).url, like).raw;
        if (!isDeepStrictEqual(raw, other)) {
            fail(`the map of ${bundlePath} differs from the map of ${like}`);
        }
    }
    let checked = 0;
    await SourceMapConsumer.with(raw, base, (bundleMap) => {
        const got = new Map();
        bundleMap.eachMapping((m) => {
            addTo(got, key(m.generatedLine, m.generatedColumn), origin(m));
            checked++;
        });
        compareMappings(expected.want, got);
        for (const s of bundleMap.sources) {
            console.log(`source ${s.startsWith('file:') ? fileURLToPath(s) : s}`);
            const want = expected.contents.has(s) ? expected.contents.get(s) : undefined;
            if (want === undefined) {
                fail(`${s} is in the bundle's map but in no source's`);
            } else if (bundleMap.sourceContentFor(s, true) !== want) {
                fail(`content of ${s} is not its own map's (or, for a file without one, its text)`);
            }
        }
        for (const s of expected.contents.keys()) {
            if (!bundleMap.sources.includes(s)) {
                fail(`${s} is missing from the bundle's sources`);
            }
        }
    });
    if (checked !== expected.segments) {
        fail(`the bundle's map has ${checked} segments, its sources' ${expected.segments}`);
    }
    console.log(`checked ${checked} segments of ${sources.length} files, ${failed} failed`);
    process.exitCode = failed === 0 && checked > 0 ? 0 : 1;
}

main().catch((e) => {
    console.log(`FAIL ${e.stack}`);
    process.exitCode = 1;
});
