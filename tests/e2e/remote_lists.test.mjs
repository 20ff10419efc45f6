// The service's lists as each recognised host's model reads them, with the
// official MCP client: realistic data in the service double (a room of 60
// long messages, 30 rooms, 40 own messages to export, 40 tasks, 50 contacts,
// 25 capsules, 30 community posts), each list read at its default arguments
// and then through the cursor its answers hand back, to its end. Nothing is
// refused, every item comes exactly once and in the service's order, and a
// shortened page is exactly what the service answers at that limit. Runs
// inside a network and mount namespace of its own (77 when one cannot be
// made).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';
import { readWhole, windowArguments } from './windows.mjs';

enterNetworkNamespace(import.meta.url);

const { run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-lists-');
const { configFile } = await seedSelectedIdentity(home, control);
const seeded = await control('/control/lists/realistic', { seed: 7, longMessage: 16000 });
const historyPath = `/v2/chat/rooms/${seeded.roomId}/history`;

// Each recognised host as it introduces itself, and one that is not.
const clients = [
    ['claude-code', {}],
    ['codex-mcp-client', {}],
    ['opencode', {}],
    ['copilot-cli', {}],
    ['mcp', { sampling: { tools: {} } }],
    // A client no one recognises, whose host's cut is not known.
    ['nimbra-e2e', {}],
];

// Each list: the tool, its first arguments, the answer's list member, the
// item member that names it, the answer's cursor member and the argument it
// goes back as, and the keys the double holds in its order.
const lists = [
    ['nimbra_chat_rooms', {}, 'items', 'roomId', 'nextAfter', 'after', seeded.rooms],
    ['nimbra_chat_history', { roomId: seeded.roomId }, 'messages', 'sequence', 'next', 'after', seeded.history],
    ['nimbra_chat_history', { roomId: seeded.roomId, latest: true }, 'messages', 'sequence', 'previous', 'before',
        seeded.history],
    ['nimbra_chat_export_owned', {}, 'items', 'sequence', 'nextAfter', 'after', seeded.export],
    ['nimbra_tasks_v2_query', {}, 'items', 'taskId', 'nextAfter', 'after', seeded.tasks],
    ['nimbra_contacts_v2_query', {}, 'items', 'contactId', 'nextAfter', 'after', seeded.contacts],
    ['nimbra_capsule_v2_query', {}, 'items', 'capsuleId', 'nextAfter', 'after', seeded.capsules],
    ['nimbra_community_query', {}, 'items', 'postId', 'next', 'after', seeded.posts],
];

// The windows reader of a connection: the page rebuilt whole and how many
// answers it took; a window refused fails the test.
function windowsOf(read) {
    return async (tool, args, first) => {
        const whole = await read(tool, args, first);
        assert.equal(whole.refused, null, `${tool}: a window refused: ${JSON.stringify(whole.answers.at(-1)?.structuredContent)}`);
        for (const answer of whole.answers) {
            const named = answer.structuredContent?.nextCall;
            // Every window names its next call through the road the call came.
            if (named) assert.equal(named.name, 'nimbra_tools_call', `${tool}: ${JSON.stringify(named)}`);
        }
        return { whole: whole.record, windows: whole.answers.length, next: whole.next };
    };
}

async function connect(name, capabilities) {
    const client = new sdk.Client({ name, version: '1.0.0' }, { capabilities });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    // Every list tool is outside a recognised host's first tools: the model calls it through.
    const call = async (tool, args) => client.callTool({ name: 'nimbra_tools_call', arguments: { name: tool,
        arguments: args } });
    // The windows of an answer past the budget, each named call made as named.
    const windows = async (tool, args, first) => readWhole((c) => client.callTool(c),
        { name: 'nimbra_tools_call', arguments: { name: tool, arguments: args } }, first);
    return { client, call, windows: windowsOf(windows) };
}

for (const [name, capabilities] of clients) {
    test(`${name} reads every list to its end, each item once`, async () => {
        const { client, call, windows: readWindows } = await connect(name, capabilities);
        const figures = [];
        try {
            for (const [tool, first, member, key, cursor, argument, expected] of lists) {
                const what = `${tool} ${JSON.stringify(first)}`;
                const read = [];
                let pages = 0;
                let answers = 0;
                let reads = 0;
                for (let args = first; args !== null;) {
                    if (tool === 'nimbra_chat_history') await control('/control/log/clear', {});
                    const result = await call(tool, args);
                    assert.notEqual(result.isError, true, `${what}: ${JSON.stringify(result.structuredContent)}`);
                    let page = result.structuredContent;
                    let windows = 1;
                    if (windowArguments(page.nextCall)) {
                        ({ whole: page, windows } = await readWindows(tool, args, result));
                        const long = page[member].find((m) => m.text.length > 1000);
                        if (long) assert.equal(long.text, seeded.longMessage, `${what}: the long message whole`);
                    }
                    if (tool === 'nimbra_chat_history') {
                        // Each answer a window of the same page; at most one read more in all.
                        const log = (await control('/control/log')).log.filter((e) => e.path === historyPath);
                        const asked = log.length;
                        answers += windows;
                        reads += asked;
                        assert.ok(asked <= windows + 1, `${what}: ${asked} reads of the service for ${windows} answers: ${log.map((e) => e.body).join(' ')}`);
                    }
                    assert.ok(page[member].length > 0, `${what}: an empty page`);
                    // Backwards, a page holds the newest of what lies before the cursor, oldest first.
                    const keys = page[member].map((item) => item[key]);
                    read.push(...(argument === 'before' ? [...keys].reverse() : keys));
                    pages += 1;
                    assert.ok(pages <= expected.length, `${what}: more pages than items`);
                    const next = page[cursor];
                    args = next === null || next === undefined || next === '' ? null : { ...first, [argument]: next };
                }
                const order = argument === 'before' ? [...expected].reverse() : expected;
                assert.deepEqual(read, order, `${what}: every item once, in order`);
                figures.push(`${tool}${argument === 'before' ? ' (latest)' : ''} ${expected.length}/${pages}` +
                    (reads ? ` (${answers} answers, ${reads} reads)` : ''));
            }
            console.log(`lists ${name}: items/pages ${figures.join(', ')}`);
        } finally {
            await client.close();
        }
    });
}

test('a capsule whose method holds 12,000 mixed characters reads whole in every host, window by window', async () => {
    const parts = ['先在预发环境复现，', 'then pin the cache directory; ', '\u{1F9EA}', 'e\u0301', '比较两次运行的环境差异。'];
    let method = '';
    for (let i = 0; [...method].length < 12000; i += 1) method += parts[i % parts.length];
    method = [...method].slice(0, 12000).join('');
    const capsuleId = '4f0c6a9e-2b1d-4c3e-9a8b-7d6e5f4a3b2c';
    const version = { capsuleId, versionId: '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d', title: '构建缓存失效的排查方法',
        problemPattern: '持续集成里偶发的超时', solutionStrategy: method, capabilityId: 'ci/flaky-tests',
        license: 'CC-BY-4.0', sources: [{ sourceId: 'src-1', status: 'verified' }] };
    await control('/control/answer', { method: 'POST', path: '/v2/capsules/read', status: 200, json: version });
    for (const [name, capabilities] of clients) {
        const { client, call, windows: readWindows } = await connect(name, capabilities);
        try {
            const args = { capsuleId };
            const { whole, windows } = await readWindows('nimbra_capsule_v2_read', args,
                await call('nimbra_capsule_v2_read', args));
            assert.equal(whole.capsuleId, capsuleId);
            assert.equal(whole.versionId, version.versionId);
            const read = whole.solutionStrategy;
            assert.equal(read, method, `${name}: the method whole, each character once`);
            console.log(`capsule ${name}: ${windows} windows`);
        } finally {
            await client.close();
        }
    }
});

test('a shortened page is what the service answers at its limit, and a smaller limit is kept', async () => {
    const { client, call } = await connect('claude-code', {});
    try {
        const shortened = (await call('nimbra_chat_history', { roomId: seeded.roomId })).structuredContent;
        const size = shortened.messages.length;
        assert.ok(size > 1 && size < 50, `${size} messages`);
        await control('/control/log/clear', {});
        const asked = (await call('nimbra_chat_history', { roomId: seeded.roomId, limit: size })).structuredContent;
        assert.deepEqual(asked, shortened);
        // A page that fits is read once, at the model's own limit.
        const reads = (await control('/control/log')).log
            .filter((e) => e.path === `/v2/chat/rooms/${seeded.roomId}/history`).map((e) => JSON.parse(e.body).limit);
        assert.deepEqual(reads, [size]);
        const small = (await call('nimbra_tasks_v2_query', { limit: 2 })).structuredContent;
        assert.deepEqual(small.items.map((t) => t.taskId), seeded.tasks.slice(0, 2));
        assert.equal(small.nextAfter, seeded.tasks[1]);
    } finally {
        await client.close();
    }
});

// The room's latest page read in windows while a newer long message
// arrives (or the long one is edited): the session's windows go on over the
// page they began, from one service read, and spell the old message whole;
// a session that kept only the continuation reads again, is refused with its
// own code and the call from the start, and that call reads the new page.
test('a latest page that changes between windows is never spliced into the old windows', async () => {
    const longText = (size, tag) => {
        let out = '';
        for (let i = 0; [...out].length < size; i += 1) out += `${tag}${i}：我们在周三的构建里又看到了同样的超时。`;
        return [...out].slice(0, size).join('');
    };
    const message = (sequence, text, revision = 1) => ({ messageId: randomUUID(), sequence, text, revision,
        authorId: 'XQID1000000000000000000000000001', authorKind: 'person', createdAt: '2026-12-29T10:00:00Z',
        state: 'accepted', replyTo: null, attachments: [] });
    for (const change of ['a newer message', 'an edited message']) {
        const roomId = randomUUID();
        const old = message('1', longText(16000, '旧'));
        await control('/control/chat/room', { roomId, title: '变化', history: [old] });
        const { client, call, windows: readWindows } = await connect('codex-mcp-client', {});
        const other = await connect('codex-mcp-client', {});
        try {
            const args = { roomId, latest: true };
            await control('/control/log/clear', {});
            const first = await call('nimbra_chat_history', args);
            const named = first.structuredContent.nextCall;
            assert.ok(windowArguments(named), `${change}: the page fits the host`);
            if (change === 'a newer message')
                await control('/control/chat/history', { roomId, messages: [message('2', longText(16000, '新'))] });
            else
                await control('/control/chat/room', { roomId, title: '变化',
                    history: [{ ...old, text: old.text.replace('旧100：', '改100：'), revision: 2 }] });
            const { whole } = await readWindows('nimbra_chat_history', args, first);
            assert.deepEqual(whole.messages.map((m) => m.text), [old.text], `${change}: the old page whole`);
            const reads = (await control('/control/log')).log.filter((e) => e.path === `/v2/chat/rooms/${roomId}/history`);
            assert.equal(reads.length, 1, `${change}: ${reads.length} reads of the service for one page`);
            // Another session holds no kept page: refused, then read from the start.
            const stale = await other.client.callTool(named);
            assert.equal(stale.isError, true, JSON.stringify(stale.structuredContent));
            assert.equal(stale.structuredContent.error, 'native_text_window_stale');
            assert.equal(windowArguments(stale.structuredContent.nextCall), null);
            const fresh = await readWhole((c) => other.client.callTool(c), stale.structuredContent.nextCall);
            assert.equal(fresh.refused, null);
            const texts = fresh.record.messages.map((m) => m.text);
            assert.ok(texts.some((t) => t.startsWith(change === 'a newer message' ? '新0：' : '旧0：')), `${change}: the new page`);
            if (change === 'an edited message') assert.ok(texts[0].includes('改100：'));
        } finally {
            await client.close();
            await other.client.close();
        }
    }
});

test('a list whose answers carry no cursor is never shortened into a dead end: it reads whole in windows', async () => {
    await control('/control/state', { listsWithoutCursor: ['rooms'] });
    const { client, call, windows: readWindows } = await connect('codex-mcp-client', {});
    try {
        const result = await call('nimbra_chat_rooms', {});
        // More than the host carries and no way on from a shorter page: the
        // whole page in windows, never cut short nor refused.
        assert.notEqual(result.isError, true, JSON.stringify(result.structuredContent));
        const { whole, windows } = await readWindows('nimbra_chat_rooms', {}, result);
        assert.ok(windows > 1, 'the page fits the host');
        assert.deepEqual(whole.items.map((room) => room.roomId), seeded.rooms);
    } finally {
        await client.close();
        await control('/control/state', { listsWithoutCursor: [] });
    }
});

await run();
