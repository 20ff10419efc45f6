// The host channel straight over the service's socket, for a hook's single
// run: node starting a `nimbra host` child costs the hook its synchronous
// spawn (a fork of node and the child's exec, 5 ms and more) before a single
// byte goes out. The socket is used only while nothing needs the relay's
// own work: the service directory and its socket are the user's own and
// private, no pause marker is there (a stopped service is the relay's to
// report), the data directory is one the service accepts, and the service
// grants relay control on the connect. A release switch is left to the
// relays of the hosts' sessions and to `nimbra update`: a hook is served by
// the service that runs, whatever its release, as the relay's connect does
// while no switch is due. Whenever one of these does not hold, or the
// connect fails before the session begins, the lines go to the relay child
// instead (fallback), none of them having been served. A "drained" of a
// handover ends the connection with every request answered; what was held
// back since goes to the relay, which follows the service to its next
// instance.
//
// Node cannot ask the kernel who serves a socket, so the service proves it
// first: the link asks for the proof with a line that holds nothing of the
// person, and the service answers with the key of the service directory's
// proof-key, a file of the user that nobody else may read. The service gives
// it only to the connections of its own user (it refuses others on accept),
// so a socket another user serves cannot answer it: a challenge and a MAC
// would be no stronger, as whoever passed that check could have the service
// answer any challenge. Nothing else goes out before the proof holds; a link
// without it falls back with every line.
//
// The wire, as the relay speaks it: one JSON request line and one JSON answer
// line, then packets both ways: a 4-byte big-endian length N (1 + payload),
// a kind byte (1 data, 2 control) and the payload; N = 0 from the client ends
// its input in order. The lines go out right behind the request, before its
// answer: the service reads them only once it has granted the session, so a
// refused connect served none of them.
'use strict';
const { closeSync, constants, fstatSync, lstatSync, openSync, readSync } = require('node:fs');
const { dirname, isAbsolute, join, normalize } = require('node:path');

const relayControlVersion = 1;
const maxPayloadBytes = 1024 * 1024;
const answerLineLimitBytes = 64 * 1024;
// The longest answer line taken from the service.
const lineLimitBytes = 64 * 1024 * 1024;
// Unix socket paths stay below this many bytes.
const socketPathLimit = 108;

// A path the service's own cleaning leaves as it is; else null.
function cleanAbsolute(path) {
    if (typeof path !== 'string' || !isAbsolute(path) || path.includes('\0')) return null;
    const clean = normalize(path);
    const trimmed = clean.length > 1 && clean.endsWith('/') ? clean.slice(0, -1) : clean;
    return trimmed;
}

