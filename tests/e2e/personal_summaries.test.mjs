// The personal summary tools of `nimbra native --config` as a host's model
// calls them with the official MCP client, against the service double: the
// tool list, the service tools' normalised input, the local tools, the sync
// choice and pass, and the person's choice around the reviewed tools. Like
// the connected suite, it runs inside a network and mount namespace of its
// own where the double is the service (77 when one cannot be made).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';
import { wholeToolTable } from './harness.mjs';

enterNetworkNamespace(import.meta.url);

const here = dirname(fileURLToPath(import.meta.url));

const { eventually, run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env, runNimbra } = await connectedSuite('nimbra-e2e-summaries-');

// A seeded data directory: the genesis device of a fresh identity, selected
// and allowed.
const { dataDir, recordPath, writeRecord, made, subject, deviceId, installationId, keys, configFile } =
    await seedSelectedIdentity(home, control);

// The upload level that lets summaries and notes leave the device.
writeFileSync(join(dataDir, 'nimbra-local-state.json'), JSON.stringify({ uploadPrivacy: { version: 1, revision: 1,
    level: 'work-content', includeFullConversations: false, sessionIds: [] } }), { mode: 0o600 });
const room = randomUUID();
const content = (text) => ({
    generator: { kind: 'manual' },
    coverage: { fromSequence: '1', throughSequence: '9', complete: true },
    fragments: [{ id: randomUUID(), kind: 'personal-note', text, sourceRefs: [] }],
    keyMessageRefs: [],
});
const sent = async (action) => (await control('/control/log')).log
    .filter((e) => e.path === `/v2/personal-summaries/${action}`).map((e) => JSON.parse(e.body));

// A client whose elicitations are answered with `answer` (after `meanwhile`).
async function connect() {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable, elicitation: {} } });
    const person = { answer: 'decline', asked: [], meanwhile: async () => {} };
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        person.asked.push(request.params.message);
        await person.meanwhile();
        return person.answer === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: person.answer };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        return { error: result.isError === true, value: result.structuredContent };
    };
    return { client, person, call };
}

test('a binding that appears while the person decides refuses the save', async () => {
    const { client, person, call } = await connect();
    try {
        await control('/control/log/clear', {});
        person.answer = 'accept';
        person.meanwhile = async () => {
            person.meanwhile = async () => {};
            const status = await call('nimbra_native_status', {});
            assert.equal(status.value.connected, true, JSON.stringify(status.value));
        };
        const save = await call('nimbra_personal_summary_preferences_save',
            { expectedRevision: 0, endpoint: 'https://service.test', enabled: true });
        assert.deepEqual(save, { error: true, value: { error: 'summary_binding_changed' } });
        assert.equal(person.asked.length, 1);
        assert.deepEqual(await sent('preferences/save'), []);
    } finally {
        await client.close();
    }
});

test('the nineteen tools are listed as their snapshots', async () => {
    const { client } = await connect();
    try {
        const { tools } = await client.listTools();
        const family = tools.filter((t) => /^nimbra_(personal_)?summary_/.test(t.name));
        assert.equal(family.length, 19);
        const names = family.map((t) => t.name);
        assert.deepEqual(names, [...names].sort());
        for (const tool of family) {
            const snapshot = JSON.parse(readFileSync(join(here, '..', 'toolsnaps', `${tool.name}.json`), 'utf8'));
            assert.deepEqual(tool, snapshot, tool.name);
        }
    } finally {
        await client.close();
    }
});

test('the service tools send their normalised input', async () => {
    const { client, call } = await connect();
    try {
        await control('/control/log/clear', {});
        const listed = await call('nimbra_personal_summary_list', {});
        assert.equal(listed.error, false, JSON.stringify(listed.value));
        assert.deepEqual(await sent('list'), [{ limit: 10 }]);
        const tooMany = await call('nimbra_personal_summary_list', { limit: 21 });
        assert.deepEqual(tooMany, { error: true, value: { error: 'invalid_personal_summary_request' } });
        assert.equal((await sent('list')).length, 1);

        const put = { versionId: randomUUID(), summaryId: randomUUID(), roomId: room, baseRevision: 0,
            preferenceRevision: 0, content: content('a note') };
        await call('nimbra_personal_summary_put', put);
        assert.deepEqual(await sent('put'), [{ ...put, resolveVersionIds: [] }]);
    } finally {
        await client.close();
    }
});

