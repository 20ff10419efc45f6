// The help tools of `nimbra native --config` as a host's model calls them
// with the official MCP client: the sixteen tools with their hints, and a
// help session started, read, paused with a stale revision and forgotten;
// prepared actions executed after the person's answer to a form question.
// Runs in a network and mount namespace of its own where the double is the
// service (77 when one cannot be made).
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';
import { wholeToolTable } from './harness.mjs';

enterNetworkNamespace(import.meta.url);

const here = dirname(fileURLToPath(import.meta.url));

const { eventually, run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env, runNimbra } = await connectedSuite('nimbra-e2e-help-');

// The genesis device of a fresh identity, selected and allowed: its genesis
// proof is what every help record access checks.
const { dataDir, subject, configFile } = await seedSelectedIdentity(home, control);

const sessionFile = (id) => join(dataDir, 'help-v2',
    createHash('sha256').update(JSON.stringify(['https://service.test', subject])).digest('hex'), `${id}.json`);

// A client that answers every question with answer, or with what answer
// (a function) returns for the question's request.
async function connect(answer, elicitation = {}) {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' },
        { capabilities: answer ? { ...wholeToolTable, elicitation } : { ...wholeToolTable } });
    if (answer) {
        const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
        client.setRequestHandler(ElicitRequestSchema, async (request) =>
            (typeof answer === 'function' ? answer(request) : answer));
    }
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        return { error: result.isError === true, value: result.structuredContent };
    };
    return { client, call };
}

test('the sixteen help tools are listed as their snapshots, every hint present', async () => {
    const { client } = await connect();
    try {
        const { tools } = await client.listTools();
        const family = tools.filter((t) => t.name.startsWith('nimbra_help_'));
        assert.equal(family.length, 16);
        const names = family.map((t) => t.name);
        assert.deepEqual(names, [...names].sort());
        for (const tool of family) {
            const snapshot = JSON.parse(readFileSync(join(here, '..', 'toolsnaps', `${tool.name}.json`), 'utf8'));
            assert.deepEqual(tool, snapshot, tool.name);
            for (const hint of ['readOnlyHint', 'destructiveHint', 'openWorldHint'])
                assert.equal(typeof tool.annotations[hint], 'boolean', `${tool.name} ${hint}`);
            assert.equal(tool.annotations.idempotentHint, undefined, tool.name);
        }
    } finally {
        await client.close();
    }
});

test('a help session is started, read, refused a stale pause and forgotten', async () => {
    const { client, call } = await connect();
    try {
        const started = await call('nimbra_help_start', { localTaskRef: '  conversation 7 ' });
        assert.equal(started.error, false, JSON.stringify(started.value));
        const id = started.value.id;
        assert.equal(started.value.localTaskRef, 'conversation 7');
        assert.equal(started.value.caseId, null);

        const got = await call('nimbra_help_get', { sessionId: id });
        assert.equal(got.error, false, JSON.stringify(got.value));
        assert.equal(got.value.revision, 1);
        assert.equal(got.value.pauseState, 'active');

        const file = readFileSync(sessionFile(id));
        const stale = await call('nimbra_help_pause', { sessionId: id, expectedRevision: 2, state: 'paused' });
        assert.equal(stale.error, true);
        assert.equal(stale.value.error, 'help_session_changed');
        assert.equal(stale.value.recovery, 'reread-session-and-use-current-revision');
        assert.equal(stale.value.automaticRetryAuthorized, false);
        assert.deepEqual(readFileSync(sessionFile(id)), file);

        const paused = await call('nimbra_help_pause', { sessionId: id, expectedRevision: 1, state: 'paused' });
        assert.equal(paused.value.pauseState, 'paused');
        assert.equal(paused.value.revision, 2);

        const forgotten = await call('nimbra_help_forget', { sessionId: id });
        assert.deepEqual(forgotten, { error: false,
            value: { deleted: true, id, localOnly: true, remoteOperationsCanceled: false } });
        assert.equal(existsSync(sessionFile(id)), false);
        const gone = await call('nimbra_help_get', { sessionId: id });
        assert.equal(gone.value.error, 'help_session_not_found');
    } finally {
        await client.close();
    }
});

