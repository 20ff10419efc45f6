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
// The wire, as the relay speaks it: one JSON request line and one JSON answer
// line, then packets both ways: a 4-byte big-endian length N (1 + payload),
// a kind byte (1 data, 2 control) and the payload; N = 0 from the client ends
// its input in order. The lines go out right behind the request, before its
// answer: the service reads them only once it has granted the session, so a
// refused connect served none of them.
'use strict';
const { lstatSync } = require('node:fs');
const { isAbsolute, join, normalize } = require('node:path');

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

// The socket of the user's service when the direct road may be taken:
// {socket}, or null for the relay (it makes what is missing, applies the
// directory's mode, finds a short socket directory for a long path, and
// reports what is wrong).
function directSocket(env = process.env) {
    const cache = env.XDG_CACHE_HOME ? cleanAbsolute(env.XDG_CACHE_HOME) : env.HOME ? cleanAbsolute(env.HOME) : null;
    if (cache === null) return null;
    const directory = env.XDG_CACHE_HOME ? join(cache, 'nimbra', 'native-service') : join(cache, '.cache', 'nimbra', 'native-service');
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

// Whether the person stopped the service (its pause marker is there), read
// from the same directory as directSocket: what the hooks keep while it is
// stopped would be recorded once it starts again, against the person's stop.
function servicePaused(env = process.env) {
    const cache = env.XDG_CACHE_HOME ? cleanAbsolute(env.XDG_CACHE_HOME) : env.HOME ? cleanAbsolute(env.HOME) : null;
    if (cache === null) return false;
    const directory = env.XDG_CACHE_HOME ? join(cache, 'nimbra', 'native-service') : join(cache, '.cache', 'nimbra', 'native-service');
    try {
        return lstatSync(join(directory, 'paused'), { throwIfNoEntry: false }) !== undefined;
    } catch {
        return false;
    }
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

// One hook's connection to the service. Lines written before the session
// begins go out at once and are kept until the service grants it; lines
// written while a pause holds them wait in order. handlers:
// line(text | null): one answer line (null: not UTF-8); fallback(lines): the
// session could not begin here, or moved on after "drained": the lines
// not sent, for the relay; ended(why): the connection ended while it served.
class ServiceLink {
    constructor(socket, request, handlers) {
        this.handlers = handlers;
        this.state = 'connecting';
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
        // Settled once the connect is done either way: what is written from
        // then on goes out at once.
        this.connected = new Promise((resolve) => {
            this.socket.once('connect', resolve);
            this.socket.once('close', resolve);
        });
        this.socket.write(request);
    }

    // Sends one line (a string ending in a newline) or holds it.
    write(text) {
        if (this.ending) return;
        if (this.state === 'open') return this.send(text);
        if (this.state === 'connecting') {
            this.unconfirmed.push(text);
            return this.send(text);
        }
        if (this.state === 'paused' || this.state === 'moving') this.held.push(text);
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

    receive(chunk) {
        this.input = this.input.length === 0 ? chunk : Buffer.concat([this.input, chunk]);
        if (this.state === 'connecting') {
            const end = this.input.indexOf(0x0a);
            if (end < 0) {
                if (this.input.length >= answerLineLimitBytes) this.fallBack();
                return;
            }
            let answer = null;
            try {
                answer = JSON.parse(decoder.decode(this.input.subarray(0, end)));
            } catch { /* not an answer of the service */ }
            this.input = this.input.subarray(end + 1);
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
        if (this.state !== 'connecting' && this.state !== 'moving') return;
        const lines = this.state === 'connecting' ? this.unconfirmed.splice(0) : this.held.splice(0);
        this.state = 'failed';
        this.socket.destroy();
        this.handlers.fallback(lines);
    }

    broken(why) {
        if (this.state === 'connecting' || this.state === 'moving') return this.fallBack();
        if (this.state === 'failed' || this.state === 'closed') return;
        this.state = 'closed';
        this.socket.destroy();
        this.handlers.ended(why);
    }

    // Ends the input in order and leaves the connection to close: the
    // caller has every answer it waits for and exits next.
    leave() {
        this.ending = true;
        if (this.state === 'open') this.socket.end(endPacket);
        else this.socket.destroy();
        this.socket.unref();
        this.state = 'closed';
    }

    destroy() {
        this.state = 'closed';
        this.socket.destroy();
    }
}

module.exports = { directSocket, connectRequest, servicePaused, ServiceLink };
