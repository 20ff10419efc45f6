// The Worker tools of `nimbra native --config` with one configured Worker, as
// a host's model calls them with the official MCP client, against the service
// double: the tool list, an empty association list, a start refused when its
// Pack was delisted (nothing but the manifest read reaches the service), a
// reviewed start that reaches the peer double once and whose finished Task is
// imported as the Attempt's Result, a cancel that only a reviewed execution
// sends, a PackUse journalled before it is sent and cleared by its receipt,
// one whose answer was lost settled by the receipt alone, ones whose service
// was killed while their event or their Consent was held, resumed or reported
// from what they had journalled and, for the Consent, stopped by a reviewed
// choice, a Result whose Consent was dropped before a kill imported under a
// renewed request, and a configuration whose Worker section is invalid. Like
// the
// connected suite, it runs inside a network and mount namespace of its own
// (77 otherwise).
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectedSuite, enterNetworkNamespace, must, seedSelectedIdentity, startPeerDouble }
    from './service_namespace.mjs';
import { wholeToolTable } from './harness.mjs';

enterNetworkNamespace(import.meta.url);

const { eventually, killService, run, test } = await import('./harness.mjs');
const { started, control, nimbra, sdk, home, env, runNimbra } = await connectedSuite('nimbra-e2e-workers-');
const { configFile, dataDir, subject } = await seedSelectedIdentity(home, control);
const PEER = '11.0.0.9';
must('ip', ['addr', 'add', `${PEER}/32`, 'dev', 'lo']);
const { peerControl } = await startPeerDouble({ dir: join(home, 'peer'), started, address: PEER,
    names: ['peer.a2a.test'], hosts: ['11.22.33.44 service.test api.nimbra.example', `${PEER} peer.a2a.test`] });
const peerCalls = async () => (await peerControl('/control/log')).log.map((e) => JSON.parse(e.body));

const card = { name: 'Peer', supportedInterfaces: [{ url: 'https://peer.a2a.test/', protocolBinding: 'JSONRPC',
    protocolVersion: '1.0' }] };
const peer = { id: 'p1', endpoint: 'https://peer.a2a.test/', peerPrincipal: 'Peer', agentCard: card,
    cardHash: createHash('sha256').update(JSON.stringify(card)).digest('hex'), trustExpiresAt: 9007199254740991 };
const pack = { builderId: randomUUID(), manifestId: randomUUID(), manifestHash: 'a'.repeat(64) };
const worker = { id: 'w1', peerId: 'p1', pack, sourceHash: 'b'.repeat(64), version: '1.0.0' };
const caseId = randomUUID();
const attemptId = randomUUID();

function configure(workerPacks) {
    const config = JSON.parse(readFileSync(configFile, 'utf8'));
    writeFileSync(configFile, JSON.stringify({ ...config, a2a: { peers: [peer] }, workerPacks }));
}

// A client of the person's host; with approve, the person accepts every
// review they are asked, and asked counts those reviews. With status, a
// status call comes first, as a host's first connected call often does;
// without, a Worker tool is the session's first call.
async function connect({ approve = false, status = true } = {}) {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' },
        { capabilities: approve ? { ...wholeToolTable, elicitation: {} } : { ...wholeToolTable } });
    const asked = [];
    if (approve) {
        const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
        client.setRequestHandler(ElicitRequestSchema, async (request) => {
            asked.push(request.params);
            return { action: 'accept', content: { confirm: true } };
        });
    }
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 120_000 });
        return { error: result.isError === true, value: result.structuredContent };
    };
    if (status) {
        const answer = await call('nimbra_native_status', {});
        assert.equal(answer.value.connected, true, JSON.stringify(answer.value));
    }
    return { client, call, asked };
}

const manifest = (delisted) => ({ ...pack, manifest: { sha256: worker.sourceHash, version: worker.version },
    delisted, securityIssue: false });
const seedManifest = (delisted) => control('/control/state', { workerPacks: { manifests: {
    [pack.manifestId]: manifest(delisted) }, uses: {}, events: [], rejections: [], receipt: {} } });

test('the four Worker tools are listed in name order and an empty list is a ready panel', async () => {
    configure({ workers: [worker] });
    const { client, call } = await connect();
    try {
        const { tools } = await client.listTools();
        assert.deepEqual(tools.filter((t) => t.name.startsWith('nimbra_worker_host_')).map((t) => [t.name, t.annotations]), [
            ['nimbra_worker_host_abort_local', { readOnlyHint: false }],
            ['nimbra_worker_host_execute', { readOnlyHint: false }],
            ['nimbra_worker_host_prepare', { readOnlyHint: false }],
            ['nimbra_worker_host_read', { readOnlyHint: true }],
        ]);
        const list = await call('nimbra_worker_host_read', { action: 'list' });
        assert.equal(list.error, false, JSON.stringify(list));
        assert.equal(list.value.kind, 'nimbra-worker-panel');
        assert.equal(list.value.availability, 'ready');
        assert.deepEqual(list.value.workers, [worker]);
        assert.deepEqual(list.value.associations, []);
        assert.equal(list.value.earlierAssociationsAvailable, false);
        assert.equal(list.value.nextAfter, null);
        const bad = await call('nimbra_worker_host_read', { action: 'list', limit: 0 });
        assert.deepEqual(bad, { error: true, value: { error: 'native_remote_input_invalid' } });
    } finally {
        await client.close();
    }
});