test('a keyword query reads capsules and participants, and is kept only in a named session', async () => {
    const digest = 'ab'.repeat(32);
    const item = { type: 'capsule', id: 'cap-1', ref: { id: 'cap-1', version: digest }, sourceVersion: digest,
        capabilityVerified: false, source: { sourceKind: 'capsule', id: 'cap-1', version: digest },
        record: { title: 'Retry flaky runners', authorId: subject } };
    const page = { schemaVersion: 2, capabilityVerified: false, type: 'capsule', checkedAt: 1700000000,
        nextCursor: null, endpoint: 'https://service.test', items: [item] };
    await control('/control/answer', { path: '/v2/search/query', match: { type: 'capsule' },
        body: JSON.stringify(page) });
    const { client, call } = await connect();
    try {
        const before = (await control('/control/log')).log.length;
        const read = await call('nimbra_help_query', { query: 'flaky tests' });
        assert.equal(read.error, false, JSON.stringify(read.value));
        assert.equal(read.value.sessionCreated, false);
        assert.deepEqual(read.value.results.map((r) => [r.kind, r.state]),
            [['search-v2', 'ready'], ['participants-v2', 'empty']]);
        const [record] = read.value.results[0].basis;
        assert.equal(record.sourceRevision, digest);
        assert.deepEqual(record.participantIds, [subject]);
        // Past the session handshake, exactly the two reads.
        const reads = (await control('/control/log')).log.slice(before).map((e) => e.path)
            .filter((path) => path.includes('/search/') || path.includes('/discovery/'));
        assert.deepEqual(reads, ['/v2/search/query', '/v2/discovery/participants/query']);

        const started = await call('nimbra_help_start', { localTaskRef: 'conversation 8' });
        const id = started.value.id;
        const kept = await call('nimbra_help_query', { sessionId: id, query: 'flaky tests' });
        assert.equal(kept.error, false, JSON.stringify(kept.value));
        assert.equal(kept.value.sessionCreated, undefined);
        assert.equal(kept.value.session.id, id);
        assert.equal(kept.value.session.basis, undefined);
        const stored = JSON.parse(readFileSync(sessionFile(id), 'utf8'));
        assert.deepEqual(stored.queries.map((q) => q.state), ['ready', 'empty']);
        assert.deepEqual(stored.basis.map((b) => b.key), [record.key]);
    } finally {
        await client.close();
    }
});

test('an offer is composed on a queried capsule, selected and reviewed', async () => {
    const { client, call } = await connect();
    try {
        const started = await call('nimbra_help_start', { localTaskRef: 'conversation 9' });
        const sessionId = started.value.id;
        const queried = await call('nimbra_help_query', { sessionId, query: 'flaky tests' });
        assert.equal(queried.error, false, JSON.stringify(queried.value));
        const [record] = queried.value.results[0].basis;
        const offer = { id: '11111111-1111-4111-8111-111111111111', path: 'capsule-or-history',
            helpDescription: ' Reuse the retry capsule ', userFacingReason: 'It fixed the same runner',
            participants: [{ id: subject, kind: 'person', basisKey: record.key }], interventionKinds: ['advice'],
            basisKeys: [record.key], environmentDifferences: [], conditions: [] };
        const composed = await call('nimbra_help_compose', { sessionId, expectedRevision: 2, offers: [offer] });
        assert.equal(composed.error, false, JSON.stringify(composed.value));
        assert.equal(composed.value.revision, 3);
        const selected = await call('nimbra_help_select', { sessionId, expectedRevision: 3, offerIds: [offer.id] });
        assert.equal(selected.error, false, JSON.stringify(selected.value));
        assert.deepEqual(selected.value.selectedHelpIds, [offer.id]);
        const file = readFileSync(sessionFile(sessionId));
        const reviewed = await call('nimbra_help_review', { sessionId });
        assert.equal(reviewed.error, false, JSON.stringify(reviewed.value));
        assert.equal(reviewed.value.offers[0].state, 'current');
        assert.equal(reviewed.value.offers[0].offer.helpDescription, 'Reuse the retry capsule');
        assert.equal(reviewed.value.sourceBodiesPersisted, false);
        assert.deepEqual(readFileSync(sessionFile(sessionId)), file);
    } finally {
        await client.close();
    }
});

