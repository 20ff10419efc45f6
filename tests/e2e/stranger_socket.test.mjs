// Every client of the service's socket against a socket another user serves:
// while the person's service runs, its socket file is put aside and one of the
// person's own, bound by the person but listened on by uid 65534, takes its
// place (what a swap of a folder above the socket between a client's check
// and its connect leads to). The hook's direct road sends it the ask for the
// service's proof and nothing else, the relay (`nimbra integration-host`, `nimbra host`), the MCP
// server, the OpenCode plugin's channel and the Hermes plugin's channel send
// it nothing at all, `service stop` fails rather than claim a stop; the prompt
// is recorded once the person's socket is back.
// Root only (77 otherwise). Usage: node stranger_socket.test.mjs <path of nimbra>
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { eventually, missingComponent, nimbraSuite, run, test } from './harness.mjs';
import { localClient, observed } from './host_support.mjs';

if (process.getuid() !== 0) missingComponent('serving a socket as another user needs root');
const { nimbra, sdk, home, env } = await nimbraSuite('nimbra-e2e-stranger-');
for (const name of ['config', 'data', 'state', 'runtime']) mkdirSync(join(home, `.${name}`), { mode: 0o700 });
Object.assign(env, {
    XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.data'), XDG_STATE_HOME: join(home, '.state'),
    XDG_RUNTIME_DIR: join(home, '.runtime'), HERMES_HOME: join(home, '.hermes'), OPENCODE_CONFIG_DIR: join(home, '.opencode'),
});
const executable = resolve(nimbra);
const hookScript = join(process.cwd(), 'release', 'host-adapters', 'claude-code', 'hook.mjs');
const dataDir = join(home, 'data');
const project = join(home, 'project');
mkdirSync(project);
assert.equal(spawnSync(nimbra, ['init', '--data-dir', dataDir], { env, encoding: 'utf8' }).status, 0);
const ask = (args, input) => spawnSync(nimbra, args, { env, input, encoding: 'utf8', timeout: 120_000 });
// The service runs once this has answered.
assert.equal(ask(['integration-host', '--data-dir', dataDir], '{"id":"1","method":"history.identity","params":{}}\n').status, 0);
const socket = JSON.parse(ask(['service', 'status', '--json']).stdout).service.endpoint;
assert.ok(existsSync(socket), socket);

// The other user's listener: binds the path as the person (so that the file
// is the person's, 0600), becomes uid 65534, listens and reports each
// connection and every byte it reads; it never answers. Ends with its input.
const strangerScript = `
import os, socket, sys, threading
lock = threading.Lock()
def say(line):
    with lock:
        sys.stdout.write(line + "\\n"); sys.stdout.flush()
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o600)
os.setgroups([]); os.setresgid(65534, 65534, 65534); os.setresuid(65534, 65534, 65534)
s.listen(64)
def serve(c, n):
    while True:
        d = c.recv(65536)
        if not d: break
        say("data %d %s" % (n, d.hex()))
    say("closed %d" % n)
def accept():
    n = 0
    while True:
        c, _ = s.accept(); n += 1; say("conn %d" % n)
        threading.Thread(target=serve, args=(c, n), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
say("ready")
sys.stdin.read()
os._exit(0)
`;

// Runs fn while the stranger serves the socket; the person's socket is put
// back afterwards. Answers what the stranger saw: per connection, the bytes
// it was sent and whether the client closed it.
async function withStranger(fn) {
    const aside = `${socket}.person`;
    renameSync(socket, aside);
    const child = spawn('python3', ['-I', '-c', strangerScript, socket], { stdio: ['pipe', 'pipe', 'inherit'] });
    const seen = new Map();
    let buffer = '';
    let ready = false;
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
        buffer += chunk;
        for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
            const [what, n, hex] = buffer.slice(0, end).split(' ');
            buffer = buffer.slice(end + 1);
            if (what === 'ready') ready = true;
            else if (what === 'conn') seen.set(n, { bytes: Buffer.alloc(0), closed: false });
            else if (what === 'data') seen.get(n).bytes = Buffer.concat([seen.get(n).bytes, Buffer.from(hex, 'hex')]);
            else if (what === 'closed') seen.get(n).closed = true;
        }
    });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    try {
        await eventually(() => ready, 'the stranger listens');
        await fn(seen);
        // Every client closed its connection: nothing more can come.
        await eventually(() => [...seen.values()].every((c) => c.closed), 'the clients closed their connections');
        return [...seen.values()];
    } finally {
        child.stdin.end();
        await exited;
        rmSync(socket, { force: true });
        renameSync(aside, socket);
    }
}

// A child run to its end: {status, stdout, stderr}.
function finished(command, args, input, environment = env) {
    return new Promise((resolve, reject) => {
        const child = spawn(command, args, { env: environment, stdio: ['pipe', 'pipe', 'pipe'] });
        let stdout = '', stderr = '';
        child.stdout.on('data', (chunk) => { stdout += chunk; });
        child.stderr.on('data', (chunk) => { stderr += chunk; });
        child.on('error', reject);
        child.on('exit', (status) => resolve({ status, stdout, stderr }));
        child.stdin.on('error', () => {});
        child.stdin.end(input);
    });
}

const recordedPrompts = async (sessionId) => {
    const { client, call } = await localClient(sdk, nimbra, env, dataDir);
    try {
        const { works, pages } = await observed(call, 'claude-code');
        const at = works.findIndex((work) => work.sessionId === sessionId);
        return at < 0 ? [] : pages[at].observations.map((o) => o.content?.excerpt);
    } finally {
        await client.close();
    }
};