test('a summary is saved, read, listed and counted on this device', async () => {
    const { client, call } = await connect();
    try {
        await control('/control/log/clear', {});
        const status0 = await call('nimbra_summary_local_status', {});
        assert.equal(status0.value.summaryCount, 0, JSON.stringify(status0.value));
        assert.equal(status0.value.modelRunning, false);
        const saved = await call('nimbra_summary_local_save', { roomId: room, content: content('first') });
        assert.equal(saved.error, false, JSON.stringify(saved.value));
        assert.equal(saved.value.localRevision, 1);
        assert.equal(saved.value.syncState, 'local');
        const id = saved.value.summaryId;
        const again = await call('nimbra_summary_local_save',
            { summaryId: id, roomId: room, expectedLocalRevision: 1, content: content('second') });
        assert.equal(again.value.localRevision, 2, JSON.stringify(again.value));
        const stale = await call('nimbra_summary_local_save',
            { summaryId: id, roomId: room, expectedLocalRevision: 1, content: content('third') });
        assert.deepEqual(stale, { error: true, value: { error: 'local_summary_conflict' } });

        const got = await call('nimbra_summary_local_get', { summaryId: id });
        assert.equal(got.value.summaryId, id, JSON.stringify(got.value));
        assert.equal(got.value.sharedToRoom, false);
        assert.equal(got.value.content.fragments[0].text, 'second');
        const listed = await call('nimbra_summary_local_list', {});
        assert.deepEqual(listed.value.items.map((s) => [s.summaryId, s.localRevision, s.syncState]), [[id, 2, 'local']]);
        const status = await call('nimbra_summary_local_status', {});
        assert.equal(status.value.summaryCount, 1);
        assert.equal(status.value.promptNeeded, true);
        assert.deepEqual(await sent('put'), []);
    } finally {
        await client.close();
    }
});

test('each reviewed tool names its effect, and a decline runs nothing', async () => {
    const { client, person, call } = await connect();
    try {
        await control('/control/log/clear', {});
        const summaryId = randomUUID();
        const cases = [
            ['nimbra_personal_summary_preferences_save',
                { expectedRevision: 0, endpoint: 'https://service.test', enabled: true }, /^更新下列笔记的云端保存设置。/],
            ['nimbra_personal_summary_delete', { summaryId, expectedRevision: 1 }, /^删除下列个人摘要的云端副本；本机摘要保留。/],
            ['nimbra_summary_sync_choice', { enabled: true }, /^更新个人摘要的私有云同步选择。/],
            ['nimbra_summary_sync_resolve', { summaryId, expectedLocalRevision: 1, content: content('merged') },
                /^保存下列个人摘要的合并版本；已开启私有同步时排队上传。/],
            ['nimbra_summary_cloud_delete', { summaryId }, /^删除下列个人摘要的云端副本；本机摘要保留。/],
        ];
        for (const [name, args, message] of cases) {
            person.asked.length = 0;
            const declined = await call(name, args);
            assert.deepEqual(declined, { error: false, value: { state: 'declined', sideEffect: false } }, name);
            assert.equal(person.asked.length, 1, name);
            assert.match(person.asked[0], message);
        }
        assert.deepEqual((await control('/control/log')).log.filter((e) => e.path.startsWith('/v2/personal-summaries/')),
            []);
        const status = await call('nimbra_summary_local_status', {});
        assert.equal(status.value.preference.state, 'unset');
    } finally {
        await client.close();
    }
});

