// The corpora of bench/differential, written into DIR (which must not exist):
//   node differential_corpus.js DIR [quick]
// Each corpus is a directory of DIR; bench/differential knows which of its
// subdirectories is bundled, and with which extension. The same seed gives
// the same bytes on every run, so that two runs of the differential see the
// same files. "quick" makes the generated corpora smaller, not fewer.
// tsc and sass are the tests' own (tests/js/node_modules).
'use strict';

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const [dirArg, mode] = process.argv.slice(2);
if (!dirArg || (mode !== undefined && mode !== 'quick')) {
    console.error('usage: node differential_corpus.js DIR [quick]');
    process.exit(2);
}
const root = path.resolve(dirArg);
const quick = mode === 'quick';
const repo = path.resolve(__dirname, '..');
const jsTools = path.join(repo, 'tests', 'js', 'node_modules');
const isRoot = process.getuid() === 0;

const { random, between, pick, chance } = require('./js/seeded.js').seeded(0x64696666);

// Names may hold any byte but '/' and NUL: they are built as Buffers.
const bytes = (...pieces) => Buffer.concat(pieces.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p))));
const join = (dir, name) => bytes(dir, '/', name);
function write(dir, name, content) {
    fs.writeFileSync(join(dir, name), content);
}
function mkdir(dir, name) {
    const p = name === undefined ? Buffer.from(dir) : join(dir, name);
    fs.mkdirSync(p, { recursive: true });
    return p;
}

// Lines of code-like text; some long, some empty, some with odd bytes.
function someCode(lines) {
    const out = [];
    for (let i = 0; i < lines; i++) {
        out.push(pick([
            `export const v${i} = ${between(0, 99999)};`,
            `function f${i}(a, b) { return a * ${between(1, 9)} + b; }`,
            '',
            `  // comment ${'x'.repeat(between(0, 120))}`,
            `var s${i} = "caf\u00e9 \u{1F600} \u2028";`,
            `if (x${i}) {\n    y();\n}`,
        ]));
    }
    return out.join('\n');
}

// Base64 VLQ, as source maps write their segments.
const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
function vlq(n) {
    let v = n < 0 ? (-n * 2) + 1 : n * 2;
    let s = '';
    do {
        let digit = v % 32;
        v = Math.floor(v / 32);
        if (v > 0) digit += 32;
        s += B64[digit];
    } while (v > 0);
    return s;
}

// Mappings for LINES generated lines (a few past the file's end too),
// every segment inside SOURCES and NAMES.
function randomMappings(lines, sources, names) {
    const out = [];
    let src = 0, oline = 0, ocol = 0, name = 0;
    for (let l = 0; l < lines; l++) {
        const segs = [];
        let col = 0, prevCol = 0;
        for (let k = chance(0.15) ? 0 : between(1, 5); k > 0; k--) {
            col += between(0, 30);
            let seg = vlq(col - prevCol);
            prevCol = col;
            col += 1;
            if (sources > 0 && !chance(0.05)) {
                const s = between(0, sources - 1), ol = between(0, 300), oc = between(0, 90);
                seg += vlq(s - src) + vlq(ol - oline) + vlq(oc - ocol);
                src = s; oline = ol; ocol = oc;
                if (names > 0 && chance(0.3)) {
                    const n = between(0, names - 1);
                    seg += vlq(n - name);
                    name = n;
                }
            }
            segs.push(seg);
        }
        out.push(segs.join(','));
    }
    return out.join(';');
}

// A map object with its members in a random order, some optional ones left out.
function shuffledObject(entries) {
    const list = entries.filter(([, v]) => v !== undefined);
    for (let i = list.length - 1; i > 0; i--) {
        const j = between(0, i);
        [list[i], list[j]] = [list[j], list[i]];
    }
    return Object.fromEntries(list);
}

const sourceForms = ['src/NAME.ts', '../orig/NAME.ts', '/abs/orig/NAME.ts', 'webpack://app/./NAME.ts',
    'file:///srv/app/NAME.ts', 'FILE://localhost/srv/NAME.ts', 'file:/srv/x/NAME.ts', 'http://h.invalid/NAME.ts',
    '100%.ts', 'a%20b/NAME.ts', 'shared.ts', 'caf\u00e9/\u00fc-NAME.ts', '../../../../../../../../up/NAME.ts',
    './x/../y/NAME.ts', 'NAME.ts', '', 'sp ace/NAME.ts', 'file://otherhost/NAME.ts'];
