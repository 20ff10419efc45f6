// The work history through `nimbra integration-mcp` as a host's model uses it
// with the official MCP client: notes recorded once per source, and a summary
// submitted from the summaryInput that the work read offers.
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { nimbraSuite, run, test } from './harness.mjs';

const { nimbra, sdk, env, home, runNimbra } = await nimbraSuite('nimbra-e2e-history-');
const dataDir = join(home, 'data');

async function connect() {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
    const transport = new sdk.StdioClientTransport({
        command: nimbra,
        args: ['integration-mcp', '--data-dir', dataDir],
        env,
        stderr: 'inherit',
    });
    await client.connect(transport);
    return client;
}

async function call(client, name, args) {
    const result = await client.callTool({ name, arguments: args });
    return { error: result.isError === true, value: result.structuredContent };
}

test('without an identity a note is refused and nothing is written', async () => {
    const client = await connect();
    try {
        const note = await call(client, 'nimbra_local_work_note', { host: 'codex', sessionId: 's1', text: 'hello' });
        assert.deepEqual(note, { error: true, value: { error: 'local_work_identity_required' } });
    } finally {
        await client.close();
    }
});

test('a note sent twice with one sourceId is recorded once', async () => {
    const init = runNimbra(['init', '--data-dir', dataDir]);
    assert.equal(init.status, 0, init.stderr);
    const client = await connect();
    try {
        const note = { host: 'codex', sessionId: 's1', sourceId: 'note-1', title: 'Build', text: 'The build passed.' };
        const first = await call(client, 'nimbra_local_work_note', note);
        assert.equal(first.error, false, JSON.stringify(first.value));
        assert.equal(first.value.duplicate, false);
        assert.equal(first.value.observation.kind, 'claim');
        assert.deepEqual(first.value.observation.details, { statementOnly: true });
        assert.equal(first.value.observation.source.kind, 'model-report');
        const again = await call(client, 'nimbra_local_work_note', note);
        assert.equal(again.value.duplicate, true);
        assert.equal(again.value.observation.id, first.value.observation.id);
        const other = await call(client, 'nimbra_local_work_note', { ...note, nimbraId: 'XQID1SOMEONEELSE' });
        assert.deepEqual(other.value, { error: 'local_work_identity_changed' });
        const bad = await call(client, 'nimbra_local_work_note', { ...note, sourceKind: 'host-event' });
        assert.deepEqual(bad.value, { error: 'local_work_input_invalid' });
    } finally {
        await client.close();
    }
});

test('a summary built from summaryInput is stored once', async () => {
    const client = await connect();
    try {
        await call(client, 'nimbra_local_work_note', { host: 'codex', sessionId: 's1', text: 'Second step.' });
        const list = await call(client, 'nimbra_local_work_list', {});
        assert.equal(list.value.items.length, 1);
        const work = list.value.items[0];
        assert.equal(work.title, 'Build');
        assert.equal(work.pending, true);
        const page = await call(client, 'nimbra_local_work_get', { workId: work.workId });
        assert.equal(page.value.observations.length, 2);
        const input = page.value.summaryInput;
        assert.deepEqual(input, {
            nimbraId: work.nimbraId,
            workId: work.workId,
            expectedRevision: 0,
            throughSequence: page.value.observations[1].sequence,
        });
        const summary = { ...input, title: 'Build checked', summary: 'The build passed twice.', outcome: 'partial' };
        const stored = await call(client, 'nimbra_local_work_summary', summary);
        assert.equal(stored.error, false, JSON.stringify(stored.value));
        assert.equal(stored.value.revision, 1);
        assert.equal(stored.value.sourceKind, 'user-model');
        const repeated = await call(client, 'nimbra_local_work_summary', summary);
        assert.deepEqual(repeated, { error: true, value: { error: 'local_work_summary_revision_conflict' } });
        const after = await call(client, 'nimbra_local_work_get', { workId: work.workId });
        assert.equal(after.value.summaryInput, null);
        assert.equal(after.value.work.title, 'Build checked');
        assert.equal(after.value.work.processing.state, 'idle');
        assert.deepEqual(after.value.summaries[0].sourceObservationIds, page.value.observations.map((o) => o.id));
        const tooMany = await call(client, 'nimbra_local_work_summary', {
            ...summary,
            expectedRevision: 1,
            sourceObservationIds: Array.from({ length: 501 }, (_, i) => `id-${i}`),
        });
        assert.deepEqual(tooMany.value, { error: 'local_work_input_invalid' });
    } finally {
        await client.close();
    }
});

await run();
