// Every relative link of an unpacked npm package's Markdown (the README and
// doc/*.md) leads to a file in the package: the registry's page shows the
// README, and a link outside the package is broken there.
//
// node check-package-links.js PACKAGE_DIR
'use strict';
const fs = require('fs');
const path = require('path');

const pkg = process.argv[2];
const docs = fs.readdirSync(path.join(pkg, 'doc')).filter((f) => f.endsWith('.md'));
let broken = 0;
for (const doc of ['README.md', ...docs.map((f) => `doc/${f}`)]) {
    for (const m of fs.readFileSync(path.join(pkg, doc), 'utf8').matchAll(/\]\(([^)\s]+)\)/g)) {
        const file = m[1].split('#')[0];
        if (/^[a-z]+:/.test(m[1]) || file === '') {
            continue;
        }
        if (!fs.existsSync(path.join(pkg, path.dirname(doc), file))) {
            console.log(`${doc} links to ${m[1]}, which the package does not ship`);
            broken++;
        }
    }
}
process.exit(broken === 0 ? 0 : 1);