const rootForms = [undefined, undefined, '', 'src', 'src/', '/root/', 'file:///srv/', 'webpack:///',
    'http://h.invalid/r/', '../up/'];

// A valid map for a file of LINES lines; NEIGHBOURS are bundled names that a
// source may name (an original at the path of a bundled file).
function randomMap(base, lines, neighbours) {
    const nsrc = between(0, 6);
    const sources = Array.from({ length: nsrc }, () => {
        if (neighbours.length > 0 && chance(0.08)) return pick(neighbours);
        if (chance(0.04)) return null;
        return pick(sourceForms).replace('NAME', `${base}_${between(0, 3)}`);
    });
    const names = Array.from({ length: between(0, 8) }, () =>
        pick(['x', 'caf\u00e9', 'a"q', 'b\\s', 'new\nline', 'ctl\u0001', `n${between(0, 99)}`]));
    let sourcesContent;
    if (nsrc > 0 && chance(0.6)) {
        sourcesContent = sources.map(() => (chance(0.2) ? null : someCode(between(0, 6))));
        if (chance(0.1)) sourcesContent.pop(); // shorter than sources
    }
    let ignoreList;
    if (nsrc > 0 && chance(0.3)) ignoreList = [between(0, nsrc - 1)];
    const map = shuffledObject([
        ['version', 3],
        ['file', chance(0.7) ? `${base}.js` : undefined],
        ['sourceRoot', pick(rootForms)],
        ['sources', sources],
        ['sourcesContent', sourcesContent],
        ['names', names],
        ['mappings', randomMappings(lines + between(0, 3), nsrc, names.length)],
        [chance(0.5) ? 'ignoreList' : 'x_google_ignoreList', ignoreList],
        ['x_extra', chance(0.2) ? { nested: [1, [2, [3, { deep: 'ok' }]]], s: 'str' } : undefined],
    ]);
    return chance(0.2) ? JSON.stringify(map, null, pick([1, 2, '\t'])) : JSON.stringify(map);
}

const dataUrl = (json, form) => {
    if (form === 'percent') return `data:application/json,${encodeURIComponent(json)}`;
    const charset = form === 'charset' ? ';charset=utf-8' : '';
    return `data:application/json${charset};base64,${Buffer.from(json).toString('base64')}`;
};

