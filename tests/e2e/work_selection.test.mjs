// The work selection tools of `nimbra native --config` as a host's model calls
// them with the official MCP client, against the service double's seeded
// answers: the bodies sent, which cases and attempts are offered, the case
// read, and the failures, which never carry partial items. Runs inside a
// network and mount namespace of its own like the connected suite (77 when
// one cannot be made).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';
import { wholeToolTable } from './harness.mjs';

enterNetworkNamespace(import.meta.url);

const here = dirname(fileURLToPath(import.meta.url));
const { eventually, run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-work-selection-');
const { recordPath, writeRecord, subject, configFile } = await seedSelectedIdentity(home, control);

const history = '/v2/history/query';
const sent = async (path) => (await control('/control/log')).log.filter((e) => e.path === path).map((e) => e.body);

async function connect() {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        return { error: result.isError === true, value: result.structuredContent };
    };
    return { client, call };
}

// An attempt of this identity through this client unless overridden.
const attempt = (id, version, more = {}) => ({ id, version, provenance: 'native-v2', actorId: subject,
    strategy: `s${version}`, taskId: null, ...more });
const listed = (a) => ({ id: a.id, version: a.version, strategy: a.strategy ?? null, taskId: a.taskId ?? null });

test('the two tools are listed in their order as their snapshots', async () => {
    const { client } = await connect();
    try {
        const { tools } = await client.listTools();
        const names = tools.map((t) => t.name);
        const at = names.indexOf('nimbra_work_sources');
        assert.deepEqual(names.slice(at, at + 2), ['nimbra_work_sources', 'nimbra_work_read']);
        for (const tool of tools.filter((t) => /^nimbra_work_(sources|read)$/.test(t.name))) {
            const snapshot = JSON.parse(readFileSync(join(here, '..', 'toolsnaps', `${tool.name}.json`), 'utf8'));
            assert.deepEqual(tool, snapshot, tool.name);
            assert.equal(tool.annotations.readOnlyHint, true);
        }
    } finally {
        await client.close();
    }
});

test('the sources list the cases with this identity\'s current attempts', async () => {
    const { client, call } = await connect();
    const [c1, c2, c3, c4, c5, c6, c7] = Array.from({ length: 7 }, () => randomUUID());
    const a = Array.from({ length: 9 }, () => randomUUID());
    const items = [
        { kind: 'task-history', caseId: c1, attempts: [attempt(a[0], 1)] },
        { kind: 'case-history', caseId: null, attempts: [attempt(a[0], 1)] },
        { kind: 'case-history', attempts: [attempt(a[0], 1)] },
        { kind: 'case-history', caseId: c2, title: 'Theirs', attempts: [attempt(a[1], 1, { actorId: 'XQID1ZZZZZZZZZZZZZZZZZZZZZZZZZZZ' })] },
        { kind: 'case-history', caseId: c3, title: 'Imported', attempts: [attempt(a[2], 1, { provenance: 'import' })] },
        { kind: 'case-history', caseId: c4, scopeVersion: 2, attempts: [attempt(a[3], 1, { scopeVersion: 1 })] },
        { kind: 'case-history', caseId: c5, title: 'Review', summary: 'Two rounds', synthetic: false, scopeVersion: '3',
          attempts: [attempt(a[4], 1, { scopeVersion: 3 }), attempt(a[4], 2, { scopeVersion: 3 }),
              attempt(a[5], 1, { scopeVersion: 3, supersededInVisibleHistory: true }),
              attempt(a[6], 4, { scopeVersion: 3, taskId: c1 })] },
        { kind: 'case-history', caseId: c6, title: null, summary: null, scopeVersion: null,
          attempts: [attempt(a[7], 1, { scopeVersion: 5 }), attempt(a[8], 1)] },
        { kind: 'case-history', caseId: c7, attempts: 'none' },
        'not an object',
    ];
    try {
        await control('/control/answer', { method: 'POST', path: history, json: { items, nextCursor: 'next-1' } });
        const cases = [
            { args: {}, body: `{"limit":7,"subjectId":"${subject}"}` },
            { args: { after: 'cursor 1' }, body: `{"after":"cursor 1","limit":7,"subjectId":"${subject}"}` },
        ];
        for (const c of cases) {
            await control('/control/log/clear', {});
            const got = await call('nimbra_work_sources', c.args);
            assert.equal(got.error, false, JSON.stringify(got.value));
            assert.deepEqual(await sent(history), [c.body]);
            assert.deepEqual(got.value, { nextCursor: 'next-1', items: [
                { caseId: c5, title: 'Review', summary: 'Two rounds', synthetic: false,
                  attempts: [listed(attempt(a[4], 2)), listed(attempt(a[6], 4, { taskId: c1 }))] },
                { caseId: c6, title: '当前工作', summary: '', synthetic: null, attempts: [listed(attempt(a[8], 1))] },
            ] });
        }

        await control('/control/answer', { method: 'POST', path: history, json: { items: [] } });
        assert.deepEqual(await call('nimbra_work_sources', {}), { error: false, value: { items: [], nextCursor: null } });

        await control('/control/log/clear', {});
        for (const args of [{ after: null }, { after: 'x'.repeat(2401) }, { other: 1 }])
            assert.deepEqual(await call('nimbra_work_sources', args),
                { error: true, value: { error: 'current_work_unavailable' } }, JSON.stringify(args));
        assert.deepEqual(await sent(history), []);
    } finally {
        await client.close();
    }
});