test('a start whose Pack is delisted is refused after the manifest read alone', async () => {
    configure({ workers: [worker] });
    await seedManifest(true);
    await control('/control/answer', { method: 'POST', path: `/v2/cases/${caseId}/read`, json: { caseId,
        attempts: [{ id: attemptId, version: 1, actorId: subject, configurationRef: { id: randomUUID(), version: 1 } }] } });
    const { client, call } = await connect();
    try {
        await control('/control/log/clear', {});
        const refused = await call('nimbra_worker_host_prepare', { action: 'start', workerId: 'w1', caseId, attemptId,
            attemptVersion: 1, purpose: ' review ', text: 'Please review.' });
        assert.deepEqual(refused, { error: true, value: { error: 'worker_host_action_incomplete',
            reason: 'A2A: selected Worker Pack version or permission changed', originalOperationRetained: true } });
        const paths = (await control('/control/log')).log.map((e) => e.path);
        assert.deepEqual(paths, ['/v2/builders/pack/manifest']);
        const unknown = await call('nimbra_worker_host_prepare', { action: 'use', associationId: randomUUID() });
        assert.equal(unknown.value.reason, 'A2A: original Worker association unavailable for owner');
    } finally {
        await client.close();
    }
});

test('a reviewed start reaches the peer once and its finished Task becomes the Attempt Result', async () => {
    configure({ workers: [worker] });
    await seedManifest(false);
    await peerControl('/control/reset', {});
    await control('/control/answer', { method: 'POST', path: `/v2/cases/${caseId}/read`, json: { caseId, version: 1,
        scopeVersion: 1, attempts: [{ id: attemptId, version: 1, actorId: subject, provenance: 'native-v2',
            scopeVersion: 1, configurationRef: { id: randomUUID(), version: 1 } }] } });
    const { client, call } = await connect({ approve: true });
    try {
        const prepared = await call('nimbra_worker_host_prepare', { action: 'start', workerId: 'w1', caseId,
            attemptId, attemptVersion: 1, purpose: 'Review', text: 'Please review the Attempt.' });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        assert.deepEqual(await peerCalls(), []);
        const { handle, previewHash, associationId } = prepared.value.preview;
        const sent = await call('nimbra_worker_host_execute', { handle, previewHash });
        assert.equal(sent.error, false, JSON.stringify(sent.value));
        assert.equal(sent.value.actionResult.state, 'completed', JSON.stringify(sent.value));
        let calls = await peerCalls();
        assert.deepEqual(calls.map((c) => c.method), ['SendMessage']);
        assert.deepEqual(calls[0].params.message.parts, [{ text: 'Please review the Attempt.', mediaType: 'text/plain' }]);
        const again = await call('nimbra_worker_host_execute', { handle, previewHash });
        assert.equal(again.value.actionResult.remoteResent, false);
        assert.equal((await peerCalls()).length, 1);

        // The peer finishes; a poll observes it.
        const [taskId] = Object.keys((await peerControl('/control/tasks')).tasks);
        await peerControl('/control/task', { id: taskId, state: 'TASK_STATE_COMPLETED' });
        const polled = await call('nimbra_worker_host_read', { action: 'poll', associationId });
        assert.equal(polled.error, false, JSON.stringify(polled.value));
        calls = await peerCalls();
        assert.deepEqual(calls.map((c) => c.method), ['SendMessage', 'GetTask']);
        assert.equal(calls[1].params.id, taskId);

        // The Result import: prepared from the observation, posted once after the choice.
        const result = await call('nimbra_worker_host_prepare', { action: 'result', associationId,
            summary: 'Reviewed.', reportedOutcome: 'succeeded' });
        assert.equal(result.error, false, JSON.stringify(result.value));
        const { exact, operationId: eventId } = result.value.preview;
        assert.equal(exact.payload.kind, 'result-recorded');
        assert.equal(exact.payload.summary, 'Reviewed.');
        const payloadHash = createHash('sha256').update(exact.payloadJson).digest('hex');
        await control('/control/answer', { method: 'POST', path: '/v2/cases/events/receipt', json: { caseId, eventId,
            payloadHash, state: 'absent', authority: 'accepted-operation-only', currentAccessGranted: false } });
        await control('/control/answer', { method: 'POST', path: '/v2/cases/events', json: { caseId, eventId,
            version: 2, caseVersion: 2, claimAuthority: 'participant-reported', verification: 'not-provided',
            acceptance: 'not-provided', resolution: 'separate' } });
        // Case events carry a work summary, which the person's upload level must allow.
        const stateFile = join(dataDir, 'nimbra-local-state.json');
        const state = existsSync(stateFile) ? JSON.parse(readFileSync(stateFile, 'utf8')) : {};
        state.uploadPrivacy = { version: 1, revision: 1, level: 'work-content', includeFullConversations: false,
            sessionIds: [] };
        writeFileSync(stateFile, JSON.stringify(state), { mode: 0o600 });
        await control('/control/log/clear', {});
        const imported = await call('nimbra_worker_host_execute', { handle: result.value.preview.handle,
            previewHash: result.value.preview.previewHash });
        assert.equal(imported.error, false, JSON.stringify(imported.value));
        assert.equal(imported.value.actionResult.state, 'completed', JSON.stringify(imported.value));
        assert.equal(imported.value.actionResult.result.eventId, eventId);
        const log = (await control('/control/log')).log.filter((e) => /cases\/events|consents/.test(e.path));
        assert.deepEqual(log.map((e) => e.path),
            ['/v2/cases/events/receipt', '/v2/consents/receipt', '/v1/consents', '/v2/cases/events']);
        const posted = log.slice(3);
        assert.equal(JSON.parse(posted[0].body).payloadJson, exact.payloadJson);
        const links = readdirSync(dataDir).filter((n) => /^a2a-[0-9a-f]{64}\.json$/.test(n))
            .flatMap((n) => JSON.parse(readFileSync(join(dataDir, n), 'utf8')).links);
        assert.equal(links.find((l) => l.id === associationId).resultImportV2.state, 'acknowledged');

        // Preparing it again only reports the acknowledged import.
        const done = await call('nimbra_worker_host_prepare', { action: 'result', associationId,
            summary: 'Reviewed.', reportedOutcome: 'succeeded' });
        assert.equal(done.value.actionResult.state, 'acknowledged', JSON.stringify(done.value));
        assert.equal((await peerCalls()).length, 2);
    } finally {
        await client.close();
    }
}, { limitSeconds: 120 });

