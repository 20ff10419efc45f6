// Hosts of every protocol era through `nimbra integration-mcp`: a 2026-07-28
// session (no handshake) survives `service restart` and a pending release
// switch; ids come back exactly as written; a request's own `_meta` leaves the
// handshake in force; 2025-03-26 hosts see structured results as text and may
// send batches.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { RawClient, nimbraSuite, readableContent, run, test } from './harness.mjs';

const { nimbra, sdk, home, env, runNimbra } = await nimbraSuite('nimbra-e2e-eras-');
const { Client } = await import('@modelcontextprotocol/client');
const { StdioClientTransport } = await import('@modelcontextprotocol/client/stdio');
const dataDir = join(home, 'data');
const MODERN = '2026-07-28';

// A command run without blocking the event loop (the clients keep talking meanwhile).
function nimbraAsync(...args) {
    return new Promise((resolve) => {
        execFile(nimbra, args, { env, encoding: 'utf8', timeout: 120_000 }, (error, stdout, stderr) =>
            resolve({ status: error ? (error.code ?? 1) : 0, stdout, stderr }),
        );
    });
}

function runningService() {
    const status = runNimbra(['service', 'status']);
    assert.equal(status.status, 0, status.stderr);
    const answer = JSON.parse(status.stdout);
    return answer.running ? answer.service : null;
}

async function restart() {
    const result = await nimbraAsync('service', 'restart');
    assert.equal(result.status, 0, result.stderr);
    return JSON.parse(result.stdout);
}

// The official 2.x client pinned to 2026-07-28.
async function modernHost() {
    const client = new Client(
        { name: 'nimbra-e2e-modern', version: '2.0.0' },
        { capabilities: {}, versionNegotiation: { mode: { pin: MODERN } } },
    );
    await client.connect(
        new StdioClientTransport({ command: nimbra, args: ['integration-mcp', '--data-dir', dataDir], env, stderr: 'inherit' }),
    );
    return client;
}

// The official 1.x client (initialize handshake).
async function handshakeHost() {
    const client = new sdk.Client({ name: 'nimbra-e2e-handshake', version: '1.0.0' }, { capabilities: {} });
    await client.connect(
        new sdk.StdioClientTransport({ command: nimbra, args: ['integration-mcp', '--data-dir', dataDir], env, stderr: 'inherit' }),
    );
    return client;
}

function rawHost() {
    return new RawClient(nimbra, ['integration-mcp', '--data-dir', dataDir], env);
}

async function initialize(host, version, capabilities = {}) {
    host.send({
        jsonrpc: '2.0',
        id: 0,
        method: 'initialize',
        params: { protocolVersion: version, capabilities, clientInfo: { name: 'raw', version: '1' } },
    });
    const answer = JSON.parse(await host.line());
    assert.equal(answer.result.protocolVersion, version);
    host.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
}

const emptyList = { nimbraId: null, items: [], nextAfter: null };

test('a 2026-07-28 session answers after service restart', async () => {
    const client = await modernHost();
    try {
        assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
        const before = await client.listTools();
        const old = runningService();
        assert.ok(old, 'the session started a service');
        const info = await restart();
        assert.notEqual(info.instanceId, old.instanceId);
        assert.deepEqual((await client.listTools()).tools, before.tools);
        const list = await client.callTool({ name: 'nimbra_local_work_list', arguments: {} });
        assert.deepEqual(list.structuredContent, emptyList);
        assert.equal((await restart()).instanceId, runningService().instanceId);
        assert.deepEqual((await client.listTools()).tools, before.tools);
    } finally {
        await client.close();
    }
});

test('with a release switch pending, a second host starts and the 2026-07-28 session moves along', async () => {
    const modern = await modernHost();
    try {
        await modern.listTools();
        const old = runningService();
        const release = join(home, 'release');
        mkdirSync(release, { recursive: true });
        copyFileSync(nimbra, join(release, 'nimbra'));
        chmodSync(join(release, 'nimbra'), 0o755);
        writeFileSync(join(release, 'native-v2.json'), JSON.stringify({ releaseId: '9.9.9' }));
        writeFileSync(
            join(dirname(old.endpoint), 'desired-release.json'),
            JSON.stringify({ executable: join(release, 'nimbra'), releaseId: '9.9.9' }) + '\n',
            { mode: 0o600 },
        );
        assert.equal(runningService().switchState, 'restart-required');

        // The second host's start switches releases under the open session.
        const second = await handshakeHost();
        try {
            const list = await second.callTool({ name: 'nimbra_local_work_list', arguments: {} });
            assert.deepEqual(list.structuredContent, emptyList);
        } finally {
            await second.close();
        }
        const now = runningService();
        assert.notEqual(now.instanceId, old.instanceId);
        assert.equal(now.executable, join(release, 'nimbra'));
        assert.equal(now.releaseId, '9.9.9');
        const list = await modern.callTool({ name: 'nimbra_local_work_list', arguments: {} });
        assert.deepEqual(list.structuredContent, emptyList);
    } finally {
        await modern.close();
    }
});

