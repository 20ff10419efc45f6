// The trusted host channel as the adapters use it: one `nimbra host` (or
// `nimbra integration-host`) child spoken to in JSON lines, every answer
// awaited for a bounded time, and the marker by which the hooks of a data
// directory leave a service that stopped answering alone for a while. It
// loads nothing but node's own child_process, fs and path, so that a hook can
// start its child before loading the rest of the adapter; the private
// writers are loaded when something is written. The hook's whole path is
// CommonJS: node loads each ES module asynchronously, for milliseconds however
// small it is, and a required one synchronously.
'use strict';
const { spawn } = require('node:child_process');
const { read, readFileSync, unlinkSync } = require('node:fs');
const { isAbsolute, join } = require('node:path');

// The writers of the adapters' own files (private-files.cjs), loaded on first use.
let writers = null;
function privateFiles() {
    writers ??= require('./private-files.cjs');
    return writers;
}

// How long one answer of the service is awaited.
const callBoundMs = 5000;
// How long the hooks leave the service alone after one of them gave up on it.
const stallSkipMs = 30_000;

// The data directory an adapter writes its log and reading positions into:
// the one given, or the one the configuration file names.
function dataDirectoryOf(target) {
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

const stallFile = (dataDirectory) => join(dataDirectory, 'host-adapters', 'stalled.json');

// The stall marker of the data directory: {present, until}, until being the
// time (milliseconds since the epoch) before which hooks skip the service, or
// 0 when that time is past (or further off than the skip itself lasts: a
// marker written by a clock since set back).
function stallOf(dataDirectory) {
    let value;
    try {
        value = JSON.parse(readFileSync(stallFile(dataDirectory), 'utf8'));
    } catch (error) {
        return { present: error?.code !== 'ENOENT', until: 0 };
    }
    const until = value?.until;
    const left = Number.isSafeInteger(until) ? until - Date.now() : 0;
    return { present: true, until: left > 0 && left <= stallSkipMs ? until : 0 };
}

// Marks the service as not answering: hooks of the data directory queue
// their observations without waiting on it for stallSkipMs, and the first
// that reaches it afterwards has the queue drained first. Best effort, like
// the log, and written in place, never through a link nor into a data
// directory the service would refuse: a marker cut short (a hook killed while
// writing it) reads as one whose time is past, and the next hook that reaches
// the service removes it. A data directory that does not exist is not
// created for it.
function markStalled(dataDirectory) {
    try {
        const { privateFolder, writePrivateFile } = privateFiles();
        if (privateFolder(dataDirectory, 'host-adapters') === null) return;
        writePrivateFile(stallFile(dataDirectory), JSON.stringify({ version: 1, until: Date.now() + stallSkipMs }) + '\n');
    } catch { /* best effort */ }
}

function clearStalled(dataDirectory) {
    try {
        if (privateFiles().privateFolder(dataDirectory, 'host-adapters') !== null) unlinkSync(stallFile(dataDirectory));
    } catch { /* already gone */ }
}

// The adapter's arguments, exactly as the installation writes them:
// --executable, then --config or --data-dir, each with an absolute path.
// Anything else gives null.
function adapterArguments(argv) {
    if (argv.length !== 4 || argv[0] !== '--executable') return null;
    const [, executable, kind, path] = argv;
    if (kind !== '--config' && kind !== '--data-dir') return null;
    if (!isAbsolute(executable) || !isAbsolute(path)) return null;
    return kind === '--config' ? { executable, config: path } : { executable, dataDirectory: path };
}

// A failure of the channel: code is the service's error code, or one of the
// channel's own (native_host_channel_closed, native_host_channel_timeout).
class ChannelError extends Error {
    constructor(code, detail = '') {
        super(detail ? `${code}: ${detail}` : code);
        this.code = code;
    }
}

// One host-channel connection. Requests are answered in order, so the
// pending answers are a queue. A call that gets no answer within its bound
// ends the child: a late answer could not be told from the next one's.
class HostChannel {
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
        // Some call got no answer within the bound.
        this.timedOut = false;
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
        this.endedBecause = detail ? `${why}; ${detail}` : why;
        for (const waiter of this.pending.splice(0)) {
            clearTimeout(waiter.timer);
            waiter.reject(new ChannelError('native_host_channel_closed', this.endedBecause));
        }
    }

    // Sends one request and resolves to its result; rejects with a
    // ChannelError carrying the service's code, a closed channel or the bound.
    call(method, params) {
        if (!this.child && this.started && !this.restart)
            return Promise.reject(new ChannelError('native_host_channel_closed', `${method}: ${this.endedBecause ?? 'ended'}`));
        if (!this.child) this.start();
        const child = this.child;
        const line = JSON.stringify({ id: String(++this.next), method, params }) + '\n';
        return new Promise((resolve, reject) => {
            const waiter = { resolve, reject, timer: null };
            waiter.timer = setTimeout(() => {
                this.timedOut = true;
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

    // Closes the input and leaves the child to end on its own: for a caller
    // that has every answer it waits for and exits next.
    leave() {
        const child = this.child;
        if (!child) return;
        this.ended(child, 'left');
        try {
            child.stdin.end();
        } catch { /* already closed */ }
        child.unref();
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

const inputLimitBytes = 32 * 1024 * 1024;

// A hook's event on standard input (at most 32 MiB), read with fs.read:
// process.stdin would build a stream (and load its modules) for a few
// milliseconds. A non-blocking
// input that has nothing yet (EAGAIN) is read on as a stream.
function readStandardInput() {
    return new Promise((resolve, reject) => {
        const chunks = [];
        let size = 0;
        const take = (chunk) => {
            size += chunk.length;
            if (size > inputLimitBytes) throw new Error('the hook input is larger than 32 MiB');
            chunks.push(chunk);
        };
        const asStream = () => {
            process.stdin.on('data', (chunk) => {
                try {
                    take(chunk);
                } catch (error) {
                    process.stdin.destroy();
                    reject(error);
                }
            });
            process.stdin.on('end', () => resolve(Buffer.concat(chunks)));
            process.stdin.on('error', reject);
        };
        const buffer = Buffer.allocUnsafe(64 * 1024);
        const next = () => read(0, buffer, 0, buffer.length, null, (error, n) => {
            if (error?.code === 'EAGAIN') return asStream();
            if (error) return reject(error);
            if (n === 0) return resolve(Buffer.concat(chunks));
            try {
                take(Buffer.from(buffer.subarray(0, n)));
            } catch (failure) {
                return reject(failure);
            }
            return next();
        });
        next();
    });
}

// A hook run's arguments and, when they are the installation's, its channel
// already started, and the reading of its event (input, a promise of its
// bytes): the hook starts its child and its read before it loads the rest of
// the adapter, so that the child's start and connect and the read happen
// meanwhile. target is null for other arguments; no channel is started while
// the data directory's stall marker holds (stall: see stallOf).
function startHookChannel(argv = process.argv.slice(2)) {
    const target = adapterArguments(argv);
    const dataDirectory = dataDirectoryOf(target);
    const stall = dataDirectory ? stallOf(dataDirectory) : { present: false, until: 0 };
    const channel = target && !stall.until ? new HostChannel(target, { restart: false }) : null;
    channel?.start();
    const input = readStandardInput();
    input.catch(() => {});
    return { target, channel, dataDirectory, stall, input };
}

module.exports = {
    privateFiles,
    callBoundMs,
    stallSkipMs,
    dataDirectoryOf,
    stallOf,
    markStalled,
    clearStalled,
    adapterArguments,
    ChannelError,
    HostChannel,
    readStandardInput,
    startHookChannel,
};