// names: one flat directory of every kind of name, valid UTF-8 or not, names
// that a depfile refuses, and links that cannot be opened; names-utf8 (no
// BAD_NAMES) only the names that a map and a depfile take.
function makeNames(dir, withBadNames) {
    mkdir(dir);
    const plain = ['a.js', 'A.js', 'a.JS', 'B.js', 'b.js', 'a1.js', 'a10.js', 'a2.js', 'a.b.c.js', 'x.min.js',
        '.js', '..js', '...js', 'x.js.bak', 'js', 'Makefile', 'x.js.', 'trail .js', ' lead.js', 'sp ace.js',
        'hash#.js', 'dollar$.js', 'colon:.js', 'pct%.js', 'pct%41.js', 'back\\slash.js', 'caf\u00e9.js',
        'cafe\u0301.js', '\u{1F600}.js', '--help.js', '-dash.js', 'x.css', 'x.mjs', 'y.txt', 'e.',
        `${'l'.repeat(252)}.js`, `${'m'.repeat(251)}.js`, `${'\u00e9'.repeat(126)}.js`];
    const refused = ['tab\t.js', 'nl\n.js', 'cr\r.js', 'paren(1).js', 'eq=.js', 'star*.js', 'q?.js',
        'br[1].js', 'quote".js', "apos'.js", 'amp&.js', 'semi;.js', 'lt<.js', 'gt>.js', 'pipe|.js', 'caret^.js',
        'back`tick.js', '~tilde.js', 'bs\\#.js', 'bsend\\'];
    const nonUtf8 = [bytes(Buffer.from([0xff]), '.js'), bytes(Buffer.from([0xc3, 0x28]), '.js'),
        bytes(Buffer.from([0xed, 0xa0, 0x80]), '.js'), bytes(Buffer.from([0xc0, 0xaf]), '.js'),
        bytes(Buffer.from([0x80]), '.js'), bytes(Buffer.from([0x01]), 'ctl.js'), bytes(Buffer.from([0x7f]), '.js'),
        bytes('z', Buffer.from(Array(248).fill(0xfe)), '.js')];
    const names = withBadNames ? [...plain, ...refused, ...nonUtf8] : plain;
    names.forEach((name, i) => write(dir, name, `// ${i}\nconsole.log(${i});\n`));
    write(dir, 'empty.js', '');
    write(dir, 'nonl.js', 'no final newline');
    write(dir, 'newline.js', '\n');
    write(dir, 'crlf.js', 'one();\r\ntwo();\r\n');
    write(dir, 'bin.js', Buffer.from([0x00, 0xff, 0x0a, 0xfe, 0x00, 0x00, 0x0a, 0xc3]));
    write(dir, 'nul.js', Buffer.from('a\0b\0\n\0'));
    write(dir, 'header.js', '\n/* fake.js */\n/* */\n');
    write(dir, 'long.js', 'q'.repeat(300000));
    write(dir, 'maplink.js', 'x();\n//# sourceMappingURL=nothing.js.map\n');
    mkdir(dir, 'x.js');
    mkdir(dir, 'd.js');
    write(join(dir, 'd.js'), 'inner.js', 'inner();\n');
    mkdir(dir, 'sub');
    write(join(dir, 'sub'), 's.js', 's();\n');
    fs.symlinkSync('a.js', join(dir, 'link.js'));
    fs.symlinkSync('sub', join(dir, 'dirlink.js'));
    if (withBadNames) {
        fs.symlinkSync('missing-target', join(dir, 'dangling.js'));
        fs.symlinkSync('loop.js', join(dir, 'loop.js'));
    }
    fs.symlinkSync(path.join(root, 'names-target.js'), join(dir, 'abslink.js'));
    fs.symlinkSync('/dev/null', join(dir, 'null.js'));
    if (!isRoot) {
        write(dir, 'locked.js', 'never read\n');
        fs.chmodSync(join(dir, 'locked.js'), 0);
        mkdir(dir, 'lockeddir.js');
        fs.chmodSync(join(dir, 'lockeddir.js'), 0);
    }
}

// tree: a source tree whose sorted order, excludes and links all matter.
function makeTree(dir) {
    mkdir(dir);
    const files = ['a.js', 'a0.js', 'a-b/y.js', 'a/x.js', 'a/a.js', 'a/b/a.js', 'lib/l.js', 'lib/l.test.js',
        'src/lib/deep.js', 'src/lib.js', 'src/x.js/inner.js', 'x1.js', 'xdir/in.js', 'sub/xa.js', 'sub/ya.js',
        't.test.js', 'sub/t.test.js', 'sub/t.test.jsx', '.hidden/h.js', '.js', 'sub/.js', 'vendor/legacy/v.js',
        'lib/vendor/legacy/w.js', '__tests__/t.js', 'my dir/f.js', 'a%20b/c.js', 'ha#sh/d.js', 'B/upper.js',
        'b/lower.js', 'A.js', 'caf\u00e9/\u00fc.js', 'x.js/y/z.js', 'lib.js/no.js', 'm.css', 'n.mjs'];
    files.forEach((f, i) => {
        const full = path.join(dir, f);
        fs.mkdirSync(path.dirname(full), { recursive: true });
        fs.writeFileSync(full, `// ${f}\nexport const t${i} = ${i};\n`);
    });
    let deep = dir;
    for (let i = 0; i < 30; i++) deep = path.join(deep, `d${i}`);
    fs.mkdirSync(deep, { recursive: true });
    fs.writeFileSync(path.join(deep, 'leaf.js'), 'leaf();\n');
    fs.mkdirSync(path.join(dir, 'empty'));
    fs.mkdirSync(path.join(dir, 'lib', 'emptylib'));
    write(dir, 'sub/empty.js', '');
    write(dir, 'sub/nonl.js', 'no newline at the end');
    write(dir, 'sub/bin.js', Buffer.from([0xff, 0x00, 0x0a, 0xff]));
    fs.symlinkSync('../a.js', path.join(dir, 'sub', 'linkfile.js'));
    fs.symlinkSync('sub', path.join(dir, 'sublink.js'));
    fs.symlinkSync('a', path.join(dir, 'alink'));
    fs.symlinkSync('lib', path.join(dir, 'liblink'));
    fs.symlinkSync('nowhere.js', path.join(dir, 'sub', 'dangling.js'));
    fs.symlinkSync('.', path.join(dir, 'sub', 'self'));
    // Maps that resolve against the nested directory each file lies in.
    for (const f of ['a/x.js', 'sub/xa.js', 'src/lib/deep.js', 'lib/l.test.js']) {
        const full = path.join(dir, f);
        const base = path.basename(f, '.js');
        fs.appendFileSync(full, `//# sourceMappingURL=${base}.js.map\n`);
        fs.writeFileSync(`${full}.map`, randomMap(base, 3, ['../a.js', 'xa.js']));
    }
    fs.appendFileSync(path.join(dir, 'a.js'), '//# sourceMappingURL=maps/a.js.map\n');
    fs.mkdirSync(path.join(dir, 'maps'));
    fs.writeFileSync(path.join(dir, 'maps', 'a.js.map'), randomMap('a', 3, ['../a.js']));
    fs.writeFileSync(path.join(dir, 'maps', 'stray.js'), '// in the maps directory\n');
    if (!isRoot) {
        fs.mkdirSync(path.join(dir, 'locked'));
        fs.writeFileSync(path.join(dir, 'locked', 'in.js'), 'hidden();\n');
        fs.chmodSync(path.join(dir, 'locked'), 0);
        fs.writeFileSync(path.join(dir, 'sub', 'locked.js'), 'hidden();\n');
        fs.chmodSync(path.join(dir, 'sub', 'locked.js'), 0);
    }
}