test('a started Worker is cancelled at the peer only by a reviewed cancel, never by a local abort', async () => {
    configure({ workers: [worker] });
    await seedManifest(false);
    await peerControl('/control/reset', {});
    const otherAttempt = randomUUID();
    await control('/control/answer', { method: 'POST', path: `/v2/cases/${caseId}/read`, json: { caseId, version: 1,
        scopeVersion: 1, attempts: [{ id: otherAttempt, version: 1, actorId: subject, provenance: 'native-v2',
            scopeVersion: 1, configurationRef: { id: randomUUID(), version: 1 } }] } });
    const { client, call } = await connect({ approve: true });
    try {
        const prepared = await call('nimbra_worker_host_prepare', { action: 'start', workerId: 'w1', caseId,
            attemptId: otherAttempt, attemptVersion: 1, purpose: 'Draft', text: 'Draft it.' });
        const { handle, previewHash, associationId } = prepared.value.preview;
        assert.equal((await call('nimbra_worker_host_execute', { handle, previewHash })).error, false);

        const stop = await call('nimbra_worker_host_prepare', { action: 'cancel', associationId });
        assert.equal(stop.error, false, JSON.stringify(stop.value));
        const aborted = await call('nimbra_worker_host_abort_local', { handle: stop.value.preview.handle });
        assert.equal(aborted.error, false, JSON.stringify(aborted.value));
        assert.equal(aborted.value.actionResult.localStopped, true, JSON.stringify(aborted.value));
        assert.equal(aborted.value.actionResult.remoteCanceled, false);
        const late = await call('nimbra_worker_host_execute', { handle: stop.value.preview.handle,
            previewHash: stop.value.preview.previewHash });
        assert.equal(late.value.actionResult.state, 'locally-stopped', JSON.stringify(late.value));
        assert.deepEqual((await peerCalls()).map((c) => c.method), ['SendMessage']);

        const cancel = await call('nimbra_worker_host_prepare', { action: 'cancel', associationId });
        const cancelled = await call('nimbra_worker_host_execute', { handle: cancel.value.preview.handle,
            previewHash: cancel.value.preview.previewHash });
        assert.equal(cancelled.value.actionResult.state, 'completed', JSON.stringify(cancelled.value));
        const calls = await peerCalls();
        assert.deepEqual(calls.map((c) => c.method), ['SendMessage', 'CancelTask']);
        const tasks = (await peerControl('/control/tasks')).tasks;
        assert.equal(tasks[calls[1].params.id].status.state, 'TASK_STATE_CANCELED');
    } finally {
        await client.close();
    }
}, { limitSeconds: 120 });

// A case read answering one Attempt of the person's; its id.
async function ownAttempt() {
    const id = randomUUID();
    await control('/control/answer', { method: 'POST', path: `/v2/cases/${caseId}/read`, json: { caseId, version: 1,
        scopeVersion: 1, attempts: [{ id, version: 1, actorId: subject, provenance: 'native-v2',
            scopeVersion: 1, configurationRef: { id: randomUUID(), version: 1 } }] } });
    return id;
}