test('ids come back exactly as written, and a restart still goes through', async () => {
    const host = rawHost();
    try {
        host.send(
            '{"jsonrpc":"2.0","id":"\\u0041","method":"initialize","params":{"protocolVersion":"2025-11-25",' +
                '"capabilities":{},"clientInfo":{"name":"raw","version":"1"}}}',
        );
        assert.ok((await host.line()).startsWith('{"jsonrpc":"2.0","id":"\\u0041","result":'));
        host.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
        const ids = ['"a\\/b"', '"\\u00e9"', '1.50', '-0', '12345678901234567890123', '"\\ud800"'];
        for (const id of ids) {
            host.send(`{"jsonrpc":"2.0","id":${id},"method":"tools/list"}`);
            const line = await host.line();
            assert.ok(line.startsWith(`{"jsonrpc":"2.0","id":${id},"result":{"tools":[`), line.slice(0, 80));
        }
        await restart();
        host.send('{"jsonrpc":"2.0","id":"\\u00e9","method":"ping"}');
        assert.equal(await host.line(), '{"jsonrpc":"2.0","id":"\\u00e9","result":{}}');
    } finally {
        assert.equal((await host.end()).code, 0);
    }
});

test('a 2025-03-26 host sees structured results as text and may send batches', async () => {
    const host = rawHost();
    try {
        await initialize(host, '2025-03-26');
        host.send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'nimbra_local_archive_settings', arguments: {} } });
        const { result } = JSON.parse(await host.line());
        assert.equal(result.content.length, 1);
        assert.equal(result.content[0].type, 'text');
        assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
        assert.equal(result.structuredContent.settings.enabled, false);

        host.send([
            { jsonrpc: '2.0', id: 'b1', method: 'ping' },
            { jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: 1, progress: 1 } },
            { jsonrpc: '2.0', id: 'b2', method: 'tools/call', params: { name: 'nimbra_local_archive_settings', arguments: {} } },
        ]);
        const answers = JSON.parse(await host.line());
        assert.deepEqual(answers.map((a) => a.id).sort(), ['b1', 'b2']);
        assert.deepEqual(answers.find((a) => a.id === 'b2').result.structuredContent, result.structuredContent);
        // Newer hosts get the same: a result without readable lines is its
        // JSON text alone, beside the structured result.
        const newer = rawHost();
        try {
            await initialize(newer, '2025-06-18');
            newer.send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'nimbra_local_archive_settings', arguments: {} } });
            assert.deepEqual(readableContent(JSON.parse(await newer.line()).result), []);
        } finally {
            await newer.end();
        }
    } finally {
        await host.end();
    }
});

test("one request in the 2026-07-28 form leaves a handshake session's era alone", async () => {
    const init = runNimbra(['init', '--data-dir', dataDir]);
    assert.equal(init.status, 0, init.stderr);
    const host = rawHost();
    try {
        await initialize(host, '2025-11-25', { elicitation: { form: {} } });
        host.send({
            jsonrpc: '2.0',
            id: 1,
            method: 'tools/list',
            params: { _meta: { 'io.modelcontextprotocol/protocolVersion': MODERN, 'io.modelcontextprotocol/clientCapabilities': {} } },
        });
        assert.equal(JSON.parse(await host.line()).result.resultType, 'complete');
        // An ordinary call still asks the person through the session's form elicitation.
        host.send({
            jsonrpc: '2.0',
            id: 2,
            method: 'tools/call',
            params: { name: 'nimbra_local_archive_configure', arguments: { enabled: true, sessions: [{ host: 'codex', sessionId: 's1' }] } },
        });
        const asked = JSON.parse(await host.line());
        assert.equal(asked.method, 'elicitation/create');
        host.send({ jsonrpc: '2.0', id: asked.id, result: { action: 'decline' } });
        const answer = JSON.parse(await host.line());
        assert.equal(answer.id, 2);
        assert.equal(answer.result.resultType, undefined);
        assert.deepEqual(answer.result.structuredContent, { sideEffect: false, state: 'declined' });
    } finally {
        await host.end();
    }
});

// Last: the person stops the service here.
test('a batch the service answered is not answered again when the person stops the service', async () => {
    const host = rawHost();
    const closed = new Promise((resolve) => host.child.on('close', (code) => resolve(code)));
    await initialize(host, '2025-03-26');
    host.send([{ jsonrpc: '2.0', id: 7, method: 'ping' }]);
    assert.deepEqual(JSON.parse(await host.line()), [{ jsonrpc: '2.0', id: 7, result: {} }]);
    const stopped = await nimbraAsync('service', 'stop');
    assert.equal(stopped.status, 0, stopped.stderr);
    // The relay ends by itself, its output read to the end: nothing more for id 7.
    assert.equal(await closed, 75);
    assert.deepEqual(host.lines, []);
});

await run();