test('the prompt hook sends the stranger the ask for a proof and nothing else; the prompt is recorded once', async () => {
    const prompt = 'a prompt only the person may read';
    let done;
    const seen = await withStranger(async () => {
        done = await finished(process.execPath, [hookScript, '--executable', executable, '--data-dir', dataDir],
            JSON.stringify({ session_id: 'stranger', transcript_path: null, cwd: project, hook_event_name: 'UserPromptSubmit', prompt }));
    });
    assert.deepEqual([done.status, done.stdout], [0, ''], done.stderr);
    assert.ok(seen.length >= 1, 'the direct road never connected');
    for (const { bytes } of seen) {
        const text = bytes.toString('utf8');
        if (text === '') continue;  // the relay child's connections
        assert.equal(text, '{"version":1,"action":"prove"}\n');
    }
    assert.ok(!seen.some(({ bytes }) => bytes.includes(prompt) || bytes.includes(dataDir)));
    const log = join(dataDir, 'logs', 'host-adapter.log');
    await eventually(async () => (await recordedPrompts('stranger')).length > 0, 'the prompt is recorded', 60_000)
        .catch((error) => { throw new Error(`${error.message}; the hook logged: ${existsSync(log) ? readFileSync(log, 'utf8') : ''}`); });
    assert.deepEqual(await recordedPrompts('stranger'), [prompt]);
}, { limitSeconds: 180 });

test('the relay, the MCP server and the OpenCode and Hermes plugins\' channels send the stranger nothing', async () => {
    const line = `${JSON.stringify({ id: '1', method: 'history.identity', params: {} })}\n`;
    const initialize = `${JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'stranger-test', version: '1' } } })}\n`;
    const configuration = join(home, 'nimbra.json');
    const publicKeyPem = generateKeyPairSync('ed25519').publicKey.export({ type: 'spki', format: 'pem' });
    writeFileSync(configuration, JSON.stringify({ version: 2, endpoint: 'https://service.test', website: 'https://www.service.test',
        dataDirectory: dataDir, trustedKeys: { k1: { kid: 'k1', publicKeyPem, notBefore: 0, notAfter: 4102444800, revoked: false } } }),
    { mode: 0o600 });
    const channelModule = join(process.cwd(), 'release', 'host-adapters', 'shared', 'channel.cjs');
    // The plugins' one channel of their host process, as OpenCode's plugin opens it.
    const openCode = `
const { sharedChannel } = require(${JSON.stringify(channelModule)});
sharedChannel({ executable: ${JSON.stringify(executable)}, dataDirectory: ${JSON.stringify(dataDir)} }).call('history.identity', {})
    .then(() => console.log('answered'), (e) => console.log('failed', e.code)).finally(() => process.exit(0));
`;
    const hermes = `
import sys, time
sys.path.insert(0, sys.argv[1])
from hermes.channel import Channel
channel = Channel([sys.argv[2], "integration-host", "--data-dir", sys.argv[3]])
try:
    channel.call("history.identity", {}, time.monotonic() + 60)
    print("answered")
except Exception as e:
    print("failed", getattr(e, "code", type(e).__name__))
finally:
    channel.close()
`;
    const runs = {};
    const seen = await withStranger(async () => {
        const started = {
            'integration-host': finished(nimbra, ['integration-host', '--data-dir', dataDir], line),
            host: finished(nimbra, ['host', '--config', configuration], line),
            'integration-mcp': finished(nimbra, ['integration-mcp', '--data-dir', dataDir], initialize),
            opencode: finished(process.execPath, ['-e', openCode], ''),
            hermes: finished('python3', ['-I', '-c', hermes, join(process.cwd(), 'release', 'host-adapters'), executable, dataDir], ''),
        };
        for (const [name, promise] of Object.entries(started)) runs[name] = await promise;
    });
    for (const [name, r] of Object.entries(runs)) {
        assert.doesNotMatch(r.stdout, /answered|"result"/, `${name} was answered: ${r.stdout}`);
        if (name !== 'opencode' && name !== 'hermes') assert.notEqual(r.status, 0, `${name}: ${r.stderr}`);
    }
    for (const name of ['integration-host', 'host', 'integration-mcp'])
        assert.match(runs[name].stderr, /code=native_service_peer_refused error="the native service socket .* is served by a process of another user; nothing was sent to it/, name);
    for (const name of ['opencode', 'hermes']) assert.match(runs[name].stdout, /^failed /, name);
    assert.ok(seen.length >= 5, `the clients connected ${seen.length} times`);
    for (const { bytes } of seen) assert.equal(bytes.length, 0, `the stranger was sent ${bytes.toString('utf8')}`);
    // The person's socket is back: the relay is answered again.
    assert.equal(ask(['integration-host', '--data-dir', dataDir], line).status, 0);
}, { limitSeconds: 240 });

test('service stop against a socket another user serves fails and says so, sending it nothing', async () => {
    let stop;
    const seen = await withStranger(async () => {
        stop = await finished(nimbra, ['service', 'stop']);
    });
    assert.notEqual(stop.status, 0, stop.stdout);
    assert.doesNotMatch(stop.stdout, /"running":\s*false/);
    assert.match(stop.stderr, /native_service_peer_refused/);
    for (const { bytes } of seen) assert.equal(bytes.length, 0, `the stranger was sent ${bytes.toString('utf8')}`);
    // The person's own service ran on behind the stranger's socket: once its
    // socket is back, start (which takes the pause back) finds it answering.
    const started = ask(['service', 'start']);
    assert.equal(started.status, 0, started.stderr);
    assert.equal(ask(['integration-host', '--data-dir', dataDir], '{"id":"1","method":"history.identity","params":{}}\n').status, 0);
}, { limitSeconds: 240 });

await run();