// tree-odd: names that are not UTF-8, or that a depfile refuses, at every
// level, names near 255 bytes, and a path longer than the system takes.
function makeOddTree(dir) {
    mkdir(dir);
    const ff = Buffer.from([0xff]);
    const long = (c, n) => c.repeat(n);
    const dirs = [bytes(ff), bytes('sub', Buffer.from([0xc3, 0x28])), 'par(en)', 'ok', 'sp ace',
        `${long('L', 250)}.js`, 'tab\tdir'];
    dirs.forEach((d, i) => {
        const p = mkdir(dir, d);
        write(p, 'a.js', `// dir ${i}\n`);
        write(p, bytes(ff, ff, '.js'), `// odd name in dir ${i}\n`);
        write(p, `${long('n', 252)}.js`, `// long name in dir ${i}`);
        const inner = mkdir(p, long('i', 255));
        write(inner, 'deep.js', `// deep in dir ${i}\n`);
    });
    write(dir, 'ok.js', 'ok();\n');
    write(dir, 'eq=.js', 'eq();\n');
    // Deeper than PATH_MAX: made one level at a time from the inside.
    let p = Buffer.from(dir);
    const seg = long('p', 240);
    while (p.length + seg.length + 1 + 'far.js'.length < 4096) {
        p = join(p, seg);
        fs.mkdirSync(p);
    }
    write(p, 'far.js', 'far();\n');
    // Beyond PATH_MAX only the shell's relative steps reach.
    execFileSync('bash', ['-c', `cd "$1" && for i in $(seq 6); do mkdir q$2 && cd q$2; done && echo beyond >beyond.js`,
        'x', p.toString(), long('q', 240)], { stdio: 'inherit' });
    if (!isRoot) {
        const locked = mkdir(dir, 'locked');
        write(locked, 'in.js', 'no\n');
        fs.chmodSync(locked, 0);
    }
}

// tsc output, from bench/js/make_corpus.js's modules: file maps, or inline
// maps with the sources inside.
function makeTsc(dir, count, layout, inline) {
    mkdir(dir);
    const src = path.join(dir, 'ts'), out = path.join(dir, 'js');
    const args = [path.join(repo, 'bench', 'js', 'make_corpus.js'), src, out, String(count)];
    if (layout) args.push(layout);
    execFileSync(process.execPath, args, { stdio: 'inherit' });
    const tscArgs = [path.join(jsTools, 'typescript', 'bin', 'tsc'), '-p', `${src}.tsconfig.json`];
    if (inline) tscArgs.push('--sourceMap', 'false', '--inlineSourceMap', '--inlineSources');
    execFileSync(process.execPath, tscArgs, { stdio: 'inherit' });
}

