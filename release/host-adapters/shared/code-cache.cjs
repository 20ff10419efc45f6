// The hook's own modules, compiled once. Node's CommonJS loader resolves,
// reads, parses and compiles every module of a hook's road on every run:
// milliseconds of each run, the same every time. This loader loads the
// adapter's own files (the ones beside it) itself and hands V8 the code it
// compiled for them in an earlier run, kept in the data directory
// (host-adapters/code-cache/, private like every other file of the
// adapters), so that V8 skips parsing and compiling what it already did.
//
// Nothing is read from the cache before the data directory is checked
// (check, which the hook's entry calls first): the modules that check it are
// compiled from source. A kept entry is used only for the file it was made
// from (its device, inode, size, modification and change times) and only by
// the node that made it (the cache file's name holds node's version, its
// architecture and its options); V8 refuses data of another version or other
// flags itself, and the loader takes an entry only when its code matches the
// checksum kept with it (damaged code is compiled again from source, and the
// cache rebuilt). At exit, a run that compiled anything from source, or took
// a road no run kept (another set of modules: another event), writes the
// cache again, in a temporary file renamed over the old one once it is on
// disk, so that a reader finds the old cache or the new one, whole.
'use strict';
const {
    closeSync, constants, fstatSync, fsyncSync, lstatSync, openSync, readdirSync, readFileSync, readSync, renameSync, statSync, unlinkSync,
    writeSync,
} = require('node:fs');
const { basename, dirname, join } = require('node:path');
const { Script } = require('node:vm');

const { O_CREAT, O_EXCL, O_NOFOLLOW, O_NONBLOCK, O_RDONLY, O_WRONLY } = constants;

const cacheMagic = 'nimbra-code-cache 2\n';
// The largest cache read, and the most entries and roads it keeps.
const cacheLimitBytes = 16 * 1024 * 1024;
const entryLimit = 64;
const roadLimit = 16;

// What the cache file of this node is called: the same node with the same
// options finds it again; another finds its own.
function cacheName() {
    let hash = 0x811c9dc5;
    for (const char of JSON.stringify([process.execArgv, process.env.NODE_OPTIONS ?? ''])) {
        hash ^= char.charCodeAt(0);
        hash = Math.imul(hash, 0x01000193) >>> 0;
    }
    return `${process.version}-${process.arch}-${hash.toString(16).padStart(8, '0')}.cache`;
}

// Which file a module's source was read from: a file changed in any way, or
// another file at the same path, is another source.
const identityOf = (st) => `${st.dev}:${st.ino}:${st.size}:${st.mtimeMs}:${st.ctimeMs}`;

// Whether st (of an lstat) is this user's and nobody else may change it.
const own = (st) => st.uid === process.geteuid() && (st.mode & 0o022) === 0;

