// Writes COUNT TypeScript modules of about 20-120 lines each into SRC_DIR,
// and SRC_DIR.tsconfig.json, which compiles them with --sourceMap into
// OUT_DIR, which mirrors SRC_DIR; the same seed gives the same files:
//   node make_corpus.js SRC_DIR OUT_DIR COUNT [nested]
// With "nested", the modules are spread over 100 directories three levels
// down (SRC_DIR/lA/lB/lC/).
// The modules mix what a project holds (classes, functions, interfaces,
// enums, arrow functions, generics), with names of their own, so that tsc's
// maps have segments of every kind and lines that it leaves unmapped.
'use strict';

const fs = require('fs');
const path = require('path');

const [srcDir, outDir, countArg, layout] = process.argv.slice(2);
const nested = layout === 'nested';
const count = Number(countArg);
if (!srcDir || !outDir || !(count > 0)) {
    console.error('usage: node make_corpus.js SRC_DIR OUT_DIR COUNT');
    process.exit(2);
}

// The corpus is the same on every run.
const { random, between, pick } = require('./seeded.js').seeded(0x6d657276);

const words = ['order', 'user', 'cart', 'price', 'token', 'session', 'route', 'event', 'item',
    'query', 'cache', 'layout', 'theme', 'widget', 'report', 'invoice', 'stock', 'review'];
const verbs = ['load', 'save', 'format', 'check', 'merge', 'sort', 'render', 'parse', 'count'];
const cap = (s) => s[0].toUpperCase() + s.slice(1);

function anInterface(id) {
    const name = `${cap(pick(words))}Shape${id}`;
    const fields = Array.from({ length: between(2, 5) }, (_, i) =>
        `    ${pick(words)}${i}${random() < 0.3 ? '?' : ''}: ${pick(['string', 'number', 'boolean', 'string[]'])};`);
    return { name, lines: [`export interface ${name} {`, ...fields, '}'] };
}

function anEnum(id) {
    const name = `${cap(pick(words))}Kind${id}`;
    const members = Array.from({ length: between(2, 4) }, (_, i) => `    ${cap(pick(words))}${i} = ${i * 10},`);
    return [`export enum ${name} {`, ...members, '}'];
}

function aFunction(id, shape) {
    const name = `${pick(verbs)}${cap(pick(words))}${id}`;
    const body = Array.from({ length: between(2, 8) }, (_, i) => pick([
        `    const v${i} = input.length * ${between(2, 9)} + ${i};`,
        `    if (input.length > ${between(1, 40)}) {\n        return [];\n    }`,
        `    const t${i} = input.map((x) => ({ ...x, ${pick(words)}: ${i} }));`,
        `    for (let k = 0; k < ${between(2, 5)}; k++) {\n        input = input.slice(k);\n    }`,
        `    const label${i} = \`${pick(words)}-\${input.length}-${i}\`;`,
    ]));
    return [
        `export function ${name}<T extends ${shape}>(input: T[]): T[] {`,
        ...body,
        '    return input.filter((x) => x !== undefined);',
        '}',
    ];
}

function aClass(id, shape) {
    const name = `${cap(pick(words))}${cap(pick(verbs))}er${id}`;
    const lines = [
        `export class ${name} {`,
        `    private readonly items: ${shape}[] = [];`,
        `    static created = 0;`,
        `    constructor(public readonly label: string, private limit = ${between(5, 50)}) {`,
        `        ${name}.created++;`,
        '    }',
    ];
    for (let m = between(1, 4); m > 0; m--) {
        const method = `${pick(verbs)}${cap(pick(words))}${m}`;
        lines.push(
            `    ${method}(item: ${shape}): number {`,
            '        if (this.items.length >= this.limit) {',
            `            throw new Error(\`${name}.${method}: full at \${this.limit}\`);`,
            '        }',
            '        this.items.push(item);',
            '        return this.items.length;',
            '    }');
    }
    lines.push('    get size(): number {', '        return this.items.length;', '    }', '}');
    return lines;
}

function aConst(id) {
    return [`export const ${pick(words)}Limit${id} = (n: number): number => Math.min(n, ${between(1, 999)});`];
}

function aModule(index) {
    const id = index.toString(36);
    const target = between(20, 115);
    const shape = anInterface(id);
    const lines = [`// Module ${index}: ${pick(words)} handling.`, ...shape.lines, ''];
    let part = 0;
    while (lines.length < target) {
        const pid = `${id}_${part++}`;
        let chunk = pick([aFunction, aFunction, aClass, anEnum, aConst])(pid, shape.name)
            .flatMap((l) => l.split('\n'));
        if (lines.length + chunk.length > target + 5) {
            chunk = aConst(pid); // one line, to end near the target
        }
        lines.push(...chunk, '');
    }
    return lines.join('\n');
}

fs.mkdirSync(srcDir, { recursive: true });
const width = String(count - 1).length;
for (let i = 0; i < count; i++) {
    const dir = nested ? path.join(srcDir, `l${i % 5}`, `l${Math.floor(i / 5) % 4}`,
        `l${Math.floor(i / 20) % 5}`) : srcDir;
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `m${String(i).padStart(width, '0')}.ts`), aModule(i));
}
// tsc emits without type-checking: the benchmark needs its output only.
const config = {
    include: [path.resolve(srcDir, nested ? '**/*.ts' : '*.ts')],
    compilerOptions: {
        target: 'es2020',
        module: 'es2020',
        sourceMap: true,
        noCheck: true,
        types: [],
        rootDir: path.resolve(srcDir),
        outDir: path.resolve(outDir),
    },
};
fs.writeFileSync(`${path.resolve(srcDir)}.tsconfig.json`, JSON.stringify(config, null, 2));