test('a start the peer never received is given up locally by a reviewed choice, and the Attempt starts again once',
    async () => {
        configure({ workers: [worker] });
        await seedManifest(false);
        await peerControl('/control/reset', {});
        const attempt = await ownAttempt();
        const start = { action: 'start', workerId: 'w1', caseId, attemptId: attempt, attemptVersion: 1,
            purpose: 'Review', text: 'Please review.' };
        const { client, call, asked } = await connect({ approve: true });
        try {
            const prepared = await call('nimbra_worker_host_prepare', start);
            assert.equal(prepared.error, false, JSON.stringify(prepared.value));
            const { associationId } = prepared.value.preview;
            // The peer holds the message and drops it unapplied.
            await peerControl('/control/fault', { kind: 'drop' });
            const lost = await call('nimbra_worker_host_execute', { handle: prepared.value.preview.handle,
                previewHash: prepared.value.preview.previewHash });
            assert.equal(lost.error, true, JSON.stringify(lost.value));
            assert.deepEqual((await peerCalls()).map((c) => c.method), ['SendMessage']);
            assert.deepEqual((await peerControl('/control/tasks')).tasks, {});
            const polled = await call('nimbra_worker_host_read', { action: 'poll', associationId });
            assert.equal(polled.value.reason, 'A2A: no observed peer Task ID; automatic recovery/resend unavailable');
            const blocked = await call('nimbra_worker_host_prepare', start);
            assert.equal(blocked.value.reason, 'A2A: Attempt already dispatched; inspect association');

            // The person gives the unsettled start up on this device, after a review
            // that says the first message may still arrive late.
            asked.length = 0;
            const abandon = await call('nimbra_worker_host_prepare', { action: 'abort-local', associationId });
            assert.equal(abandon.error, false, JSON.stringify(abandon.value));
            assert.equal(abandon.value.preview.remoteCanceled, false);
            assert.match(abandon.value.preview.note, /reaches the peer late/);
            const abandoned = await call('nimbra_worker_host_execute', { handle: abandon.value.preview.handle,
                previewHash: abandon.value.preview.previewHash });
            assert.equal(abandoned.error, false, JSON.stringify(abandoned.value));
            assert.equal(abandoned.value.actionResult.state, 'completed', JSON.stringify(abandoned.value));
            assert.equal(abandoned.value.actionResult.result.status, 'locally-abandoned');
            assert.equal(asked.length, 1);
            assert.match(asked[0].message, /^仅在本机放弃下列投递未知的外部协作/);
            const row = await call('nimbra_worker_host_read', { action: 'get', associationId });
            assert.equal(row.value.selected.association.state, 'locally-abandoned', JSON.stringify(row.value));
            assert.equal((await peerCalls()).length, 1);
            const settledAgain = await call('nimbra_worker_host_prepare', { action: 'abort-local', associationId });
            assert.equal(settledAgain.error, true, JSON.stringify(settledAgain.value));

            // A new start of the same Attempt reaches the peer once.
            const again = await call('nimbra_worker_host_prepare', start);
            assert.equal(again.error, false, JSON.stringify(again.value));
            const sent = await call('nimbra_worker_host_execute', { handle: again.value.preview.handle,
                previewHash: again.value.preview.previewHash });
            assert.equal(sent.value.actionResult.state, 'completed', JSON.stringify(sent.value));
            assert.deepEqual((await peerCalls()).map((c) => c.method), ['SendMessage', 'SendMessage']);
            assert.equal(Object.keys((await peerControl('/control/tasks')).tasks).length, 1);
        } finally {
            await client.close();
        }
    }, { limitSeconds: 120 });

test('a start cut off by a crash while the peer held it unapplied is given up and started again after restart',
    async () => {
        configure({ workers: [worker] });
        await seedManifest(false);
        await peerControl('/control/reset', {});
        const attempt = await ownAttempt();
        const start = { action: 'start', workerId: 'w1', caseId, attemptId: attempt, attemptVersion: 1,
            purpose: 'Review', text: 'Please review.' };
        let associationId;
        const first = await connect({ approve: true });
        try {
            const prepared = await first.call('nimbra_worker_host_prepare', start);
            assert.equal(prepared.error, false, JSON.stringify(prepared.value));
            ({ associationId } = prepared.value.preview);
            await peerControl('/control/fault', { kind: 'drop', seconds: 30 });
            const pending = first.call('nimbra_worker_host_execute', { handle: prepared.value.preview.handle,
                previewHash: prepared.value.preview.previewHash }).then(() => 'answered', (e) => `failed: ${e.message}`);
            await eventually(async () => (await peerCalls()).length === 1, 'the message reached the peer');
            const status = runNimbra(['service', 'status']);
            assert.equal(status.status, 0, status.stderr);
            process.kill(JSON.parse(status.stdout).service.pid, 'SIGKILL');
            await pending;
        } finally {
            await first.client.close();
        }

        const again = await connect({ approve: true });
        try {
            const blocked = await again.call('nimbra_worker_host_prepare', start);
            assert.equal(blocked.value.reason, 'A2A: Attempt already dispatched; inspect association');
            const abandon = await again.call('nimbra_worker_host_prepare', { action: 'abort-local', associationId });
            assert.equal(abandon.error, false, JSON.stringify(abandon.value));
            const abandoned = await again.call('nimbra_worker_host_execute', { handle: abandon.value.preview.handle,
                previewHash: abandon.value.preview.previewHash });
            assert.equal(abandoned.value.actionResult.result.status, 'locally-abandoned', JSON.stringify(abandoned.value));
            const restarted = await again.call('nimbra_worker_host_prepare', start);
            assert.equal(restarted.error, false, JSON.stringify(restarted.value));
            const sent = await again.call('nimbra_worker_host_execute', { handle: restarted.value.preview.handle,
                previewHash: restarted.value.preview.previewHash });
            assert.equal(sent.value.actionResult.state, 'completed', JSON.stringify(sent.value));
            assert.deepEqual((await peerCalls()).map((c) => c.method), ['SendMessage', 'SendMessage']);
            assert.equal(Object.keys((await peerControl('/control/tasks')).tasks).length, 1);
        } finally {
            await again.client.close();
        }
    }, { limitSeconds: 120 });

