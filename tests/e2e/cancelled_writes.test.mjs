// Writes the host cancels while the service holds their answer, as a host's
// model calls them with the official MCP client: the service has the request
// and acts on it, so each family answers that the outcome is unknown and that
// the write must be settled by its receipt, never that nothing happened. Runs
// inside a network and mount namespace of its own where the double is the
// service (77 when one cannot be made).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const { eventually, run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-cancelled-');
const { dataDir, configFile } = await seedSelectedIdentity(home, control);
// The upload level that lets work content leave the device.
writeFileSync(join(dataDir, 'nimbra-local-state.json'), JSON.stringify({ uploadPrivacy: { version: 1, revision: 1,
    level: 'work-content', includeFullConversations: false, sessionIds: [] } }), { mode: 0o600 });

const payloadJson = JSON.stringify({ run: 7, repository: 'example/project' });
const signed = () => ({ consentId: randomUUID(), payloadJson });
// Ids in a path stay the same, so that both calls of a tool go to one path.
const roomId = randomUUID();
const taskId = randomUUID();

// One writing tool of each remote family, with input its checks accept.
const writes = [
    ['nimbra_ci_v2_observe', signed],
    ['nimbra_comment_submit', signed],
    ['nimbra_contact_v2_event', signed],
    ['nimbra_information_watch_check', () => ({ watchId: randomUUID(), expectedRevision: 1 })],
    ['nimbra_attachment_revoke', () => ({ attachmentId: randomUUID() })],
    ['nimbra_case_v2_submit', signed],
    ['nimbra_task_v2_event', () => ({ taskId, ...signed() })],
    ['nimbra_hub_events', signed],
    ['nimbra_capsule_v2_use', signed],
    ['nimbra_experience_submit', signed],
    ['nimbra_chat_shared_summary_retract', () => ({ roomId, shareId: randomUUID() })],
    ['nimbra_chat_send', () => ({ roomId, clientMessageId: randomUUID(), agentGrantId: randomUUID(), text: 'hi' })],
];

// A client that also keeps every message it receives, so the answer to a
// call it has cancelled (and dropped) can still be read.
async function connect() {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
    client.onerror = () => {}; // the answer to a cancelled call arrives for an id the client has dropped
    const transport = new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' });
    await client.connect(transport);
    const received = [];
    const deliver = transport.onmessage;
    transport.onmessage = (message) => {
        received.push(message);
        deliver(message);
    };
    return { client, received };
}

const log = async () => (await control('/control/log')).log;

test('a write cancelled while the service holds its answer may need its receipt, in every family', async () => {
    const { client, received } = await connect();
    try {
        await control('/control/chat/room', { roomId, title: 'Launch' });
        for (const [name, input] of writes) {
            // Where the tool sends: one plain call, whatever the service answers.
            await control('/control/log/clear', {});
            await client.callTool({ name, arguments: input() });
            const sent = (await log()).filter((e) => e.path.startsWith('/v2/') && e.method !== 'GET');
            assert.ok(sent.length > 0, `${name} sent nothing`);
            const { method, path } = sent.at(-1);

            // The service acts on the next request and holds its answer.
            await control('/control/log/clear', {});
            await control('/control/fault', { method, path, through: true, hold: 120, times: 1 });
            const abort = new AbortController();
            const before = received.length;
            const call = client.callTool({ name, arguments: input() }, undefined, { signal: abort.signal });
            const settled = call.then(() => 'answered', () => 'cancelled');
            await eventually(async () => (await log()).some((e) => e.path === path), `${name} reached the service`);
            abort.abort('the person moved on');
            assert.equal(await settled, 'cancelled', name);
            await eventually(() => received.slice(before).some((m) => m.result !== undefined || m.error),
                `${name} answered its cancelled call`);
            const answer = received.slice(before).find((m) => m.result !== undefined || m.error);
            assert.equal(answer.error, undefined, `${name}: ${JSON.stringify(answer)}`);
            assert.equal(answer.result.isError, true, name);
            assert.deepEqual(answer.result.structuredContent,
                { error: 'request_cancelled', mayNeedReceiptReconciliation: true }, name);
            await control('/control/faults/clear', {});
        }
    } finally {
        await client.close();
    }
}, { limitSeconds: 300 });

await run();
