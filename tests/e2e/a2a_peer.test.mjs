// The A2A client against the peer double at a public-looking address, in a
// network and mount namespace of its own (as root; 77 otherwise): the default
// transport's checks through the native test binary, then the A2A tools of
// the built nimbra with the official MCP client. peer.a2a.test resolves to a
// public address only, mixed.a2a.test to a public and a private one.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { connectedSuite, enterNetworkNamespace, must, writeConfiguration } from './service_namespace.mjs';

const here = dirname(fileURLToPath(import.meta.url));

enterNetworkNamespace(import.meta.url);

const { run, test } = await import('./harness.mjs');
const nativeTest = process.argv[3];
const { started, control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-a2a-');

// ---- the peer double beside the service double ---------------------------------

const PEER = '11.0.0.9';
const PRIVATE = '10.0.0.9';
for (const address of [PEER, PRIVATE]) must('ip', ['addr', 'add', `${address}/32`, 'dev', 'lo']);
const peerDir = join(home, 'peer');
mkdirSync(peerDir);
const peerProcess = spawn('python3', [join(here, '..', 'servicedouble', 'a2a_peer_double.py'), '--dir', peerDir,
    '--bind', PEER, '--port', '443', '--host', 'peer.a2a.test', '--host', 'mixed.a2a.test'],
    { stdio: ['pipe', 'pipe', 'inherit'], env: { PATH: '/usr/bin:/bin', HOME: peerDir } });
process.on('exit', () => peerProcess.kill('SIGTERM'));
const peer = JSON.parse(await new Promise((resolve, reject) => {
    createInterface({ input: peerProcess.stdout }).once('line', resolve);
    peerProcess.once('exit', () => reject(new Error('the peer double did not start')));
}));
// The suite's hosts file and CA bundle are bind mounts of its own files:
// both learn the peer here.
writeFileSync('/etc/hosts', ['127.0.0.1 localhost', '11.22.33.44 service.test api.nimbra.example',
    `${PEER} peer.a2a.test mixed.a2a.test`, `${PRIVATE} mixed.a2a.test`, ''].join('\n'));
writeFileSync('/etc/ssl/certs/ca-certificates.crt',
    Buffer.concat([readFileSync(started.caFile), readFileSync(peer.caFile)]));
const peerControl = async (path, body) => (await fetch(`http://127.0.0.1:${peer.controlPort}${path}`,
    body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) })).json();

// ---- the tests ---------------------------------------------------------------

test('the default transport keeps every rule against the peer double', async () => {
    if (!nativeTest) return;
    const r = spawnSync(nativeTest, ['--gtest_filter=A2aOnTheNetwork.*'],
        { env: { ...env, NIMBRA_TEST_A2A_PEER: String(peer.controlPort) }, encoding: 'utf8', timeout: 120_000 });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /\[  PASSED  \] 3 tests/);
}, { limitSeconds: 150 });

const keys = (await control('/control/keys')).keys;
const card = {
    name: 'Peer double', version: '1.0.0',
    supportedInterfaces: [{ url: 'https://peer.a2a.test/', protocolBinding: 'JSONRPC', protocolVersion: '1.0' }],
};
const cardHash = createHash('sha256').update(JSON.stringify(card)).digest('hex');

// The configuration file of a data directory of its own (the background
// service keeps one profile per directory), with the a2a section when one is
// given.
let directories = 0;
function configure(a2a) {
    const dir = join(home, `profile-${++directories}`);
    const dataDir = join(dir, 'data');
    mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    const configFile = writeConfiguration(dir, dataDir, keys);
    if (a2a !== undefined) {
        const config = JSON.parse(readFileSync(configFile, 'utf8'));
        writeFileSync(configFile, JSON.stringify({ ...config, a2a }));
    }
    return configFile;
}

async function withClient(configFile, fn) {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    try {
        await fn(client);
    } finally {
        await client.close();
    }
}

test('the A2A tools are listed in name order with their hints', async () => {
    await withClient(configure(), async (client) => {
        const { tools } = await client.listTools();
        const a2a = tools.filter((t) => t.name.startsWith('nimbra_a2a_') && !t.name.startsWith('nimbra_a2a_work_'));
        assert.deepEqual(a2a.map((t) => [t.name, t.annotations]), [
            ['nimbra_a2a_abort_local', { readOnlyHint: false }],
            ['nimbra_a2a_execute', { readOnlyHint: false }],
            ['nimbra_a2a_peers', { readOnlyHint: true }],
            ['nimbra_a2a_prepare', { readOnlyHint: false }],
            ['nimbra_a2a_read', { readOnlyHint: true }],
            ['nimbra_a2a_resolve', { readOnlyHint: true }],
        ]);
        // Without a section there are no peers.
        const peers = await client.callTool({ name: 'nimbra_a2a_peers', arguments: {} });
        assert.equal(peers.isError, undefined, JSON.stringify(peers));
        assert.deepEqual(peers.structuredContent, { items: [] });
        const extra = await client.callTool({ name: 'nimbra_a2a_peers', arguments: { all: true } });
        assert.equal(extra.isError, true);
        assert.deepEqual(extra.structuredContent, { error: 'native_remote_input_invalid' });
    });
});

test('configured peers are listed as written, expired trust included', async () => {
    await peerControl('/control/reset', {});
    const base = { peerPrincipal: 'Peer double', agentCard: card, cardHash };
    const configFile = configure({ peers: [
        { ...base, id: 'live', name: 'Live', endpoint: 'https://peer.a2a.test', trustExpiresAt: 9007199254740991 },
        { ...base, id: 'expired', endpoint: 'https://Peer.A2A.test/', tenant: '', trustExpiresAt: 1 },
    ] });
    await withClient(configFile, async (client) => {
        const peers = await client.callTool({ name: 'nimbra_a2a_peers', arguments: {} });
        assert.equal(peers.isError, undefined, JSON.stringify(peers));
        assert.deepEqual(peers.structuredContent, { items: [
            { endpoint: 'https://peer.a2a.test', id: 'live', name: 'Live', trustExpiresAt: 9007199254740991 },
            { endpoint: 'https://Peer.A2A.test/', id: 'expired', tenant: '', trustExpiresAt: 1 },
        ] });
        // Nothing reached the peer.
        assert.deepEqual((await peerControl('/control/log')).log, []);
    });
});

test('confirming an operation that was never prepared reports it expired', async () => {
    await withClient(configure(), async (client) => {
        const r = await client.callTool({ name: 'nimbra_a2a_execute',
            arguments: { operationId: '0b7b3f4e-4a1c-4c6e-8f6a-2d3e4f5a6b7c' } });
        assert.equal(r.isError, true);
        assert.deepEqual(r.content, [{ type: 'text', text: '这次确认已失效。' }]);
        assert.deepEqual(r.structuredContent, { error: 'a2a_operation_incomplete', originalOperationRetained: true });
        assert.deepEqual(r._meta, { diagnosticReason: 'A2A: preview expired; read retained association' });
    });
});

await run();