test('of two starts of one Attempt the second sends nothing and its row is marked failed', async () => {
    configure({ workers: [worker] });
    await seedManifest(false);
    await peerControl('/control/reset', {});
    const attempt = await ownAttempt();
    const start = { action: 'start', workerId: 'w1', caseId, attemptId: attempt, attemptVersion: 1,
        purpose: 'Review', text: 'Please review.' };
    const { client, call } = await connect({ approve: true });
    try {
        const first = await call('nimbra_worker_host_prepare', start);
        const second = await call('nimbra_worker_host_prepare', start);
        assert.equal(second.error, false, JSON.stringify(second.value));
        const done = await call('nimbra_worker_host_execute', { handle: first.value.preview.handle,
            previewHash: first.value.preview.previewHash });
        assert.equal(done.value.actionResult.state, 'completed', JSON.stringify(done.value));
        const refused = await call('nimbra_worker_host_execute', { handle: second.value.preview.handle,
            previewHash: second.value.preview.previewHash });
        assert.equal(refused.error, true, JSON.stringify(refused.value));
        assert.equal((await peerCalls()).length, 1);
        const states = {};
        for (const preview of [first.value.preview, second.value.preview]) {
            const row = await call('nimbra_worker_host_read', { action: 'get', associationId: preview.associationId });
            states[preview.associationId === first.value.preview.associationId ? 'first' : 'second'] =
                row.value?.selected?.association?.state ?? row.value?.reason;
        }
        assert.deepEqual(states, { first: 'dispatching', second: 'failed' });
        const listed = await call('nimbra_worker_host_read', { action: 'list' });
        const byId = Object.fromEntries(listed.value.associations.map((a) => [a.associationId, a.state]));
        assert.equal(byId[second.value.preview.associationId], 'failed', JSON.stringify(listed.value));
        assert.equal(byId[first.value.preview.associationId], 'submitted', JSON.stringify(listed.value));
    } finally {
        await client.close();
    }
}, { limitSeconds: 120 });

const EVENTS = '/v2/builders/pack-uses/events';
const RECEIPT = '/v2/builders/pack-uses/receipt';

// The PackUse journal of this device, as stored in the data directory.
function useJournal() {
    const records = join(dataDir, 'native-v2', 'records');
    for (const name of readdirSync(records)) {
        const record = JSON.parse(readFileSync(join(records, name), 'utf8'));
        if (record !== null && typeof record === 'object' && 'active' in record && Array.isArray(record.stopped))
            return record;
    }
    return null;
}

// A Worker started on a fresh owned Attempt, finished at the peer, and its
// Result imported with the person's yes; the Case read then shows that
// Result, as a PackUse of the association needs. The association's id.
async function importedAssociation(call) {
    const { associationId, execute, result, shown } = await preparedResult(call);
    await execute(result);
    await shown();
    return associationId;
}

// A Worker started and finished as above, its Result import prepared: the
// association, the prepare answer, the execute step and the Case read that
// shows the imported Result.
async function preparedResult(call) {
    const attempt = { id: randomUUID(), version: 1, actorId: subject, provenance: 'native-v2', scopeVersion: 1,
        configurationRef: { id: randomUUID(), version: 1 } };
    const seedCase = (results) => control('/control/answer', { method: 'POST', path: `/v2/cases/${caseId}/read`,
        json: { caseId, version: 1, scopeVersion: 1, attempts: [attempt], results } });
    await seedCase([]);
    const execute = async (prepared) => {
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        const { handle, previewHash } = prepared.value.preview;
        const done = await call('nimbra_worker_host_execute', { handle, previewHash });
        assert.equal(done.value.actionResult?.state, 'completed', JSON.stringify(done.value));
        return prepared.value.preview;
    };
    const { associationId } = await execute(await call('nimbra_worker_host_prepare', { action: 'start',
        workerId: 'w1', caseId, attemptId: attempt.id, attemptVersion: 1, purpose: 'Review', text: 'Review it.' }));
    const tasks = (await peerControl('/control/tasks')).tasks;
    const taskId = Object.keys(tasks).find((id) => tasks[id].status.state !== 'TASK_STATE_COMPLETED');
    await peerControl('/control/task', { id: taskId, state: 'TASK_STATE_COMPLETED' });
    const polled = await call('nimbra_worker_host_read', { action: 'poll', associationId });
    assert.equal(polled.error, false, JSON.stringify(polled.value));

    const result = await call('nimbra_worker_host_prepare', { action: 'result', associationId,
        summary: 'Reviewed.', reportedOutcome: 'succeeded' });
    assert.equal(result.error, false, JSON.stringify(result.value));
    const { exact, operationId: eventId } = result.value.preview;
    const payloadHash = createHash('sha256').update(exact.payloadJson).digest('hex');
    await control('/control/answer', { method: 'POST', path: '/v2/cases/events/receipt', json: { caseId, eventId,
        payloadHash, state: 'absent', authority: 'accepted-operation-only', currentAccessGranted: false } });
    await control('/control/answer', { method: 'POST', path: '/v2/cases/events', json: { caseId, eventId,
        version: 2, caseVersion: 2, claimAuthority: 'participant-reported', verification: 'not-provided',
        acceptance: 'not-provided', resolution: 'separate' } });
    const stateFile = join(dataDir, 'nimbra-local-state.json');
    const state = existsSync(stateFile) ? JSON.parse(readFileSync(stateFile, 'utf8')) : {};
    state.uploadPrivacy = { version: 1, revision: 1, level: 'work-content', includeFullConversations: false,
        sessionIds: [] };
    writeFileSync(stateFile, JSON.stringify(state), { mode: 0o600 });
    const shown = () => seedCase([{ id: eventId, version: 1, origin: { kind: 'attempt', id: attempt.id, version: 1 } }]);
    return { associationId, execute, result, shown };
}

