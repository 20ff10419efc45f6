// The trusted host channel as the adapters use it: one `nimbra host` (or
// `nimbra integration-host`) child spoken to in JSON lines, every answer
// awaited for a bounded time; the adapters' own failure log under the data
// directory; and the size limits an observation keeps.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { appendFileSync, chmodSync, existsSync, mkdirSync, readFileSync, renameSync, statSync } from 'node:fs';
import { isAbsolute, join } from 'node:path';

// How long one answer of the service is awaited.
export const callBoundMs = 5000;

const logLimitBytes = 256 * 1024;

// The adapter's arguments, exactly as the installation writes them:
// --executable, then --config or --data-dir, each with an absolute path.
// Anything else gives null.
export function adapterArguments(argv) {
    if (argv.length !== 4 || argv[0] !== '--executable') return null;
    const [, executable, kind, path] = argv;
    if (kind !== '--config' && kind !== '--data-dir') return null;
    if (!isAbsolute(executable) || !isAbsolute(path)) return null;
    return kind === '--config' ? { executable, config: path } : { executable, dataDirectory: path };
}

// The same from a plugin's options ({executable, configPath} or
// {executable, dataDirectory}); an empty text counts as absent.
export function adapterOptions(options) {
    const text = (value) => (typeof value === 'string' && value !== '' ? value : null);
    const executable = text(options?.executable);
    const config = text(options?.configPath);
    const dataDirectory = text(options?.dataDirectory);
    if (!executable || !isAbsolute(executable)) return null;
    if (config && isAbsolute(config)) return { executable, config, dataDirectory: dataDirectory ?? undefined };
    if (dataDirectory && isAbsolute(dataDirectory)) return { executable, dataDirectory };
    return null;
}

// The data directory an adapter writes its log and reading positions into:
// the one given, or the one the configuration file names.
export function dataDirectoryOf(target) {
    if (!target) return null;
    if (target.dataDirectory) return target.dataDirectory;
    try {
        const document = JSON.parse(readFileSync(target.config, 'utf8'));
        return typeof document?.dataDirectory === 'string' && isAbsolute(document.dataDirectory)
            ? document.dataDirectory
            : null;
    } catch {
        return null;
    }
}

// Appends one line to logs/host-adapter.log of the data directory, which is
// moved to host-adapter.log.1 once it has grown past 256 KiB. A log that
// cannot be written is given up silently: the host must never see it. A data
// directory that does not exist is not created for it.
export function logFailure(dataDirectory, source, message) {
    if (!dataDirectory || !existsSync(dataDirectory)) return;
    try {
        const directory = join(dataDirectory, 'logs');
        mkdirSync(directory, { recursive: true, mode: 0o700 });
        const file = join(directory, 'host-adapter.log');
        try {
            if (statSync(file).size > logLimitBytes) renameSync(file, `${file}.1`);
        } catch { /* no log yet */ }
        const line = `${new Date().toISOString()} ${source} ${String(message).replace(/[\r\n]+/g, ' ').slice(0, 2000)}\n`;
        appendFileSync(file, line, { mode: 0o600 });
        chmodSync(file, 0o600);
    } catch { /* the log is best effort */ }
}

// A failure of the channel: code is the service's error code, or one of the
// channel's own (native_host_channel_closed, native_host_channel_timeout).
export class ChannelError extends Error {
    constructor(code, detail = '') {
        super(detail ? `${code}: ${detail}` : code);
        this.code = code;
    }
}

// One host-channel connection. Requests are answered in order, so the
// pending answers are a queue. A call that gets no answer within its bound
// ends the child: a late answer could not be told from the next one's.
export class HostChannel {
    // restart: whether a call after the child ended starts a new one (a
    // plugin's long-lived channel) or fails at once (a hook's single run).
    constructor(target, { boundMs = callBoundMs, restart = true } = {}) {
        this.target = target;
        this.boundMs = boundMs;
        this.restart = restart;
        this.started = false;
        this.child = null;
        this.pending = [];
        this.buffer = '';
        this.stderr = '';
        this.next = 0;
    }

    start() {
        const args = this.target.config
            ? ['host', '--config', this.target.config]
            : ['integration-host', '--data-dir', this.target.dataDirectory];
        const child = spawn(this.target.executable, args, { stdio: ['pipe', 'pipe', 'pipe'] });
        this.child = child;
        this.started = true;
        child.stdout.setEncoding('utf8');
        child.stdout.on('data', (chunk) => this.receive(chunk));
        child.stderr.setEncoding('utf8');
        child.stderr.on('data', (chunk) => {
            if (this.stderr.length < 4096) this.stderr += chunk;
        });
        child.stdin.on('error', () => {});
        child.on('error', (error) => this.ended(child, `${error.code ?? 'spawn failed'}`));
        child.on('exit', (code, signal) =>
            this.ended(child, code === 75 ? 'the service is paused (exit 75)' : `exit ${code ?? signal}`));
    }

