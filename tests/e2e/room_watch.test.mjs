// The room watch tools of `nimbra native --config` as a host's agent calls
// them with the official MCP client, against the service double: a watch
// started after the person's choice, checked for work, the work
// acknowledged, and a pause whose revocation fails retried by a stop. Runs
// inside a network and mount namespace of its own (77 when one cannot be made).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const { run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-watch-');
const { subject, configFile } = await seedSelectedIdentity(home, control);

const message = (sequence, from, extra = {}) => ({ messageId: `m${sequence}`, sequence: String(sequence),
    text: `message ${sequence}`, state: 'accepted', subjectId: from, ...extra });
const other = 'XQIDOTHERPERSON0000000000000000';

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

// A seeded room with the history made for its grant and an active grant of this binding.
async function roomWithGrant(call, makeHistory, pageLimit = 50) {
    const roomId = randomUUID();
    const grantId = randomUUID();
    const history = makeHistory(grantId);
    await control('/control/chat/room', { roomId, title: 'Launch room', history, pageLimit });
    const granted = await call('nimbra_chat_agent_grant',
        { roomId, grantId, mode: 'read', expiresAt: Math.floor(Date.now() / 1000) + 3600 });
    assert.equal(granted.error, false, JSON.stringify(granted.value));
    return { roomId, grantId };
}

test('a started watch hands out the others\' accepted messages and the ack moves the agent cursor', async () => {
    const { client, asked, call } = await connect();
    try {
        const { roomId, grantId } = await roomWithGrant(call, (grant) => [message(1, subject), message(2, other),
            message(3, other, { agentGrantId: grant }), message(4, other, { state: 'pending' }), message(5, other),
            message(6, subject)], 5);
        asked.length = 0;
        const started = await call('nimbra_watch_start', { roomId, agentGrantId: grantId, purpose: 'Track launch blockers' });
        assert.equal(started.error, false, JSON.stringify(started.value));
        assert.equal(started.value.hostRuntimeState, 'running-host');
        assert.equal(asked.length, 1);
        assert.match(asked[0], /^开始关注这段对话\n对话：Launch room\n关注内容：Track launch blockers/);
        const id = started.value.items[0].id;

        const checked = await call('nimbra_watch_check', { id });
        assert.equal(checked.value.state, 'work-ready', JSON.stringify(checked.value));
        assert.deepEqual(checked.value.work.items.map((m) => m.sequence), ['2', '5']);
        assert.equal(checked.value.modelCalls, 0);

        const acked = await call('nimbra_watch_ack', { id, workId: checked.value.work.workId });
        assert.equal(acked.value.state, 'processed', JSON.stringify(acked.value));
        assert.equal(acked.value.humanRead, false);
        const rooms = (await control('/control/state')).chat.rooms;
        assert.equal(rooms[roomId].agentCursors[grantId], '5');

        // The acknowledgement makes the watch due again; the service's own
        // timer may check it before this call does, and then this one is early.
        const next = await call('nimbra_watch_check', { id });
        assert.ok(['unchanged', 'not-due'].includes(next.value.state), JSON.stringify(next.value));
        assert.equal(next.value.work, undefined, JSON.stringify(next.value));
        const status = await call('nimbra_watch_status', { id });
        assert.equal(status.value.items[0].after, '6');
    } finally {
        await client.close();
    }
});

test('a pause whose revocation fails asks for a stop, which revokes the grant', async () => {
    const { client, call } = await connect();
    try {
        const { roomId, grantId } = await roomWithGrant(call, () => []);
        const started = await call('nimbra_watch_start', { roomId, agentGrantId: grantId, purpose: 'Watch the room' });
        const id = started.value.items[0].id;
        await control('/control/fault', { method: 'POST', path: `/v2/chat/rooms/${roomId}/agent-revoke`, status: 503,
            times: 1 });
        const paused = await call('nimbra_watch_pause', { id });
        assert.equal(paused.value.state, 'paused', JSON.stringify(paused.value));
        assert.equal(paused.value.retryStopRequired, true);
        assert.equal(paused.value.authorizationState, 'unconfirmed');
        const stopped = await call('nimbra_watch_stop', { id });
        assert.equal(stopped.value.remoteGrantRevoked, true, JSON.stringify(stopped.value));
        assert.equal(stopped.value.retryStopRequired, false);
        assert.ok((await control('/control/state')).chat.revoked.includes(grantId));
    } finally {
        await client.close();
    }
});

await run();