// The consent, PackUse and receipt calls of the double's log.
const useCalls = async () => (await control('/control/log')).log
    .filter((e) => /consents|pack-uses/.test(e.path)).map((e) => e.path);

test('a reviewed PackUse is journalled before it is sent, sent once and cleared by its receipt', async () => {
    configure({ workers: [worker] });
    await seedManifest(false);
    await peerControl('/control/reset', {});
    const { client, call, asked } = await connect({ approve: true });
    try {
        const associationId = await importedAssociation(call);
        await control('/control/log/clear', {});
        const prepared = await call('nimbra_worker_host_prepare', { action: 'use', associationId });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        const { handle, previewHash, exact } = prepared.value.preview;
        assert.equal(exact.payload.kind, 'record');
        assert.deepEqual(await useCalls(), [], 'preparing signs and sends nothing');

        // The PackUse is held at the service until the journal was read.
        await control('/control/fault', { method: 'POST', path: EVENTS, pass: true, delay: 3, times: 1 });
        const before = asked.length;
        const executing = call('nimbra_worker_host_execute', { handle, previewHash });
        await eventually(async () => (await useCalls()).includes(EVENTS), 'the PackUse reaching the service');
        const held = useJournal().active;
        assert.equal(held.operationId, exact.payload.operationId);
        assert.equal(held.businessAttempted, true);
        const consents = (await control('/control/state')).consents;
        assert.equal(consents[held.submission.consentId].intent.objectId, exact.payload.operationId);
        assert.deepEqual((await control('/control/state')).workerPacks.events, []);
        const done = await executing;
        assert.equal(done.error, false, JSON.stringify(done.value));
        assert.equal(asked.length, before + 1, 'the person was asked once');
        assert.equal(done.value.actionResult.result.state, 'acknowledged', JSON.stringify(done.value));

        assert.deepEqual(await useCalls(), ['/v2/consents/receipt', '/v1/consents', EVENTS, RECEIPT]);
        const sent = (await control('/control/log')).log.find((e) => e.path === EVENTS);
        assert.deepEqual(JSON.parse(sent.body), held.submission);
        assert.equal(JSON.parse(sent.body).payloadJson, exact.payloadJson);
        const { workerPacks } = await control('/control/state');
        assert.deepEqual(workerPacks.events, [exact.payload.operationId]);
        assert.equal(useJournal().active, null);

        // A repeat of the handle, and a new prepare, only report it.
        const again = await call('nimbra_worker_host_execute', { handle, previewHash });
        assert.equal(again.value.actionResult?.remoteResent, false, JSON.stringify(again.value));
        const after = await call('nimbra_worker_host_prepare', { action: 'use', associationId });
        assert.equal(after.value.actionResult.state, 'acknowledged', JSON.stringify(after.value));
        assert.equal((await useCalls()).filter((p) => p === EVENTS).length, 1);
    } finally {
        await client.close();
    }
}, { limitSeconds: 180 });

test('a PackUse whose answer is lost is settled by its receipt and never sent again', async () => {
    configure({ workers: [worker] });
    await seedManifest(false);
    await peerControl('/control/reset', {});
    const { client, call } = await connect({ approve: true });
    try {
        const associationId = await importedAssociation(call);
        const prepared = await call('nimbra_worker_host_prepare', { action: 'use', associationId });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        const { handle, previewHash, exact } = prepared.value.preview;
        await control('/control/log/clear', {});
        // The service takes the PackUse; its answer never arrives.
        await control('/control/fault', { method: 'POST', path: EVENTS, apply: true, drop: true, times: 1 });
        const lost = await call('nimbra_worker_host_execute', { handle, previewHash });
        assert.deepEqual(lost, { error: true, value: { error: 'native_request_transport_failed' } });
        assert.deepEqual((await control('/control/state')).workerPacks.events, [exact.payload.operationId]);
        const pending = useJournal().active;
        assert.equal(pending.operationId, exact.payload.operationId, JSON.stringify(pending));
        assert.equal(pending.businessAttempted, true);

        // Repeating the handle sends nothing; a new prepare reads the receipt,
        // which settles the PackUse and clears the journal.
        const again = await call('nimbra_worker_host_execute', { handle, previewHash });
        assert.equal(again.value.actionResult?.state, 'original-operation-needs-reconciliation',
            JSON.stringify(again.value));
        assert.equal(again.value.actionResult.remoteResent, false);
        const settled = await call('nimbra_worker_host_prepare', { action: 'use', associationId });
        assert.equal(settled.error, false, JSON.stringify(settled.value));
        assert.equal(settled.value.actionResult.state, 'acknowledged', JSON.stringify(settled.value));
        assert.equal(settled.value.actionResult.receipt.payloadHash, pending.payloadHash);
        assert.equal(useJournal().active, null);
        assert.deepEqual((await useCalls()).filter((p) => p === EVENTS), [EVENTS]);
        assert.deepEqual((await control('/control/state')).workerPacks.events, [exact.payload.operationId]);
    } finally {
        await client.close();
    }
}, { limitSeconds: 180 });

