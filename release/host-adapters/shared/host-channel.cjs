// The trusted host channel as the adapters use it: one `nimbra host` (or
// `nimbra integration-host`) child spoken to in JSON lines, or a hook's
// direct connection to the service (service-socket.cjs), every answer
// awaited for a bounded time, the marker by which the hooks of a data
// directory leave a service that stopped answering alone for a while, and
// the adapters' failure log. It
// loads nothing but node's own fs and path and the data directory's check
// (data-directory.cjs) at first, so that a hook can start its channel before
// loading the rest of the adapter; child_process, net and the private
// writers are loaded when they are used. The hook's whole path is CommonJS:
// node loads each ES module asynchronously, for milliseconds however small
// it is, and a required one synchronously.
'use strict';
const { closeSync, constants, fstatSync, lstatSync, openSync, readSync, renameSync, unlinkSync } = require('node:fs');
const { join } = require('node:path');

const { adapterArguments, checkedArguments, dataDirectoryOf, keptPrivateGroup, privateDataDirectory } = require('./data-directory.cjs');

// The writers of the adapters' own files (private-files.cjs), loaded on first use.
let writers = null;
function privateFiles() {
    writers ??= require('./private-files.cjs');
    return writers;
}

// The longest the adapters' log grows before it is moved aside.
const logLimitBytes = 256 * 1024;

// Appends one line to logs/host-adapter.log of the data directory, which is
// moved to host-adapter.log.1 once it has grown past 256 KiB. A log that
// cannot be written is given up silently: the host must never see it. A data
// directory that does not exist is not created for it, and one that the
// service would refuse as not private is not written at all (private-files.cjs).
function logFailure(dataDirectory, source, message) {
    if (!dataDirectory) return;
    try {
        const { appendPrivateFile, privateFolder } = privateFiles();
        const directory = privateFolder(dataDirectory, 'logs');
        if (directory === null) return;
        const file = join(directory, 'host-adapter.log');
        try {
            if (lstatSync(file).size > logLimitBytes) renameSync(file, `${file}.1`);
        } catch { /* no log yet */ }
        const line = `${new Date().toISOString()} ${source} ${String(message).replace(/[\r\n]+/g, ' ').slice(0, 2000)}\n`;
        appendPrivateFile(file, line);
    } catch { /* the log is best effort */ }
}

// How long one answer of the service is awaited.
const callBoundMs = 5000;
// How long the hooks leave the service alone after one of them gave up on it.
const stallSkipMs = 30_000;

const stallFile = (dataDirectory) => join(dataDirectory, 'host-adapters', 'stalled.json');

// The longest stall marker read: it holds one small JSON object.
const stallLimitBytes = 4096;

// The stall marker of the data directory: {present, until}, until being the
// time (milliseconds since the epoch) before which hooks skip the service, or
// 0 when that time is past (or further off than the skip itself lasts: a
// marker written by a clock since set back). The data directory must have
// been checked (privateData) before. The marker is read as a transcript is:
// its folder must be this user's own, never a link, and the marker itself a
// regular file, opened without following a link and without waiting on it
// (a FIFO or a device planted there would hold the hook), of at most 4 KiB;
// anything else reads as a marker whose time is past, which the next hook
// that reaches the service removes. A folder that cannot be searched reads
// as no marker, with unreadable set to the error's code.
function stallOf(dataDirectory) {
    const folder = lstatSync(join(dataDirectory, 'host-adapters'), { throwIfNoEntry: false });
    if (folder === undefined || !ownFolder(folder)) return { present: false, until: 0 };
    // No marker, as almost always, is told without the error a failed open
    // builds (a fraction of a millisecond of every hook run's time).
    let marker;
    try {
        marker = lstatSync(stallFile(dataDirectory), { throwIfNoEntry: false });
    } catch (error) {
        // A folder this user may not search (EACCES) holds no marker to read:
        // the hook goes on without one, and says so (unreadable).
        return { present: false, until: 0, unreadable: error?.code ?? 'error' };
    }
    if (marker === undefined) return { present: false, until: 0 };
    let value;
    try {
        value = readSmallJson(stallFile(dataDirectory), stallLimitBytes);
    } catch (error) {
        return { present: error?.code !== 'ENOENT', until: 0 };
    }
    const until = value?.until;
    const left = Number.isSafeInteger(until) ? until - Date.now() : 0;
    return { present: true, until: left > 0 && left <= stallSkipMs ? until : 0 };
}

// Whether st (of an lstat) is a folder of this user's that nobody else may change.
function ownFolder(st) {
    return st.isDirectory() && st.uid === process.geteuid() && (st.mode & 0o022) === 0;
}