// The kept cache of folder, a folder of this user's that nobody else may
// change (so nobody else can put a file in it, or swap one): its bytes, or
// null when the file is not this user's own plain file with no other name, of
// at most cacheLimitBytes. The file is opened once, without following a link
// and without waiting on it, and what is open is what is checked and read.
// Read with the calls a hook run makes anyway (the event's read): the first
// call a run makes of each of node's functions costs it that function's
// compile.
function readKept(folder) {
    let fd;
    try {
        fd = openSync(join(folder, cacheName()), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        const st = fstatSync(fd);
        if (!st.isFile() || st.size > cacheLimitBytes || !own(st) || st.nlink !== 1) return null;
        // One byte more than the file holds tells a file that grew.
        const bytes = Buffer.allocUnsafe(st.size + 1);
        let size = 0;
        for (let n; size < bytes.length && (n = readSync(fd, bytes, size, bytes.length - size, size)) > 0;) size += n;
        return size === st.size ? new Uint8Array(bytes.buffer, bytes.byteOffset, size) : null;
    } catch {
        // None kept (ENOENT) as almost always, or nothing to take.
        return null;
    } finally {
        if (fd !== undefined) closeSync(fd);
    }
}

// One step of the checksum: a rotation, the word, a multiplication by an
// odd number, each a one-to-one map of the sum.
const fold = (sum, word) => Math.imul(((sum << 5) | (sum >>> 27)) ^ word, 0x9e3779b1);

// The checksum of bytes (a Uint8Array) kept with each entry: V8 checks that
// kept code is for its source, version and flags, but in a release node not
// that the code itself is whole, and damaged code can crash the process.
// The 32-bit words are folded into eight sums in turn (eight independent
// chains, which node's interpreter runs about twice as fast as one), and the
// eight, the rest and the length into one: each step is one-to-one, so a
// change of any one word always changes the checksum, and of more words all
// but about once in 2^32. The 40-odd KiB a hook's road keeps cost a run
// about half a millisecond at most.
function checksum(bytes) {
    const aligned = bytes.byteOffset % 4 === 0 ? bytes : new Uint8Array(bytes);
    const count = aligned.length >>> 2;
    const words = new Int32Array(aligned.buffer, aligned.byteOffset, count);
    let s0 = 1, s1 = 2, s2 = 3, s3 = 4, s4 = 5, s5 = 6, s6 = 7, s7 = 8;
    const whole = count - (count % 8);
    for (let at = 0; at < whole; at += 8) {
        s0 = Math.imul(((s0 << 5) | (s0 >>> 27)) ^ words[at], 0x9e3779b1);
        s1 = Math.imul(((s1 << 5) | (s1 >>> 27)) ^ words[at + 1], 0x9e3779b1);
        s2 = Math.imul(((s2 << 5) | (s2 >>> 27)) ^ words[at + 2], 0x9e3779b1);
        s3 = Math.imul(((s3 << 5) | (s3 >>> 27)) ^ words[at + 3], 0x9e3779b1);
        s4 = Math.imul(((s4 << 5) | (s4 >>> 27)) ^ words[at + 4], 0x9e3779b1);
        s5 = Math.imul(((s5 << 5) | (s5 >>> 27)) ^ words[at + 5], 0x9e3779b1);
        s6 = Math.imul(((s6 << 5) | (s6 >>> 27)) ^ words[at + 6], 0x9e3779b1);
        s7 = Math.imul(((s7 << 5) | (s7 >>> 27)) ^ words[at + 7], 0x9e3779b1);
    }
    let sum = fold(fold(fold(fold(fold(fold(fold(fold(aligned.length | 0, s0), s1), s2), s3), s4), s5), s6), s7);
    for (let at = whole; at < count; at += 1) sum = fold(sum, words[at]);
    for (let at = count * 4; at < aligned.length; at += 1) sum = fold(sum, aligned[at]);
    return sum >>> 0;
}

// Whether a kept entry's code is as it was written; told once per entry.
function intact(entry) {
    entry.intact ??= checksum(entry.data) === entry.checksum;
    return entry.intact;
}

// A module's source as node's loader reads it (through a link, whoever owns
// it: the release copy may be the system's), with the stat taken before it
// was read: a file changed meanwhile is told by its next stat.
function readSource(path) {
    const st = statSync(path);
    return { text: readFileSync(path, 'utf8'), st };
}

// The header's length, in 8 hexadecimal digits behind the magic.
const lengthDigits = 8;
// The header is read as the event is, which a run decodes anyway.
let utf8 = null;

// The value of the hexadecimal digits of bytes from start to end, or -1.
function hexadecimal(bytes, start, end) {
    let value = 0;
    for (let at = start; at < end; at += 1) {
        const c = bytes[at];
        const digit = c >= 0x30 && c <= 0x39 ? c - 0x30 : c >= 0x61 && c <= 0x66 ? c - 0x57 : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The kept cache in bytes (a Uint8Array): {entries: Map(path -> {identity,
// data, checksum}), roads}, or null when it is not one this loader wrote,
// whole. An entry's code is checked against its checksum when it is taken
// (intact).
function parseCache(bytes) {
    const start = cacheMagic.length + lengthDigits;
    if (bytes.length < start) return null;
    for (let at = 0; at < cacheMagic.length; at += 1) if (bytes[at] !== cacheMagic.charCodeAt(at)) return null;
    const length = hexadecimal(bytes, cacheMagic.length, start);
    if (length < 0 || start + length > bytes.length) return null;
    const end = start + length;
    let header;
    try {
        utf8 ??= new TextDecoder('utf-8', { fatal: true });
        header = JSON.parse(utf8.decode(new Uint8Array(bytes.buffer, bytes.byteOffset + start, length)));
    } catch {
        return null;
    }
    if (!Array.isArray(header?.entries) || header.entries.length > entryLimit) return null;
    if (!Array.isArray(header.roads) || header.roads.length > roadLimit || !header.roads.every((road) => typeof road === 'string'))
        return null;
    const entries = new Map();
    let at = end;
    for (const entry of header.entries) {
        if (!Array.isArray(entry) || entry.length !== 4) return null;
        const [path, identity, size, sum] = entry;
        if (typeof path !== 'string' || typeof identity !== 'string' || !Number.isSafeInteger(size) || size < 0) return null;
        if (!Number.isSafeInteger(sum) || at + size > bytes.length) return null;
        entries.set(path, { identity, data: new Uint8Array(bytes.buffer, bytes.byteOffset + at, size), checksum: sum });
        at += size;
    }
    if (at !== bytes.length) return null;
    return { entries, roads: header.roads };
}

// The kept cache's bytes for entries and roads (parseCache reads them). The
// header is padded with spaces so that the code starts at a multiple of 8
// bytes, where the checksum reads it in place.
function formatCache(entries, roads) {
    const json = Buffer.from(JSON.stringify({
        entries: entries.map(([path, identity, data]) => [path, identity, data.length, checksum(data)]),
        roads,
    }), 'utf8');
    const pad = (8 - ((cacheMagic.length + lengthDigits + json.length) % 8)) % 8;
    const header = Buffer.concat([json, Buffer.alloc(pad, 0x20)]);
    return [Buffer.from(cacheMagic + header.length.toString(16).padStart(lengthDigits, '0'), 'latin1'), header,
        ...entries.map(([, , data]) => data)];
}

// The script of a module's source: inside the wrapper node's own loader
// puts around a module, on its first line, so that the module's lines keep
// their numbers.
function moduleScript(path, text, cachedData = undefined) {
    return new Script(`(function (exports, require, module, __filename, __dirname) {${text}\n})`, { filename: path, cachedData });
}

// A module loaded here: its script, where its source came from, and whether
// V8 took kept code for it.
class Loaded {
    // trusted: loaded once the data directory was checked, so kept at exit.
    constructor(path, identity, script, trusted, fromCache) {
        this.path = path;
        this.identity = identity;
        this.script = script;
        this.trusted = trusted;
        this.fromCache = fromCache;
        this.module = { exports: {}, filename: path, id: path, loaded: false };
    }
}

// The loader of one hook run: require loads the adapter's own modules (a
// name "./x.cjs" of this folder, from them or from the entry), anything else
// goes to node's require.
class CodeCache {
    // folder: where the adapter's modules are (this file's own).
    constructor(folder = __dirname) {
        this.folder = folder;
        this.modules = new Map();
        // The cache's folder once the data directory was checked, and what it kept.
        this.cacheFolder = null;
        this.dataDirectory = null;
        this.kept = null;
        this.outer = require;
        this.require = (name) => this.load(name);
    }

    load(name) {
        if (typeof name !== 'string' || !name.startsWith('./') || name.includes('/', 2)) return this.outer(name);
        const path = join(this.folder, name.slice(2));
        const known = this.modules.get(path);
        if (known) return known.module.exports;
        const source = readSource(path);
        const identity = identityOf(source.st);
        const entry = this.kept?.entries.get(path);
        const cachedData = entry?.identity === identity && intact(entry) ? entry.data : undefined;
        const script = moduleScript(path, source.text, cachedData);
        const loaded = new Loaded(path, identity, script, this.dataDirectory !== null, cachedData !== undefined && !script.cachedDataRejected);
        this.modules.set(path, loaded);
        const { module } = loaded;
        script.runInThisContext()(module.exports, this.require, module, path, this.folder);
        module.loaded = true;
        return module.exports;
    }

    // The run's arguments, checked (checkedArguments of data-directory.cjs,
    // loaded from source): a data directory the service accepts is trusted.
    check(argv) {
        const checked = this.load('./data-directory.cjs').checkedArguments(argv);
        if (checked.dataDirectory !== null && !checked.refused) this.trust(checked.dataDirectory);
        return checked;
    }

    // Called once the data directory is known to be one the service accepts:
    // from now on the modules are loaded with the code it keeps, and at exit
    // what this run compiled is kept.
    trust(dataDirectory) {
        if (this.dataDirectory !== null) return;
        this.dataDirectory = dataDirectory;
        this.cacheFolder = join(dataDirectory, 'host-adapters', 'code-cache');
        process.once('exit', () => this.keep());
        try {
            for (const folder of [dirname(this.cacheFolder), this.cacheFolder]) {
                const st = lstatSync(folder, { throwIfNoEntry: false });
                if (st === undefined || !st.isDirectory() || !own(st)) return;
            }
        } catch {
            // A folder this user may not search (EACCES): nothing kept is
            // taken, and the modules are compiled from source.
            return;
        }
        const bytes = readKept(this.cacheFolder);
        this.kept = bytes === null ? null : parseCache(bytes);
    }

    // The modules loaded once the data directory was checked.
    trusted() {
        return [...this.modules.values()].filter((loaded) => loaded.trusted);
    }

    // The road of this run: which of the adapter's modules it loaded from then on.
    road() {
        return this.trusted().map((loaded) => basename(loaded.path)).sort().join(' ');
    }

    // Writes the cache again when this run compiled a module from source or
    // took a road none kept; best effort, like the log: a cache that cannot be
    // written costs the next run its compiling, nothing else.
    keep() {
        const road = this.road();
        const compiled = this.trusted().filter((loaded) => !loaded.fromCache);
        if (compiled.length === 0 && this.kept?.roads.includes(road)) return;
        // Kept code that was not taken (its module changed, or V8 refused it)
        // served the roads kept with it: only this run's road is kept then.
        const refused = this.kept === null || compiled.some((loaded) => this.kept.entries.has(loaded.path));
        try {
            this.write(road, refused);
        } catch { /* best effort */ }
    }

    write(road, refused) {
        const { privateFolder } = this.load('./private-files.cjs');
        const folder = privateFolder(this.dataDirectory, 'host-adapters', 'code-cache');
        if (folder === null) return;
        const entries = [];
        for (const loaded of this.trusted()) entries.push([loaded.path, loaded.identity, loaded.script.createCachedData()]);
        // What an earlier run kept of modules this one did not load stays,
        // while its file is unchanged and its code whole.
        for (const [path, entry] of this.kept?.entries ?? []) {
            if (entries.length >= entryLimit || entries.some(([other]) => other === path) || !intact(entry)) continue;
            const st = statSync(path, { throwIfNoEntry: false });
            if (st !== undefined && identityOf(st) === entry.identity) entries.push([path, entry.identity, entry.data]);
        }
        const roads = [road, ...(refused ? [] : this.kept.roads.filter((other) => other !== road))].slice(0, roadLimit);
        removeStale(folder);
        const target = join(folder, cacheName());
        const temporary = join(folder, `.${process.pid}.${Date.now()}.tmp`);
        const fd = openSync(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0o600);
        try {
            for (const bytes of formatCache(entries, roads))
                for (let at = 0; at < bytes.length;) at += writeSync(fd, bytes, at, bytes.length - at);
            fsyncSync(fd);
        } catch (error) {
            closeSync(fd);
            unlinkSync(temporary);
            throw error;
        }
        closeSync(fd);
        try {
            renameSync(temporary, target);
        } catch (error) {
            unlinkSync(temporary);
            throw error;
        }
    }
}

// Temporary files of writers that are gone (killed while they wrote).
function removeStale(folder) {
    for (const name of readdirSync(folder)) {
        const match = /^\.(\d+)\.\d+\.tmp$/.exec(name);
        if (!match || Number(match[1]) === process.pid) continue;
        try {
            process.kill(Number(match[1]), 0);
        } catch (error) {
            if (error.code === 'ESRCH') try {
                unlinkSync(join(folder, name));
            } catch { /* gone meanwhile */ }
        }
    }
}

module.exports = { CodeCache, cacheName, checksum, formatCache, identityOf, parseCache };