// Kills the native service with SIGKILL once the call it runs has reached
// path at the service double, which holds it; the call fails, and the next
// client starts a new service.
async function heldUntilKilled(pending, path) {
    let ended;
    pending.then((outcome) => { ended = outcome; });
    await eventually(async () => ended !== undefined || (await useCalls()).includes(path), `${path} reached`);
    assert.equal(ended, undefined, `the call ended before ${path} was held`);
    const status = runNimbra(['service', 'status']);
    assert.equal(status.status, 0, status.stderr);
    process.kill(JSON.parse(status.stdout).service.pid, 'SIGKILL');
    assert.match(await pending, /^failed/);
}

const noTemporaries = () => assert.deepEqual(readdirSync(dataDir, { recursive: true })
    .filter((name) => /(^|\/)\.nimbra-[a-z0-9-]*\.tmp$/.test(name)), []);

// Prepares a PackUse of a freshly imported association and executes it
// while the service double holds the request to path, killing the native
// service once it is held. The association and the prepared fact.
async function killedUse(path) {
    const { client, call } = await connect({ approve: true });
    try {
        const associationId = await importedAssociation(call);
        const prepared = await call('nimbra_worker_host_prepare', { action: 'use', associationId });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        const { handle, previewHash, exact } = prepared.value.preview;
        await control('/control/fault', { method: 'POST', path, delay: 120, status: 503,
            json: { error: 'unavailable' }, times: 1 });
        await control('/control/log/clear', {});
        const pending = call('nimbra_worker_host_execute', { handle, previewHash })
            .then((done) => `answered: ${JSON.stringify(done)}`, (error) => `failed: ${error.message}`);
        await heldUntilKilled(pending, path);
        return { associationId, exact };
    } finally {
        await client.close();
        await control('/control/faults/clear', {});
    }
}

// The reviewed retry a new prepare of the association offers, executed.
async function retried(associationId) {
    const { client, call } = await connect({ approve: true });
    try {
        const retry = await call('nimbra_worker_host_prepare', { action: 'use', associationId });
        assert.equal(retry.error, false, JSON.stringify(retry.value));
        const { handle, previewHash } = retry.value.preview;
        await control('/control/log/clear', {});
        const done = await call('nimbra_worker_host_execute', { handle, previewHash });
        assert.equal(done.error, false, JSON.stringify(done.value));
        return done.value.actionResult.result;
    } finally {
        await client.close();
    }
}

const logged = async (path) => (await control('/control/log')).log.filter((e) => e.path === path);

test('a PackUse killed while its event is held is sent again from its journal with the same submission', async () => {
    configure({ workers: [worker] });
    await seedManifest(false);
    await peerControl('/control/reset', {});
    const { associationId, exact } = await killedUse(EVENTS);
    // The accepted submission was journalled, with the mark that the event may
    // have reached the service, before the event was sent.
    const held = useJournal().active;
    assert.equal(held.operationId, exact.payload.operationId, JSON.stringify(held));
    assert.equal(held.authorizationAttempted, true);
    assert.equal(held.businessAttempted, true);
    assert.equal(held.submission.consentId, held.prepared.intent.id);
    assert.deepEqual(JSON.parse((await logged(EVENTS))[0].body), held.submission);
    noTemporaries();

    // The retry finds the Consent accepted and sends the same submission once.
    const result = await retried(associationId);
    assert.equal(result.state, 'acknowledged', JSON.stringify(result));
    assert.deepEqual(await logged('/v1/consents'), []);
    assert.deepEqual((await logged(EVENTS)).map((e) => JSON.parse(e.body)), [held.submission]);
    assert.equal(useJournal().active, null);
    assert.deepEqual((await control('/control/state')).workerPacks.events, [exact.payload.operationId]);
}, { limitSeconds: 240 });