test('an accepted sync choice is saved to the service by the sync pass', async () => {
    const { client, person, call } = await connect();
    try {
        person.answer = 'accept';
        await control('/control/log/clear', {});
        const chosen = await call('nimbra_summary_sync_choice', { enabled: true });
        assert.equal(chosen.error, false, JSON.stringify(chosen.value));
        assert.equal(chosen.value.preference.state, 'enabled-pending-binding');
        assert.equal(chosen.value.preference.includeExisting, true);
        assert.equal(chosen.value.preference.roomIds, null);
        assert.equal(chosen.value.queue.length, 1);

        const synced = await call('nimbra_summary_sync', {});
        assert.equal(synced.error, false, JSON.stringify(synced.value));
        const saves = await sent('preferences/save');
        assert.equal(saves.length, 1);
        assert.equal(saves[0].enabled, true);
        assert.equal(saves[0].roomIds, null);
        const status = await call('nimbra_summary_local_status', {});
        assert.equal(status.value.preference.state, 'enabled', JSON.stringify(status.value));
        assert.equal(status.value.queued, 1);
    } finally {
        await client.close();
    }
});

test('a put in flight when the service is killed is settled by one sync pass after the restart', async () => {
    const key = `personal-summary:${subject}`;
    const record = () => JSON.parse(readFileSync(recordPath(key), 'utf8'));
    const puts = async () => (await control('/control/state')).personalSummaries.puts;
    const first = await connect();
    let versions;
    let held;
    try {
        first.person.answer = 'accept';
        const chosen = await first.call('nimbra_summary_sync_choice', { enabled: true });
        assert.equal(chosen.error, false, JSON.stringify(chosen.value));
        const saved = await first.call('nimbra_summary_local_save', { roomId: room, content: content('in flight') });
        assert.equal(saved.error, false, JSON.stringify(saved.value));
        const synced = await first.call('nimbra_summary_sync', {});
        assert.equal(synced.error, false, JSON.stringify(synced.value));
        // Every queued version is due now.
        const due = record();
        for (const entry of due.queue) entry.dueAt = 0;
        writeRecord(key, due);
        versions = due.queue.map((entry) => entry.versionId);
        assert.ok(versions.length > 0);

        // The service applies the first put and holds its answer until the
        // native service has been killed.
        const before = (await puts()).length;
        await control('/control/fault', { method: 'POST', path: '/v2/personal-summaries/put', through: true, hold: 30,
            times: 1 });
        const pass = first.call('nimbra_summary_sync', {}).then(() => 'answered', (error) => `failed: ${error.message}`);
        await eventually(async () => (await puts()).length > before, 'the put took effect');
        held = (await puts()).at(-1);
        const status = runNimbra(['service', 'status']);
        assert.equal(status.status, 0, status.stderr);
        process.kill(JSON.parse(status.stdout).service.pid, 'SIGKILL');
        assert.match(await pass, /^failed/);
        assert.equal(record().queue.find((entry) => entry.versionId === held).state, 'sending');
    } finally {
        await first.client.close();
    }

    // A new service, no session yet: one pass settles the held put from its
    // receipt and sends the rest, each version once.
    const again = await connect();
    try {
        await control('/control/log/clear', {});
        const settled = await again.call('nimbra_summary_sync', {});
        assert.deepEqual(settled, { error: false, value: { state: 'checked', completed: versions.length } });
        assert.deepEqual(record().queue, []);
        const applied = await puts();
        for (const version of versions) assert.equal(applied.filter((v) => v === version).length, 1, version);
        assert.ok(!(await sent('put')).some((body) => body.versionId === held));
        assert.equal((await sent('receipt')).length, 1);
    } finally {
        await again.client.close();
    }
});

test('without an identity the cloud delete fails before anyone is asked', async () => {
    const bare = join(home, 'bare');
    mkdirSync(bare, { mode: 0o700 });
    const bareConfig = join(home, 'bare.json');
    writeFileSync(bareConfig, JSON.stringify({ ...JSON.parse(readFileSync(configFile)), dataDirectory: bare }));
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable, elicitation: {} } });
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return { action: 'accept', content: { confirm: true } };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', bareConfig], env,
        stderr: 'inherit' }));
    try {
        const refused = await client.callTool({ name: 'nimbra_summary_cloud_delete', arguments: { summaryId: randomUUID() } });
        assert.equal(refused.isError, true);
        assert.deepEqual(refused.structuredContent, { error: 'native_identity_required' });
        assert.deepEqual(asked, []);
    } finally {
        await client.close();
    }
});

await run();