test('a case is read again with its title and this identity\'s attempts', async () => {
    const { client, call } = await connect();
    const caseId = randomUUID();
    const taskId = randomUUID();
    const path = `/v2/cases/${caseId}/read`;
    const mine = attempt(randomUUID(), 2);
    const theirs = attempt(randomUUID(), 1, { actorId: 'XQID1ZZZZZZZZZZZZZZZZZZZZZZZZZZZ' });
    const answer = (events) => ({ caseId, events, attempts: [mine, attempt(mine.id, 1), theirs], extra: { kept: true } });
    try {
        const cases = [
            { args: { caseId }, body: '{}', events: [{ kind: 'note' }, { kind: 'case-created', title: 'Launch',
                summary: 'Plan' }, { kind: 'case-created', title: 'Later' }], title: 'Launch', summary: 'Plan' },
            { args: { caseId, taskId }, body: `{"taskId":"${taskId}"}`, events: [{ kind: 'case-created', title: null }],
              title: '当前工作', summary: '' },
            { args: { caseId }, body: '{}', events: 'none', title: '当前工作', summary: '' },
        ];
        for (const c of cases) {
            await control('/control/log/clear', {});
            await control('/control/answer', { method: 'POST', path, json: answer(c.events) });
            const got = await call('nimbra_work_read', c.args);
            assert.equal(got.error, false, JSON.stringify(got.value));
            assert.deepEqual(await sent(path), [c.body]);
            assert.deepEqual(got.value, { ...answer(c.events), title: c.title, summary: c.summary, subjectId: subject,
                selectableAttempts: [mine] });
        }
        assert.deepEqual(await call('nimbra_work_read', { caseId: 'not-a-case' }),
            { error: true, value: { error: 'current_work_unavailable' } });
    } finally {
        await client.close();
    }
});

test('a failure answers its code and keeps the original work, never partial items', async () => {
    const { client, call } = await connect();
    const selection = readFileSync(recordPath('native-selection:https://service.test'));
    const caseId = randomUUID();
    const read = `/v2/cases/${caseId}/read`;
    const one = { kind: 'case-history', caseId, attempts: [attempt(randomUUID(), 1)] };
    try {
        await control('/control/answer', { method: 'POST', path: history, json: { items: [one] } });
        const cases = [
            { tool: 'nimbra_work_sources', args: {}, fault: { path: history, status: 503,
                json: { error: 'service_unavailable' } }, error: 'service_unavailable' },
            { tool: 'nimbra_work_read', args: { caseId }, fault: { path: read, status: 404,
                json: { error: 'case_not_found' } }, error: 'case_not_found' },
            { tool: 'nimbra_work_sources', args: {}, fault: { path: history, apply: true, drop: true },
              error: 'native_request_transport_failed' },
            { tool: 'nimbra_work_read', args: { caseId }, fault: { path: read, apply: true, drop: true },
              error: 'native_request_transport_failed' },
        ];
        for (const c of cases) {
            await control('/control/log/clear', {});
            await control('/control/fault', { method: 'POST', times: 1, ...c.fault });
            assert.deepEqual(await call(c.tool, c.args),
                { error: true, value: { error: c.error, originalWorkRetained: true } }, c.error);
            assert.equal((await sent(c.fault.path)).length, 1, c.error);
        }

        // The selection record is rewritten while the service's answer is held.
        await control('/control/fault', { method: 'POST', path: history, times: 1, delay: 1.5, through: true });
        const before = (await sent(history)).length;
        const pending = call('nimbra_work_sources', {});
        // The double logs the read when it arrives and holds its answer after.
        await eventually(async () => (await sent(history)).length > before, 'the history read reached the service');
        writeRecord('native-selection:https://service.test', { ...JSON.parse(selection), revision: 2 });
        const moved = await pending;
        assert.equal(moved.error, true);
        assert.equal(moved.value.originalWorkRetained, true);
        assert.equal(moved.value.items, undefined);
        assert.match(moved.value.error, /^native_(choice_binding|connection_selection)_changed$/, moved.value.error);
    } finally {
        writeFileSync(recordPath('native-selection:https://service.test'), selection, { mode: 0o600 });
        await client.close();
    }
});

await run();