// Sass output: file maps with and without the sources inside, embedded maps,
// absolute file: URLs, and compressed sheets without a map.
function makeSass(dir, count) {
    const sets = [['a', ['--embed-sources']], ['b', ['--embed-source-map']], ['c', ['--source-map-urls=absolute']],
        ['d', ['--style=compressed', '--no-source-map']], ['e', []]];
    const out = path.join(dir, 'css');
    mkdir(out);
    for (const [set, flags] of sets) {
        const src = path.join(dir, `scss-${set}`);
        mkdir(src);
        fs.writeFileSync(path.join(src, '_theme.scss'),
            `$accent: #${between(0x100, 0xfff).toString(16)};\n@mixin card($p) {\n  padding: $p;\n  color: $accent;\n}\n`);
        for (let i = 0; i < count; i++) {
            const rules = Array.from({ length: between(1, 6) }, (_, r) =>
                `.c${set}${i}-${r} {\n  @include theme.card(${between(1, 20)}px);\n  .inner { margin: ${r}px; }\n}\n`);
            rules.push(`.u${set}${i}::after {\n  content: "caf\u00e9";\n}\n`);
            fs.writeFileSync(path.join(src, `${set}${String(i).padStart(3, '0')}.scss`),
                `@use 'theme';\n// sheet ${set}${i} caf\u00e9\n${rules.join('')}`);
        }
        execFileSync(process.execPath, [path.join(jsTools, 'sass', 'sass.js'), ...flags,
            `${src}:${out}`], { stdio: 'inherit' });
    }
}

// randmaps: valid maps of every shape, linked in every way a link is written.
function makeRandMaps(dir, count) {
    mkdir(dir);
    const mapsDir = path.join(dir, 'maps'), outside = path.join(root, 'randmaps-outside');
    mkdir(mapsDir);
    mkdir(outside);
    const width = String(count - 1).length;
    const base = (i) => `r${String(i).padStart(width, '0')}`;
    for (let i = 0; i < count; i++) {
        const name = base(i);
        const lines = between(0, 40);
        const crlf = chance(0.1);
        let code = someCode(lines);
        const neighbours = [`${base(between(0, count - 1))}.js`, `${name}.js`];
        const json = randomMap(name, lines, neighbours);
        const form = pick(['plain', 'plain', 'plain', 'at', 'block', 'query', 'fragment', 'percent', 'subdir',
            'outside', 'fileurl', 'FILEURL', 'localhost', 'fileslash', 'data', 'charset', 'dataPercent', 'middle',
            'twice', 'trailingSpace']);
        let mapFile = `${name}.js.map`, url = mapFile, pre = '//# ', post = '';
        switch (form) {
        case 'at': pre = '//@ '; break;
        case 'block': pre = '/*# '; post = ' */'; break;
        case 'query': url += '?v=3'; break;
        case 'fragment': url += '#frag'; break;
        case 'percent': mapFile = `${name} caf\u00e9.map`; url = encodeURIComponent(mapFile); break;
        case 'subdir': mapFile = `maps/${name}.map`; url = mapFile; break;
        case 'outside': url = `../randmaps-outside/${name}.map`; break;
        case 'fileurl': url = `file://${path.join(dir, mapFile)}`; break;
        case 'FILEURL': url = `FILE://${path.join(dir, mapFile)}`; break;
        case 'localhost': url = `file://localhost${path.join(dir, mapFile)}`; break;
        case 'fileslash': url = `file:${path.join(dir, mapFile)}`; break;
        case 'data': case 'charset': case 'dataPercent':
            url = dataUrl(json, form === 'dataPercent' ? 'percent' : form); mapFile = null; break;
        default: break;
        }
        let tail = `${pre}sourceMappingURL=${url}${post}`;
        if (form === 'middle') tail += '\nafter();';
        if (form === 'twice') tail = `//# sourceMappingURL=none.map\n${tail}`;
        if (form === 'trailingSpace') tail += '\n   \n\t\n';
        code = `${code}\n${tail}${chance(0.8) ? '\n' : ''}`;
        if (crlf) code = code.replace(/\n/g, '\r\n');
        fs.writeFileSync(path.join(dir, `${name}.js`), code);
        if (mapFile !== null) {
            const target = form === 'outside' ? path.join(outside, `${name}.map`) : path.join(dir, mapFile);
            fs.writeFileSync(target, json);
        }
    }
}

