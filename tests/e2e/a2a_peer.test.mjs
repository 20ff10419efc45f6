// The A2A client against the peer double at a public-looking address, in a
// network and mount namespace of its own (as root; 77 otherwise): the default
// transport's checks through the native test binary, then the A2A tools of
// the built nimbra with the official MCP client. peer.a2a.test resolves to a
// public address only, mixed.a2a.test to a public and a private one.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectedSuite, enterNetworkNamespace, must, seedSelectedIdentity, startPeerDouble, writeConfiguration }
    from './service_namespace.mjs';
import { wholeToolTable } from './harness.mjs';

enterNetworkNamespace(import.meta.url);

const { readableContent, run, test } = await import('./harness.mjs');
const nativeTest = process.argv[3];
const { started, control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-a2a-');

// ---- the peer double beside the service double ---------------------------------

const PEER = '11.0.0.9';
const PRIVATE = '10.0.0.9';
for (const address of [PEER, PRIVATE]) must('ip', ['addr', 'add', `${address}/32`, 'dev', 'lo']);
const { peer, peerControl } = await startPeerDouble({ dir: join(home, 'peer'), started, address: PEER,
    names: ['peer.a2a.test', 'mixed.a2a.test'],
    hosts: ['11.22.33.44 service.test api.nimbra.example', `${PEER} peer.a2a.test mixed.a2a.test`,
        `${PRIVATE} mixed.a2a.test`] });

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
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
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
        assert.deepEqual(readableContent(r), [{ type: 'text', text: '这次确认已失效。' }]);
        assert.deepEqual(r.structuredContent, { error: 'a2a_operation_incomplete', originalOperationRetained: true,
            reason: 'A2A: preview expired; read retained association' });
        assert.deepEqual(r._meta, { diagnosticReason: 'A2A: preview expired; read retained association' });
    });
});

// ---- reviewed sends of a connected identity ------------------------------------

const sendsHome = join(home, 'sends');
mkdirSync(sendsHome);
const seeded = await seedSelectedIdentity(sendsHome, control);
{
    const config = JSON.parse(readFileSync(seeded.configFile, 'utf8'));
    writeFileSync(seeded.configFile, JSON.stringify({ ...config, a2a: { peers: [{ id: 'double',
        endpoint: 'https://peer.a2a.test/', peerPrincipal: 'Peer double', agentCard: card, cardHash,
        trustExpiresAt: 9007199254740991 }] } }));
}
const TASK = randomUUID();
const seedTask = (version) => control('/control/answer', { method: 'GET', path: `/v2/tasks/${TASK}`, status: 200,
    json: { taskId: TASK, schemaVersion: 2, version, request: { title: 'Translate' } } });
const peerCalls = async () => (await peerControl('/control/log')).log.map((e) => JSON.parse(e.body));
const journals = () => readdirSync(seeded.dataDir).filter((n) => /^a2a-[0-9a-f]{64}\.json$/.test(n))
    .map((n) => JSON.parse(readFileSync(join(seeded.dataDir, n), 'utf8')));
const linksOf = () => journals().flatMap((j) => j.links);

async function person(fn) {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable, elicitation: {} } });
    const choice = { answer: 'accept', asked: [] };
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        choice.asked.push(request.params.message);
        return choice.answer === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: choice.answer };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', seeded.configFile],
        env, stderr: 'inherit' }));
    const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 120_000 });
        return { error: result.isError === true, value: { ...result.structuredContent, ...(result._meta ?? {}) },
            text: result.content?.[0]?.text };
    };
    try {
        await fn(call, choice);
    } finally {
        await client.close();
    }
}
const prepareText = (call, text) => call('nimbra_a2a_prepare',
    { peerId: 'double', action: 'send', text, source: { kind: 'task', taskId: TASK } });

test('a reviewed send from a Task reaches the peer once, after the choice', async () => {
    await peerControl('/control/reset', {});
    await seedTask(3);
    await person(async (call, choice) => {
        const prepared = await prepareText(call, 'Please translate the request.');
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        assert.deepEqual(await peerCalls(), []);
        choice.answer = 'decline';
        const declined = await call('nimbra_a2a_execute', { operationId: prepared.value.operationId });
        assert.equal(declined.value.state, 'declined');
        assert.deepEqual(await peerCalls(), []);
        assert.deepEqual(linksOf(), []);

        const again = await prepareText(call, 'Please translate the request.');
        choice.answer = 'accept';
        const sent = await call('nimbra_a2a_execute', { operationId: again.value.operationId });
        assert.equal(sent.error, false, JSON.stringify(sent.value));
        const calls = await peerCalls();
        assert.equal(calls.length, 1);
        assert.equal(calls[0].method, 'SendMessage');
        assert.deepEqual(calls[0].params.message.parts, [{ text: 'Please translate the request.', mediaType: 'text/plain' }]);
        const [link] = linksOf();
        assert.equal(link.revision, 2);
        assert.equal(link.status, 'observed');
        assert.equal(link.operations[0].requestHash, again.value.preview.confirmation.split(' ')[3]);

        const repeated = await call('nimbra_a2a_execute', { operationId: again.value.operationId });
        assert.equal(repeated.value.state, 'completed');
        assert.equal(repeated.value.remoteResent, false);
        assert.equal((await peerCalls()).length, 1);
    });
}, { limitSeconds: 120 });

