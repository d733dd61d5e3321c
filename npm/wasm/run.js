'use strict';
// The runner of mervolt.wasm: `node run.js ARGS...` runs the tool with ARGS
// and exits with its status. It owns the host side of the module: WASI with
// `/` (and on Windows each drive) preopened, and the imports of module
// "mervolt": the working directory, directory listings, the set of temporary
// files, and the watch. The module runs in a worker thread, compiled once and
// instantiated once (node 20 crashes when a process instantiates WASI
// modules again). The main thread removes the temporary files on a signal,
// runs fs.watch, and queues its events where the worker waits for them.
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const windows = process.platform === 'win32';

// wasi-libc's errno values; any other cause is EIO.
const ERRNO = {
    EACCES: 2, EBADF: 8, EEXIST: 20, EINVAL: 28, EIO: 29, EISDIR: 31, ELOOP: 32, EMFILE: 33,
    ENAMETOOLONG: 37, ENOENT: 44, ENOMEM: 48, ENOSPC: 51, ENOSYS: 52, ENOTDIR: 54, EPERM: 63,
};
const errno = (err) => -(ERRNO[err && err.code] || ERRNO.EIO);

// The shared control words (Int32Array indexes).
const REQUEST = 0; // 0 idle, 1 a request from the worker is pending, 2 its reply is ready
const REPLY = 1;
const HEAD = 2; // event queue: where the worker reads next
const TAIL = 3; // where the main thread writes next
const USED = 4; // bytes queued
const LOST = 5; // 1 once an event did not fit
const EVENTS = 6; // bumped on each event, what the worker waits on
const STOPPING = 7; // 1 once a signal came: no new temporary file
const CONTROL_WORDS = 8;

const QUEUE_BYTES = 1 << 20;
const TEMP_SLOTS = 32;
const TEMP_SLOT_BYTES = 8192; // the length, then the path's bytes

// ---- Paths between WASI and the host ----

