// A hook's host channel straight over the service's socket: taken only while
// the service directory and its socket are private and the user's own, no
// pause marker is there and the data directory is one the service accepts; the relay's own wire (request
// line, answer line, packets, pause, resume, drained) spoken against a
// scripted service; every line that could not be served handed to the relay
// child, none twice; and the real service recording a hook's event with no
// relay started. Usage: node host_service_socket.test.mjs <path of nimbra>
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
    chmodSync, chownSync, existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:net';
import { join, resolve } from 'node:path';

import { nimbraSuite, run, stopService, test } from './harness.mjs';
import { localClient, observed } from './host_support.mjs';
import { HostChannel } from '../../release/host-adapters/shared/host-channel.cjs';
import { directSocket } from '../../release/host-adapters/shared/service-socket.cjs';

const { nimbra, sdk, home, env } = await nimbraSuite('nimbra-e2e-socket-');
const hookScript = join(process.cwd(), 'release', 'host-adapters', 'claude-code', 'hook.mjs');

// A cache directory laid out as the service lays it out, with a listening
// socket and the key of the service's proofs; short enough for a socket path
// under the suite's home.
let caches = 0;
async function serviceCache(onConnection = () => {}) {
    const cache = join(home, `c${caches += 1}`);
    const directory = join(cache, 'nimbra', 'native-service');
    mkdirSync(directory, { recursive: true, mode: 0o700 });
    chmodSync(directory, 0o700);
    const key = randomBytes(32);
    writeFileSync(join(directory, 'proof-key'), key, { mode: 0o600 });
    const socket = join(directory, 'service.sock');
    const server = createServer(onConnection);
    await new Promise((resolve, reject) => server.once('error', reject).listen(socket, resolve));
    return { cache, directory, socket, server, key };
}

const fits = (path) => Buffer.byteLength(path) < 108;

test('the direct road is taken only for a private directory of the user and a socket of the user, with no pause marker', async () => {
    const { cache, directory, socket, server } = await serviceCache();
    try {
        if (!fits(socket)) return console.log('  (the suite\'s home is too long for a socket path: every row takes the relay)');
        const at = (environment) => directSocket({ HOME: home, ...environment })?.socket ?? null;
        assert.deepEqual(directSocket({ HOME: home, XDG_CACHE_HOME: cache }), { socket });
        assert.equal(at({ XDG_CACHE_HOME: cache + '/' }), socket);
        const rows = [
            ['a relative cache directory', { XDG_CACHE_HOME: 'relative/cache' }, () => {}, () => {}],
            ['a cache directory with a NUL', { XDG_CACHE_HOME: cache + '\0x' }, () => {}, () => {}],
            ['no cache directory and no home', { XDG_CACHE_HOME: '', HOME: '' }, () => {}, () => {}],
            ['a directory others can enter', { XDG_CACHE_HOME: cache }, () => chmodSync(directory, 0o755), () => chmodSync(directory, 0o700)],
            ['a directory the group can write', { XDG_CACHE_HOME: cache }, () => chmodSync(directory, 0o720), () => chmodSync(directory, 0o700)],
            ['the pause marker', { XDG_CACHE_HOME: cache }, () => writeFileSync(join(directory, 'paused'), ''), () => rmSync(join(directory, 'paused'))],
        ];
        if (process.getuid() === 0) {
            rows.push(['a directory of another user', { XDG_CACHE_HOME: cache }, () => chownSync(directory, 65534, 65534),
                () => chownSync(directory, 0, 0)]);
            rows.push(['a socket of another user', { XDG_CACHE_HOME: cache }, () => chownSync(socket, 65534, 65534),
                () => chownSync(socket, 0, 0)]);
        }
        for (const [what, environment, plant, remove] of rows) {
            plant();
            try {
                assert.equal(at(environment), null, what);
            } finally {
                remove();
            }
            assert.equal(at({ XDG_CACHE_HOME: cache }), socket, `after ${what}`);
        }
        // A desired release recorded (after an update) leaves the switch to
        // the hosts' relays: a hook is served by the service that runs.
        writeFileSync(join(directory, 'desired-release.json'), JSON.stringify({ executable: process.execPath, releaseId: 'r1' }));
        assert.equal(at({ XDG_CACHE_HOME: cache }), socket);
        rmSync(join(directory, 'desired-release.json'));
        // A linked service directory, and a file where the socket should be.
        const linked = join(home, 'linked');
        mkdirSync(join(linked, 'nimbra'), { recursive: true });
        symlinkSync(directory, join(linked, 'nimbra', 'native-service'));
        assert.equal(at({ XDG_CACHE_HOME: linked }), null, 'a linked directory');
        const plain = join(home, 'plain');
        mkdirSync(join(plain, 'nimbra', 'native-service'), { recursive: true, mode: 0o700 });
        writeFileSync(join(plain, 'nimbra', 'native-service', 'service.sock'), '');
        assert.equal(at({ XDG_CACHE_HOME: plain }), null, 'a plain file as the socket');
        const long = join(home, 'l'.repeat(120));
        assert.equal(at({ XDG_CACHE_HOME: long }), null, 'a socket path of 108 bytes or more');
    } finally {
        server.close();
    }
});