// hostile: maps that cannot be used, each for its own reason, beside a few
// that can, and links that are not read.
function makeHostile(dir) {
    mkdir(dir);
    const good = (extra) => JSON.stringify({ version: 3, sources: ['h.ts'], names: ['n'],
        mappings: 'AAAA;AACAA', ...extra });
    const cases = [];
    const add = (name, map, link) => cases.push([name, map, link]);
    add('missing', null);
    add('empty', '');
    add('truncated', '{"version":3,"sources":["a.ts"],"mappings":"AAAA');
    add('trailing-comma', '{"version":3,"sources":["a.ts",],"mappings":"AAAA"}');
    add('single-quotes', "{'version':3}");
    add('nan', '{"version":3,"sources":[],"mappings":"","x":NaN}');
    add('comment', '// map\n{"version":3,"sources":[],"mappings":""}');
    add('bom', `\ufeff${good({})}`);
    add('bad-utf8', Buffer.concat([Buffer.from('{"version":3,"sources":["'), Buffer.from([0xff, 0xfe]),
        Buffer.from('.ts"],"mappings":"AAAA"}')]));
    add('lone-surrogate', '{"version":3,"sources":["\\ud800.ts"],"mappings":"AAAA"}');
    add('control-char', '{"version":3,"sources":["a\u0001.ts"],"mappings":"AAAA"}');
    add('top-array', '[3]');
    add('top-number', '3');
    add('top-string', '"version"');
    add('duplicate-keys', '{"version":3,"version":2,"sources":["a.ts"],"mappings":"AAAA"}');
    add('garbage-after', `${good({})} trailing`);
    add('version-2', good({ version: 2 }));
    add('version-string', good({ version: '3' }));
    add('version-float', good({ version: 3.0 }).replace('"version":3', '"version":3.0'));
    add('version-missing', JSON.stringify({ sources: ['a.ts'], mappings: 'AAAA' }));
    add('version-4', good({ version: 4 }));
    add('sections', JSON.stringify({ version: 3, sections: [{ offset: { line: 0, column: 0 }, map: JSON.parse(good({})) }] }));
    add('source-out-of-range', good({ mappings: 'AAAA;ACAA' }));
    add('name-out-of-range', good({ mappings: 'AAAAC' }));
    add('bad-vlq', good({ mappings: 'AA!A' }));
    add('vlq-overflow', good({ mappings: `A${'z'.repeat(40)}A,AAAA` }));
    add('vlq-truncated', good({ mappings: 'AAAg' }));
    add('negative-column', good({ mappings: 'D' }));
    add('two-field', good({ mappings: 'AA' }));
    add('source-nul', JSON.stringify({ version: 3, sources: ['a\u0000b.ts'], mappings: 'AAAA' }));
    add('sources-not-array', good({ sources: 'a.ts' }));
    add('mappings-not-string', good({ mappings: 7 }));
    add('content-number', good({ sourcesContent: [5] }));
    add('names-not-strings', good({ names: [1, null, {}] }));
    add('source-null', good({ sources: [null] }));
    add('extra-keys', good({ x_a: { b: [1, 2, { c: null }] }, file: 7 }));
    add('empty-mappings', good({ mappings: '' }));
    add('semicolons', good({ mappings: ';;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;AAAA' }));
    add('commas', good({ mappings: 'AAAA,,,CAAA' }));
    add('big-root', good({ sourceRoot: `/${'r'.repeat(1 << 20)}/` }));
    add('root-times-sources', JSON.stringify({ version: 3, sourceRoot: `${'s'.repeat(4096)}/`,
        sources: Array.from({ length: 200 }, (_, i) => `f${i}.ts`), mappings: 'AAAA' }));
    add('root-limit', JSON.stringify({ version: 3, sourceRoot: `${'s'.repeat(1000)}/`,
        sources: Array.from({ length: 600 }, (_, i) => `f${i}.ts`), mappings: 'AAAA' }));
    add('many-names', JSON.stringify({ version: 3, sources: ['a.ts'], names: Array.from({ length: 530000 }, () => 'n'),
        mappings: 'AAAA' }));
    add('deep-64', `{"version":3,"sources":[],"mappings":"","x":${'['.repeat(62)}${']'.repeat(62)}}`);
    add('deep-65', `{"version":3,"sources":[],"mappings":"","x":${'['.repeat(64)}${']'.repeat(64)}}`);
    add('deep-1000', `${'['.repeat(1000)}${']'.repeat(1000)}`);
    add('file-urls', good({ sources: ['file:///srv/a.ts', 'FILE:///srv/b.ts', 'file://localhost/srv/c.ts',
        'file:/srv/d.ts', 'file://elsewhere/e.ts', 'file:///bad%zz.ts', 'file:///%C3%A9%20x.ts'],
        mappings: 'AAAA,CCAA,CCAA,CCAA,CCAA,CCAA,CCAA' }));
    add('file-url-nul', good({ sources: ['file:///nul%00.ts'] }));
    add('percent-sources', good({ sources: ['100%.ts', 'a%20b.ts', '%zz.ts', '%C3%A9.ts', '%FF.ts'], mappings: 'AAAA' }));
    add('shared-a', good({ sources: ['shared.ts'], sourcesContent: ['first'] }));
    add('shared-b', good({ sources: ['shared.ts'], sourcesContent: ['second'] }));
    add('self-source', good({ sources: ['self-source.js'], sourcesContent: ['not my text'] }));
    // Links that are not read, or name what is not a map.
    add('http', null, 'http://example.invalid/a.map');
    add('https', null, 'https://example.invalid/a.map');
    add('protocol-relative', null, '//example.invalid/a.map');
    add('ftp', null, 'ftp://example.invalid/a.map');
    add('data-text', null, `data:text/plain;base64,${Buffer.from(good({})).toString('base64')}`);
    add('data-bad-base64', null, 'data:application/json;base64,!!!notbase64');
    add('data-bad-json', null, `data:application/json;base64,${Buffer.from('{"version":').toString('base64')}`);
    add('data-utf16', null, `data:application/json;charset=utf-16;base64,${Buffer.from(good({})).toString('base64')}`);
    add('data-percent-bad', null, 'data:application/json,%7B%22version%22%3A3%zz');
    add('data-empty', null, 'data:');
    add('long-link', null, `${'k'.repeat(5000)}.map`);
    add('link-300', null, `${'k'.repeat(300)}.map`);
    add('bad-percent', null, '%zz.map');
    add('nul-percent', null, 'a%00b.map');
    add('file-other-host', null, 'file://otherhost/srv/a.map');
    add('file-relative', null, 'file:hostile-map.map');
    add('dir-map', null, 'a-directory.map');
    add('devnull-map', null, 'devnull.map');
    add('self-link', null, 'self-link.js');
    add('huge-map', null, 'huge.map');
    add('empty-link', null, '');
    add('space-link', null, 'a b.map');
    add('query-only', null, '?x');
    for (const [name, map, link] of cases) {
        const url = link !== undefined ? link : `${name}.js.map`;
        fs.writeFileSync(path.join(dir, `${name}.js`), `h(${JSON.stringify(name)});\n//# sourceMappingURL=${url}\n`);
        if (map !== null) fs.writeFileSync(path.join(dir, `${name}.js.map`), map);
    }
    fs.mkdirSync(path.join(dir, 'a-directory.map'));
    fs.symlinkSync('/dev/null', path.join(dir, 'devnull.map'));
    // Past the size bound; sparse, so it costs no disk.
    fs.closeSync(fs.openSync(path.join(dir, 'huge.map'), 'w'));
    fs.truncateSync(path.join(dir, 'huge.map'), 65 * 1024 * 1024);
    fs.writeFileSync(path.join(dir, 'css.css'), '.a{}\n/*# sourceMappingURL=missing.css.map */\n');
    fs.writeFileSync(path.join(dir, 'block-in-js.js'), 'b();\n/*# sourceMappingURL=version-2.js.map */\n');
}

