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
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const { run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-lists-');
const { configFile } = await seedSelectedIdentity(home, control);
const seeded = await control('/control/lists/realistic', { seed: 7 });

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

async function connect(name, capabilities) {
    const client = new sdk.Client({ name, version: '1.0.0' }, { capabilities });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    // Every list tool is outside a recognised host's first tools: the model calls it through.
    const call = async (tool, args) => client.callTool({ name: 'nimbra_tools_call', arguments: { name: tool,
        arguments: args } });
    return { client, call };
}

for (const [name, capabilities] of clients) {
    test(`${name} reads every list to its end, each item once`, async () => {
        const { client, call } = await connect(name, capabilities);
        const figures = [];
        try {
            for (const [tool, first, member, key, cursor, argument, expected] of lists) {
                const what = `${tool} ${JSON.stringify(first)}`;
                const read = [];
                let pages = 0;
                for (let args = first; args !== null;) {
                    const result = await call(tool, args);
                    assert.notEqual(result.isError, true, `${what}: ${JSON.stringify(result.structuredContent)}`);
                    const page = result.structuredContent;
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
                figures.push(`${tool}${argument === 'before' ? ' (latest)' : ''} ${expected.length}/${pages}`);
            }
            console.log(`lists ${name}: items/pages ${figures.join(', ')}`);
        } finally {
            await client.close();
        }
    });
}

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

test('a list whose answers carry no cursor is never shortened into a dead end', async () => {
    await control('/control/state', { listsWithoutCursor: ['rooms'] });
    const { client, call } = await connect('codex-mcp-client', {});
    try {
        const result = await call('nimbra_chat_rooms', {});
        // More than the host carries and no way on from a shorter page: refused whole, never cut short.
        assert.equal(result.isError, true);
        assert.equal(result.structuredContent.error, 'native_result_too_large');
    } finally {
        await client.close();
        await control('/control/state', { listsWithoutCursor: [] });
    }
});

await run();
