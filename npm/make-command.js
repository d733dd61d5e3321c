'use strict';
// Writes the mervolt package's command: bin/mervolt, which POSIX shells and
// Linux run (launcher.sh), and bin/mervolt.cmd beside it, which cmd runs
// (launcher.cmd) when asked for bin\mervolt, a name without an extension.
//   node npm/make-command.js LAUNCHER_SH LAUNCHER_CMD BIN_DIR
//
// bin/mervolt's first line is "#!/bin/sh", 4,200 blanks, and U+2028:
// - Linux reads only the first 256 bytes of a "#!" line and drops the blanks
//   it ends on, so it runs the file with /bin/sh alone, as execve callers
//   (python, Go) need. A kernel that reads further refuses the line as too
//   long (macOS 512 bytes, FreeBSD a page), and shells then run the file
//   with sh.
// - npm's and pnpm's shim writers take a "#!" line's program for their shims
//   to start: on Windows /bin/sh is not there, and cmd answers 9009. Their
//   pattern cannot match past U+2028 (a line terminator to JavaScript), so
//   they write shims that start bin/mervolt itself instead: cmd and
//   PowerShell then find bin\mervolt.cmd, Git Bash runs the file with sh.
const fs = require('fs');
const path = require('path');

const [sh, cmd, binDir] = process.argv.slice(2);
if (!binDir) {
    console.error('usage: node make-command.js LAUNCHER_SH LAUNCHER_CMD BIN_DIR');
    process.exit(2);
}
const script = fs.readFileSync(sh, 'utf8');
const shebang = '#!/bin/sh\n';
if (!script.startsWith(shebang)) {
    console.error(`${sh} does not start with ${JSON.stringify(shebang)}`);
    process.exit(1);
}
const first = `#!/bin/sh${' '.repeat(4200)}\u2028\n`;
fs.mkdirSync(binDir, { recursive: true });
for (const [name, text] of [
    ['mervolt', first + script.slice(shebang.length)],
    ['mervolt.cmd', fs.readFileSync(cmd, 'utf8').replace(/\r?\n/g, '\r\n')],
]) {
    const out = path.join(binDir, name);
    fs.writeFileSync(out, text);
    fs.chmodSync(out, 0o755);
}