    receive(chunk) {
        this.buffer += chunk;
        for (let end = this.buffer.indexOf('\n'); end >= 0; end = this.buffer.indexOf('\n')) {
            const line = this.buffer.slice(0, end);
            this.buffer = this.buffer.slice(end + 1);
            const waiter = this.pending.shift();
            if (!waiter) continue;
            clearTimeout(waiter.timer);
            let reply;
            try {
                reply = JSON.parse(line);
            } catch {
                waiter.reject(new ChannelError('native_host_reply_invalid'));
                continue;
            }
            if (reply?.error) waiter.reject(new ChannelError(String(reply.error.code ?? 'internal_error')));
            else waiter.resolve(reply?.result ?? null);
        }
    }

    ended(child, why) {
        if (this.child !== child) return;
        this.child = null;
        this.buffer = '';
        const detail = this.stderr.trim().split('\n').pop() ?? '';
        this.stderr = '';
        for (const waiter of this.pending.splice(0)) {
            clearTimeout(waiter.timer);
            waiter.reject(new ChannelError('native_host_channel_closed', detail ? `${why}; ${detail}` : why));
        }
    }

    // Sends one request and resolves to its result; rejects with a
    // ChannelError carrying the service's code, a closed channel or the bound.
    call(method, params) {
        if (!this.child && this.started && !this.restart)
            return Promise.reject(new ChannelError('native_host_channel_closed', method));
        if (!this.child) this.start();
        const child = this.child;
        const line = JSON.stringify({ id: String(++this.next), method, params }) + '\n';
        return new Promise((resolve, reject) => {
            const waiter = { resolve, reject, timer: null };
            waiter.timer = setTimeout(() => {
                this.pending = this.pending.filter((other) => other !== waiter);
                reject(new ChannelError('native_host_channel_timeout', method));
                this.stop();
            }, this.boundMs);
            this.pending.push(waiter);
            child.stdin.write(line);
        });
    }

    // Ends the child: its input is closed and, should it not go, it is killed.
    stop() {
        const child = this.child;
        if (!child) return;
        this.ended(child, 'stopped');
        try {
            child.stdin.end();
        } catch { /* already closed */ }
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }

    // Closes the input and waits, within the bound, for the child to go.
    async close() {
        const child = this.child;
        if (!child) return;
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.stdin.end();
        const timer = setTimeout(() => this.stop(), this.boundMs);
        await gone;
        clearTimeout(timer);
        this.ended(child, 'closed');
    }
}

// ---- Limits of what an observation carries.

export const excerptUnits = 4000;
export const detailsBytes = 16384;
export const titleUnits = 180;

// text cut to at most units UTF-16 code units, never between the two halves
// of a surrogate pair.
export function cutText(text, units) {
    if (text.length <= units) return text;
    let end = units;
    const last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end -= 1;
    return text.slice(0, end);
}

// A text without lone surrogates, which the service refuses; such a text
// from the host is not sent at all.
export function wellFormed(text) {
    return typeof text === 'string' && text.isWellFormed();
}

// The content member of a text observation: the excerpt and, always, the
// length of the whole text in UTF-16 code units.
export function contentOf(text) {
    const excerpt = cutText(text, excerptUnits);
    return {
        excerpt,
        originalLength: text.length,
        retained: excerpt.length === text.length ? 'full' : 'excerpt',
        availableFromHost: true,
    };
}

// A copy of value that keeps at most depth levels, items entries per list
// or object and strings of at most units code units; lone surrogates are
// dropped with the text that holds them.
function bounded(value, depth, items, units) {
    if (typeof value === 'string') return wellFormed(value) ? cutText(value, units) : '';
    if (typeof value === 'number') return Number.isFinite(value) ? value : null;
    if (value === null || typeof value === 'boolean') return value;
    if (depth === 0) return Array.isArray(value) ? '[…]' : typeof value === 'object' ? '{…}' : null;
    if (Array.isArray(value)) return value.slice(0, items).map((item) => bounded(item, depth - 1, items, units));
    if (typeof value === 'object') {
        const out = {};
        for (const key of Object.keys(value).slice(0, items)) {
            if (!wellFormed(key)) continue;
            out[cutText(key, 200)] = bounded(value[key], depth - 1, items, units);
        }
        return out;
    }
    return null;
}

// details bounded to detailsBytes of UTF-8: the members are shortened step by
// step until the encoding fits; what never fits keeps only its plain members.
export function boundedDetails(details) {
    for (const [depth, items, units] of [[6, 50, 2000], [4, 20, 500], [3, 10, 120], [2, 5, 60]]) {
        const candidate = bounded(details, depth, items, units);
        if (Buffer.byteLength(JSON.stringify(candidate), 'utf8') <= detailsBytes) return candidate;
    }
    const plain = {};
    for (const [key, value] of Object.entries(details))
        if (typeof value !== 'object' || value === null) plain[key] = bounded(value, 0, 0, 200);
    plain.truncated = true;
    return plain;
}

// A stable identifier of the given parts, short enough for every id field.
export function stableId(prefix, ...parts) {
    const hash = createHash('sha256');
    for (const part of parts) hash.update(typeof part === 'string' ? part : JSON.stringify(part ?? null)).update('\0');
    return `${prefix}:${hash.digest('hex').slice(0, 40)}`;
}