// big: enough entries, bytes and maps to cross every buffer and budget: files
// around 192 KiB and 256 KiB, many small files, maps past 1 MiB, and maps
// read ahead past 8 MiB in all.
function makeBig(dir, small, blobMiB, mappedCount, mapKiB) {
    mkdir(dir);
    for (let i = 0; i < small; i++) {
        write(dir, `s${String(i).padStart(5, '0')}.js`, `s(${i});${chance(0.1) ? '' : '\n'}`);
    }
    for (const size of [196607, 196608, 196609, 262143, 262144, 262145, 524288 + 7]) {
        const b = Buffer.alloc(size, 0x61);
        for (let k = 0; k < size; k += 4093) b[k] = k % 3 === 0 ? 0x0a : k % 3 === 1 ? 0x00 : 0xff;
        write(dir, `size${size}.js`, b);
    }
    for (let i = 0; i < 3; i++) {
        const b = Buffer.alloc(blobMiB * 1024 * 1024 + i, 0x62);
        for (let k = 0; k < b.length; k += 997) b[k] = 0x0a;
        write(dir, `blob${i}.js`, b);
    }
    // A line of several MiB without a line feed, with a map.
    write(dir, 'oneline.js', `${'w'.repeat(blobMiB * 1024 * 1024)}\n//# sourceMappingURL=oneline.js.map`);
    write(dir, 'oneline.js.map', JSON.stringify({ version: 3, sources: ['one.ts'], names: [],
        mappings: Array.from({ length: 20000 }, () => 'CAAC').join(',') }));
    const mapped = (name, kib) => {
        const lines = between(50, 400);
        const sourcesContent = ['x'.repeat(kib * 1024)];
        const map = { version: 3, sources: [`${name}.ts`], sourcesContent, names: ['a', 'b'],
            mappings: randomMappings(lines, 1, 2) };
        write(dir, `${name}.js`, `${someCode(lines)}\n//# sourceMappingURL=${name}.js.map\n`);
        write(dir, `${name}.js.map`, JSON.stringify(map));
    };
    for (let i = 0; i < mappedCount; i++) mapped(`mapped${String(i).padStart(3, '0')}`, mapKiB);
    mapped('mapbig0', 1024 + 1);
    mapped('mapbig1', 3 * 1024);
    // A map whose size is 1 MiB to the byte, and one a byte more.
    for (const extra of [0, 1]) {
        const name = `mapexact${extra}`;
        const skeleton = { version: 3, sources: [`${name}.ts`], sourcesContent: [''], mappings: 'AAAA' };
        const pad = 1024 * 1024 + extra - JSON.stringify(skeleton).length;
        skeleton.sourcesContent = ['y'.repeat(pad)];
        write(dir, `${name}.js`, `e();\n//# sourceMappingURL=${name}.js.map\n`);
        write(dir, `${name}.js.map`, JSON.stringify(skeleton));
    }
}

