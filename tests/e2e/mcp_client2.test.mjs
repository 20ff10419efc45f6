// The fixture server through the 2.x MCP client pinned to protocol version
// 2026-07-28: no handshake, per-request _meta, input-required round trips.
import assert from 'node:assert/strict';

import { RawClient, eventually, fixturePath, run, test } from './harness.mjs';

const fixture = fixturePath();
const { Client } = await import('@modelcontextprotocol/client');
const { StdioClientTransport } = await import('@modelcontextprotocol/client/stdio');

const MODERN = '2026-07-28';
const UI = 'io.modelcontextprotocol/ui';

async function connect({ onElicit, inputRequired } = {}) {
    const client = new Client(
        { name: 'nimbra-e2e', version: '2.0.0' },
        {
            capabilities: { elicitation: { form: {} }, extensions: { [UI]: { mimeTypes: ['text/html;profile=mcp-app'] } } },
            versionNegotiation: { mode: { pin: MODERN } },
            ...(inputRequired ? { inputRequired } : {}),
        },
    );
    const asked = [];
    client.setRequestHandler('elicitation/create', async (request) => {
        asked.push(request.params);
        return onElicit ? onElicit(request.params) : { action: 'accept', content: { confirm: true } };
    });
    const notes = [];
    client.fallbackNotificationHandler = async (notification) => {
        notes.push(notification);
    };
    await client.connect(new StdioClientTransport({ command: fixture, args: [], stderr: 'inherit' }));
    return { client, asked, notes };
}

test('discovery: the client settles on 2026-07-28 without a handshake', async () => {
    const { client } = await connect();
    try {
        assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
        const discovered = client.getDiscoverResult();
        assert.deepEqual(discovered.supportedVersions, [MODERN, '2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05']);
        assert.ok(discovered.capabilities.tools);
        assert.equal(client.getServerVersion()?.name, 'nimbra-fixture');
        assert.equal(client.getInstructions(), "Fixture tools for the MCP layer's end-to-end tests.");
    } finally {
        await client.close();
    }
});

test('tools/list and tools/call under 2026-07-28', async () => {
    const { client } = await connect();
    try {
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((t) => t.name), ['echo', 'confirm', 'slow', 'stats', 'note']);
        assert.deepEqual(tools[0].annotations, { readOnlyHint: true });
        assert.deepEqual(tools[1].annotations, {});
        assert.equal(tools[2].annotations, undefined);
        const ok = await client.callTool({ name: 'echo', arguments: { text: 'ünïcode' } });
        assert.deepEqual(ok.content, [{ type: 'text', text: 'ünïcode' }]);
        assert.deepEqual(ok.structuredContent, { text: 'ünïcode' });
        const bad = await client.callTool({ name: 'echo', arguments: { other: 1 } });
        assert.equal(bad.isError, true);
        assert.deepEqual(bad.structuredContent, { error: 'fixture_input_invalid' });
    } finally {
        await client.close();
    }
});

test('input required: the client asks its elicitation handler and repeats the call', async () => {
    const { client, asked } = await connect();
    try {
        const result = await client.callTool({ name: 'confirm', arguments: {} });
        assert.deepEqual(result.structuredContent, { via: 'input', answer: { action: 'accept', content: { confirm: true } } });
        assert.equal(asked.length, 1);
        assert.equal(asked[0].message, 'Allow the fixture action?');
        assert.equal(asked[0].requestedSchema.properties.confirm.type, 'boolean');
    } finally {
        await client.close();
    }
});

test('input required by hand: requestState and inputResponses reach the server', async () => {
    const { client, asked } = await connect({ inputRequired: { autoFulfill: false } });
    try {
        const first = await client.callTool({ name: 'confirm', arguments: {} }, { allowInputRequired: true });
        assert.equal(first.resultType, 'input_required');
        assert.equal(first.requestState, 'fixture-confirm');
        assert.equal(first.inputRequests.choice.method, 'elicitation/create');
        assert.equal(first.inputRequests.choice.params.mode, 'form');
        assert.equal(asked.length, 0);
        const second = await client.callTool({
            name: 'confirm',
            arguments: {},
            requestState: first.requestState,
            inputResponses: { choice: { action: 'decline' } },
        });
        assert.deepEqual(second.structuredContent, { via: 'input', answer: { action: 'decline' } });
    } finally {
        await client.close();
    }
});

test('cancellation and custom notifications under 2026-07-28', async () => {
    const { client, notes } = await connect();
    client.onerror = () => {}; // the answer to the cancelled call arrives for an id the client has dropped
    try {
        const abort = new AbortController();
        const pending = client.callTool({ name: 'slow', arguments: { ms: 20000 } }, { signal: abort.signal });
        setTimeout(() => abort.abort('changed my mind'), 200);
        await assert.rejects(pending);
        await eventually(async () => {
            const stats = await client.callTool({ name: 'stats', arguments: {} });
            return stats.structuredContent.cancelled === 1;
        }, 'the slow call saw its cancellation');
        await client.callTool({ name: 'note', arguments: { text: 'modern' } });
        await eventually(() => notes.length === 1, 'the note arrived');
        assert.equal(notes[0].method, 'notifications/fixture/note');
        assert.deepEqual(notes[0].params, { text: 'modern' });
        const read = await client.readResource({ uri: 'fixture://readme' });
        assert.equal(read.contents[0].text, 'Fixture server for the MCP layer.');
    } finally {
        await client.close();
    }
});

test('line level: unknown versions, per-request _meta and end of input', async () => {
    const raw = new RawClient(fixture);
    const meta = (version) => ({
        'io.modelcontextprotocol/protocolVersion': version,
        'io.modelcontextprotocol/clientCapabilities': {},
    });
    const unsupported = await raw.request(1, 'server/discover', { _meta: meta('2099-12-31') });
    assert.equal(unsupported.error.code, -32022);
    assert.deepEqual(unsupported.error.data, {
        supported: [MODERN, '2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05'],
        requested: '2099-12-31',
    });
    const listed = await raw.request(2, 'tools/list', { _meta: meta(MODERN) });
    assert.equal(listed.result.resultType, 'complete');
    assert.equal(listed.result.ttlMs, 0);
    assert.equal(listed.result._meta['io.modelcontextprotocol/serverInfo'].name, 'nimbra-fixture');
    // Without elicitation declared in this request's _meta the fixture cannot ask.
    const call = await raw.request(3, 'tools/call', { name: 'echo', arguments: { text: 'x' }, _meta: meta(MODERN) });
    assert.equal(call.result.resultType, 'complete');
    const { code, signal } = await raw.end();
    assert.equal(signal, null);
    assert.equal(code, 0);
});

await run();
