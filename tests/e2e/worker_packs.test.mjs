// The Worker tools of `nimbra native --config` with one configured Worker, as
// a host's model calls them with the official MCP client, against the service
// double: the tool list, an empty association list, a start refused when its
// Pack was delisted (nothing but the manifest read reaches the service), and
// a configuration whose Worker section is invalid. Like the connected suite,
// it runs inside a network and mount namespace of its own (77 otherwise).
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const { run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-workers-');
const { configFile, subject } = await seedSelectedIdentity(home, control);

const card = { name: 'Peer', supportedInterfaces: [{ url: 'https://peer.a2a.test/', protocolBinding: 'JSONRPC',
    protocolVersion: '1.0' }] };
const peer = { id: 'p1', endpoint: 'https://peer.a2a.test/', peerPrincipal: 'Peer', agentCard: card,
    cardHash: createHash('sha256').update(JSON.stringify(card)).digest('hex'), trustExpiresAt: 9007199254740991 };
const pack = { builderId: randomUUID(), manifestId: randomUUID(), manifestHash: 'a'.repeat(64) };
const worker = { id: 'w1', peerId: 'p1', pack, sourceHash: 'b'.repeat(64), version: '1.0.0' };
const caseId = randomUUID();
const attemptId = randomUUID();

function configure(workerPacks) {
    const config = JSON.parse(readFileSync(configFile, 'utf8'));
    writeFileSync(configFile, JSON.stringify({ ...config, a2a: { peers: [peer] }, workerPacks }));
}

async function connect() {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        return { error: result.isError === true, value: result.structuredContent };
    };
    // The first connected call restores the session the Worker tools need.
    const status = await call('nimbra_native_status', {});
    assert.equal(status.value.connected, true, JSON.stringify(status.value));
    return { client, call };
}

const manifest = (delisted) => ({ ...pack, manifest: { sha256: worker.sourceHash, version: worker.version },
    delisted, securityIssue: false });
const seedManifest = (delisted) => control('/control/state', { workerPacks: { manifests: {
    [pack.manifestId]: manifest(delisted) }, uses: {}, events: [], rejections: [], receipt: {} } });

test('the four Worker tools are listed in name order and an empty list is a ready panel', async () => {
    configure({ workers: [worker] });
    const { client, call } = await connect();
    try {
        const { tools } = await client.listTools();
        assert.deepEqual(tools.filter((t) => t.name.startsWith('nimbra_worker_host_')).map((t) => [t.name, t.annotations]), [
            ['nimbra_worker_host_abort_local', { readOnlyHint: false }],
            ['nimbra_worker_host_execute', { readOnlyHint: false }],
            ['nimbra_worker_host_prepare', { readOnlyHint: false }],
            ['nimbra_worker_host_read', { readOnlyHint: true }],
        ]);
        const list = await call('nimbra_worker_host_read', { action: 'list' });
        assert.equal(list.error, false, JSON.stringify(list));
        assert.equal(list.value.kind, 'nimbra-worker-panel');
        assert.equal(list.value.availability, 'ready');
        assert.deepEqual(list.value.workers, [worker]);
        assert.deepEqual(list.value.associations, []);
        assert.equal(list.value.earlierAssociationsAvailable, false);
        assert.equal(list.value.nextAfter, null);
        const bad = await call('nimbra_worker_host_read', { action: 'list', limit: 0 });
        assert.deepEqual(bad, { error: true, value: { error: 'native_remote_input_invalid' } });
    } finally {
        await client.close();
    }
});

test('a start whose Pack is delisted is refused after the manifest read alone', async () => {
    configure({ workers: [worker] });
    await seedManifest(true);
    await control('/control/answer', { method: 'POST', path: `/v2/cases/${caseId}/read`, json: { caseId,
        attempts: [{ id: attemptId, version: 1, actorId: subject, configurationRef: { id: randomUUID(), version: 1 } }] } });
    const { client, call } = await connect();
    try {
        await control('/control/log/clear', {});
        const refused = await call('nimbra_worker_host_prepare', { action: 'start', workerId: 'w1', caseId, attemptId,
            attemptVersion: 1, purpose: ' review ', text: 'Please review.' });
        assert.deepEqual(refused, { error: true, value: { error: 'worker_host_action_incomplete',
            reason: 'A2A: selected Worker Pack version or permission changed', originalOperationRetained: true } });
        const paths = (await control('/control/log')).log.map((e) => e.path);
        assert.deepEqual(paths, ['/v2/builders/pack/manifest']);
        const unknown = await call('nimbra_worker_host_prepare', { action: 'use', associationId: randomUUID() });
        assert.equal(unknown.value.reason, 'A2A: original Worker association unavailable for owner');
    } finally {
        await client.close();
    }
});

test('an invalid Worker section stops the tool server from being built', async () => {
    configure({ workers: [] });
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
    let failed = false;
    try {
        await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile],
            env, stderr: 'ignore' }));
        await client.listTools();
    } catch {
        failed = true;
    } finally {
        await client.close().catch(() => {});
    }
    assert.equal(failed, true);
});

await run();