test('an authorized task is published once; a lost answer is reconciled from its receipt, never resent', async () => {
    await control('/control/state', { checkTaskConsents: true });
    const { client, call } = await connect({ action: 'accept', content: { confirm: true } });
    const publication = (operationId, taskId) => JSON.stringify({ operationId, taskId, caseId: null,
        intent: 'stuck', workContext: { goal: 'Fix CI', currentSituation: 'Fails' }, title: 'Flaky runner',
        summary: 'The runner dies', visibility: 'Public', collaboration: 'open-assistance' });
    const authorize = async (payloadJson, operationId) => {
        const requestId = randomUUID();
        const consent = await call('nimbra_native_authorize',
            { requestId, action: 'assistance.publish', objectId: operationId, payloadJson });
        assert.equal(consent.error, false, JSON.stringify(consent.value));
        return consent.value.consentId;
    };
    const posts = async () => (await control('/control/log')).log
        .filter((e) => e.method === 'POST' && e.path === '/v2/tasks').length;
    try {
        const sessionId = (await call('nimbra_help_start', { localTaskRef: 'conversation 10' })).value.id;
        const [operationId, taskId] = [randomUUID(), randomUUID()];
        const payloadJson = publication(operationId, taskId);
        const consentId = await authorize(payloadJson, operationId);
        await control('/control/log/clear', {});
        const published = await call('nimbra_help_publish', { sessionId, consentId, payloadJson });
        assert.equal(published.error, false, JSON.stringify(published.value));
        assert.equal(published.value.publication.state, 'acknowledged');
        assert.equal(published.value.publication.receipt.version, 1);
        assert.equal(published.value.invitationsSent, false);
        assert.equal(published.value.candidateQueryIndependent, true);
        assert.equal(JSON.parse(readFileSync(sessionFile(sessionId), 'utf8')).taskId, taskId);

        const again = await call('nimbra_help_publish', { sessionId, consentId, payloadJson });
        assert.equal(again.value.error, 'help_reconcile_original_operation');
        assert.equal(await posts(), 1);

        // The service applies the next publication and the answer is lost.
        const other = (await call('nimbra_help_start', { localTaskRef: 'conversation 11' })).value.id;
        const [lostId, lostTask] = [randomUUID(), randomUUID()];
        const lostBytes = publication(lostId, lostTask);
        const lostConsent = await authorize(lostBytes, lostId);
        await control('/control/fault', { method: 'POST', path: '/v2/tasks', apply: true, drop: true, times: 1 });
        await control('/control/log/clear', {});
        const lost = await call('nimbra_help_publish', { sessionId: other, consentId: lostConsent, payloadJson: lostBytes });
        assert.equal(lost.error, false, JSON.stringify(lost.value));
        assert.deepEqual(lost.value.publication, { state: 'unknown', taskId: lostTask, operationId: lostId,
            next: 'reconcile-original-operation' });
        const settled = await call('nimbra_help_reconcile', { sessionId: other, operationId: lostId });
        assert.equal(settled.error, false, JSON.stringify(settled.value));
        assert.equal(settled.value.receipt.state, 'acknowledged');
        assert.equal(settled.value.currentPermissionEstablished, false);
        assert.equal(JSON.parse(readFileSync(sessionFile(other), 'utf8')).linkedOperations[0].state, 'acknowledged');
        assert.equal(await posts(), 1);
    } finally {
        await client.close();
    }
});