test('a PackUse killed while its Consent is held keeps the signed Consent until the person stops it', async () => {
    configure({ workers: [worker] });
    await seedManifest(false);
    await peerControl('/control/reset', {});
    const { associationId, exact } = await killedUse('/v1/consents');
    // The signed Consent was journalled, with the mark that it may have reached
    // the service, before it was submitted; nothing was sent after it.
    const held = useJournal().active;
    assert.equal(held.operationId, exact.payload.operationId, JSON.stringify(held));
    assert.equal(held.authorizationAttempted, true);
    assert.equal(held.prepared.payloadJson, exact.payloadJson);
    assert.equal(held.submission, undefined);
    assert.equal(held.businessAttempted, undefined);
    assert.deepEqual(JSON.parse((await logged('/v1/consents'))[0].body).signedIntent, held.prepared.signedIntent);
    assert.deepEqual(await useCalls(), ['/v2/consents/receipt', '/v1/consents']);
    noTemporaries();

    // The new service holds a new binding, under which the journalled Consent
    // may not be sent: the retry only reports, and the entry stays as it was.
    const result = await retried(associationId);
    assert.equal(result.reason, 'original-binding-changed', JSON.stringify(result));
    assert.equal(result.state, 'absent');
    assert.deepEqual(await logged('/v1/consents'), []);
    assert.deepEqual(await logged(EVENTS), []);
    assert.deepEqual(useJournal().active, held);

    // A new session whose first call is a Worker tool: another association's
    // PackUse is refused by name before the person is asked; the reviewed
    // stop releases the held one; the other is then sent once.
    const { client, call, asked } = await connect({ approve: true, status: false });
    try {
        const other = await importedAssociation(call);
        const prepared = await call('nimbra_worker_host_prepare', { action: 'use', associationId: other });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        const reviews = asked.length;
        const blocked = await call('nimbra_worker_host_execute', { handle: prepared.value.preview.handle,
            previewHash: prepared.value.preview.previewHash });
        assert.deepEqual(blocked, { error: true, value: { error: 'worker_host_action_incomplete',
            reason: 'A2A: inspect or stop previous original PackUse before another', originalOperationRetained: true } });
        assert.equal(asked.length, reviews);

        const stop = await call('nimbra_worker_host_prepare', { action: 'stop-use', associationId });
        assert.equal(stop.error, false, JSON.stringify(stop.value));
        assert.equal(stop.value.preview.operationId, held.operationId);
        assert.match(stop.value.preview.note, /nothing can apply twice/);
        const stopped = await call('nimbra_worker_host_execute', { handle: stop.value.preview.handle,
            previewHash: stop.value.preview.previewHash });
        assert.equal(stopped.value.actionResult?.result?.state, 'stopped-local', JSON.stringify(stopped.value));
        assert.equal(useJournal().active, null);
        assert.deepEqual(useJournal().stopped.map((e) => [e.operationId, e.state]), [[held.operationId, 'stopped-local']]);
        const again = await call('nimbra_worker_host_prepare', { action: 'use', associationId });
        assert.equal(again.value.reason, 'A2A: local PackUse retry stopped; only query original receipt');

        await control('/control/log/clear', {});
        const next = await call('nimbra_worker_host_prepare', { action: 'use', associationId: other });
        assert.equal(next.error, false, JSON.stringify(next.value));
        const sent = await call('nimbra_worker_host_execute', { handle: next.value.preview.handle,
            previewHash: next.value.preview.previewHash });
        assert.equal(sent.value.actionResult?.result?.state, 'acknowledged', JSON.stringify(sent.value));
        assert.equal((await logged(EVENTS)).length, 1);
        assert.equal(useJournal().active, null);
        noTemporaries();
    } finally {
        await client.close();
    }
}, { limitSeconds: 240 });

test('a Worker Result whose Consent was dropped before a kill is imported once under a reviewed renewal', async () => {
    configure({ workers: [worker] });
    await seedManifest(false);
    await peerControl('/control/reset', {});
    const first = await connect({ approve: true });
    let associationId;
    let requestId;
    let shown;
    try {
        let result;
        ({ associationId, result, shown } = await preparedResult(first.call));
        requestId = result.value.preview.exact.authorization.requestId;
        await control('/control/fault', { method: 'POST', path: '/v1/consents', drop: true, times: 1 });
        const dropped = await first.call('nimbra_worker_host_execute', { handle: result.value.preview.handle,
            previewHash: result.value.preview.previewHash });
        assert.equal(dropped.error, true, JSON.stringify(dropped.value));
        assert.equal(dropped.value.error, 'native_request_transport_failed', JSON.stringify(dropped.value));
    } finally {
        await first.client.close();
        await control('/control/faults/clear', {});
    }
    // The idle service is killed and, once it is gone, a new one started,
    // which no session has used yet.
    await killService(runNimbra);

    await control('/control/log/clear', {});
    const { client, call } = await connect({ approve: true, status: false });
    try {
        const input = { action: 'result', associationId, summary: 'Reviewed.', reportedOutcome: 'succeeded' };
        const renewal = await call('nimbra_worker_host_prepare', input);
        assert.equal(renewal.error, false, JSON.stringify(renewal.value));
        const { exact, handle, previewHash } = renewal.value.preview;
        assert.equal(exact.authorizationRenewal?.replacesRequestId, requestId, JSON.stringify(exact));
        assert.match(exact.authorizationRenewal.note, /cannot apply twice/);
        assert.notEqual(exact.authorization.requestId, requestId);
        const done = await call('nimbra_worker_host_execute', { handle, previewHash });
        assert.equal(done.value.actionResult?.state, 'completed', JSON.stringify(done.value));
        const posted = await logged('/v2/cases/events');
        assert.equal(posted.length, 1);
        assert.equal(JSON.parse(posted[0].body).consentId, exact.authorization.requestId);
        const link = readdirSync(dataDir).filter((n) => /^a2a-[0-9a-f]{64}\.json$/.test(n))
            .flatMap((n) => JSON.parse(readFileSync(join(dataDir, n), 'utf8')).links)
            .find((l) => l.id === associationId);
        assert.equal(link.resultImportV2.state, 'acknowledged');
        assert.equal(link.resultImportV2.authorization.requestId, exact.authorization.requestId);
        assert.deepEqual(link.resultImportV2.authorizationHistory.map((h) => h.authorization.requestId), [requestId]);
        // Settled: the PackUse of the association may follow.
        await shown();
        const use = await call('nimbra_worker_host_prepare', { action: 'use', associationId });
        assert.equal(use.error, false, JSON.stringify(use.value));
    } finally {
        await client.close();
    }
}, { limitSeconds: 240 });

test('an invalid Worker section stops the tool server from being built', async () => {
    configure({ workers: [] });
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
    let failed = false;
    try {
        await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile],
            env, stderr: 'ignore' }));
        await client.listTools();
    } catch {
        failed = true;
    } finally {
        await client.close().catch(() => {});
    }
    assert.equal(failed, true);
});

await run();