// many: directories of 99, 100, 101 and 601 entries, where the number of
// readers changes, and the same over a tree.
function makeMany(dir, counts) {
    mkdir(dir);
    for (const n of counts) {
        const d = mkdir(dir, `n${n}`);
        for (let i = 0; i < n; i++) write(d, `f${String(i).padStart(4, '0')}.js`, `f(${n}, ${i});\n`);
        write(d, 'skip.txt', 'not selected\n');
    }
}

fs.mkdirSync(root);
fs.writeFileSync(path.join(root, 'names-target.js'), 'target();\n');
makeNames(path.join(root, 'names'), true);
makeNames(path.join(root, 'names-utf8'), false);
fs.mkdirSync(path.join(root, 'empty'));
fs.mkdirSync(path.join(root, 'nomatch'));
fs.writeFileSync(path.join(root, 'nomatch', 'readme.txt'), 'no .js here\n');
fs.mkdirSync(path.join(root, 'nomatch', 'deeper'));
fs.writeFileSync(path.join(root, 'nomatch', 'deeper', 'x.jsx'), 'x\n');
makeTree(path.join(root, 'tree'));
makeOddTree(path.join(root, 'tree-odd'));
makeTsc(path.join(root, 'tsc-flat'), quick ? 40 : 400);
makeTsc(path.join(root, 'tsc-tree'), quick ? 100 : 600, 'nested');
makeTsc(path.join(root, 'tsc-inline'), quick ? 30 : 200, undefined, true);
makeSass(path.join(root, 'sass'), quick ? 6 : 40);
makeRandMaps(path.join(root, 'randmaps'), quick ? 80 : 400);
makeHostile(path.join(root, 'hostile'));
makeBig(path.join(root, 'big'), quick ? 400 : 3000, quick ? 2 : 6, quick ? 12 : 40, quick ? 750 : 400);
makeMany(path.join(root, 'many'), quick ? [99, 100, 101, 601] : [99, 100, 101, 599, 600, 601, 2500]);
