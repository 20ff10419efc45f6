// A room's object panel in headless Chromium as an MCP Apps host shows it: the
// test host opens the room's view through a copy of `nimbra native` (the page
// directory beside it), the page shows the room's messages with their author
// labels, and the person types a reply, keeps it on this device as the room's
// reply draft and sends it (the sent reply empties that draft). The service
// applies the send and drops its answer; while the call is in flight the page shows the
// reply as being sent, and once settled by the room's receipt it says the
// reply went out, and the service holds exactly one message. The reply's text
// never appears in the text or structured content of any result the host
// saw. Runs in a network and mount namespace of its own where the double is
// the service (77 when one cannot be made).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const distSource = process.argv[3];
if (!distSource) {
    console.error(`usage: node ${process.argv[1]} <path of nimbra> <panel dist directory>`);
    process.exit(2);
}

const { browserParts, eventually, run, test } = await import('./harness.mjs');
const { browsePanel, installBesideDist, texts, waitText } = await import('./panel_support.mjs');
const { chromiumPath, puppeteer } = await browserParts();

const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-panels-room-browser-');
const { configFile, subject } = await seedSelectedIdentity(home, control);

// A copy of the executable with the page directory beside it serves the profile.
const executable = installBesideDist({ nimbra, home, env, distSource });

async function connect() {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: {} } });
    client.asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        client.asked.push(request.params.message);
        return { action: 'accept', content: { confirm: true } };
    });
    await client.connect(new sdk.StdioClientTransport({ command: executable, args: ['native', '--config', configFile],
        env, stderr: 'inherit' }));
    return client;
}

test('a person reads a room on the page and a reply whose answer is dropped goes out once', async () => {
    const roomId = randomUUID();
    const [ada, third] = ['XQID' + '0'.repeat(27) + '5', 'XQID' + '0'.repeat(27) + '9'];
    const message = (sequence, author, text) => ({ messageId: randomUUID(), sequence, revision: 1, state: 'accepted',
        sentAt: 1_800_000_000 + sequence, subjectId: author, text });
    const history = [
        message(1, ada, 'Depot 3 ledgers are uploaded.'),
        message(2, subject, 'Checking them against the manifests.'),
        message(3, third, 'Pallet count for bay C is 41.'),
    ];
    await control('/control/chat/room', { roomId, title: 'Depot audit', history,
        answer: { state: 'active', transportAvailable: true,
            members: [{ subjectId: subject }, { subjectId: ada }, { subjectId: third }] } });
    await control('/control/state', { profiles: { [ada]: { json: { selfDeclared: { displayName: 'Ada' } } } } });

    const client = await connect();
    try {
        const granted = await client.callTool({ name: 'nimbra_chat_agent_grant', arguments: {
            roomId, grantId: randomUUID(), mode: 'respond', expiresAt: Math.floor(Date.now() / 1000) + 3600 } });
        assert.notEqual(granted.structuredContent?.state, 'declined', JSON.stringify(granted));
        assert.notEqual(granted.isError, true, JSON.stringify(granted));
        assert.equal(client.asked.length, 1);

        // Every result the host sees, and a gate the test holds the send at.
        const seen = [];
        let release = null;
        let held = null;
        const callTool = async (params) => {
            if (params.name === 'nimbra_panel_message_send' && !release) {
                const gate = new Promise((resolve) => { release = resolve; });
                held = params;
                await gate;
            }
            const result = await client.callTool(params);
            seen.push({ name: params.name, result });
            return result;
        };
        const opened = await callTool({ name: 'nimbra_panel', arguments: { object: { kind: 'room', id: roomId } } });
        assert.notEqual(opened.isError, true, JSON.stringify(opened));

        const draft = 'Bay C matches: 41 pallets, 已核对 ✓';
        const sendPath = `/v2/chat/rooms/${roomId}/send`;
        const receiptPath = `/v2/chat/rooms/${roomId}/receipt`;
        const { uri } = JSON.parse(readFileSync(join(distSource, 'manifest.json'), 'utf8'));
        await browsePanel({ puppeteer, chromiumPath, env, home, client, uri, callTool }, async (page, frame) => {
            await page.evaluate((result) => window.sendToolResult(result), opened);
            await waitText(frame, 'h2.object-title', 'Depot audit');
            assert.deepEqual(await texts(frame, 'ul.messages li span.author'), ['Ada', '我', '成员 3']);
            assert.deepEqual(await texts(frame, 'ul.messages li span.title'), history.map((m) => m.text));

            await control('/control/fault', { method: 'POST', path: sendPath, apply: true, drop: true, times: 1 });
            await frame.type('#reply', draft);
            const press = async (label) => {
                for (const b of await frame.$$('main button'))
                    if ((await b.evaluate((n) => n.textContent)) === label) return b.click();
                throw new Error(`no ${label} button`);
            };
            // Kept on this device first, as the person may leave and come back.
            await press('保存回复草稿');
            await waitText(frame, '#status', '回复草稿已保存在本机。');
            assert.equal(await frame.$eval('#reply', (n) => n.value), draft);
            await press('发送');
            // Held at the host: the page shows the reply as being sent and
            // offers no second send meanwhile. It says so before its call has
            // crossed the frame and the host to the test.
            await frame.waitForFunction(() => document.querySelector('#status').textContent === '发送中…',
                { timeout: 30_000 });
            await eventually(async () => held !== null, 'the page asked the host to send');
            assert.equal(held.arguments.text, draft);
            assert.equal(held.arguments.viewId, opened.structuredContent.viewId);
            assert.match(held.arguments.clientMessageId,
                /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
            assert.equal(await frame.$eval('main button', (n) => n.disabled), true);
            assert.equal(await frame.$eval('#reply', (n) => n.value), draft);
            release();

            await waitText(frame, '#status', '回复已发送。');
            assert.equal(await frame.$eval('#reply', (n) => n.value), '');
            assert.deepEqual(await texts(frame, 'ul.messages li span.author'), ['Ada', '我', '成员 3']);
        });

        // The reply went out: the page emptied the saved reply draft.
        const kept = () => seen.filter((s) => s.name === 'nimbra_panel_reply_draft_save');
        await eventually(async () => kept().length >= 2, 'the page saved the emptied reply draft');
        assert.deepEqual(kept().map((s) => s.result.structuredContent.replyDraft),
            [{ revision: 1, scope: 'this-device-only', hasContent: true },
                { revision: 2, scope: 'this-device-only', hasContent: false }]);
        const sends = seen.filter((s) => s.name === 'nimbra_panel_message_send');
        assert.equal(sends.length, 1);
        assert.notEqual(sends[0].result.isError, true, JSON.stringify(sends[0].result));
        assert.deepEqual(sends[0].result.structuredContent.messageResult,
            { clientMessageId: held.arguments.clientMessageId, state: 'accepted' });
        const log = (await control('/control/log')).log;
        assert.equal(log.filter((e) => e.path === sendPath).length, 1);
        // The answer was dropped: the panel learnt the outcome from the receipt.
        assert.ok(log.some((e) => e.path === receiptPath), JSON.stringify(log.map((e) => e.path)));

        assert.ok(seen.length >= 2);
        for (const { name, result } of seen) {
            for (const item of result.content ?? [])
                assert.equal(JSON.stringify(item).includes(draft), false, `${name} text`);
            assert.equal(JSON.stringify(result.structuredContent ?? null).includes(draft), false, `${name} structured`);
        }
        // The person was asked once, for the grant; the reply asks nothing more.
        assert.equal(client.asked.length, 1);
    } finally {
        await client.close();
    }
}, { limitSeconds: 170 });

await run();