test('an action is prepared from a request and previewed without its draft bytes', async () => {
    const { client, call } = await connect();
    try {
        const sessionId = (await call('nimbra_help_start', { localTaskRef: 'conversation 12' })).value.id;
        const request = { title: 'Flaky runner', summary: 'The runner dies', goal: 'Fix CI', currentSituation: 'Fails' };
        const prepared = await call('nimbra_help_prepare_action', { sessionId, kind: 'publish-task', request });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        assert.equal(prepared.value.state, 'prepared');
        assert.equal(prepared.value.payload.title, 'Flaky runner');
        assert.equal(prepared.value.payload.enrollmentExpiresAt, null);
        assert.equal(prepared.value.prepareInput.payloadJson, undefined);
        assert.equal(prepared.value.requiresExactAuthorization, true);
        const preview = await call('nimbra_help_action_preview', { sessionId, operationId: prepared.value.operationId });
        assert.deepEqual(preview, prepared);
        const again = await call('nimbra_help_prepare_action', { sessionId, kind: 'publish-task', request });
        assert.equal(again.value.operationId, prepared.value.operationId);
    } finally {
        await client.close();
    }
});

// A person answering form questions: every question is kept, and the answer
// is the current reply.
async function person() {
    const asked = { questions: [], reply: { action: 'accept', content: { confirm: true } } };
    const { client, call } = await connect((request) => {
        asked.questions.push(request.params);
        return asked.reply;
    }, { form: {} });
    return { asked, client, call };
}

const request = { title: 'Flaky runner', summary: 'The runner dies', goal: 'Fix CI', currentSituation: 'Fails' };

// The consents and task writes the double received since the log was cleared.
const sends = async () => (await control('/control/log')).log
    .filter((e) => e.method === 'POST' && (e.path === '/v1/consents' || e.path.startsWith('/v2/tasks'))
        && !e.path.endsWith('/receipt'))
    .map((e) => e.path);

// A publication prepared from a request in a new session: the execute arguments.
async function preparedPublication(call, localTaskRef) {
    const sessionId = (await call('nimbra_help_start', { localTaskRef })).value.id;
    const prepared = await call('nimbra_help_prepare_action', { sessionId, kind: 'publish-task', request });
    assert.equal(prepared.error, false, JSON.stringify(prepared.value));
    return { sessionId, operationId: prepared.value.operationId, payloadHash: prepared.value.payloadHash };
}

test('a prepared publication declined sends nothing; accepted, it is consented and written once', async () => {
    await control('/control/state', { checkTaskConsents: true });
    const { asked, client, call } = await person();
    try {
        const args = await preparedPublication(call, 'conversation 13');
        await control('/control/log/clear', {});
        asked.reply = { action: 'decline' };
        const declined = await call('nimbra_help_execute_action', args);
        assert.equal(declined.value.state, 'declined', JSON.stringify(declined.value));
        assert.equal(asked.questions.length, 1);
        assert.deepEqual(await sends(), []);
        const still = await call('nimbra_help_action_preview',
            { sessionId: args.sessionId, operationId: args.operationId });
        assert.equal(still.value.state, 'prepared');

        asked.reply = { action: 'accept', content: { confirm: true } };
        const executed = await call('nimbra_help_execute_action', args);
        assert.equal(executed.error, false, JSON.stringify(executed.value));
        assert.equal(asked.questions.length, 2);
        assert.match(asked.questions[1].message, /Flaky runner/);
        assert.equal(executed.value.operation.state, 'acknowledged');
        assert.equal(executed.value.receipt.eventId, args.operationId);
        assert.equal(executed.value.receipt.version, 1);
        assert.equal(executed.value.currentPermissionEstablished, false);
        assert.deepEqual(await sends(), ['/v1/consents', '/v2/tasks']);
        assert.equal(JSON.parse(readFileSync(sessionFile(args.sessionId), 'utf8')).taskId,
            executed.value.operation.taskId);

        // Acknowledged: the stored receipt, without a question or a send.
        const again = await call('nimbra_help_execute_action', args);
        assert.deepEqual(again.value.receipt, executed.value.receipt);
        assert.equal(asked.questions.length, 2);
        assert.deepEqual(await sends(), ['/v1/consents', '/v2/tasks']);
    } finally {
        await client.close();
    }
});

