// The watch-control tools of `nimbra native --config` as a host's agent calls
// them with the official MCP client, against the service double: a local
// watch registered after the person's choice and adopted, a register whose
// answer is lost settled through the pending list and a reconcile, and a
// refused input that sends and journals nothing. Runs inside a network and
// mount namespace of its own (77 when one cannot be made).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const { run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-watch-control-');
const { configFile } = await seedSelectedIdentity(home, control);

async function connect() {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: {} } });
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return { action: 'accept', content: { confirm: true } };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        return { error: result.isError === true, value: result.structuredContent };
    };
    return { client, asked, call };
}

// A started local watch of a new room under an active grant of this binding.
async function localWatch(call, purpose = 'Track launch blockers') {
    const roomId = randomUUID();
    const grantId = randomUUID();
    await control('/control/chat/room', { roomId, title: 'Launch room', history: [], pageLimit: 50 });
    const granted = await call('nimbra_chat_agent_grant',
        { roomId, grantId, mode: 'read', expiresAt: Math.floor(Date.now() / 1000) + 3600 });
    assert.equal(granted.error, false, JSON.stringify(granted.value));
    const started = await call('nimbra_watch_start', { roomId, agentGrantId: grantId, purpose });
    assert.equal(started.error, false, JSON.stringify(started.value));
    const watch = started.value.items[0];
    return { operationId: randomUUID(), watchId: watch.id, roomId, agentGrantId: grantId,
        purpose, expiresAt: watch.expiresAt };
}

const registers = async () => (await control('/control/log')).log
    .filter((entry) => entry.path === '/v2/watch-controls/register').map((entry) => entry.body);

test('a reviewed enable is journalled, sent, adopted and recorded', async () => {
    const { client, asked, call } = await connect();
    try {
        const input = await localWatch(call);
        asked.length = 0;
        const enabled = await call('nimbra_watch_control_enable', input);
        assert.equal(enabled.error, false, JSON.stringify(enabled.value));
        assert.equal(enabled.value.state, 'recorded');
        assert.equal(enabled.value.watch.watchId, input.watchId);
        assert.equal(asked.length, 1);
        const status = await call('nimbra_watch_status', { id: input.watchId });
        assert.equal(status.value.items[0].cloudControl.revision, 1);
        const pending = await call('nimbra_watch_control_pending', {});
        assert.deepEqual(pending.value.items, []);
        const read = await call('nimbra_watch_control_read', { watchId: input.watchId });
        assert.equal(read.value.watch.revision, 1, JSON.stringify(read.value));
    } finally {
        await client.close();
    }
});

test('a lost answer stays pending; reconcile without retry is unconfirmed, with retry sends the same bytes', async () => {
    const { client, call } = await connect();
    try {
        const input = await localWatch(call);
        const before = (await registers()).length;
        await control('/control/fault', { method: 'POST', path: '/v2/watch-controls/register', apply: true, drop: true,
            times: 1 });
        const lost = await call('nimbra_watch_control_enable', input);
        assert.equal(lost.error, true, JSON.stringify(lost.value));
        assert.equal(lost.value.mayNeedReceiptReconciliation, true, JSON.stringify(lost.value));
        const pending = await call('nimbra_watch_control_pending', {});
        assert.deepEqual(pending.value.items.map((item) => [item.operationId, item.kind, item.watchId]),
            [[input.operationId, 'register', input.watchId]]);
        await control('/control/state', { watchControls: { absentReceipts: 2 } });
        const unconfirmed = await call('nimbra_watch_control_reconcile', { operationId: input.operationId });
        assert.equal(unconfirmed.value.state, 'unconfirmed', JSON.stringify(unconfirmed.value));
        assert.equal(unconfirmed.value.retryOriginalOperation, true);
        assert.equal((await registers()).length, before + 1);
        const retried = await call('nimbra_watch_control_reconcile', { operationId: input.operationId, retry: true });
        assert.equal(retried.value.state, 'recorded', JSON.stringify(retried.value));
        const sent = (await registers()).slice(before);
        assert.equal(sent.length, 2);
        assert.equal(sent[1], sent[0]);
        assert.deepEqual((await call('nimbra_watch_control_pending', {})).value.items, []);
    } finally {
        await client.close();
    }
});

test('a purpose with outer spaces is registered after one choice; one of spaces alone is never asked', async () => {
    const { client, asked, call } = await connect();
    try {
        const input = await localWatch(call, '  Track launch blockers\u3000');
        const status = await call('nimbra_watch_status', { id: input.watchId });
        assert.equal(status.value.items[0].purpose, 'Track launch blockers');
        asked.length = 0;
        const enabled = await call('nimbra_watch_control_enable', input);
        assert.equal(enabled.error, false, JSON.stringify(enabled.value));
        assert.equal(enabled.value.state, 'recorded');
        assert.equal(asked.length, 1);
        assert.equal(JSON.parse((await registers()).at(-1)).purpose, 'Track launch blockers');

        const roomId = randomUUID();
        const grantId = randomUUID();
        await control('/control/chat/room', { roomId, title: 'Quiet room', history: [], pageLimit: 50 });
        await call('nimbra_chat_agent_grant',
            { roomId, grantId, mode: 'read', expiresAt: Math.floor(Date.now() / 1000) + 3600 });
        asked.length = 0;
        const blank = await call('nimbra_watch_start', { roomId, agentGrantId: grantId, purpose: ' \t\u3000' });
        assert.deepEqual(blank, { error: true, value: { error: 'watch_operation_unavailable' } });
        assert.equal(asked.length, 0);
    } finally {
        await client.close();
    }
});

test('a refused input sends nothing and journals nothing', async () => {
    const { client, asked, call } = await connect();
    try {
        const input = await localWatch(call);
        asked.length = 0;
        const before = (await registers()).length;
        const refused = await call('nimbra_watch_control_enable', { ...input, expiresAt: 2.5 });
        assert.equal(refused.error, true);
        assert.equal(refused.value.error, 'native_remote_input_invalid', JSON.stringify(refused.value));
        assert.equal(asked.length, 0);
        assert.equal((await registers()).length, before);
        assert.deepEqual((await call('nimbra_watch_control_pending', {})).value.items, []);
    } finally {
        await client.close();
    }
});

await run();