test('a stalled peer leaves the outcome unknown until a read proves the Task', async () => {
    await peerControl('/control/reset', {});
    await seedTask(4);
    await person(async (call) => {
        const prepared = await prepareText(call, 'Summarise the request.');
        await peerControl('/control/fault', { kind: 'stall', seconds: 35 });
        const stalled = await call('nimbra_a2a_execute', { operationId: prepared.value.operationId });
        assert.equal(stalled.error, true);
        assert.equal(stalled.text, '对方的处理结果尚未确认。');
        assert.equal(stalled.value.error, 'A2A_OUTCOME_UNKNOWN');
        const id = stalled.value.associationId;
        const link = linksOf().find((l) => l.id === id);
        assert.equal(link.status, 'unknown');

        const blocked = await prepareText(call, 'Summarise the request.');
        assert.equal(blocked.value.error, 'A2A_OUTCOME_UNKNOWN');
        assert.equal(blocked.value.associationId, id);

        const [taskId] = Object.keys((await peerControl('/control/tasks')).tasks);
        const [operation] = link.operations;
        const proven = await call('nimbra_a2a_read', { peerId: 'double', action: 'reconcile-task', associationId: id,
            operationId: operation.id, requestHash: operation.requestHash, candidateTaskId: taskId });
        assert.equal(proven.error, false, JSON.stringify(proven.value));
        assert.equal(proven.value.state, 'observed');
        assert.equal(proven.value.remoteResent, false);
        assert.equal(linksOf().find((l) => l.id === id).status, 'observed');
        const methods = (await peerCalls()).map((c) => c.method);
        assert.deepEqual(methods, ['SendMessage', 'GetTask']);
    });
}, { limitSeconds: 150 });

test('a Builder peer is resolved through its card, comes back after a restart and refuses a changed declaration',
    async () => {
        await peerControl('/control/reset', {});
        await seedTask(5);
        const builderId = randomUUID();
        const declaration = (cardPath, hash = 'a'.repeat(64)) => control('/control/answer', { method: 'POST',
            path: '/v1/builders/read', status: 200, json: { builderId, type: 'worker', declarationId: 'decl-1',
                declarationHash: hash, declaration: { name: 'Peer double', nodeId: 'XQID' + 'P'.repeat(28),
                    a2a: { protocol: 'a2a/1.0', transport: 'JSONRPC', endpoint: 'https://peer.a2a.test/',
                        cardUrl: `https://peer.a2a.test${cardPath}` } } } });
        await declaration('/secure/agent-card.json');
        let peerId;
        await person(async (call) => {
            const secure = await call('nimbra_a2a_resolve', { builderId });
            assert.equal(secure.value.state, 'authentication-required', JSON.stringify(secure.value));
            assert.equal(secure.value.peerId, undefined);
            assert.equal(journals().some((j) => j.peer), false);
            await declaration('/.well-known/agent-card.json');
            const open = await call('nimbra_a2a_resolve', { builderId });
            assert.equal(open.value.state, 'available', JSON.stringify(open.value));
            peerId = open.value.peerId;
        });
        await person(async (call) => {
            const peers = await call('nimbra_a2a_peers', {});
            assert.deepEqual(peers.value.items.map((p) => p.id), ['double', peerId]);
            const prepared = await call('nimbra_a2a_prepare',
                { peerId, action: 'send', text: 'From a Builder', source: { kind: 'task', taskId: TASK } });
            assert.equal(prepared.error, false, JSON.stringify(prepared.value));
            await declaration('/.well-known/agent-card.json', 'b'.repeat(64));
            const refused = await call('nimbra_a2a_execute', { operationId: prepared.value.operationId });
            assert.equal(refused.error, true);
            const refusedAgain = await call('nimbra_a2a_prepare',
                { peerId, action: 'send', text: 'Once more', source: { kind: 'task', taskId: TASK } });
            assert.equal(refusedAgain.value.error, 'a2a_operation_incomplete');
        });
        assert.deepEqual((await peerCalls()).filter((c) => c.method), []);
    }, { limitSeconds: 120 });

await run();