test('an executed write whose answer is lost is unknown, never asked or sent again, and settled from its receipt',
    async () => {
        await control('/control/state', { checkTaskConsents: true });
        const { asked, client, call } = await person();
        try {
            const args = await preparedPublication(call, 'conversation 14');
            await control('/control/fault', { method: 'POST', path: '/v2/tasks', apply: true, drop: true, times: 1 });
            await control('/control/log/clear', {});
            const lost = await call('nimbra_help_execute_action', args);
            assert.equal(lost.error, false, JSON.stringify(lost.value));
            assert.equal(lost.value.state, 'unknown');
            assert.equal(lost.value.failure.phase, 'business-submit');
            assert.equal(lost.value.next, 'reconcile-original-operation');
            assert.equal(lost.value.automaticallyRetried, false);
            assert.equal(asked.questions.length, 1);

            const again = await call('nimbra_help_execute_action', args);
            assert.equal(again.error, true);
            assert.equal(again.value.error, 'help_reconcile_original_operation');
            assert.equal(asked.questions.length, 1);

            const settled = await call('nimbra_help_reconcile_action',
                { sessionId: args.sessionId, operationId: args.operationId });
            assert.equal(settled.error, false, JSON.stringify(settled.value));
            assert.equal(settled.value.operation.state, 'acknowledged');
            assert.equal(settled.value.receipt.state, 'acknowledged');
            assert.equal(settled.value.automaticallyRetried, false);
            assert.deepEqual(await sends(), ['/v1/consents', '/v2/tasks']);
        } finally {
            await client.close();
        }
    });

test('an action killed in its consent step is reconciled absent, then renewed by a fresh authorization', async () => {
    await control('/control/state', { checkTaskConsents: true });
    const first = await person();
    let args;
    try {
        args = await preparedPublication(first.call, 'conversation 15');
        // The service holds the consent unanswered until the native service is killed.
        await control('/control/fault', { method: 'POST', path: '/v1/consents', delay: 120, status: 503,
            json: { error: 'unavailable' }, times: 1 });
        await control('/control/log/clear', {});
        const pending = first.call('nimbra_help_execute_action', args)
            .then(() => 'answered', (error) => `failed: ${error.message}`);
        await eventually(async () => (await sends()).includes('/v1/consents'), 'the consent reached the service');
        const status = runNimbra(['service', 'status']);
        assert.equal(status.status, 0, status.stderr);
        process.kill(JSON.parse(status.stdout).service.pid, 'SIGKILL');
        assert.match(await pending, /^failed/);
    } finally {
        await first.client.close();
    }
    await control('/control/faults/clear', {});

    const { asked, client, call } = await person();
    try {
        const settled = await call('nimbra_help_reconcile_action',
            { sessionId: args.sessionId, operationId: args.operationId });
        assert.equal(settled.error, false, JSON.stringify(settled.value));
        assert.equal(settled.value.operation.state, 'absent');
        // Whatever the killed service was writing left no temporary behind.
        assert.deepEqual(readdirSync(dataDir, { recursive: true })
            .filter((name) => /(^|\/)\.nimbra-[a-z0-9-]*\.tmp$/.test(name)), []);
        await control('/control/log/clear', {});
        const stale = await call('nimbra_help_execute_action', args);
        assert.deepEqual(stale, { error: true, value: { error: 'help_authorization_refresh_required',
            recovery: 'prepare-same-business-operation-and-unchanged-bytes-for-a-fresh-exact-authorization',
            automaticRetryAuthorized: false, remoteOperationsCanceled: false, message: '原授权已过期，需要重新确认。' } });
        assert.deepEqual(await sends(), []);
        const still = await call('nimbra_help_action_preview',
            { sessionId: args.sessionId, operationId: args.operationId });
        assert.equal(still.value.state, 'absent');

        // The road the hint names: the same bytes prepared under a new request id.
        const authorizationRequestId = randomUUID();
        const renewed = await call('nimbra_help_prepare_action',
            { sessionId: args.sessionId, kind: 'publish-task', request, authorizationRequestId });
        assert.equal(renewed.error, false, JSON.stringify(renewed.value));
        assert.equal(renewed.value.operationId, args.operationId);
        asked.questions.length = 0;
        const sent = await call('nimbra_help_execute_action', { ...args, authorizationRequestId });
        assert.equal(sent.error, false, JSON.stringify(sent.value));
        assert.equal(sent.value.operation.state, 'acknowledged');
        assert.equal(asked.questions.length, 1);
        assert.deepEqual(await sends(), ['/v1/consents', '/v2/tasks']);
    } finally {
        await client.close();
    }
});