// The JSON value of the small file at path, read as a transcript is: a
// regular file only, opened without following a link and without waiting on
// it, of at most limit bytes; throws otherwise (ENOENT when it is missing).
function readSmallJson(path, limit) {
    const fd = openSync(path, constants.O_RDONLY | constants.O_NOFOLLOW | constants.O_NONBLOCK);
    try {
        const stat = fstatSync(fd);
        if (!stat.isFile() || stat.size > limit) throw new Error(`${path} is not a small regular file`);
        const bytes = Buffer.allocUnsafe(limit + 1);
        let size = 0;
        for (let n; size < bytes.length && (n = readSync(fd, bytes, size, bytes.length - size, size)) > 0;) size += n;
        if (size > limit) throw new Error(`${path} is not a small regular file`);
        return JSON.parse(bytes.toString('utf8', 0, size));
    } finally {
        closeSync(fd);
    }
}

// Marks the service as not answering: hooks of the data directory queue
// their observations without waiting on it for skipMs (stallSkipMs; 0 for a
// service whose connection closed, which the next hook tries at once), and
// the first that reaches it afterwards has the queue drained first. Best
// effort, like the log, and written in place, never through a link nor into a data
// directory the service would refuse: a marker cut short (a hook killed while
// writing it) reads as one whose time is past, and the next hook that reaches
// the service removes it. A data directory that does not exist is not
// created for it.
function markStalled(dataDirectory, skipMs = stallSkipMs) {
    try {
        const { privateFolder, writePrivateFile } = privateFiles();
        if (privateFolder(dataDirectory, 'host-adapters') === null) return;
        // A marker already there lasts at least as long: it is kept.
        if (skipMs === 0 && lstatSync(stallFile(dataDirectory), { throwIfNoEntry: false }) !== undefined) return;
        writePrivateFile(stallFile(dataDirectory), JSON.stringify({ version: 1, until: Date.now() + skipMs }) + '\n');
    } catch { /* best effort */ }
}

function clearStalled(dataDirectory) {
    try {
        if (privateFiles().privateFolder(dataDirectory, 'host-adapters') !== null) unlinkSync(stallFile(dataDirectory));
    } catch { /* already gone */ }
}

// A failure of the channel: code is the service's error code, or one of the
// channel's own (native_host_channel_closed, native_host_channel_timeout).
class ChannelError extends Error {
    constructor(code, detail = '') {
        super(detail ? `${code}: ${detail}` : code);
        this.code = code;
    }
}

// Whether the data directory exists and is one the service accepts
// (data-directory.cjs).
function privateData(dataDirectory) {
    try {
        return dataDirectory !== null && privateDataDirectory(dataDirectory) !== null;
    } catch {
        return false;
    }
}

// One host-channel connection: the relay child (`nimbra host` or `nimbra
// integration-host`), or for a hook's single run (direct) the service's
// socket itself while nothing needs the relay (service-socket.cjs), which
// hands its lines to the child whenever it cannot serve them. Requests are
// answered in order, so the pending answers are a queue. A call that gets no
// answer within its bound ends the road: a late answer could not be told
// from the next one's.
class HostChannel {
    // restart: whether a call after the road ended starts a new one (a
    // plugin's long-lived channel) or fails at once (a hook's single run).
    // direct: try the service's socket first.
    // refused: the data directory was checked already and is not private
    // (undefined: not checked yet).
    constructor(target, { boundMs = callBoundMs, restart = true, direct = false, refused = undefined } = {}) {
        this.target = target;
        this.refused = refused;
        this.boundMs = boundMs;
        this.restart = restart;
        this.direct = direct;
        this.started = false;
        // The relay child, or the direct link, while one serves.
        this.road = null;
        this.pending = [];
        this.buffer = '';
        this.stderr = '';
        this.next = 0;
        // Some call got no answer within the bound.
        this.timedOut = false;
        // Some call got no answer because the road closed under it, or had
        // closed before it (not by this side); paused: the relay said the
        // person stopped the service (exit 75).
        this.unanswered = false;
        this.paused = false;
        // The road ended by this side's stop, leave or close.
        this.endedByUs = false;
    }

    // Whether the service missed an answer: a call's bound passed, or the
    // road closed before the service answered, other than for a pause the
    // person made. What such a call carried may or may not have been
    // recorded: an observation handed to the queue again under its own
    // source id is recorded once either way.
    get missedAnswer() {
        return this.timedOut || (this.unanswered && !this.paused);
    }

