// The README and the manual page against the binary, where that is cheap:
// --version, --help, and every message the manual lists, each produced for
// real and matched against the form both documents give it.
//
// node docs_check.js MERVOLT VERSION SOURCE_DIR [EMULATOR...]
'use strict';
const { spawnSync, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

// A cross build's tool runs under the emulator it names, which hands the
// tool the same name.
const [exe, version, root, ...emulator] = process.argv.slice(2);
let failures = 0;
function fail(what) {
    console.log(`FAIL: ${what}`);
    failures++;
}

// Both documents as one line of plain text each.
const collapse = (s) => s.replace(/\s+/g, ' ');
const readme = collapse(fs.readFileSync(path.join(root, 'README.md'), 'utf8').replace(/`/g, ''));
const manSource = fs.readFileSync(path.join(root, 'doc/mervolt.1'), 'utf8');
const man = collapse(
    execFileSync('groff', ['-man', '-Tascii', '-rLL=1000n', '-rHY=0', '-P-cbou'], {
        input: manSource,
    }).toString(),
);
const completion = fs.readFileSync(path.join(root, 'completion/mervolt'), 'utf8');

// A message's form, "[mervolt] cannot read directory {DIR}: {CAUSE}", as a
// pattern for the documents, which spell each placeholder as a word.
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
function documented(form) {
    const words = form.split(/\{[A-Z]+\}/).map((piece) => escape(collapse(piece)));
    return new RegExp(words.join('[A-Za-z.]+'));
}
// The form with the values a run put in it.
function filled(form, values) {
    return form.replace(/\{([A-Z]+)\}/g, (_, key) => {
        if (!(key in values)) {
            throw new Error(`no value for ${key} in ${form}`);
        }
        return values[key];
    });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mervolt-docs-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
fs.mkdirSync(path.join(work, 'src'));
fs.writeFileSync(path.join(work, 'src/a.js'), 'a();\n');
fs.mkdirSync(path.join(work, 'taken'));
fs.mkdirSync(path.join(work, 'bad'));
fs.symlinkSync('nowhere', path.join(work, 'bad/gone.js'));
fs.mkdirSync(path.join(work, 'eio'));
fs.symlinkSync('/proc/self/mem', path.join(work, 'eio/mem.js'));
fs.mkdirSync(path.join(work, 'we(ird'));
fs.mkdirSync(path.join(work, 'odd'));
fs.writeFileSync(Buffer.from(`${work}/odd/b\xff.js`, 'latin1'), 'b();\n');
fs.mkdirSync(path.join(work, 'mapdir.js.map'));
fs.mkdirSync(path.join(work, 'dep.d'));
fs.mkdirSync(path.join(work, 'linked'));
fs.writeFileSync(path.join(work, 'linked/a.js'), 'a();\n//# sourceMappingURL=a.js.map\n');

function run(args, stdout) {
    const command = emulator.length > 0 ? [...emulator, exe, ...args] : [exe, ...args];
    const r = spawnSync(command[0], command.slice(1), {
        cwd: work,
        stdio: ['ignore', stdout === undefined ? 'pipe' : stdout, 'pipe'],
        env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
    });
    const text = (b) => (b === null ? '' : b.toString('latin1'));
    return { status: r.status, out: text(r.stdout), err: text(r.stderr) };
}

// Each message the manual lists: a run that gives it, the stream it is on,
// and the values that fill its form there.
const full = fs.openSync('/dev/full', 'w');
const cases = [
    { form: '[mervolt] bundling file {NAME}', args: ['ok.js', 'src/', '.js'], status: 0,
      values: { NAME: 'a.js' } },
    { form: '[mervolt] cannot open bundle {PATH}: {CAUSE}', args: ['taken', 'src/', '.js'],
      values: { PATH: 'taken', CAUSE: 'Is a directory' },
      out: '[fopenmkdir] filename contains no slash.\n' },
    { form: '[fopenmkdir] filename contains no slash.', stream: 'out',
      args: ['taken', 'src/', '.js'], values: {} },
    { form: '[mervolt] cannot read directory {DIR}: {CAUSE}', args: ['x.js', 'nope/', '.js'],
      values: { DIR: 'nope/', CAUSE: 'No such file or directory' } },
    { form: '[mervolt] cannot open {PATH}: {CAUSE}', args: ['--quiet', 'x.js', 'bad/', '.js'],
      values: { PATH: 'bad/gone.js', CAUSE: 'No such file or directory' } },
    { form: '[mervolt] cannot read {PATH}: {CAUSE}', args: ['--quiet', 'x.js', 'eio/', '.js'],
      values: { PATH: 'eio/mem.js', CAUSE: 'Input/output error' } },
    { form: '[mervolt] cannot write bundle {PATH}: {CAUSE}',
      args: ['--quiet', '/dev/full', 'src/', '.js'],
      values: { PATH: '/dev/full', CAUSE: 'No space left on device' } },
    { form: '[mervolt] cannot write map {PATH}: {CAUSE}',
      args: ['--quiet', '--source-map', 'mapdir.js', 'src/', '.js'],
      values: { PATH: 'mapdir.js.map', CAUSE: 'Is a directory' } },
    { form: '[mervolt] cannot use the map of {PATH}: {CAUSE}',
      args: ['--quiet', '--source-map', 'x.js', 'linked/', '.js'], status: 0,
      values: { PATH: 'linked/a.js', CAUSE: 'linked/a.js.map: No such file or directory' } },
    { form: '[mervolt] cannot write depfile {PATH}: {CAUSE}',
      args: ['--quiet', '--depfile', 'dep.d', 'x.js', 'src/', '.js'],
      values: { PATH: 'dep.d', CAUSE: 'Is a directory' } },
    { form: '[mervolt] cannot write depfile {PATH}: make and ninja cannot both read the name {NAME}',
      args: ['--depfile', 'x.d', 'x.js', 'we(ird/', '.js'],
      values: { PATH: 'x.d', NAME: 'we(ird' } },
    { form: '[mervolt] unknown option {ARG}', args: ['--bogus', 'x.js', 'src/', '.js'],
      values: { ARG: '--bogus' }, out: 'usage: ' + exe + ' bundle.js source_directory/ .js\n' },
    { form: '[mervolt] options go before the bundle path: {OPTION}',
      args: ['x.js', 'src/', '.js', '--watch'], values: { OPTION: '--watch' },
      out: 'usage: ' + exe + ' bundle.js source_directory/ .js\n' },
    { form: '[mervolt] --depfile needs a FILE', args: ['--depfile=', 'x.js', 'src/', '.js'],
      values: {}, out: 'usage: ' + exe + ' bundle.js source_directory/ .js\n' },
    { form: '[mervolt] cannot map {NAME}: the name is not valid UTF-8',
      args: ['--source-map', 'x.js', 'odd/', '.js'], values: { NAME: 'b\xff.js' } },
    { form: '[mervolt] a source map is written for .js, .mjs, .cjs and .css bundles, not for {EXT}',
      args: ['--source-map', 'x.txt', 'src/', '.txt'], values: { EXT: '.txt' } },
    { form: '[mervolt] cannot write standard output: {CAUSE}', args: ['--version'], stdout: full,
      values: { CAUSE: 'No space left on device' } },
    { form: 'usage: {NAME} bundle.js source_directory/ .js', stream: 'out', args: ['x.js'],
      values: { NAME: exe } },
];
// Messages of watch mode, checked by its own tests under inotify and
// injected faults: here only their presence in both documents.
const watchOnly = [
    '[mervolt] cannot watch directory {DIR}: {CAUSE}',
    '[mervolt] bundled {N} files into {BUNDLE} in {T} ms',
];

for (const c of cases) {
    const r = run(c.args, c.stdout);
    const want = filled(c.form, c.values) + '\n';
    const got = c.stream === 'out' ? r.out : r.err;
    if (!got.split(/(?<=\n)/).includes(want)) {
        fail(`mervolt ${c.args.join(' ')}: no line ${JSON.stringify(want)} in ${JSON.stringify(got)}`);
    }
    if (r.status !== (c.status === undefined ? 1 : c.status)) {
        fail(`mervolt ${c.args.join(' ')}: status ${r.status}`);
    }
    if (c.out !== undefined && r.out !== c.out) {
        fail(`mervolt ${c.args.join(' ')}: standard output ${JSON.stringify(r.out)}`);
    }
}
const checked = new Set([...cases.map((c) => c.form), ...watchOnly]);
for (const form of checked) {
    for (const [name, text] of [['README.md', readme], ['the manual', man]]) {
        if (!documented(form).test(text)) {
            fail(`${name} does not give the message ${form}`);
        }
    }
}
// Every message the manual lists is one of those checked above.
const listed = [...manSource.matchAll(/^\.BI? "?\[(mervolt|fopenmkdir)\][^\n]*$/gm)].map((m) => m[0]);
const patterns = [...checked].map((form) => documented(form));
for (const line of listed) {
    const plain = collapse(
        execFileSync('groff', ['-man', '-Tascii', '-rLL=1000n', '-P-cbou'], {
            input: `.TH X 1\n${line}\n`,
        }).toString(),
    );
    if (!patterns.some((p) => p.test(plain))) {
        fail(`the manual lists a message that nothing checks: ${line}`);
    }
}

// --version: the project's version, which the README does not spell out.
const v = run(['--version']);
if (v.status !== 0 || v.out !== `mervolt ${version}\n`) {
    fail(`--version printed ${JSON.stringify(v.out)}, status ${v.status}`);
}
for (const m of readme.matchAll(/mervolt (\d+\.\d+\.\d+)/g)) {
    if (m[1] !== version) {
        fail(`README.md names version ${m[1]}, the project's is ${version}`);
    }
}
// --help wins among the options, and is an argument after the three.
const h = run(['--help', '--version', 'x']);
if (h.status !== 0 || !h.out.startsWith(`usage: ${exe} bundle.js source_directory/ .js\n`)) {
    fail(`--help: status ${h.status}, ${JSON.stringify(h.out.slice(0, 80))}`);
}
const late = run(['x.js', 'src/', '.js', '--help']);
if (late.status !== 1 || late.out !== `usage: ${exe} bundle.js source_directory/ .js\n`) {
    fail(`x.js src/ .js --help: status ${late.status}, ${JSON.stringify(late.out)}`);
}
if (!readme.includes('mervolt out.js src/ .js --help is four arguments')) {
    fail('README.md does not say what an option after the three arguments does');
}
// Every option --help explains is in the README, the manual and the completion.
const options = new Set([...h.out.matchAll(/^ {2}(--[a-z-]*)/gm)].map((m) => m[1]));
if (options.size < 2) {
    fail(`--help lists no options: ${h.out}`);
}
for (const opt of options) {
    if (!readme.includes(opt)) {
        fail(`README.md does not name ${opt}`);
    }
    if (!man.includes(opt)) {
        fail(`the manual does not name ${opt}`);
    }
    if (!completion.includes(opt)) {
        fail(`the completion does not offer ${opt}`);
    }
}
process.exit(failures === 0 ? 0 : 1);