// The service directory as the relay finds it (nativebridge::serviceDirectory
// in ipc_unix.cpp), nothing made: the one the home's locator records
// (~/.cache/nimbra/native-service/service-directory, read only from a real
// directory of this user, as this user's regular file naming one clean
// absolute path), unless it fails the rule of a private place, when the
// home's own directory is (the relay records it in its place); without a
// locator, the one the environment names (XDG_CACHE_HOME, else the home's
// cache), or the home's own when that one fails the rule. null where the
// relay would fail or could judge otherwise (a folder its group may write,
// whose group only the account lookup can tell): the relay decides then.
// group(): the group the service found to be the person's own, -1 for none.
function serviceDirectoryOf(env = process.env, group = () => -1) {
    const home = env.HOME ? cleanAbsolute(env.HOME) : cleanAbsolute(require('node:os').userInfo().homedir);
    if (env.XDG_CACHE_HOME && cleanAbsolute(env.XDG_CACHE_HOME) === null) return null;
    const cache = env.XDG_CACHE_HOME ? cleanAbsolute(env.XDG_CACHE_HOME) : home && join(home, '.cache');
    if (!cache) return null;
    const fromEnvironment = join(cache, 'nimbra', 'native-service');
    const uid = process.getuid();
    let undecided = false;
    const judged = () => {
        const gid = group();
        if (gid === -1) undecided = true;
        return gid;
    };
    // Whether directory passes; undefined when only the relay can tell.
    const passes = (directory) => {
        try {
            refuseServicePlace(directory, judged);
            return true;
        } catch (error) {
            if (undecided) return undefined;
            if (error.code === servicePlace.code) return false;
            throw error;
        }
    };
    try {
        if (!home) return fromEnvironment;
        const anchor = join(home, '.cache', 'nimbra', 'native-service');
        const anchorPasses = passes(anchor);
        if (anchorPasses === undefined) return null;
        const st = lstatSync(anchor, { throwIfNoEntry: false });
        // Without a home's own directory to hold the locator the relay takes
        // the environment's, under the rule.
        if (!anchorPasses || st === undefined || !st.isDirectory() || st.uid !== uid) {
            const environmentPasses = passes(fromEnvironment);
            return environmentPasses ? fromEnvironment : null;
        }
        const recorded = readLocator(join(anchor, 'service-directory'));
        if (recorded === undefined) return null;
        if (recorded === null) {
            const environmentPasses = passes(fromEnvironment);
            return environmentPasses === undefined ? null : environmentPasses ? fromEnvironment : anchor;
        }
        if (recorded === anchor) return recorded;
        const recordedPasses = passes(recorded);
        return recordedPasses === undefined ? null : recordedPasses ? recorded : anchor;
    } catch {
        return null;
    }
}

// The service directory's refusals, in the relay's words.
const servicePlace = { what: 'the service directory', mend: 'set XDG_CACHE_HOME to a folder of your own',
    code: 'native_service_directory_not_private' };

// The relay's rule for a service directory (checkServicePlace): the rule of
// a private place, and the directory itself, when it exists, a directory of
// this user; throws NotPrivateError (native_service_directory_not_private).
function refuseServicePlace(directory, group = () => -1) {
    const { NotPrivateError, refusePlace } = require('./data-directory.cjs');
    refusePlace(directory, servicePlace, group);
    const st = lstatSync(directory, { throwIfNoEntry: false });
    if (st !== undefined && !st.isDirectory())
        throw new NotPrivateError(`the service directory ${directory} is not a directory; ${servicePlace.mend}`, servicePlace.code);
    if (st !== undefined && st.uid !== process.getuid())
        throw new NotPrivateError(`the service directory ${directory} belongs to user ${st.uid}, not to user ` +
            `${process.getuid()} who runs Nimbra; ${servicePlace.mend}`, servicePlace.code);
}

// A recorded path longer than this is not one the relay wrote.
const locatorLimitBytes = 4096;

// The directory the locator at path names: null when there is none,
// undefined for one the relay refuses (not this user's regular file, opened
// without following a link and without waiting on it, or not one clean
// absolute path and a line end).
function readLocator(path) {
    const { closeSync, constants, fstatSync, openSync, readSync } = require('node:fs');
    let fd;
    try {
        fd = openSync(path, constants.O_RDONLY | constants.O_NOFOLLOW | constants.O_NONBLOCK);
    } catch (error) {
        return error.code === 'ENOENT' ? null : undefined;
    }
    try {
        const st = fstatSync(fd);
        if (!st.isFile() || st.uid !== process.getuid()) return undefined;
        const bytes = Buffer.allocUnsafe(locatorLimitBytes + 1);
        let size = 0;
        for (let n; size < bytes.length && (n = readSync(fd, bytes, size, bytes.length - size, null)) > 0;) size += n;
        if (size < 2 || size > locatorLimitBytes || bytes[size - 1] !== 0x0a) return undefined;
        const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(0, size - 1));
        if (text.includes('\n') || cleanAbsolute(text) !== text) return undefined;
        return text;
    } catch {
        return undefined;
    } finally {
        closeSync(fd);
    }
}

