// A room reply from the object panel through a copy of `nimbra native` with
// the page beside it and the official MCP client: the service applies the
// send and drops its answer, the panel settles it by the room's receipt, and
// the message goes out exactly once; a changed text under the same id is
// refused. A view opens its room and an active entry in the browser through
// the desktop opener and returns only through a navigation it opened itself.
// Runs in a network and mount namespace of its own where the double
// is the service (77 when one cannot be made).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const distSource = process.argv[3];
if (!distSource) {
    console.error(`usage: node ${process.argv[1]} <path of nimbra> <panel dist directory>`);
    process.exit(2);
}

const { eventually, run, test } = await import('./harness.mjs');
const { installBesideDist } = await import('./panel_support.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-panels-room-');
const { configFile } = await seedSelectedIdentity(home, control);

// A copy of the executable with the page directory beside it serves the profile.
const executable = installBesideDist({ nimbra, home, env, distSource });

async function connect() {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: {} } });
    client.setRequestHandler(ElicitRequestSchema, async () => ({ action: 'accept', content: { confirm: true } }));
    await client.connect(new sdk.StdioClientTransport({ command: executable, args: ['native', '--config', configFile],
        env, stderr: 'inherit' }));
    return client;
}

test('a reply whose answer is dropped is settled by its receipt and sent once', async () => {
    const roomId = randomUUID();
    await control('/control/chat/room', { roomId, title: 'Depot audit',
        answer: { state: 'active', transportAvailable: true, members: [] } });
    const client = await connect();
    try {
        const granted = await client.callTool({ name: 'nimbra_chat_agent_grant', arguments: {
            roomId, grantId: randomUUID(), mode: 'respond', expiresAt: Math.floor(Date.now() / 1000) + 3600 } });
        assert.notEqual(granted.isError, true, JSON.stringify(granted));

        const opened = await client.callTool({ name: 'nimbra_panel', arguments: { object: { kind: 'room', id: roomId } } });
        assert.notEqual(opened.isError, true, JSON.stringify(opened));
        const viewId = opened.structuredContent.viewId;
        assert.equal(opened.structuredContent.source.conversation.canReply, true,
            JSON.stringify(opened.structuredContent));

        const path = `/v2/chat/rooms/${roomId}/send`;
        await control('/control/fault', { method: 'POST', path, apply: true, drop: true, times: 1 });
        const reply = { viewId, clientMessageId: randomUUID(), text: 'The ledgers match.' };
        const sent = await client.callTool({ name: 'nimbra_panel_message_send', arguments: reply });
        assert.notEqual(sent.isError, true, JSON.stringify(sent));
        assert.equal(sent.structuredContent.messageResult.state, 'accepted', JSON.stringify(sent.structuredContent));

        const again = await client.callTool({ name: 'nimbra_panel_message_send', arguments: reply });
        assert.equal(again.structuredContent.messageResult.state, 'accepted');
        const changed = await client.callTool({ name: 'nimbra_panel_message_send',
            arguments: { ...reply, text: 'Something else.' } });
        assert.equal(changed.isError, true);
        assert.equal(changed.structuredContent.error, 'chat_message_conflict');

        const sends = (await control('/control/log')).log.filter((e) => e.path === path);
        assert.equal(sends.length, 1);
    } finally {
        await client.close();
    }
});

// The desktop opener first on the service's PATH: records each address.
const opened = join(home, 'opened.txt');
writeFileSync(opened, '');
writeFileSync(join(home, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
chmodSync(join(home, 'bin', 'xdg-open'), 0o755);
const openedURLs = () => readFileSync(opened, 'utf8').split('\n').filter(Boolean);
// The opener is started and never waited for: its line lands a moment after
// the tool answers. Waits until at least `count` lines.
async function openedAtLeast(count) {
    await eventually(async () => openedURLs().length >= count, `${count} addresses opened`);
    return openedURLs();
}

test('a view opens its room and an entry in the browser and returns only through what it opened', async () => {
    const roomId = randomUUID();
    await control('/control/chat/room', { roomId, title: 'Depot audit',
        answer: { state: 'active', transportAvailable: true, members: [] } });
    const client = await connect();
    const call = async (name, args) => (await client.callTool({ name, arguments: args })).structuredContent;
    try {
        const viewId = (await call('nimbra_panel', { object: { kind: 'room', id: roomId } })).viewId;
        const room = await call('nimbra_panel_open', { viewId });
        assert.equal(room.viewId, viewId, JSON.stringify(room));
        assert.equal(room.url, `https://www.service.test/app/rooms/${roomId}`);
        assert.equal(room.state, 'launch-requested');
        assert.equal(room.businessMutation, false);
        assert.deepEqual(await openedAtLeast(1), [room.url]);
        const entry = await call('nimbra_panel_open', { viewId, entry: 'match' });
        assert.equal(entry.url, 'https://www.service.test/app/match', JSON.stringify(entry));
        assert.notEqual(entry.navigationId, room.navigationId);
        assert.deepEqual(await openedAtLeast(2), [room.url, entry.url]);

        const returned = await call('nimbra_panel_return', { viewId, navigationId: room.navigationId });
        assert.equal(returned.returned, true, JSON.stringify(returned));
        assert.equal(returned.navigationId, room.navigationId);
        assert.equal(returned.viewId, viewId);
        assert.equal(returned.source.title, 'Depot audit');

        const other = (await call('nimbra_panel', { object: { kind: 'room', id: roomId } })).viewId;
        const foreign = await call('nimbra_panel_return', { viewId: other, navigationId: room.navigationId });
        assert.equal(foreign.error, 'panel_navigation_mismatch', JSON.stringify(foreign));
        assert.equal(openedURLs().length, 2);
    } finally {
        await client.close();
    }
});

await run();
