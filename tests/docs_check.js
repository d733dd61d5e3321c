// The documents against the binary, where that is cheap. The manual page is
// the reference: its OPTIONS are the options --help lists, and every message
// it lists is produced for real and matched against the form it gives. The
// README and every guide in doc/ (found here, so a new guide is covered by
// itself): each message they show is one the binary writes, each option of
// a mervolt command they show is one --help lists, the version they name is
// the project's, the README's bundle is the bundle, and every link leads to
// a file, one that the npm package ships where the document is shipped in it.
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

// The manual as one line of plain text.
const collapse = (s) => s.replace(/\s+/g, ' ');
const manSource = fs.readFileSync(path.join(root, 'doc/mervolt.1'), 'utf8');
const man = collapse(
    execFileSync('groff', ['-man', '-Tascii', '-rLL=1000n', '-rHY=0', '-P-cbou'], {
        input: manSource,
    }).toString(),
);
// The Markdown documents, by their path in the tree.
const guides = fs
    .readdirSync(path.join(root, 'doc'))
    .filter((name) => name.endsWith('.md'))
    .sort()
    .map((name) => `doc/${name}`);
const markdown = new Map(
    ['README.md', ...guides].map((name) => [name, fs.readFileSync(path.join(root, name), 'utf8')]),
);
if (guides.length === 0) {
    fail('no guide in doc/');
}