// The socket of the user's service when the direct road may be taken:
// {socket}, or null for the relay (it makes what is missing, applies the
// directory's mode, finds a short socket directory for a long path, moves
// off a recorded directory that fails the rule, and reports what is wrong).
function directSocket(env = process.env, group = () => -1) {
    const directory = serviceDirectoryOf(env, group);
    if (directory === null) return null;
    const socket = join(directory, 'service.sock');
    if (Buffer.byteLength(socket) >= socketPathLimit) return null;
    const uid = process.getuid();
    try {
        const folder = lstatSync(directory);
        if (!folder.isDirectory() || folder.uid !== uid || (folder.mode & 0o077) !== 0) return null;
        const served = lstatSync(socket);
        if (!served.isSocket() || served.uid !== uid) return null;
        // An absent marker gives undefined, without an error to build.
        if (lstatSync(join(directory, 'paused'), { throwIfNoEntry: false }) !== undefined) return null;
    } catch {
        return null;
    }
    return { socket };
}

// The connect request of target ({config} or {dataDirectory}), as the relay
// writes it; null when the path is not one the relay would send unchanged.
function connectRequest(target) {
    let profile;
    if (target.config) {
        profile = { configurationPath: target.config };
    } else {
        const dataDirectory = cleanAbsolute(target.dataDirectory);
        if (dataDirectory === null) return null;
        profile = { dataDirectory, localOnly: true };
    }
    return JSON.stringify({ version: 1, action: 'connect', profile, channel: 'host', input: {}, relayControlVersion }) + '\n';
}

const proofKeyName = 'proof-key';
const proofKeyBytes = 32;
const proveLine = JSON.stringify({ version: 1, action: 'prove' }) + '\n';
// How long a link waits for the proof: the service answers it without
// touching a disk, so a longer wait is one for a service busy past serving a
// hook, or for another user's socket that says nothing.
const proofBoundMs = 3000;

// The proof the service of socket's directory gives: its key file's bytes as
// hex, when the file is one of this user that nobody else may read and of
// the key's size; else null (the link cannot tell the service).
function expectedProof(socket) {
    let fd;
    try {
        fd = openSync(join(dirname(socket), proofKeyName), constants.O_RDONLY | constants.O_NOFOLLOW | constants.O_NONBLOCK);
        const st = fstatSync(fd);
        if (!st.isFile() || st.uid !== process.geteuid() || (st.mode & 0o077) !== 0 || st.size !== proofKeyBytes) return null;
        const key = Buffer.alloc(proofKeyBytes);
        return readSync(fd, key, 0, proofKeyBytes, 0) === proofKeyBytes ? key.toString('hex') : null;
    } catch {
        return null;
    } finally {
        if (fd !== undefined) closeSync(fd);
    }
}

// Whether answer is the proof: compared whole whatever it holds, so that the
// time a refusal takes tells nothing of the key.
function proves(answer, proof) {
    if (typeof answer?.proof !== 'string' || answer.proof.length !== proof.length) return false;
    let differs = 0;
    for (let i = 0; i < proof.length; i += 1) differs |= answer.proof.charCodeAt(i) ^ proof.charCodeAt(i);
    return differs === 0;
}

function packet(kind, payload) {
    const header = Buffer.allocUnsafe(5);
    header.writeUInt32BE(payload.length + 1, 0);
    header[4] = kind;
    return Buffer.concat([header, payload]);
}

const endPacket = Buffer.alloc(4);
// Made when the first answer comes: its making costs a run a fraction of a
// millisecond, spent while the service works rather than before the request
// goes out.
let utf8 = null;
const decoder = { decode: (bytes) => (utf8 ??= new TextDecoder('utf-8', { fatal: true })).decode(bytes) };

