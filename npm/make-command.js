'use strict';
// Writes the mervolt package's command, bin/mervolt.cmd: one file that POSIX
// shells run as launcher.sh and cmd runs as launcher.bat, since npm links the
// same file on every system.
//   node npm/make-command.js LAUNCHER_SH LAUNCHER_BAT OUT
//
// Its first line does three jobs:
// - "#!/bin/sh" and 4,200 blanks, then "2>nul" and U+2028. Linux reads only
//   the first 256 bytes of a "#!" line and drops the blanks it ends on, so it
//   runs the file with /bin/sh alone, as execve callers (python, Go) need. A
//   kernel that reads further refuses the line as too long (macOS 512 bytes,
//   FreeBSD a page), and shells then run the file with sh.
// - npm's Windows shim writer takes a "#!" line's program for the shim to
//   start; /bin/sh is not there, and cmd answers 9009. Its pattern cannot
//   match past U+2028 (a line terminator to JavaScript), so it writes shims
//   that start the .cmd itself instead.
// - cmd runs the line as an unknown command; "2>nul" drops its complaint.
// The second line is a label to cmd and, to sh, a here-document that skips
// the batch lines up to "::".
const fs = require('fs');

const [sh, bat, out] = process.argv.slice(2);
if (!out) {
    console.error('usage: node make-command.js LAUNCHER_SH LAUNCHER_BAT OUT');
    process.exit(2);
}
const script = fs.readFileSync(sh, 'utf8');
const shebang = '#!/bin/sh\n';
if (!script.startsWith(shebang)) {
    console.error(`${sh} does not start with ${JSON.stringify(shebang)}`);
    process.exit(1);
}
const batch = fs.readFileSync(bat, 'utf8').replace(/\r?\n/g, '\r\n');
if (/^::\r?$/m.test(batch)) {
    console.error(`${bat} holds a line "::", which would end the here-document early`);
    process.exit(1);
}
const first = `#!/bin/sh${' '.repeat(4200)}2>nul \u2028\r\n`;
const text = `${first}:<<'::'\n${batch}::\n${script.slice(shebang.length)}`;
fs.writeFileSync(out, text, { mode: 0o755 });
fs.chmodSync(out, 0o755);
