// The benchmark's yardstick: composes the .js files of one directory and
// their maps with concat-with-sourcemaps, the way a gulp build with
// gulp-concat does it, into OUT and OUT.map:
//   node concat_maps.js [--recursive] OUT SRC_DIR/
// Each file's map is read from the file its last-line sourceMappingURL
// comment names, and that comment is dropped from the text, as the build's
// map-loading step does before concatenation; the files are taken in byte
// order of their names, like mervolt's. With --recursive, the tree below
// SRC_DIR is walked (links not followed) and its files taken in byte order
// of their paths below it, as mervolt --recursive takes them.
'use strict';

const fs = require('fs');
const path = require('path');
const Concat = require('concat-with-sourcemaps');

const args = process.argv.slice(2);
const recursive = args[0] === '--recursive';
const [out, srcDir] = recursive ? args.slice(1) : args;
if (!out || !srcDir) {
    console.error('usage: node concat_maps.js [--recursive] OUT SRC_DIR/');
    process.exit(2);
}

const byBytes = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
// The .js files below `dir`, as paths below it; a directory's entries are
// sorted as its name followed by "/", so the whole comes in path order.
function walk(dir, below) {
    const entries = fs.readdirSync(path.join(dir, below), { withFileTypes: true })
        .map((e) => ({ name: e.isDirectory() ? `${e.name}/` : e.name, dir: e.isDirectory() }))
        .sort((a, b) => byBytes(a.name, b.name));
    return entries.flatMap((e) => (e.dir ? walk(dir, below + e.name)
        : e.name.endsWith('.js') ? [below + e.name] : []));
}

const link = /\n\/\/# sourceMappingURL=(\S+)\s*$/;
const outDir = path.dirname(path.resolve(out));
const names = recursive ? walk(srcDir, '')
    : fs.readdirSync(srcDir).filter((n) => n.endsWith('.js')).sort(byBytes);
const concat = new Concat(true, path.basename(out), '\n');
for (const name of names) {
    const file = path.join(srcDir, name);
    let text = fs.readFileSync(file, 'utf8');
    let map;
    const m = link.exec(text);
    if (m !== null) {
        const mapFile = path.resolve(path.dirname(file), decodeURIComponent(m[1]));
        map = JSON.parse(fs.readFileSync(mapFile, 'utf8'));
        // Sources relative to the bundle's directory, as the bundle's map needs them.
        const base = path.resolve(path.dirname(mapFile), map.sourceRoot || '');
        map.sources = map.sources.map((s) => path.relative(outDir, path.resolve(base, s)));
        delete map.sourceRoot;
        text = text.slice(0, m.index);
    }
    concat.add(path.relative(outDir, file), text, map);
}
fs.writeFileSync(`${out}.map`, concat.sourceMap);
fs.writeFileSync(out, Buffer.concat([concat.content, Buffer.from(`\n//# sourceMappingURL=${path.basename(out)}.map\n`)]));