// One hook's connection to the service. Until the service has proved itself
// nothing but the ask for the proof goes out: the connect request and the lines
// written meanwhile follow the proof. Lines written before the session
// begins go out at once (from the proof on) and are kept until the service
// grants it; lines written while a pause holds them wait in order. handlers:
// line(text | null): one answer line (null: not UTF-8); fallback(lines): the
// session could not begin here, or moved on after "drained": the lines
// not sent, for the relay; ended(why): the connection ended while it served.
class ServiceLink {
    constructor(socket, request, handlers) {
        this.handlers = handlers;
        // proving: the ask for the proof is out; connecting: the request is.
        this.state = 'proving';
        this.request = request;
        // Lines sent before the session was granted: the relay's, should it not be.
        this.unconfirmed = [];
        this.held = [];
        this.sent = 0;
        this.attempt = '';
        this.input = Buffer.alloc(0);
        this.line = [];
        this.lineBytes = 0;
        this.ending = false;
        const net = require('node:net');
        this.socket = net.connect(socket);
        this.socket.on('data', (chunk) => this.receive(chunk));
        this.socket.on('error', (error) => this.broken(error.code ?? 'socket error'));
        this.socket.on('close', () => this.broken('the service closed the connection'));
        // Settled once the proof is checked either way (or the connection
        // closed): what is written from then on goes out at once, and the
        // service works on the request meanwhile.
        this.connected = new Promise((resolve) => {
            this.proved = resolve;
            this.socket.once('close', resolve);
        });
        // The key is read while the service answers the ask (it holds nothing
        // of the person), and a proof that does not come within its bound is
        // not waited for.
        this.proof = null;
        this.socket.write(proveLine, () => {
            if (this.state !== 'proving') return;
            this.proof = expectedProof(socket);
            if (this.proof === null) return this.fallBack();
            this.proofTimer = setTimeout(() => this.fallBack(), proofBoundMs);
            this.proofTimer.unref();
        });
    }

    // Sends one line (a string ending in a newline) or holds it.
    write(text) {
        if (this.ending) return;
        if (this.state === 'open') return this.send(text);
        if (this.state === 'proving') return this.unconfirmed.push(text);
        if (this.state === 'connecting') {
            this.unconfirmed.push(text);
            return this.send(text);
        }
        if (this.state === 'paused' || this.state === 'moving') this.held.push(text);
    }

    // The answer to the ask: a proof that holds sends the request and
    // the lines written meanwhile; anything else falls back with them.
    checkProof(answer) {
        if (this.proof === null || !proves(answer, this.proof)) return this.fallBack();
        clearTimeout(this.proofTimer);
        this.state = 'connecting';
        this.socket.write(this.request);
        for (const text of this.unconfirmed) this.send(text);
        this.proved();
    }

    // One line as data packets of at most 1 MiB, counted as one message.
    send(text) {
        const bytes = Buffer.from(text, 'utf8');
        for (let at = 0; at < bytes.length; at += maxPayloadBytes)
            this.socket.write(packet(1, bytes.subarray(at, at + maxPayloadBytes)));
        this.sent += 1;
    }

    control(message) {
        this.socket.write(packet(2, Buffer.from(JSON.stringify(message), 'utf8')));
    }

    // The next answer line: undefined while it is not complete, null for one
    // that is not JSON.
    answerLine() {
        const end = this.input.indexOf(0x0a);
        if (end < 0) {
            if (this.input.length >= answerLineLimitBytes) return null;
            return undefined;
        }
        let answer = null;
        try {
            answer = JSON.parse(decoder.decode(this.input.subarray(0, end)));
        } catch { /* not an answer of the service */ }
        this.input = this.input.subarray(end + 1);
        return answer;
    }