// `/c/x/y` -> `C:\x\y` on Windows; elsewhere the bytes as they are.
function hostPath(bytes) {
    if (!windows) {
        return Buffer.from(bytes);
    }
    const p = Buffer.from(bytes).toString('utf8');
    const drive = /^\/([A-Za-z])(\/|$)/.exec(p);
    const rest = drive ? p.slice(2) || '\\' : p;
    return Buffer.from((drive ? drive[1].toUpperCase() + ':' : '') + rest.replace(/\//g, '\\'));
}

// `C:\x\y` -> `/c/x/y`.
function wasiPath(p) {
    if (!windows) {
        return p;
    }
    const drive = /^([A-Za-z]):[\\/]?/.exec(p);
    const rest = (drive ? p.slice(drive[0].length) : p).replace(/\\/g, '/');
    return drive ? '/' + drive[1].toLowerCase() + (rest ? '/' + rest : '') : rest;
}

function preopens() {
    if (!windows) {
        return { '/': '/' };
    }
    const dirs = {};
    for (let c = 65; c <= 90; c++) {
        const root = String.fromCharCode(c) + ':\\';
        if (fs.existsSync(root)) {
            dirs['/' + String.fromCharCode(c + 32)] = root;
        }
    }
    return dirs;
}

// ---- Main thread ----

function main() {
    const args = process.argv.slice(2);
    const file = path.join(__dirname, 'mervolt.wasm');
    let bytes;
    try {
        bytes = fs.readFileSync(file);
    } catch (err) {
        fs.writeSync(2, `[mervolt] cannot read ${file}: ${err.message}\n`);
        process.exit(1);
    }
    const shared = {
        control: new Int32Array(new SharedArrayBuffer(4 * CONTROL_WORDS)),
        queue: new Uint8Array(new SharedArrayBuffer(QUEUE_BYTES)),
        temps: new SharedArrayBuffer(TEMP_SLOTS * TEMP_SLOT_BYTES),
    };
    // Only a watch needs the worker, to wait for events while this thread
    // takes them. A worker's start costs about 45 ms, a third of a small
    // run, so every other run is made on this thread.
    if (!args.includes('--watch')) {
        inProcess(file, bytes, args, shared);
        return;
    }
    // The module writes to descriptors 0-2 itself. Left to node, a worker's
    // stdio would be piped into process.stdout and process.stderr, whose
    // making turns a pipe non-blocking for every process sharing it: the
    // module's writes would then fail once the pipe is full. So neither is
    // ever made here; messages go out with fs.writeSync.
    const worker = new Worker(__filename, {
        workerData: { ...shared, args },
        stdout: true,
        stderr: true,
    });
    // Compiled while the worker starts.
    WebAssembly.compile(bytes).then(
        (module) => worker.postMessage(module),
        (err) => cannotCompile(file, err));
    serve(worker, shared);
}

function cannotCompile(file, err) {
    fs.writeSync(2, `[mervolt] cannot compile ${file}: ${err.message}\n`);
    process.exit(1);
}

// A run on this thread. A signal cannot stop the module here: its handler
// runs once the module has returned, when the build in progress is whole and
// its temporary file renamed or removed; the run then ends as the signal
// would have ended it. Without a handler the signal would end the process
// at once and leave that file behind.
function inProcess(file, bytes, args, shared) {
    let signalled = null;
    for (const name of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
        process.on(name, () => {
            signalled = signalled || name;
        });
    }
    let module;
    try {
        module = new WebAssembly.Module(bytes);
    } catch (err) {
        cannotCompile(file, err);
    }
    let status;
    try {
        status = start(module, args, shared);
    } catch (err) {
        // A trap (the module's abort, or a fault) ends the run as an abort would.
        removeTemps(shared.temps);
        fs.writeSync(2, `[mervolt] ${err && err.message ? err.message : err}\n`);
        process.exit(134);
    }
    // One turn of the event loop lets a signal that came during the run in.
    setImmediate(() => {
        if (signalled === null) {
            process.exit(status);
        }
        endBySignal(signalled);
    });
}

// Ends the process as the signal NAME would have ended the native tool: a
// shell sees 128 + its number.
function endBySignal(name) {
    if (windows) {
        process.exit(128 + { SIGHUP: 1, SIGINT: 2, SIGTERM: 15 }[name]);
    }
    process.removeAllListeners(name);
    process.kill(process.pid, name);
}

// The worker's requests, its end, and the signals.
function serve(worker, shared) {
    const watches = new Map();
    let stopping = false;
    // However the module ends, no temporary file of its stays.
    const exit = (status) => {
        removeTemps(shared.temps);
        process.exit(status);
    };
    worker.on('message', (m) => {
        if (m.exit !== undefined) {
            exit(m.exit);
        }
        const result = m.op === 'add' ? watchAdd(watches, m, shared) : watchRemove(watches, m.id);
        reply(shared.control, result);
    });
    // A trap (the module's abort, or a fault) ends the run as an abort would.
    worker.on('error', (err) => {
        if (!stopping) {
            fs.writeSync(2, `[mervolt] ${err && err.message ? err.message : err}\n`);
            exit(134);
        }
    });
    worker.on('exit', (code) => stopping || exit(code));
    for (const name of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
        process.on(name, () => {
            if (!stopping) {
                stopping = true;
                stop(worker, shared, name);
            }
        });
    }
}

function reply(control, value) {
    Atomics.store(control, REPLY, value);
    Atomics.store(control, REQUEST, 2);
    Atomics.notify(control, REQUEST);
}

// A signal: no new temporary file, the worker stopped, every temporary file
// removed, then the signal raised again, to end the process as it would have
// ended the native tool. A worker blocked in a
// system call (a read from a FIFO) cannot be stopped, and would hold up
// process.exit: after a short wait the process ends without it.
function stop(worker, shared, name) {
    Atomics.store(shared.control, STOPPING, 1);
    removeTemps(shared.temps);
    let done = false;
    const end = () => {
        if (done) {
            return;
        }
        done = true;
        removeTemps(shared.temps);
        endBySignal(name);
    };
    worker.terminate().then(end, end);
    setTimeout(end, 200).unref();
}

function removeTemps(temps) {
    const lengths = new Int32Array(temps);
    const bytes = new Uint8Array(temps);
    for (let i = 0; i < TEMP_SLOTS; i++) {
        const at = i * TEMP_SLOT_BYTES;
        const len = Atomics.load(lengths, at / 4);
        if (len > 0) {
            try {
                fs.unlinkSync(hostPath(bytes.subarray(at + 4, at + 4 + len)));
            } catch {
                // Not made yet, or renamed into place already.
            }
        }
    }
}

// ---- The watch (main thread) ----

let lastWatchId = 0;

// One watch: fs.watch on the directory, recursive where the OS does that
// reliably; on Linux one watcher per directory below it, added as new ones
// appear.
function watchAdd(watches, m, shared) {
    // Each watched path ends in a separator: an event on the directory
    // itself then comes without a name.
    let root = hostPath(m.path);
    const last = root[root.length - 1];
    if (root.length > 0 && last !== 0x2f && last !== 0x5c) {
        root = Buffer.concat([root, Buffer.from(windows ? '\\' : '/')]);
    }
    try {
        if (!fs.statSync(root).isDirectory()) {
            return -ERRNO.ENOTDIR;
        }
    } catch (err) {
        return errno(err);
    }
    const w = { id: ++lastWatchId, root, recursive: m.recursive, watchers: new Map() };
    const push = (name) => pushEvent(shared, w.id, name);
    const perDirectory = m.recursive && process.platform === 'linux';
    try {
        if (perDirectory) {
            watchTree(w, '', push);
        } else {
            watchDir(w, '', { recursive: m.recursive }, push);
        }
    } catch (err) {
        closeWatch(w);
        return errno(err);
    }
    watches.set(w.id, w);
    return w.id;
}

function watchRemove(watches, id) {
    const w = watches.get(id);
    if (w) {
        closeWatch(w);
        watches.delete(id);
    }
    return 0;
}

function closeWatch(w) {
    for (const watcher of w.watchers.values()) {
        watcher.close();
    }
    w.watchers.clear();
}

// `rel`: the directory's path below the watched one, '' or ending in '/'.
function watchDir(w, rel, options, push) {
    const dir = rel ? join(w.root, rel) : w.root;
    const watcher = fs.watch(dir, { ...options, encoding: 'buffer', persistent: false });
    watcher.on('change', (type, name) => {
        // No name: the directory itself.
        let entry = Buffer.from(name && name.length > 0 ? rel : rel.slice(0, -1), 'latin1');
        if (name && name.length > 0) {
            entry = Buffer.concat([entry, name]);
        }
        if (windows) {
            entry = Buffer.from(entry.toString('utf8').replace(/\\/g, '/'));
        }
        push(entry);
        if (w.recursive && process.platform === 'linux' && name && name.length > 0) {
            followEntry(w, entry.toString('latin1'), push);
        }
    });
    // A directory removed ends its watcher; its parent's event tells of it.
    watcher.on('error', () => closeRel(w, rel));
    w.watchers.set(rel, watcher);
}

// Paths are kept as latin1 strings: one character per byte, any byte.
function join(root, rel) {
    return Buffer.concat([root, Buffer.from(rel, 'latin1')]);
}

// Linux: the directory at `rel` and every one below it, each watched.
function watchTree(w, rel, push) {
    if (w.watchers.has(rel)) {
        return;
    }
    watchDir(w, rel, {}, push);
    const dir = rel ? join(w.root, rel) : w.root;
    let entries = [];
    try {
        entries = fs.readdirSync(dir, { withFileTypes: true, encoding: 'buffer' });
    } catch {
        return; // gone again: its parent tells
    }
    for (const e of entries) {
        if (e.isDirectory()) {
            watchTree(w, rel + e.name.toString('latin1') + '/', push);
        }
    }
}

// Linux: an entry that changed below a recursive watch: a new directory is
// watched with all it holds, a vanished one is no longer.
function followEntry(w, entryRel, push) {
    let isDir = false;
    try {
        isDir = fs.lstatSync(join(w.root, entryRel)).isDirectory();
    } catch {
        // gone
    }
    const rel = entryRel + '/';
    if (isDir) {
        try {
            watchTree(w, rel, push);
        } catch {
            // Cannot be watched (gone again, or a limit): the module's next
            // listing finds what it holds.
            push(Buffer.from(entryRel, 'latin1'));
        }
    } else {
        closeRel(w, rel);
    }
}

function closeRel(w, rel) {
    for (const [r, watcher] of w.watchers) {
        if (r !== '' && r.startsWith(rel)) {
            watcher.close();
            w.watchers.delete(r);
        }
    }
}

// Queues the record `id`, `name`, NUL, whole or not at all; what does not
// fit is lost, and the worker is told so.
function pushEvent({ control, queue }, id, name) {
    const len = 4 + name.length + 1;
    if (Atomics.load(control, USED) + len > QUEUE_BYTES) {
        Atomics.store(control, LOST, 1);
    } else {
        const record = Buffer.alloc(len);
        record.writeInt32LE(id, 0);
        name.copy(record, 4);
        let tail = Atomics.load(control, TAIL);
        for (const byte of record) {
            queue[tail] = byte;
            tail = (tail + 1) % QUEUE_BYTES;
        }
        Atomics.store(control, TAIL, tail);
        Atomics.add(control, USED, len);
    }
    Atomics.add(control, EVENTS, 1);
    Atomics.notify(control, EVENTS);
}

// ---- Worker thread: the module and its imports ----

function worker() {
    const { args, ...shared } = workerData;
    parentPort.once('message', (module) => parentPort.postMessage({ exit: start(module, args, shared) }));
}

// Instantiates the module with WASI and the host's imports, and runs it to
// its end: its exit status.
function start(module, args, shared) {
    // node:wasi says on loading that it is experimental: no line of the tool's.
    const emitWarning = process.emitWarning;
    process.emitWarning = () => {};
    const { WASI } = require('node:wasi');
    process.emitWarning = emitWarning;
    // node 20 calls WASI's functions from wasm as V8 "fast API" calls, in
    // which no garbage collection may run; but WASI's own allocations report
    // to V8 and start one once the module's memory is large (a 90 MiB
    // source): the process then aborts, or its heap is corrupted. Set here,
    // as the imports are bound, not at the start: a changed flag makes every
    // thread started after it compile node's own code afresh.
    v8.setFlagsFromString('--no-turbo-fast-api-calls');
    const wasi = new WASI({
        version: 'preview1',
        args: ['mervolt', ...args],
        env: process.env,
        preopens: preopens(),
        returnOnExit: true,
    });
    let memory;
    const bytes = () => new Uint8Array(memory.buffer);
    const host = imports(shared, bytes);
    const instance = new WebAssembly.Instance(module, {
        wasi_snapshot_preview1: wasi.wasiImport,
        mervolt: host,
    });
    memory = instance.exports.memory;
    return wasi.start(instance);
}

// Asks the main thread and waits for its answer.
function request(control, message) {
    Atomics.store(control, REQUEST, 1);
    parentPort.postMessage(message);
    while (Atomics.load(control, REQUEST) === 1) {
        Atomics.wait(control, REQUEST, 1);
    }
    const value = Atomics.load(control, REPLY);
    Atomics.store(control, REQUEST, 0);
    return value;
}

// Writes `data` at `buf` when it fits `cap`; returns its length either way.
function put(bytes, buf, cap, data) {
    if (data.length <= cap) {
        bytes().set(data, buf);
    }
    return data.length;
}

function imports({ control, queue, temps }, bytes) {
    const text = (ptr, len) => bytes().slice(ptr, ptr + len);
    let kept = null; // the listing too big for the last call's buffer
    return {
        cwd(buf, cap) {
            return put(bytes, buf, cap, Buffer.from(wasiPath(process.cwd())));
        },
        windows() {
            return windows ? 1 : 0;
        },
        list_dir(ptr, len, buf, cap) {
            const p = text(ptr, len);
            let listing;
            if (kept && kept.path.equals(p)) {
                listing = kept.listing;
            } else {
                try {
                    const options = { withFileTypes: true, encoding: 'buffer' };
                    listing = records(fs.readdirSync(hostPath(p), options));
                } catch (err) {
                    kept = null;
                    return errno(err);
                }
            }
            kept = listing.length > cap ? { path: Buffer.from(p), listing } : null;
            return put(bytes, buf, cap, listing);
        },
        temp_begin(ptr, len) {
            while (Atomics.load(control, STOPPING) === 1) {
                Atomics.wait(control, STOPPING, 1); // until the thread is stopped
            }
            return tempBegin(temps, text(ptr, len));
        },
        temp_end(ptr, len) {
            tempEnd(temps, text(ptr, len));
        },
        watch_add(ptr, len, recursive) {
            const message = { op: 'add', path: text(ptr, len), recursive: recursive !== 0 };
            return request(control, message);
        },
        watch_remove(id) {
            request(control, { op: 'remove', id });
        },
        watch_wait(timeout, buf, cap) {
            return watchWait(control, queue, bytes, timeout, buf, cap);
        },
    };
}

const TYPES = (e) => (e.isFile() ? 1 : e.isDirectory() ? 2 : e.isSymbolicLink() ? 3 : 4);

// Type byte, name, NUL, for each entry.
function records(entries) {
    let total = 0;
    for (const e of entries) {
        total += e.name.length + 2;
    }
    const out = Buffer.allocUnsafe(total);
    let at = 0;
    for (const e of entries) {
        out[at++] = TYPES(e);
        at += e.name.copy(out, at);
        out[at++] = 0;
    }
    return out;
}

function tempBegin(temps, p) {
    const lengths = new Int32Array(temps);
    const slots = new Uint8Array(temps);
    if (p.length === 0 || p.length > TEMP_SLOT_BYTES - 4) {
        return -ERRNO.ENOMEM;
    }
    for (let i = 0; i < TEMP_SLOTS; i++) {
        const at = i * TEMP_SLOT_BYTES;
        if (Atomics.load(lengths, at / 4) === 0) {
            slots.set(p, at + 4);
            Atomics.store(lengths, at / 4, p.length); // the path is whole before it counts
            return 0;
        }
    }
    return -ERRNO.ENOMEM;
}

function tempEnd(temps, p) {
    const lengths = new Int32Array(temps);
    const slots = Buffer.from(temps);
    for (let i = 0; i < TEMP_SLOTS; i++) {
        const at = i * TEMP_SLOT_BYTES;
        const len = Atomics.load(lengths, at / 4);
        if (len === p.length && slots.subarray(at + 4, at + 4 + len).equals(p)) {
            Atomics.store(lengths, at / 4, 0);
            return;
        }
    }
}

// Blocks until an event is queued or `timeout` ms passed (-1: no limit);
// copies whole records while they fit. -1: events were lost.
function watchWait(control, queue, bytes, timeout, buf, cap) {
    const deadline = timeout < 0 ? Infinity : Date.now() + timeout;
    for (;;) {
        const seen = Atomics.load(control, EVENTS);
        if (Atomics.load(control, LOST) === 1) {
            drop(control, Atomics.load(control, USED));
            Atomics.store(control, LOST, 0);
            return -1;
        }
        if (Atomics.load(control, USED) > 0) {
            return takeRecords(control, queue, bytes, buf, cap);
        }
        const left = deadline - Date.now();
        if (left <= 0) {
            return 0;
        }
        Atomics.wait(control, EVENTS, seen, left === Infinity ? undefined : left);
    }
}

function drop(control, n) {
    Atomics.store(control, HEAD, (Atomics.load(control, HEAD) + n) % QUEUE_BYTES);
    Atomics.sub(control, USED, n);
}

function takeRecords(control, queue, bytes, buf, cap) {
    const used = Atomics.load(control, USED);
    const head = Atomics.load(control, HEAD);
    const at = (i) => queue[(head + i) % QUEUE_BYTES];
    let end = 0; // the records taken so far
    for (let i = 4; i < used; i++) {
        if (at(i) !== 0) {
            continue;
        }
        if (i + 1 > cap) {
            break;
        }
        end = i + 1;
        i += 4; // past the next record's id
    }
    if (end === 0) {
        // One record larger than the whole buffer: lost, and said so.
        drop(control, used);
        return -1;
    }
    const out = bytes();
    for (let i = 0; i < end; i++) {
        out[buf + i] = at(i);
    }
    drop(control, end);
    return end;
}

if (isMainThread) {
    main();
} else {
    worker();
}
