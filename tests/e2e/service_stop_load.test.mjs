// `nimbra service stop` in the middle of a load of ten hosts, each an official
// MCP client with its own `nimbra native` relay and a call held at the
// double: every call still pending when the service stops is answered with
// the stopped service's code, never a bare internal_error, and the service
// stays stopped until `nimbra service start`.
// Usage: node tests/e2e/service_stop_load.test.mjs <path of nimbra>
// (as root: it runs in a network and mount namespace of its own).
import assert from 'node:assert/strict';

import { eventually, run, test } from './harness.mjs';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const hosts = 10;
const path = '/v2/community/posts/query';
const { control, nimbra, sdk, home, env, runNimbra } = await connectedSuite('nimbra-stop-load-');
const { configFile } = await seedSelectedIdentity(home, control);

async function connectHosts() {
    const clients = [];
    for (let i = 0; i < hosts; i++) {
        const client = new sdk.Client({ name: `host-${i}`, version: '1.0.0' }, { capabilities: {} });
        await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile],
            env, stderr: 'ignore' }));
        clients.push(client);
    }
    return clients;
}

const queried = async () => (await control('/control/log')).log.filter((entry) => entry.path === path).length;

test('calls pending when the service stops get the stopped service\'s code', async () => {
    await control('/control/answer', { method: 'POST', path, status: 200, json: { items: [], next: '' } });
    const clients = await connectHosts();
    try {
        const connected = await clients[0].callTool({ name: 'nimbra_native_connect', arguments: {} });
        assert.notEqual(connected.isError, true, JSON.stringify(connected.structuredContent));
        // Each host's session is up: one call each, answered at once.
        for (const client of clients) {
            const r = await client.callTool({ name: 'nimbra_community_query', arguments: {} });
            assert.notEqual(r.isError, true, JSON.stringify(r.structuredContent));
        }
        // Then one call each that the double holds far longer than the test
        // runs, so each is pending when the stop lands.
        await control('/control/log/clear', {});
        await control('/control/fault', { method: 'POST', path, pass: true, delay: 600 });
        const answers = clients.map((client) => client.callTool({ name: 'nimbra_community_query', arguments: {} })
            .then((result) => ({ result }), (error) => ({ error })));
        await eventually(async () => (await queried()) === hosts, 'every host\'s call reached the double');

        const stop = runNimbra(['service', 'stop', '--json']);
        assert.equal(stop.status, 0, stop.stderr);
        assert.deepEqual(JSON.parse(stop.stdout), { running: false, paused: true });

        const settled = await Promise.all(answers);
        const codes = settled.map(({ result, error }) => {
            if (error) return `no answer: ${error.message}`;
            return result.isError === true ? result.structuredContent?.error : 'succeeded';
        });
        assert.deepEqual(codes, Array(hosts).fill('native_service_paused'));
        for (const { result } of settled) {
            const text = result.content.map((c) => c.text ?? '').join('\n');
            assert.doesNotMatch(text, /internal_error/, text);
        }

        // Stopped it stays: a new host is told so, until the service starts again.
        const status = runNimbra(['service', 'status', '--json']);
        assert.equal(JSON.parse(status.stdout).paused, true, status.stdout);
    } finally {
        await Promise.all(clients.map((client) => client.close().catch(() => {})));
    }
    const start = runNimbra(['service', 'start', '--json']);
    assert.equal(start.status, 0, start.stderr);
}, { limitSeconds: 180 });

await run();