    receive(chunk) {
        this.input = this.input.length === 0 ? chunk : Buffer.concat([this.input, chunk]);
        if (this.state === 'proving') {
            const answer = this.answerLine();
            if (answer === undefined) return;
            this.checkProof(answer);
        }
        if (this.state === 'connecting') {
            const answer = this.answerLine();
            if (answer === undefined) return;
            if (answer === null || typeof answer !== 'object' || answer.error || answer.relayControlVersion !== relayControlVersion)
                return this.fallBack();
            this.state = 'open';
            this.unconfirmed = [];
        }
        while (this.state !== 'failed' && this.state !== 'closed' && this.input.length >= 4) {
            const length = this.input.readUInt32BE(0);
            if (length === 0 || length > maxPayloadBytes + 1) return this.broken('the service sent an invalid packet');
            if (this.input.length < 4 + length) return;
            const kind = this.input[4];
            const payload = this.input.subarray(5, 4 + length);
            this.input = this.input.subarray(4 + length);
            if (kind === 1) this.output(payload);
            else if (kind === 2) this.controlled(payload);
            else return this.broken('the service sent an invalid packet');
        }
    }

    // The session's output: complete lines go to the handler.
    output(payload) {
        for (let rest = payload; rest.length > 0;) {
            const end = rest.indexOf(0x0a);
            const piece = end < 0 ? rest : rest.subarray(0, end);
            this.lineBytes += piece.length;
            if (this.lineBytes > lineLimitBytes) return this.broken('an answer line longer than 64 MiB');
            this.line.push(piece);
            if (end < 0) return;
            const bytes = Buffer.concat(this.line);
            this.line = [];
            this.lineBytes = 0;
            let text = null;
            try {
                text = decoder.decode(bytes);
            } catch { /* handed on as null */ }
            this.handlers.line(text);
            rest = rest.subarray(end + 1);
        }
    }

    // pause: hold new lines and say how many went out; resume: send them;
    // drained (of the same attempt): acknowledged, and once the old instance
    // closes the connection the held lines go to the relay.
    controlled(payload) {
        let message = null;
        try {
            message = JSON.parse(decoder.decode(payload));
        } catch { /* invalid below */ }
        const type = message?.type;
        const attempt = typeof message?.attempt === 'string' ? message.attempt : '';
        if (type === 'pause' && attempt !== '') {
            this.attempt = attempt;
            if (this.state === 'open') this.state = 'paused';
            this.control({ type: 'pauseAck', attempt, sentMessageCount: this.sent });
        } else if (type === 'resume') {
            if (attempt !== this.attempt || this.state !== 'paused') return;
            this.state = 'open';
            const held = this.held.splice(0);
            for (const text of held) this.send(text);
        } else if (type === 'drained') {
            if (attempt !== this.attempt) return;
            this.state = 'moving';
            this.control({ type: 'drainedAck', attempt });
        } else {
            this.broken('the service sent an invalid control message');
        }
    }

    // The lines the service did not serve go to the relay: all of them when
    // it never granted the session, the held ones after "drained".
    fallBack() {
        if (this.state !== 'proving' && this.state !== 'connecting' && this.state !== 'moving') return;
        const lines = this.state === 'moving' ? this.held.splice(0) : this.unconfirmed.splice(0);
        clearTimeout(this.proofTimer);
        this.state = 'failed';
        this.socket.destroy();
        this.handlers.fallback(lines);
    }

    broken(why) {
        if (this.state === 'proving' || this.state === 'connecting' || this.state === 'moving') return this.fallBack();
        if (this.state === 'failed' || this.state === 'closed') return;
        this.state = 'closed';
        this.socket.destroy();
        this.handlers.ended(why);
    }

    // Ends the input in order and leaves the connection to close: the
    // caller has every answer it waits for and exits next.
    leave() {
        clearTimeout(this.proofTimer);
        this.ending = true;
        if (this.state === 'open') this.socket.end(endPacket);
        else this.socket.destroy();
        this.socket.unref();
        this.state = 'closed';
    }

    destroy() {
        clearTimeout(this.proofTimer);
        this.state = 'closed';
        this.socket.destroy();
    }
}

module.exports = { directSocket, connectRequest, refuseServicePlace, serviceDirectoryOf, ServiceLink };