// The relay child as a script: it answers every line it reads with
// {"via": "relay"} and keeps the lines in a file.
const relayLog = join(home, 'relay-lines.jsonl');
const relay = join(home, 'relay.cjs');
writeFileSync(relay, `#!${process.execPath}
const { appendFileSync } = require('node:fs');
let buffer = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
    buffer += chunk;
    for (let end = buffer.indexOf('\\n'); end >= 0; end = buffer.indexOf('\\n')) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        appendFileSync(${JSON.stringify(relayLog)}, line + '\\n');
        const { id } = JSON.parse(line);
        process.stdout.write(JSON.stringify({ id, result: { via: 'relay' } }) + '\\n');
    }
});
`);
chmodSync(relay, 0o755);
const relayLines = () => (existsSync(relayLog) ? readFileSync(relayLog, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

// One scripted service connection: the ask for the proof, answered with the
// key (or with prove()'s line, a string or null for none), the request line,
// then packets; its script is driven by the test through the returned
// handle. seen.early: the bytes that came before the proof went out.
function scriptedService({ prove = null } = {}) {
    const seen = { ask: null, early: Buffer.alloc(0), request: null, lines: [], controls: [], ended: false, closed: false };
    const script = { key: null };
    let socket = null;
    let buffer = Buffer.alloc(0);
    let pendingLine = Buffer.alloc(0);
    const waiters = [];
    const changed = () => { for (const w of waiters.splice(0)) w(); };
    const onConnection = (s) => {
        socket = s;
        // A link that gave up first leaves the script's answers unread.
        s.on('error', () => {});
        s.on('data', (chunk) => {
            buffer = Buffer.concat([buffer, chunk]);
            if (seen.ask === null) {
                const end = buffer.indexOf(0x0a);
                if (end < 0) return;
                seen.ask = JSON.parse(buffer.subarray(0, end).toString('utf8'));
                seen.early = buffer.subarray(end + 1);
                buffer = Buffer.alloc(0);
                const answer = prove ? prove() : JSON.stringify({ proof: script.key.toString('hex') }) + '\n';
                if (answer !== null) s.write(answer);
                changed();
                return;
            }
            if (seen.request === null) {
                const end = buffer.indexOf(0x0a);
                if (end < 0) return;
                seen.request = JSON.parse(buffer.subarray(0, end).toString('utf8'));
                buffer = buffer.subarray(end + 1);
            }
            while (buffer.length >= 4) {
                const n = buffer.readUInt32BE(0);
                if (n === 0) {
                    seen.ended = true;
                    buffer = buffer.subarray(4);
                    continue;
                }
                if (buffer.length < 4 + n) break;
                const kind = buffer[4];
                const payload = buffer.subarray(5, 4 + n);
                buffer = buffer.subarray(4 + n);
                if (kind === 2) {
                    seen.controls.push(JSON.parse(payload.toString('utf8')));
                    continue;
                }
                pendingLine = Buffer.concat([pendingLine, payload]);
                for (let end = pendingLine.indexOf(0x0a); end >= 0; end = pendingLine.indexOf(0x0a)) {
                    seen.lines.push(pendingLine.subarray(0, end).toString('utf8'));
                    pendingLine = pendingLine.subarray(end + 1);
                }
            }
            changed();
        });
        s.on('close', () => { seen.closed = true; changed(); });
        changed();
    };
    const packet = (kind, bytes) => {
        const header = Buffer.alloc(5);
        header.writeUInt32BE(bytes.length + 1);
        header[4] = kind;
        socket.write(Buffer.concat([header, bytes]));
    };
    return Object.assign(script, {
        seen,
        onConnection,
        until: async (check, what) => {
            const deadline = Date.now() + 30_000;
            while (!check()) {
                if (Date.now() > deadline) throw new Error(`never happened: ${what}`);
                await new Promise((resolve) => { waiters.push(resolve); setTimeout(resolve, 50); });
            }
        },
        answerLine: (text) => socket.write(text),
        data: (bytes) => packet(1, bytes),
        answer: (id, result) => packet(1, Buffer.from(JSON.stringify({ id, result }) + '\n')),
        control: (message) => packet(2, Buffer.from(JSON.stringify(message))),
        close: () => socket.end(),
    });
}

// The scripted service takes the connect, grants the session and has the
// first line.
async function granted(script) {
    await script.until(() => script.seen.request !== null, 'the connect request');
    script.answerLine(JSON.stringify({ info: {}, relayControlVersion: 1 }) + '\n');
    await script.until(() => script.seen.lines.length === 1, 'the first line');
}

async function channelOn(script) {
    const service = await serviceCache(script.onConnection);
    script.key = service.key;
    process.env.XDG_CACHE_HOME = service.cache;
    mkdirSync(join(home, 'data'), { recursive: true, mode: 0o700 });
    rmSync(relayLog, { force: true });
    const channel = new HostChannel({ executable: relay, dataDirectory: join(home, 'data') }, { restart: false, direct: true });
    return { channel, service };
}

test('over the socket: the relay\'s connect line, lines as data packets split at 1 MiB, answers in order, the end packet on leaving', async () => {
    const script = scriptedService();
    const { channel, service } = await channelOn(script);
    if (!fits(service.socket)) return service.server.close();
    try {
        const first = channel.call('history.identity', {});
        await script.until(() => script.seen.request !== null, 'the connect request');
        // The ask for the proof came first and alone, with nothing of the person.
        assert.deepEqual(script.seen.ask, { version: 1, action: 'prove' });
        assert.equal(script.seen.early.length, 0, 'bytes before the proof');
        assert.deepEqual(script.seen.request, {
            version: 1, action: 'connect', profile: { dataDirectory: join(home, 'data'), localOnly: true }, channel: 'host',
            input: {}, relayControlVersion: 1,
        });
        // The line goes out right behind the request, before its answer.
        await script.until(() => script.seen.lines.length === 1, 'the first line, before the answer');
        script.answerLine(JSON.stringify({ info: { instanceId: 'x' }, relayControlVersion: 1 }) + '\n');
        const big = 'x'.repeat(3 * 1024 * 1024);
        const second = channel.call('history.observe', { content: { text: big } });
        await script.until(() => script.seen.lines.length === 2, 'the long line, whole');
        assert.equal(JSON.parse(script.seen.lines[1]).params.content.text.length, big.length);
        // An answer may come in pieces and two in one packet.
        const answers = Buffer.from(JSON.stringify({ id: '1', result: { id: 'XQID' } }) + '\n' + JSON.stringify({ id: '2', result: { ok: 1 } }) + '\n');
        script.data(answers.subarray(0, 7));
        script.data(answers.subarray(7));
        assert.deepEqual(await first, { id: 'XQID' });
        assert.deepEqual(await second, { ok: 1 });
        // An answer that is not UTF-8 fails its own call only.
        const third = channel.call('history.identity', {});
        const fourth = channel.call('history.identity', {});
        await script.until(() => script.seen.lines.length === 4, 'two more lines');
        script.data(Buffer.concat([Buffer.from('{"id":"3","result":"'), Buffer.from([0xff, 0xfe]), Buffer.from('"}\n')]));
        script.answer('4', { fine: true });
        await assert.rejects(third, { code: 'native_host_reply_invalid' });
        assert.deepEqual(await fourth, { fine: true });
        channel.leave();
        await script.until(() => script.seen.ended, 'the end packet');
        assert.deepEqual(relayLines(), [], 'the relay was never started');
    } finally {
        service.server.close();
    }
});

test('a refused connect, a service that grants no relay control and one that is not there hand every line to the relay', async () => {
    for (const [what, answer] of [
        ['a draining service', JSON.stringify({ error: 'native_service_draining', status: 409 }) + '\n'],
        ['a service without relay control', JSON.stringify({ info: { instanceId: 'x' } }) + '\n'],
        ['an answer that is no JSON', 'not json\n'],
        ['a service that closes at once', null],
    ]) {
        const script = scriptedService();
        const { channel, service } = await channelOn(script);
        if (!fits(service.socket)) return service.server.close();
        try {
            const calls = [channel.call('history.identity', {}), channel.call('history.observe', { n: 2 })];
            await script.until(() => script.seen.request !== null, `${what}: the connect request`);
            if (answer === null) script.close();
            else script.answerLine(answer);
            assert.deepEqual(await Promise.all(calls), [{ via: 'relay' }, { via: 'relay' }], what);
            assert.deepEqual(relayLines().map((line) => line.method), ['history.identity', 'history.observe'], what);
            // The lines went out behind the request; a service that refused it never read them.
            assert.ok(script.seen.lines.length <= 2, what);
            // Later calls go to the relay as well.
            assert.deepEqual(await channel.call('history.identity', {}), { via: 'relay' });
            channel.leave();
        } finally {
            service.server.close();
        }
    }
    // No service at all: a socket nobody serves.
    const script = scriptedService();
    const { channel, service } = await channelOn(script);
    await new Promise((resolve) => service.server.close(resolve));
    assert.deepEqual(await channel.call('history.identity', {}), { via: 'relay' });
    channel.leave();
});

test('a service that does not prove itself, or a key the link cannot trust, is sent nothing but the ask and every line goes to the relay', async () => {
    const answers = [
        ['a wrong proof', () => JSON.stringify({ proof: randomBytes(32).toString('hex') }) + '\n'],
        ['the proof cut short', (key) => JSON.stringify({ proof: key.toString('hex').slice(0, 63) }) + '\n'],
        ['the proof and more', (key) => JSON.stringify({ proof: `${key.toString('hex')}0` }) + '\n'],
        ['the proof as a number', () => JSON.stringify({ proof: 1 }) + '\n'],
        ['a service that does not know the challenge', () => JSON.stringify({ error: 'native_service_action_invalid', status: 400 }) + '\n'],
        ['an answer that is no JSON', () => 'not json\n'],
    ];
    const keys = [
        ['no key', (file) => rmSync(file)],
        ['a key others may read', (file) => chmodSync(file, 0o640)],
        ['a key of another size', (file) => writeFileSync(file, randomBytes(31))],
        ['a linked key', (file) => { const aside = `${file}.aside`; writeFileSync(aside, randomBytes(32), { mode: 0o600 }); rmSync(file); symlinkSync(aside, file); }],
    ];
    if (process.getuid() === 0) keys.push(['a key of another user', (file) => chownSync(file, 65534, 65534)]);
    const rows = [...answers.map(([w, p]) => [w, p, null]), ['a service that closes after the ask', () => null, null],
        ['a service that never answers the ask', () => null, null],
        ...keys.map(([w, d]) => [w, null, d])];
    for (const [what, prove, damage] of rows) {
        const script = scriptedService({ prove: prove && (() => prove(script.key)) });
        const { channel, service } = await channelOn(script);
        if (!fits(service.socket)) return service.server.close();
        damage?.(join(service.directory, 'proof-key'));
        try {
            const calls = [channel.call('history.identity', {}), channel.call('history.observe', { n: 2 })];
            if (what === 'a service that closes after the ask') {
                await script.until(() => script.seen.ask !== null, `${what}: the ask`);
                script.close();
            }
            assert.deepEqual(await Promise.all(calls), [{ via: 'relay' }, { via: 'relay' }], what);
            assert.deepEqual(relayLines().map((line) => line.method), ['history.identity', 'history.observe'], what);
            // A link without a key to check by may have asked already: the ask holds nothing of the person.
            if (!damage || script.seen.ask !== null) assert.deepEqual(script.seen.ask, { version: 1, action: 'prove' }, what);
            assert.equal(script.seen.early.length, 0, `${what}: bytes behind the ask`);
            assert.equal(script.seen.request, null, `${what}: the request went out`);
            assert.deepEqual(script.seen.lines, [], what);
            channel.leave();
        } finally {
            service.server.close();
        }
    }
});

test('a data directory the service would refuse, or one that is not there, leaves every line to the relay', async () => {
    const data = join(home, 'data');
    const identity = join(data, 'nimbra-id.json');
    for (const [what, plant, remove] of [
        ['a data directory others may write', () => chmodSync(data, 0o777), () => chmodSync(data, 0o700)],
        ['an identity file others may write', () => { writeFileSync(identity, '{}'); chmodSync(identity, 0o666); }, () => rmSync(identity)],
        ['no data directory', () => rmSync(data, { recursive: true }), () => {}],
    ]) {
        const script = scriptedService();
        const { channel, service } = await channelOn(script);
        plant();
        try {
            assert.deepEqual(await channel.call('history.identity', {}), { via: 'relay' }, what);
            assert.equal(script.seen.request, null, `${what}: nothing reached the service`);
            channel.leave();
        } finally {
            remove();
            service.server.close();
        }
    }
});

test('a pause holds the lines and counts what went out, a resume sends them, and after drained the held lines go to the relay', async () => {
    const script = scriptedService();
    const { channel, service } = await channelOn(script);
    if (!fits(service.socket)) return service.server.close();
    try {
        const first = channel.call('history.identity', {});
        await granted(script);
        script.answer('1', { n: 1 });
        assert.deepEqual(await first, { n: 1 });
        script.control({ type: 'pause', attempt: 'a1' });
        await script.until(() => script.seen.controls.length === 1, 'the pause acknowledged');
        assert.deepEqual(script.seen.controls[0], { type: 'pauseAck', attempt: 'a1', sentMessageCount: 1 });
        const second = channel.call('history.observe', { n: 2 });
        // A resume of another attempt, and a drained of another, change nothing.
        script.control({ type: 'resume', attempt: 'other' });
        script.control({ type: 'drained', attempt: 'other' });
        const pauseAgain = channel.call('history.identity', {});
        await script.until(() => script.seen.controls.length === 1 && script.seen.lines.length === 1, 'nothing sent while paused');
        script.control({ type: 'resume', attempt: 'a1' });
        await script.until(() => script.seen.lines.length === 3, 'the held lines after the resume');
        script.answer('2', { n: 2 });
        script.answer('3', { n: 3 });
        assert.deepEqual([await second, await pauseAgain], [{ n: 2 }, { n: 3 }]);
        script.control({ type: 'pause', attempt: 'a2' });
        await script.until(() => script.seen.controls.length === 2, 'the second pause acknowledged');
        assert.deepEqual(script.seen.controls[1], { type: 'pauseAck', attempt: 'a2', sentMessageCount: 3 });
        const held = channel.call('history.observe', { n: 4 });
        script.control({ type: 'drained', attempt: 'a2' });
        await script.until(() => script.seen.controls.length === 3, 'drained acknowledged');
        assert.deepEqual(script.seen.controls[2], { type: 'drainedAck', attempt: 'a2' });
        script.close();
        assert.deepEqual(await held, { via: 'relay' });
        assert.deepEqual(relayLines().map((line) => line.params), [{ n: 4 }], 'only the held line went to the relay');
        assert.equal(script.seen.lines.length, 3);
        channel.leave();
    } finally {
        service.server.close();
    }
});

test('a service that goes away with a call open fails that call and sends nothing to the relay', async () => {
    const script = scriptedService();
    const { channel, service } = await channelOn(script);
    if (!fits(service.socket)) return service.server.close();
    try {
        const open = channel.call('history.observe', { n: 1 });
        await granted(script);
        script.close();
        await assert.rejects(open, { code: 'native_host_channel_closed' });
        await assert.rejects(channel.call('history.identity', {}), { code: 'native_host_channel_closed' });
        assert.deepEqual(relayLines(), []);
    } finally {
        service.server.close();
    }
});

test('the real service records a hook\'s event over its socket with no relay started, and a stopped one is started by the relay', async () => {
    delete process.env.XDG_CACHE_HOME;
    const dataDir = join(home, 'hook-data');
    assert.equal(spawnSync(nimbra, ['init', '--data-dir', dataDir], { env, encoding: 'utf8' }).status, 0);
    const ask = (lines) => spawnSync(nimbra, ['integration-host', '--data-dir', dataDir], { env, input: lines, encoding: 'utf8' });
    // The service runs once this has answered.
    assert.equal(ask('{"id":"1","method":"history.identity","params":{}}\n').status, 0);
    // An executable that only leaves a mark: the hook must not need it.
    const marker = join(home, 'relay-ran');
    const stand = join(home, 'stand-in.sh');
    writeFileSync(stand, `#!/bin/sh\ntouch ${JSON.stringify(marker)}\nexit 1\n`);
    chmodSync(stand, 0o755);
    const socket = join(env.XDG_CACHE_HOME, 'nimbra', 'native-service', 'service.sock');
    const hook = (executable, id) => spawnSync(process.execPath, [hookScript, '--executable', executable, '--data-dir', dataDir], {
        env, encoding: 'utf8', timeout: 60_000,
        input: JSON.stringify({ session_id: 'direct', hook_event_name: 'PostToolUse', tool_name: 'Bash', tool_use_id: id, tool_input: {} }),
    });
    const recorded = async (id) => {
        const { client, call } = await localClient(sdk, nimbra, env, dataDir);
        try {
            const { pages } = await observed(call, 'claude-code');
            return pages.flatMap((page) => page.observations).filter((o) => o.source?.eventId === id).length;
        } finally {
            await client.close();
        }
    };
    const executable = resolve(nimbra);
    const done = hook(fits(socket) ? stand : executable, 'toolu_direct');
    assert.equal(done.status, 0, done.stderr);
    assert.equal(done.stdout, '');
    assert.equal(await recorded('toolu_direct'), 1, 'the direct event, once');
    if (fits(socket)) assert.equal(existsSync(marker), false, 'the relay was started');
    // Ten hosts' hooks at once, each event once.
    const at = (id) => new Promise((resolve, reject) => {
        const child = spawn(process.execPath, [hookScript, '--executable', fits(socket) ? stand : executable, '--data-dir', dataDir],
            { env, stdio: ['pipe', 'ignore', 'pipe'] });
        let stderr = '';
        child.stderr.on('data', (chunk) => { stderr += chunk; });
        child.on('error', reject);
        child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`hook ${id}: exit ${code} ${stderr}`))));
        child.stdin.end(JSON.stringify({ session_id: 'direct', hook_event_name: 'PostToolUse', tool_name: 'Bash', tool_use_id: id, tool_input: {} }));
    });
    const ids = Array.from({ length: 10 }, (_, i) => `toolu_at_once_${i}`);
    await Promise.all(ids.map(at));
    for (const id of ids) assert.equal(await recorded(id), 1, id);
    if (fits(socket)) assert.equal(existsSync(marker), false, 'the relay was started');
    stopService(nimbra, env);
    rmSync(join(env.XDG_CACHE_HOME, 'nimbra', 'native-service', 'paused'), { force: true });
    const again = hook(executable, 'toolu_after_stop');
    assert.equal(again.status, 0, again.stderr);
    const log = join(dataDir, 'logs', 'host-adapter.log');
    assert.equal(await recorded('toolu_after_stop'), 1, `the event after the service stopped, once: ${existsSync(log) ? readFileSync(log, 'utf8') : ''}`);
});

await run();
