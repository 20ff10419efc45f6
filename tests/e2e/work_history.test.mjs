// The work history through `nimbra integration-mcp` as a host's model uses it
// with the official MCP client: notes recorded once per source, and a summary
// submitted from the summaryInput that the work read offers, the pending page
// and the export document, and the private experience library; and the
// deletion of one work after the person's choice, answered by form elicitation.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';

import { nimbraSuite, run, test, wholeToolTable } from './harness.mjs';

const { nimbra, sdk, env, home, runNimbra } = await nimbraSuite('nimbra-e2e-history-');
const dataDir = join(home, 'data');

async function connect() {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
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

test('the pending page and the export document of a work', async () => {
    const client = await connect();
    try {
        const { tools } = await client.listTools();
        for (const name of ['nimbra_local_work_pending', 'nimbra_local_work_export']) {
            const tool = tools.find((t) => t.name === name);
            assert.equal(tool.annotations.readOnlyHint, true, name);
            assert.deepEqual(tool.inputSchema.required, ['workId']);
        }
        await call(client, 'nimbra_local_work_note', { host: 'codex', sessionId: 's1', text: 'Third step.' });
        const work = (await call(client, 'nimbra_local_work_list', {})).value.items[0];
        const page = await call(client, 'nimbra_local_work_pending', { workId: work.workId });
        assert.equal(page.error, false, JSON.stringify(page.value));
        assert.equal(page.value.nimbraId, work.nimbraId);
        assert.equal(page.value.expectedRevision, 1);
        assert.equal(page.value.observations.length, 1);
        assert.equal(page.value.afterSequence, page.value.summaryThroughSequence);
        assert.deepEqual(page.value.summaryInput, {
            nimbraId: work.nimbraId,
            workId: work.workId,
            expectedRevision: 1,
            throughSequence: page.value.observations[0].sequence,
        });
        assert.equal(page.value.previousSummary.title, 'Build checked');
        assert.equal(page.value.hasMore, false);
        const zero = await call(client, 'nimbra_local_work_pending', { workId: work.workId, limit: 0 });
        assert.deepEqual(zero, { error: true, value: { error: 'local_work_input_invalid' } });

        const paged = await call(client, 'nimbra_local_work_export', { workId: work.workId, limit: 5 });
        assert.deepEqual(paged, { error: true, value: { error: 'local_work_input_invalid' } });
        const doc = await call(client, 'nimbra_local_work_export', { workId: work.workId });
        assert.equal(doc.error, false, JSON.stringify(doc.value));
        assert.deepEqual(Object.keys(doc.value), [
            'format', 'exportedAt', 'work', 'observations', 'summaries', 'environments', 'materialScope',
            'completeConversation', 'localOnly',
        ]);
        assert.equal(doc.value.format, 'nimbra-local-work-v1');
        assert.equal(doc.value.work.workId, work.workId);
        assert.equal(doc.value.observations.length, 3);
        assert.equal(doc.value.summaries.length, 1);
        assert.equal(doc.value.completeConversation, false);
        assert.equal(doc.value.localOnly, true);
        const unknown = await call(client, 'nimbra_local_work_export', { workId: 'no-such-work' });
        assert.deepEqual(unknown.value, { error: 'local_work_unavailable' });
    } finally {
        await client.close();
    }
});

test('a private experience is saved, found and revised', async () => {
    const client = await connect();
    try {
        const work = (await call(client, 'nimbra_local_work_list', {})).value.items[0];
        const saved = await call(client, 'nimbra_local_experience_upsert', {
            workId: work.workId,
            title: '修复缓存失效问题',
            conditions: '服务重启后缓存为空',
            method: '先清理旧键，再预热热点数据。',
            basis: 'proposal',
        });
        assert.equal(saved.error, false, JSON.stringify(saved.value));
        assert.equal(saved.value.revision, 1);
        assert.deepEqual(saved.value.sourceWorkIds, [work.workId]);
        const found = await call(client, 'nimbra_local_experience_search', { query: '缓存失效' });
        assert.equal(found.value.nimbraId, work.nimbraId);
        assert.deepEqual(found.value.items.map((i) => i.id), [saved.value.id]);
        assert.equal(found.value.items[0].method, undefined);
        const none = await call(client, 'nimbra_local_experience_search', { query: '！？' });
        assert.deepEqual(none.value.items, []);
        const got = await call(client, 'nimbra_local_experience_get', { id: saved.value.id });
        assert.equal(got.value.method, '先清理旧键，再预热热点数据。');
        const revised = await call(client, 'nimbra_local_experience_upsert', {
            workId: work.workId,
            id: saved.value.id,
            expectedRevision: 1,
            title: '修复缓存失效问题',
            conditions: '服务重启后缓存为空',
            method: '只预热热点数据。',
        });
        assert.equal(revised.value.revision, 2);
        assert.equal(revised.value.basis, '');
        const stale = await call(client, 'nimbra_local_experience_upsert', {
            workId: work.workId,
            id: saved.value.id,
            expectedRevision: 1,
            title: 't',
            conditions: 'c',
            method: 'm',
        });
        assert.deepEqual(stale, { error: true, value: { error: 'local_experience_revision_conflict' } });
        const half = await call(client, 'nimbra_local_experience_upsert', {
            workId: work.workId,
            expectedRevision: 1,
            title: 't',
            conditions: 'c',
            method: 'm',
        });
        assert.deepEqual(half.value, { error: 'local_work_input_invalid' });
    } finally {
        await client.close();
    }
});

// The rows of a query on a SQLite file, through Python's sqlite3 module.
function sqlite(path, script, query = '') {
    const code = 'import json,sqlite3,sys\ndb=sqlite3.connect(sys.argv[1])\ndb.executescript(sys.argv[2])\n' +
        'rows=[list(r) for r in db.execute(sys.argv[3])] if sys.argv[3] else []\ndb.commit()\nprint(json.dumps(rows))';
    const done = spawnSync('python3', ['-c', code, path, script, query], { encoding: 'utf8' });
    assert.equal(done.status, 0, done.stderr);
    return JSON.parse(done.stdout);
}

test('a work is deleted with what it owns only after the person allows it', async () => {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable, elicitation: { form: {} } } });
    const answers = ['decline', 'accept', 'accept'];
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return answers.shift() === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: 'decline' };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['integration-mcp', '--data-dir', dataDir], env, stderr: 'inherit' }));
    const getWork = (workId) => {
        const done = runNimbra(['integration-host', '--data-dir', dataDir], JSON.stringify({ id: '1', method: 'history.get', params: { workId } }) + '\n');
        assert.equal(done.status, 0, done.stderr);
        return JSON.parse(done.stdout).result;
    };
    try {
        const gone = await call(client, 'nimbra_local_work_note', { host: 'codex', sessionId: 'gone', title: 'Drop me', text: 'To be deleted.' });
        const kept = await call(client, 'nimbra_local_work_note', { host: 'codex', sessionId: 'kept', text: 'Stays.' });
        const workId = gone.value.workId;
        const owner = gone.value.nimbraId;
        const lesson = await call(client, 'nimbra_local_experience_upsert', { workId, title: '删除前的经验', conditions: 'c', method: 'm' });
        assert.equal(lesson.error, false, JSON.stringify(lesson.value));

        // The upload queue of private sync, first without its scope table.
        const queue = join(dataDir, 'work-history', 'sync.sqlite');
        sqlite(queue, `CREATE TABLE work_sync_jobs (owner_id TEXT, endpoint TEXT, work_id TEXT, state TEXT, data_json TEXT);
            INSERT INTO work_sync_jobs VALUES ('${owner}','','${workId}','queued','{"b":1}'),('${owner}','','${kept.value.workId}','queued','{"b":2}');`);

        const unknown = await call(client, 'nimbra_local_work_delete', { workId: 'unknown' });
        assert.deepEqual(unknown, { error: true, value: { error: 'local_work_unavailable' } });
        assert.equal(asked.length, 0);

        const declined = await call(client, 'nimbra_local_work_delete', { workId });
        assert.deepEqual(declined.value, { state: 'declined', sideEffect: false });
        assert.match(asked[0], /^删除下列本机工作记录、摘要及关联的 1 条私有经验中依赖此工作的修订；受影响的当前经验将停止用于检索。宿主自己的会话和云端副本保留。\n标题：Drop me/);
        const failed = await call(client, 'nimbra_local_work_delete', { workId });
        assert.deepEqual(failed, { error: true, value: { error: 'local_work_queue_cancel_failed' } });
        assert.equal(getWork(workId).work.workId, workId);

        sqlite(queue, `CREATE TABLE work_sync_scopes (owner_id TEXT, endpoint TEXT, work_id TEXT, blocked INTEGER);
            INSERT INTO work_sync_scopes VALUES ('${owner}','','${workId}',0),('${owner}','','${kept.value.workId}',0);`);
        const deleted = await call(client, 'nimbra_local_work_delete', { workId });
        assert.deepEqual(deleted, {
            error: false,
            value: { workId, nimbraId: owner, deleted: true, hostOriginalsAffected: false, conversationArchiveAffected: false },
        });
        assert.equal(asked.length, 3);
        assert.equal(getWork(workId), null);
        assert.equal(getWork(kept.value.workId).work.workId, kept.value.workId);
        assert.deepEqual(sqlite(queue, '', 'SELECT work_id, state, data_json FROM work_sync_jobs ORDER BY rowid'), [
            [workId, 'local-deleted', 'null'],
            [kept.value.workId, 'queued', '{"b":2}'],
        ]);
        assert.deepEqual(sqlite(queue, '', 'SELECT work_id, blocked FROM work_sync_scopes ORDER BY rowid'), [[workId, 1], [kept.value.workId, 0]]);
        const retired = await call(client, 'nimbra_local_experience_get', { id: lesson.value.id });
        assert.equal(retired.value.state, 'retired');
        const again = await call(client, 'nimbra_local_work_delete', { workId });
        assert.deepEqual(again, { error: true, value: { error: 'local_work_unavailable' } });

        // A host adapter's records of service deletion requests are a separate, local history.
        const endpoint = 'https://service.example';
        const requests = [
            { id: '1', method: 'local.deletion.observe', params: { endpoint, result: { state: 'requested', id: '6f1c1a60-0d7e-4a44-9d7a-2f0c2e7f4b11', subjectId: owner } } },
            { id: '2', method: 'local.deletion.list', params: { endpoint } },
        ];
        const done = runNimbra(['integration-host', '--data-dir', dataDir], requests.map((r) => JSON.stringify(r)).join('\n') + '\n');
        assert.equal(done.status, 0, done.stderr);
        const [observed, listed] = done.stdout.trim().split('\n').map((line) => JSON.parse(line).result);
        assert.equal(observed.observedState, 'requested');
        assert.deepEqual(listed, { source: 'local-history', currentStateVerified: false, records: [observed] });
    } finally {
        await client.close();
    }
});

await run();
