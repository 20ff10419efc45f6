// Many hosts using a fresh data directory at once, each with the official MCP
// client on its own `nimbra integration-mcp` relay to the one service: every
// first note and every first private experience succeeds, each is recorded
// exactly once, and the work history is created once.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';

import { nimbraSuite, run, test } from './harness.mjs';

const { nimbra, sdk, env, home, runNimbra } = await nimbraSuite('nimbra-e2e-first-use-');
const dataDir = join(home, 'data');
const hosts = 12;
// Nothing of the machine's own configuration reaches the relays or the service.
Object.assign(env, { XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_STATE_HOME: join(home, '.local', 'state') });
for (const name of ['XDG_RUNTIME_DIR', 'NIMBRA_DATA_DIR', 'NIMBRA_NATIVE_CONFIG', 'CODEX_HOME', 'CLAUDE_CONFIG_DIR',
    'OPENCODE_CONFIG_DIR', 'OPENCODE_CONFIG', 'HERMES_HOME'])
    delete env[name];

async function connect(i) {
    const client = new sdk.Client({ name: `host-${i}`, version: '1.0.0' }, { capabilities: {} });
    await client.connect(new sdk.StdioClientTransport({
        command: nimbra, args: ['integration-mcp', '--data-dir', dataDir], env, stderr: 'inherit',
    }));
    return client;
}

async function call(client, name, args) {
    const result = await client.callTool({ name, arguments: args });
    return { error: result.isError === true, value: result.structuredContent };
}

// Each call of each client at once; the answers in the clients' order.
const together = (clients, name, argsOf) => Promise.all(clients.map((client, i) => call(client, name, argsOf(i))));

test('the first notes and experiences of many hosts at once all succeed, once each', async () => {
    const init = runNimbra(['init', '--data-dir', dataDir]);
    assert.equal(init.status, 0, init.stderr);
    const clients = await Promise.all(Array.from({ length: hosts }, (_, i) => connect(i)));
    try {
        // Every relay has reached the service before the first note is sent.
        await Promise.all(clients.map((client) => client.listTools()));
        const notes = await together(clients, 'nimbra_local_work_note',
            (i) => ({ host: 'codex', sessionId: `s${i}`, sourceId: 'first', title: `Host ${i}`, text: 'The first step.' }));
        for (const [i, note] of notes.entries()) {
            assert.equal(note.error, false, `host ${i}: ${JSON.stringify(note.value)}`);
            assert.equal(note.value.duplicate, false);
        }
        const works = (await call(clients[0], 'nimbra_local_work_list', { limit: 100 })).value.items;
        assert.deepEqual(works.map((w) => w.title).sort(), [...Array(hosts).keys()].map((i) => `Host ${i}`).sort());
        assert.deepEqual(readdirSync(join(dataDir, 'work-history')).filter((name) => !name.startsWith('history.sqlite')), []);

        const workOf = new Map(works.map((w) => [w.sessionId, w.workId]));
        const saved = await together(clients, 'nimbra_local_experience_upsert', (i) => ({
            workId: workOf.get(`s${i}`), title: `Experience ${i}`, conditions: 'A fresh data directory',
            method: 'Write once.', basis: 'proposal',
        }));
        for (const [i, experience] of saved.entries()) {
            assert.equal(experience.error, false, `host ${i}: ${JSON.stringify(experience.value)}`);
            assert.equal(experience.value.revision, 1);
        }
        assert.equal(new Set(saved.map((e) => e.value.id)).size, hosts);
    } finally {
        await Promise.all(clients.map((client) => client.close()));
    }
});

await run();
