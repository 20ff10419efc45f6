// `nimbra service restart` under an open MCP session of the official client:
// the session moves to the new service instance without the client noticing,
// and a service killed in the middle of a call fails the call at once.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';

import { nimbraSuite, run, test } from './harness.mjs';

const { nimbra, sdk, home, env, runNimbra } = await nimbraSuite('nimbra-e2e-restart-');
const dataDir = join(home, 'data');

function nimbraRun(...args) {
    return runNimbra(args);
}

// The same, without blocking the event loop (the client keeps talking meanwhile).
function nimbraAsync(...args) {
    return new Promise((resolve) => {
        execFile(nimbra, args, { env, encoding: 'utf8', timeout: 120_000 }, (error, stdout, stderr) =>
            resolve({ status: error ? (error.code ?? 1) : 0, stdout, stderr }),
        );
    });
}

function runningService() {
    const status = nimbraRun('service', 'status');
    assert.equal(status.status, 0, status.stderr);
    const answer = JSON.parse(status.stdout);
    return answer.running ? answer.service : null;
}

// A client whose every incoming message (and every line it could not read) is kept.
async function connect() {
    const client = new sdk.Client({ name: 'nimbra-e2e-restart', version: '1.0.0' }, { capabilities: {} });
    const transport = new sdk.StdioClientTransport({
        command: nimbra,
        args: ['integration-mcp', '--data-dir', dataDir],
        env,
        stderr: 'inherit',
    });
    const seen = [];
    const closed = new Promise((resolve) => {
        transport.onclose = resolve;
    });
    await client.connect(transport);
    const deliver = transport.onmessage;
    transport.onmessage = (message) => {
        seen.push(message);
        deliver(message);
    };
    const reportError = transport.onerror;
    transport.onerror = (error) => {
        seen.push({ unreadable: String(error) });
        reportError?.(error);
    };
    return { client, seen, closed };
}

function noInternalIds(seen) {
    for (const message of seen) {
        assert.ok(!('unreadable' in message), `a line the client could not read: ${message.unreadable}`);
        assert.ok(!String(message.id ?? '').startsWith('nimbra-internal-'), JSON.stringify(message));
        assert.ok(!JSON.stringify(message).includes('nimbra-internal-'), JSON.stringify(message));
    }
}

test('an open session keeps working across service restart', async () => {
    const { client, seen } = await connect();
    try {
        const before = await client.listTools();
        assert.ok(before.tools.length > 0);
        const old = runningService();
        assert.ok(old, 'the session started a service');

        const started = performance.now();
        const restart = nimbraAsync('service', 'restart');
        // A request made while the service drains is held and answered by the new instance.
        await new Promise((resolve) => setTimeout(resolve, 20));
        const during = client.listTools();
        const result = await restart;
        const restartMs = performance.now() - started;
        assert.equal(result.status, 0, result.stderr);
        const info = JSON.parse(result.stdout);
        assert.notEqual(info.instanceId, old.instanceId);
        assert.equal(info.executable, old.executable);
        assert.deepEqual((await during).tools, before.tools);

        const after = await client.listTools();
        const switchedMs = performance.now() - started;
        assert.deepEqual(after.tools, before.tools);
        const list = await client.callTool({ name: 'nimbra_local_work_list', arguments: {} });
        assert.deepEqual(list.structuredContent, { nimbraId: null, items: [], nextAfter: null });
        assert.equal(runningService().instanceId, info.instanceId);
        noInternalIds(seen);
        console.log(`# handover: service restart took ${restartMs.toFixed(0)} ms; ` +
            `first tools/list on the new instance answered after ${switchedMs.toFixed(0)} ms`);

        // And once more: the session moves again.
        const again = await nimbraAsync('service', 'restart');
        assert.equal(again.status, 0, again.stderr);
        assert.deepEqual((await client.listTools()).tools, before.tools);
        noInternalIds(seen);
    } finally {
        await client.close();
    }
});

test('a service killed during a call fails the call at once', async () => {
    const { client, closed } = await connect();
    try {
        await client.listTools();
        const service = runningService();
        const killed = performance.now();
        const call = client.callTool({ name: 'nimbra_local_work_list', arguments: {} }).then(
            () => 'answered',
            (error) => `failed: ${error.message}`,
        );
        process.kill(service.pid, 'SIGKILL');
        // Answered before the kill, or failed; either way nothing hangs.
        const outcome = await call;
        await closed;
        assert.ok(performance.now() - killed < 3_000, `took ${performance.now() - killed} ms`);
        if (outcome === 'answered') {
            await assert.rejects(client.listTools());
        } else {
            assert.match(outcome, /closed/i);
        }
    } finally {
        await client.close();
    }
});

await run();