    start() {
        this.started = true;
        if (this.direct) {
            // Once: a later start is the relay's.
            this.direct = false;
            const { directSocket, connectRequest, ServiceLink } = require('./service-socket.cjs');
            // A folder above the service directory that its group may write
            // is taken by the service's verdict kept in the data directory,
            // as the hooks take it for the data directory itself.
            const data = dataDirectoryOf(this.target);
            const found = directSocket(process.env, () => (data === null ? -1 : keptPrivateGroup(data)));
            // The data directory checked as the relay's command checks it
            // before it connects: one the service would refuse goes to the
            // relay, which refuses it before anything reaches the service.
            const refused = this.refused ?? !privateData(dataDirectoryOf(this.target));
            const request = found && !refused ? connectRequest(this.target) : null;
            if (request) {
                const link = new ServiceLink(found.socket, request, {
                    line: (text) => this.answered(text),
                    fallback: (lines) => this.fellBack(link, lines),
                    ended: (why) => this.ended(link, why),
                });
                this.road = { link };
                return;
            }
        }
        this.spawnRelay();
    }

    spawnRelay() {
        const args = this.target.config
            ? ['host', '--config', this.target.config]
            : ['integration-host', '--data-dir', this.target.dataDirectory];
        const { spawn } = require('node:child_process');
        const child = spawn(this.target.executable, args, { stdio: ['pipe', 'pipe', 'pipe'] });
        const road = { child };
        this.road = road;
        child.stdout.setEncoding('utf8');
        child.stdout.on('data', (chunk) => this.receive(chunk));
        child.stderr.setEncoding('utf8');
        child.stderr.on('data', (chunk) => {
            if (this.stderr.length < 4096) this.stderr += chunk;
        });
        child.stdin.on('error', () => {});
        child.on('error', (error) => this.ended(road, `${error.code ?? 'spawn failed'}`));
        child.on('exit', (code, signal) => {
            if (code === 75) this.paused = true;
            this.ended(road, code === 75 ? 'the service is paused (exit 75)' : `exit ${code ?? signal}`);
        });
    }

    // Settled once what the channel writes goes out at once: the direct
    // link's connect and the service's proof are done (either way), or the
    // relay child is started.
    ready() {
        return this.road?.link?.connected ?? Promise.resolve();
    }

    // The direct link could not serve: its lines not sent go to the relay.
    fellBack(link, lines) {
        if (this.road?.link !== link) return;
        this.spawnRelay();
        for (const line of lines) this.road.child.stdin.write(line);
    }

    receive(chunk) {
        this.buffer += chunk;
        for (let end = this.buffer.indexOf('\n'); end >= 0; end = this.buffer.indexOf('\n')) {
            const line = this.buffer.slice(0, end);
            this.buffer = this.buffer.slice(end + 1);
            this.answered(line);
        }
    }

    // One answer line; null for one that is not UTF-8.
    answered(line) {
        const waiter = this.pending.shift();
        if (!waiter) return;
        clearTimeout(waiter.timer);
        let reply;
        try {
            if (line === null) throw new Error('not UTF-8');
            reply = JSON.parse(line);
        } catch {
            waiter.reject(new ChannelError('native_host_reply_invalid'));
            return;
        }
        if (reply?.error) waiter.reject(new ChannelError(String(reply.error.code ?? 'internal_error')));
        else waiter.resolve(reply?.result ?? null);
    }

    // road is the relay child's {child} or the direct {link}, or the link
    // itself; ours: this side ended it (stop, leave, close).
    ended(road, why, ours = false) {
        if (this.road === null || (this.road !== road && this.road.link !== road)) return;
        this.road = null;
        this.endedByUs = ours;
        if (!ours && this.pending.length > 0) this.unanswered = true;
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
        if (!this.road && this.started && !this.restart) {
            if (!this.endedByUs) this.unanswered = true;
            return Promise.reject(new ChannelError('native_host_channel_closed', `${method}: ${this.endedBecause ?? 'ended'}`));
        }
        if (!this.road) this.start();
        const line = JSON.stringify({ id: String(++this.next), method, params }) + '\n';
        return new Promise((resolve, reject) => {
            const waiter = { resolve, reject, timer: null };
            this.pending.push(waiter);
            // Written before its bound is armed, so that the request goes out
            // first; a road that ended meanwhile has settled the waiter.
            if (this.road.link) this.road.link.write(line);
            else this.road.child.stdin.write(line);
            if (!this.pending.includes(waiter)) return;
            waiter.timer = setTimeout(() => {
                this.timedOut = true;
                this.pending = this.pending.filter((other) => other !== waiter);
                reject(new ChannelError('native_host_channel_timeout', method));
                this.stop();
            }, this.boundMs);
        });
    }

    // Ends the road: the child's input is closed and, should it not go, it
    // is killed; the link is cut.
    stop() {
        const road = this.road;
        if (!road) return;
        this.ended(road, 'stopped', true);
        if (road.link) return road.link.destroy();
        const { child } = road;
        try {
            child.stdin.end();
        } catch { /* already closed */ }
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }

    // Ends the input in order and leaves the road to end on its own: for a
    // caller that has every answer it waits for and exits next.
    leave() {
        const road = this.road;
        if (!road) return;
        this.ended(road, 'left', true);
        if (road.link) return road.link.leave();
        try {
            road.child.stdin.end();
        } catch { /* already closed */ }
        road.child.unref();
    }

    // Closes the input and waits, within the bound, for the road to end.
    async close() {
        const road = this.road;
        if (!road) return;
        if (road.link) return this.leave();
        const { child } = road;
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.stdin.end();
        const timer = setTimeout(() => this.stop(), this.boundMs);
        await gone;
        clearTimeout(timer);
        this.ended(road, 'closed', true);
    }
}

const inputLimitBytes = 32 * 1024 * 1024;
// The whole hook, the read of its event and any queuing included: well
// within the hosts' own 30 seconds.
const hookBoundMs = 20_000;

// A hook's event on standard input (at most 32 MiB). The input is opened
// again without waiting on it and read synchronously while it has bytes:
// hosts write the event and close the input before they wait for the hook,
// and an asynchronous read would start node's thread pool (and process.stdin
// its stream modules) for a millisecond or two. An input that has nothing
// yet (EAGAIN), and one that cannot be opened again (a socket, as node's
// hosts give their children), is read on as a stream, so that a host that
// holds the input open without writing holds no synchronous read: the hook's
// bound covers the wait.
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
        let fd;
        try {
            fd = openSync('/proc/self/fd/0', constants.O_RDONLY | constants.O_NONBLOCK);
        } catch {
            return asStream();
        }
        const buffer = Buffer.allocUnsafe(64 * 1024);
        try {
            for (;;) {
                let n;
                try {
                    n = readSync(fd, buffer, 0, buffer.length, null);
                } catch (error) {
                    if (error?.code === 'EAGAIN') return asStream();
                    if (error?.code === 'EINTR') continue;
                    return reject(error);
                }
                if (n === 0) return resolve(Buffer.concat(chunks));
                try {
                    take(Buffer.from(buffer.subarray(0, n)));
                } catch (failure) {
                    return reject(failure);
                }
            }
        } finally {
            closeSync(fd);
        }
    });
}

// A hook run's arguments and, when they are the installation's, its channel
// already started (ready: settled once it writes at once), and the reading
// of its event (input, a promise of its bytes): the hook starts its child and
// its read before it loads the rest of the adapter, so that the child's start
// and connect and the read happen meanwhile. target is null for other
// arguments. The data directory is checked before anything of it is read
// (checked: checkedArguments of data-directory.cjs, which the hook's loader
// makes before it loads this module): one the service would refuse is given
// as refused true, and neither its stall marker nor anything else of it is
// read. No channel is started while the stall marker holds (stall: see
// stallOf). The hook's bound is armed before anything waits, right behind the
// connect (arming node's first timer costs a run a fraction of a millisecond,
// which the connect need not wait for), so that it covers the whole run: when
// it passes, expire() is called (runHook sets it; until then the run is given
// up as is).
function startHookChannel(host = '?', argv = process.argv.slice(2), checked = checkedArguments(argv)) {
    const { target, dataDirectory, refused } = checked;
    const started = { target, dataDirectory, refused, expire: null };
    started.stall = dataDirectory && !started.refused ? stallOf(dataDirectory) : { present: false, until: 0 };
    if (started.stall.unreadable) {
        logFailure(dataDirectory, `${host} ?`, `the folder ${join(dataDirectory, 'host-adapters')} ` +
            `cannot be read (${started.stall.unreadable}): the hook records without its stall marker and the code it keeps`);
    }
    started.channel = target && !started.stall.until
        ? new HostChannel(target, { restart: false, direct: true, refused: started.refused })
        : null;
    started.channel?.start();
    started.deadline = setTimeout(() => {
        if (started.expire) return started.expire();
        logFailure(started.refused ? null : started.dataDirectory, `${host} ?`,
            'the hook ran out of time: the event was given up');
        started.channel?.stop();
        process.exit(0);
    }, hookBoundMs);
    started.input = readStandardInput();
    started.input.catch(() => {});
    started.ready = started.channel?.ready() ?? Promise.resolve();
    return started;
}

module.exports = {
    privateFiles,
    logFailure,
    callBoundMs,
    hookBoundMs,
    stallSkipMs,
    dataDirectoryOf,
    stallOf,
    ownFolder,
    readSmallJson,
    markStalled,
    clearStalled,
    adapterArguments,
    ChannelError,
    HostChannel,
    readStandardInput,
    startHookChannel,
};