// A message's form, "[mervolt] cannot read directory {DIR}: {CAUSE}", as a
// pattern for the documents, which spell each placeholder as a word.
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
function documented(form) {
    const words = form.split(/\{[A-Z]+\}/).map((piece) => escape(collapse(piece)));
    return new RegExp(words.join('[A-Za-z.]+'));
}
// The form as a whole line with anything in its placeholders, for the
// documents' examples.
function shown(form) {
    const words = form.split(/\{[A-Z]+\}/).map(escape);
    return new RegExp(`^${words.join('.+')}$`);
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
    { form: '[mervolt] unknown option {ARG}', args: ['-q', 'x.js', 'src/', '.js'],
      values: { ARG: '-q' }, out: 'usage: ' + exe + ' bundle.js source_directory/ .js\n' },
    { form: '[mervolt] options go before the bundle path: {OPTION}',
      args: ['x.js', 'src/', '.js', '--watch'], values: { OPTION: '--watch' },
      out: 'usage: ' + exe + ' bundle.js source_directory/ .js\n' },
    { form: '[mervolt] --depfile needs a FILE', args: ['--depfile=', 'x.js', 'src/', '.js'],
      values: {}, out: 'usage: ' + exe + ' bundle.js source_directory/ .js\n' },
    { form: '[mervolt] --exclude needs a PATTERN', args: ['--exclude', '/', 'x.js', 'src/', '.js'],
      values: {}, out: 'usage: ' + exe + ' bundle.js source_directory/ .js\n' },
    { form: '[mervolt] --exclude-from needs a FILE',
      args: ['--exclude-from=', 'x.js', 'src/', '.js'], values: {},
      out: 'usage: ' + exe + ' bundle.js source_directory/ .js\n' },
    { form: '[mervolt] --first needs a PATTERN', args: ['--first', '/', 'x.js', 'src/', '.js'],
      values: {}, out: 'usage: ' + exe + ' bundle.js source_directory/ .js\n' },
    { form: '[mervolt] --last needs a PATTERN', args: ['--last=', 'x.js', 'src/', '.js'],
      values: {}, out: 'usage: ' + exe + ' bundle.js source_directory/ .js\n' },
    { form: '[mervolt] cannot read exclude file {PATH}: {CAUSE}',
      args: ['--exclude-from', 'nope.gitignore', 'x.js', 'src/', '.js'],
      values: { PATH: 'nope.gitignore', CAUSE: 'No such file or directory' }, out: '' },
    { form: "[mervolt] --exclude '{PATTERN}' matched nothing",
      args: ['--quiet', '--exclude', 'src/a.js', 'x.js', 'src/', '.js'], status: 0,
      values: { PATTERN: 'src/a.js' } },
    { form: '[mervolt] --recursive takes the source directory with its final /: {DIR}',
      args: ['--recursive', 'x.js', 'src', '.js'], values: { DIR: 'src/' }, out: '' },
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
    '[mervolt] bundled {N} files ({K} read again) into {BUNDLE} in {T} ms',
    '[mervolt] waiting for {DIR} to come back',
    // Checked under a memory cap by the command-line tests.
    '[mervolt] out of memory',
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
    if (!documented(form).test(man)) {
        fail(`the manual does not give the message ${form}`);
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

// The version that a document names is the project's.
for (const [name, text] of markdown) {
    for (const m of text.matchAll(/mervolt (\d+\.\d+\.\d+)/g)) {
        if (m[1] !== version) {
            fail(`${name} names version ${m[1]}, the project's is ${version}`);
        }
    }
}
// The options --help lists, spelt as given: "--depfile FILE" is --depfile,
// and "--depfile=FILE" is --depfile=.
const h = run(['--help']);
const options = new Set([...h.out.matchAll(/^ {2}(--[a-z=-]*)/gm)].map((m) => m[1]));
if (h.status !== 0 || options.size < 2) {
    fail(`--help: status ${h.status}, ${JSON.stringify(h.out)}`);
}
// The manual's OPTIONS are those: the tag of each entry there, one a line.
const section = /^\.SH OPTIONS\n([^]*?)^\.SH /m.exec(manSource);
const tag = /^\.TP\n\.BI? "?(\\-(?:\\-|[a-z=])*)/gm;
const tags = [...(section === null ? '' : section[1]).matchAll(tag)];
const entries = new Set(tags.map((m) => m[1].replace(/\\-/g, '-')));
for (const opt of options) {
    if (!entries.has(opt)) {
        fail(`the manual's OPTIONS have no entry for ${opt}`);
    }
}
for (const opt of entries) {
    if (!options.has(opt)) {
        fail(`the manual's OPTIONS have an entry for ${opt}, which --help does not list`);
    }
}

// The code of a Markdown document: each line of its code blocks (fenced or
// indented) and each inline code span, white space collapsed.
function codeOf(text) {
    const code = [];
    let fenced = false;
    const prose = [];
    for (const line of text.split('\n')) {
        if (line.startsWith('```')) {
            fenced = !fenced;
        } else if (fenced || line.startsWith('    ')) {
            code.push(line.trim());
        } else {
            prose.push(line);
        }
    }
    for (const m of prose.join('\n').matchAll(/`([^`]+)`/g)) {
        code.push(collapse(m[1]).trim());
    }
    return code;
}

// The npm command's messages when the package it starts is missing, from
// the command itself (its sh part, and lib/run.js where node runs the
// WebAssembly build), with the platform as a placeholder.
function launcherForms() {
    const dir = path.join(work, 'npm/node_modules/mervolt');
    fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'lib'), { recursive: true });
    fs.copyFileSync(path.join(root, 'npm/launcher.sh'), path.join(dir, 'bin/mervolt'));
    fs.copyFileSync(path.join(root, 'npm/run.js'), path.join(dir, 'lib/run.js'));
    const forms = [];
    for (const argv of [['sh', path.join(dir, 'bin/mervolt')], [process.execPath, path.join(dir, 'lib/run.js')]]) {
        const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8' });
        const m = /^\[mervolt\] no binary for ([a-z0-9]+-[a-z0-9]+):/.exec(r.stderr);
        if (r.status !== 1 || m === null) {
            fail(`the npm command without its package: status ${r.status}, ${JSON.stringify(r.stderr)}`);
            continue;
        }
        forms.push(r.stderr.trimEnd().split(m[1]).join('{PLATFORM}'));
    }
    // The line for a machine without node cannot be made here: it is taken
    // from the command as written.
    const tail = 'the WebAssembly build runs here under node, which is not on the PATH';
    if (!fs.readFileSync(path.join(root, 'npm/launcher.sh'), 'utf8').includes(`$platform: ${tail}`)) {
        fail(`npm/launcher.sh no longer says: ${tail}`);
    }
    return [...forms, `[mervolt] no binary for {PLATFORM}: ${tail}`];
}

// Each message a document shows is one that mervolt, or its npm command,
// writes; each option of a mervolt command it shows is one --help lists.
const messages = [...checked, ...launcherForms()].map(shown);
const command = /(?:^|[\s"'(/])mervolt((?:\s+[^\s"'&|;)]+)*)/g;
for (const [name, text] of markdown) {
    for (const line of codeOf(text)) {
        if (line.startsWith('[mervolt] ') && !messages.some((p) => p.test(line))) {
            fail(`${name} shows a message that mervolt does not write: ${line}`);
        }
        for (const m of line.matchAll(command)) {
            const args = m[1].trim().split(/\s+/);
            for (let i = 0; i < args.length && args[i].startsWith('--'); i++) {
                if (!options.has(args[i]) && !options.has(args[i].replace(/=.*/, '='))) {
                    fail(`${name} gives mervolt an option that --help does not list: ${line}`);
                }
                // Its value, where it is spelt "--NAME VALUE".
                i += options.has(`${args[i]}=`) ? 1 : 0;
            }
        }
    }
}

// The README's bundle is the one mervolt writes from the files it describes.
const readme = markdown.get('README.md');
const example = /`mervolt all\.js web\/ \.js` writes:\n\n```\n([^`]*)\n```/.exec(readme);
fs.mkdirSync(path.join(work, 'web'));
fs.writeFileSync(path.join(work, 'web/a.js'), 'one();\n');
fs.writeFileSync(path.join(work, 'web/b.js'), 'two();');
const made = run(['all.js', 'web/', '.js']);
const bundle = fs.existsSync(path.join(work, 'all.js')) ? fs.readFileSync(path.join(work, 'all.js'), 'latin1') : '';
if (example === null) {
    fail('README.md shows no bundle of mervolt all.js web/ .js');
} else if (made.status !== 0 || bundle !== example[1]) {
    fail(`README.md shows the bundle ${JSON.stringify(example[1])}, mervolt wrote ${JSON.stringify(bundle)}`);
}

// Links: to a file of the tree, and to a heading there where they name one.
// What the npm package ships links only to what it ships, or to a URL.
const files = JSON.parse(fs.readFileSync(path.join(root, 'npm/mervolt.json.in'), 'utf8')).files;
const shipped = (file) => files.some((f) => (f.endsWith('/') ? file.startsWith(f) : file === f));
const slug = (heading) => heading.toLowerCase().replace(/[^a-z0-9 -]/g, '').replace(/ /g, '-');
for (const [name, text] of markdown) {
    for (const m of text.matchAll(/\]\(([^)\s]+)\)/g)) {
        if (/^[a-z]+:/.test(m[1])) {
            continue;
        }
        const [file, anchor] = m[1].split('#');
        const target = file === '' ? name : path.posix.normalize(path.posix.join(path.posix.dirname(name), file));
        if (!fs.existsSync(path.join(root, target))) {
            fail(`${name} links to ${m[1]}, which is not in the tree`);
            continue;
        }
        if (shipped(name) && !shipped(target)) {
            fail(`${name} is in the npm package, but ${target}, which it links to, is not`);
        }
        if (anchor !== undefined && target.endsWith('.md')) {
            const headings = [...fs.readFileSync(path.join(root, target), 'utf8').matchAll(/^#+ (.*)$/gm)];
            if (!headings.some((hd) => slug(hd[1]) === anchor)) {
                fail(`${name} links to ${m[1]}, but ${target} has no such heading`);
            }
        }
    }
}
// Every guide is named in the manual's SEE ALSO, and linked from the README.
for (const guide of guides) {
    if (!man.includes(path.basename(guide))) {
        fail(`the manual does not name ${guide}`);
    }
    if (!readme.includes(`](${guide})`)) {
        fail(`README.md does not link to ${guide}`);
    }
}
process.exit(failures === 0 ? 0 : 1);