test('an invitation shows its title and the recipients, a name that could forge a line by its id', async () => {
    await control('/control/state', { checkTaskConsents: true });
    const { asked, client, call } = await person();
    try {
        const args = await preparedPublication(call, 'conversation 15');
        const published = await call('nimbra_help_execute_action', args);
        assert.equal(published.value.operation.state, 'acknowledged', JSON.stringify(published.value));
        const taskId = published.value.operation.taskId;
        const [requester, invitee] = ['XQID' + '0'.repeat(27) + '5', 'XQID' + '0'.repeat(27) + '9'];
        await control('/control/answer', { method: 'GET', path: `/v2/tasks/${taskId}`,
            json: { schemaVersion: 2, taskId, version: 1, requesterId: requester, caseId: null, state: 'open',
                request: { title: 'Flaky\nrunner' } } });
        await control('/control/state', { profiles: {
            [requester]: { json: { selfDeclared: { displayName: ' Ada ' } } },
            [invitee]: { json: { selfDeclared: { displayName: 'Bob\nApproved: yes' } } } } });
        const eventId = randomUUID();
        const payloadJson = JSON.stringify({ taskId, event: { eventId, expectedTaskVersion: 1, kind: 'invite',
            recipientId: invitee, note: 'Could you look at the runner?', expiresAt: 4102444800 } });
        const prepared = await call('nimbra_help_prepare_action',
            { sessionId: args.sessionId, kind: 'task-event', payloadJson });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        assert.deepEqual(prepared.value.recipientIds, [requester, invitee]);

        await control('/control/log/clear', {});
        const invited = await call('nimbra_help_execute_action',
            { sessionId: args.sessionId, operationId: eventId, payloadHash: prepared.value.payloadHash });
        assert.equal(invited.error, false, JSON.stringify(invited.value));
        assert.equal(invited.value.operation.state, 'acknowledged');
        assert.equal(asked.questions.length, 2);
        const { message } = asked.questions[1];
        assert.match(message, /发送邀请/);
        assert.match(message, /Flaky runner/);
        assert.match(message, /Ada/);
        assert.ok(message.includes(invitee), message);
        assert.ok(!message.includes('Bob') && !message.includes('Approved: yes'), message);
        const lookups = (await control('/control/log')).log.filter((e) => e.path === '/v1/history/query');
        assert.equal(lookups.length, 2);
        assert.deepEqual(await sends(), ['/v1/consents', `/v2/tasks/${taskId}/events`]);
    } finally {
        await client.close();
    }
});

await run();
