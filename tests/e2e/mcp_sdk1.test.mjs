// The fixture server through the 1.x MCP client (the initialize handshake
// era), plus line-level checks of what that client never sends.
import assert from 'node:assert/strict';

import { RawClient, eventually, fixturePath, run, test } from './harness.mjs';

const fixture = fixturePath();
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');

async function connect({ capabilities = { elicitation: { form: {} } }, onElicit } = {}) {
    const client = new Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities });
    const asked = [];
    if (capabilities.elicitation) {
        client.setRequestHandler(ElicitRequestSchema, async (request) => {
            asked.push(request.params);
            return onElicit ? onElicit(request.params) : { action: 'accept', content: { confirm: true } };
        });
    }
    const notes = [];
    client.fallbackNotificationHandler = async (notification) => {
        notes.push(notification);
    };
    const transport = new StdioClientTransport({ command: fixture, args: [], stderr: 'inherit' });
    await client.connect(transport);
    return { client, transport, asked, notes };
}

test('handshake: the client negotiates and learns the server', async () => {
    const { client } = await connect();
    try {
        assert.equal(client.getServerVersion().name, 'nimbra-fixture');
        assert.equal(client.getServerVersion().title, 'Nimbra fixture');
        assert.ok(client.getServerCapabilities().tools);
        assert.ok(client.getServerCapabilities().resources);
        assert.equal(client.getInstructions(), "Fixture tools for the MCP layer's end-to-end tests.");
        await client.ping();
    } finally {
        await client.close();
    }
});

test('tools/list: order, annotations absent or empty, _meta and schemas as registered', async () => {
    const { client } = await connect();
    try {
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((t) => t.name), ['echo', 'confirm', 'slow', 'stats', 'note']);
        const [echo, confirm, slow] = tools;
        assert.deepEqual(echo.annotations, { readOnlyHint: true });
        assert.equal(echo.title, 'Echo');
        assert.ok('annotations' in confirm);
        assert.deepEqual(confirm.annotations, {});
        assert.equal(slow.annotations, undefined);
        assert.deepEqual(slow._meta, { fixture: { kind: 'slow' } });
        assert.equal(
            JSON.stringify(echo.inputSchema),
            '{"type":"object","properties":{"text":{"type":"string"}},"required":["text"],"additionalProperties":false}',
        );
    } finally {
        await client.close();
    }
});

test('tools/call: a valid call and an invalid input answered as a tool error', async () => {
    const { client } = await connect();
    try {
        const ok = await client.callTool({ name: 'echo', arguments: { text: 'héllo ✓' } });
        assert.equal(ok.isError, undefined);
        assert.deepEqual(ok.content, [{ type: 'text', text: 'héllo ✓' }]);
        assert.deepEqual(ok.structuredContent, { text: 'héllo ✓' });
        const bad = await client.callTool({ name: 'echo', arguments: {} });
        assert.equal(bad.isError, true);
        assert.deepEqual(bad.structuredContent, { error: 'fixture_input_invalid' });
        await assert.rejects(client.callTool({ name: 'missing', arguments: {} }), /Unknown tool: missing/);
    } finally {
        await client.close();
    }
});

test('form elicitation: the server asks, the client answers, the call returns the answer', async () => {
    const { client, asked } = await connect();
    try {
        const result = await client.callTool({ name: 'confirm', arguments: {} });
        assert.deepEqual(result.structuredContent, { via: 'form', answer: { action: 'accept', content: { confirm: true } } });
        assert.equal(asked.length, 1);
        assert.equal(asked[0].mode, 'form');
        assert.equal(asked[0].message, 'Allow the fixture action?');
        assert.deepEqual(asked[0].requestedSchema.required, ['confirm']);
    } finally {
        await client.close();
    }
    const declined = await connect({ onElicit: () => ({ action: 'decline' }) });
    try {
        const result = await declined.client.callTool({ name: 'confirm', arguments: {} });
        assert.deepEqual(result.structuredContent, { via: 'form', answer: { action: 'decline' } });
    } finally {
        await declined.client.close();
    }
    const without = await connect({ capabilities: {} });
    try {
        const result = await without.client.callTool({ name: 'confirm', arguments: {} });
        assert.deepEqual(result.structuredContent, { error: 'fixture_no_elicitation' });
    } finally {
        await without.client.close();
    }
});

test('cancellation: an aborted call is cancelled in the server', async () => {
    const { client } = await connect();
    client.onerror = () => {}; // the answer to the cancelled call arrives for an id the client has dropped
    try {
        const abort = new AbortController();
        const pending = client.callTool({ name: 'slow', arguments: { ms: 20000 } }, undefined, { signal: abort.signal });
        setTimeout(() => abort.abort('changed my mind'), 200);
        await assert.rejects(pending);
        await eventually(async () => {
            const stats = await client.callTool({ name: 'stats', arguments: {} });
            return stats.structuredContent.cancelled === 1;
        }, 'the slow call saw its cancellation');
    } finally {
        await client.close();
    }
});

test('custom notifications and resources', async () => {
    const { client, notes } = await connect();
    try {
        await client.callTool({ name: 'note', arguments: { text: 'hi' } });
        await eventually(() => notes.length === 1, 'the note arrived');
        assert.equal(notes[0].method, 'notifications/fixture/note');
        assert.deepEqual(notes[0].params, { text: 'hi' });
        const { resources } = await client.listResources();
        assert.deepEqual(resources, [{ uri: 'fixture://readme', name: 'readme', mimeType: 'text/plain' }]);
        const read = await client.readResource({ uri: 'fixture://readme' });
        assert.equal(read.contents[0].text, 'Fixture server for the MCP layer.');
    } finally {
        await client.close();
    }
});

test('line level: every handshake version, unknown versions and requests before initialize', async () => {
    const raw = new RawClient(fixture);
    try {
        assert.equal((await raw.request(1, 'tools/list')).error.code, -32600);
        assert.deepEqual((await raw.request(2, 'ping')).result, {});
        for (const version of ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25']) {
            const answer = await raw.request(3, 'initialize', { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '1' } });
            assert.equal(answer.result.protocolVersion, version);
        }
        const later = await raw.request(4, 'initialize', { protocolVersion: '2099-01-01', capabilities: {} });
        assert.equal(later.result.protocolVersion, '2025-11-25');
        const bogus = await raw.request(5, 'initialize', { protocolVersion: 'v1', capabilities: {} });
        assert.equal(bogus.error.code, -32602);
        assert.deepEqual(bogus.error.data, { supported: ['2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05'], requested: 'v1' });
    } finally {
        await raw.end();
    }
});

test('line level: garbage, unknown methods and end of input', async () => {
    const raw = new RawClient(fixture);
    await raw.request(1, 'initialize', { protocolVersion: '2025-06-18', capabilities: {} });
    raw.send('{"jsonrpc":"2.0","method":"notifications/initialized"}');
    raw.send('certainly not JSON');
    const parseError = await raw.next((m) => m.id === null);
    assert.equal(parseError.error.code, -32700);
    assert.equal((await raw.request(2, 'prompts/list')).error.code, -32601);
    raw.send({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'slow', arguments: { ms: 20000 } } });
    const started = Date.now();
    // End of input while a call runs: the call is cancelled, answered, and the process exits cleanly.
    const { code, signal } = await raw.end();
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.ok(Date.now() - started < 10_000);
    const answer = await raw.next((m) => m.id === 3);
    assert.equal(answer.error.code, -32603);
});

await run();
