// The A2A work tools and the Result import of `nimbra native --config`, as a
// host's model calls them with the official MCP client, against the service
// double and the peer double: a Case Attempt sent through a handle, the
// peer's finished Task imported as the Attempt's Result exactly once, a lost
// event answer settled by its receipt alone, paging, where the exact preview
// goes for hosts that do and do not show the component, and a plain Result
// import whose Consent was dropped before the service was killed, imported
// once under a reviewed renewal, also when the service is killed again while
// the renewed Consent or the event is held. Like the connected suite, it
// runs inside a network and mount namespace of its own (77 otherwise).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectedSuite, enterNetworkNamespace, must, seedSelectedIdentity, startPeerDouble }
    from './service_namespace.mjs';
import { wholeToolTable } from './harness.mjs';

enterNetworkNamespace(import.meta.url);

const { eventually, killService: killNativeService, run, stopService, test } = await import('./harness.mjs');
const { started, control, nimbra, sdk, home, env, runNimbra } = await connectedSuite('nimbra-e2e-a2a-work-');
const { configFile, dataDir, subject } = await seedSelectedIdentity(home, control);
const PEER = '11.0.0.9';
must('ip', ['addr', 'add', `${PEER}/32`, 'dev', 'lo']);
const { peerControl } = await startPeerDouble({ dir: join(home, 'peer'), started, address: PEER,
    names: ['peer.a2a.test'], hosts: ['11.22.33.44 service.test api.nimbra.example', `${PEER} peer.a2a.test`] });
const peerCalls = async () => (await peerControl('/control/log')).log.map((e) => JSON.parse(e.body));

const card = { name: 'Peer', supportedInterfaces: [{ url: 'https://peer.a2a.test/', protocolBinding: 'JSONRPC',
    protocolVersion: '1.0' }] };
const peer = { id: 'p1', name: 'Reviewer', endpoint: 'https://peer.a2a.test/', peerPrincipal: 'Peer',
    agentCard: card, cardHash: createHash('sha256').update(JSON.stringify(card)).digest('hex'),
    trustExpiresAt: 9007199254740991 };
{
    const config = JSON.parse(readFileSync(configFile, 'utf8'));
    writeFileSync(configFile, JSON.stringify({ ...config, a2a: { peers: [peer] } }));
}
// Case events carry a work summary, which the person's upload level must allow.
{
    const stateFile = join(dataDir, 'nimbra-local-state.json');
    const state = existsSync(stateFile) ? JSON.parse(readFileSync(stateFile, 'utf8')) : {};
    state.uploadPrivacy = { version: 1, revision: 1, level: 'work-content', includeFullConversations: false,
        sessionIds: [] };
    writeFileSync(stateFile, JSON.stringify(state), { mode: 0o600 });
}

// One Case whose Attempts are each sent once; the last is only ever prepared.
const caseId = randomUUID();
const attempts = Array.from({ length: 7 }, () => randomUUID());
const previewAttempt = attempts[6];
let nextAttempt = 0;
await control('/control/answer', { method: 'POST', path: `/v2/cases/${caseId}/read`, json: { caseId, version: 1,
    scopeVersion: 1, attempts: attempts.map((id) => ({ id, version: 1, actorId: subject, provenance: 'native-v2',
        scopeVersion: 1 })) } });
await control('/control/state', { caseEvents: { events: {}, order: [], receipt: {}, answer: {} } });

const links = () => readdirSync(dataDir).filter((n) => /^a2a-[0-9a-f]{64}\.json$/.test(n))
    .flatMap((n) => JSON.parse(readFileSync(join(dataDir, n), 'utf8')).links);
const serviceLog = async () => (await control('/control/log')).log.filter((e) => /cases\/events|consents/.test(e.path))
    .map((e) => e.path);

// A client of the person's host that accepts every review; ui adds the MCP
// Apps extension to its capabilities.
async function connect({ ui = false, command = nimbra, environment = env } = {}) {
    const capabilities = { ...wholeToolTable, elicitation: {} };
    if (ui) capabilities.extensions = { 'io.modelcontextprotocol/ui': { mimeTypes: ['text/html;profile=mcp-app'] } };
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities });
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    client.setRequestHandler(ElicitRequestSchema, async () => ({ action: 'accept', content: { confirm: true } }));
    await client.connect(new sdk.StdioClientTransport({ command, args: ['native', '--config', configFile],
        env: environment, stderr: 'inherit' }));
    const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 120_000 });
        return { error: result.isError === true, value: result.structuredContent, meta: result._meta };
    };
    const status = await call('nimbra_native_status', {});
    assert.equal(status.value.connected, true, JSON.stringify(status.value));
    return { client, call };
}

// A Case Attempt sent through a handle; the association's id.
async function sendAttempt(call, text) {
    const attemptId = attempts[nextAttempt++];
    const prepared = await call('nimbra_a2a_work_prepare', { peerId: 'p1', action: 'send', caseId, attemptId,
        attemptVersion: 1, text });
    assert.equal(prepared.error, false, JSON.stringify({ ...prepared.value, ...prepared.meta }));
    const { handle, previewHash, associationId, attempt, peerName } = prepared.value.preview;
    assert.equal(peerName, 'Reviewer');
    // The hash is over the review exactly as the host received it.
    const { handle: _handle, previewHash: _hash, expiresAt: _expires, ...review } = prepared.value.preview;
    assert.equal(previewHash, createHash('sha256').update(JSON.stringify(review)).digest('hex'));
    assert.deepEqual(attempt, { id: attemptId, version: 1 });
    const sent = await call('nimbra_a2a_work_execute', { handle, previewHash });
    assert.equal(sent.value.actionResult?.state, 'completed', JSON.stringify(sent.value));
    return associationId;
}

// The peer finishes the association's Task; a poll observes it.
async function finish(call, associationId, state = 'TASK_STATE_COMPLETED') {
    const link = links().find((l) => l.id === associationId);
    await peerControl('/control/task', { id: link.peer.taskId, state });
    const polled = await call('nimbra_a2a_work_read', { action: 'poll', peerId: 'p1', associationId });
    assert.equal(polled.error, false, JSON.stringify(polled.value));
    assert.equal(polled.value.selected.protocolTaskTerminal, true, JSON.stringify(polled.value));
}

test('a finished Case Attempt becomes its Result once: receipt, consent, event', async () => {
    await peerControl('/control/reset', {});
    const { client, call } = await connect();
    try {
        const associationId = await sendAttempt(call, 'Please review the Attempt.');
        assert.deepEqual((await peerCalls()).map((c) => c.method), ['SendMessage']);
        await finish(call, associationId);

        const prepared = await call('nimbra_a2a_work_prepare', { peerId: 'p1', action: 'result', associationId,
            summary: 'Reviewed.', reportedOutcome: 'succeeded' });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        const { handle, previewHash, exact, visibility } = prepared.value.preview;
        assert.equal(visibility, 'Private');
        assert.equal(exact.payload.kind, 'result-recorded');
        assert.equal(exact.payload.summary, 'Reviewed.');
        assert.equal(exact.source.verification, 'peer-reported');
        await control('/control/log/clear', {});
        const imported = await call('nimbra_a2a_work_execute', { handle, previewHash });
        assert.equal(imported.value.actionResult?.state, 'completed', JSON.stringify(imported.value));
        assert.deepEqual(await serviceLog(),
            ['/v2/cases/events/receipt', '/v2/consents/receipt', '/v1/consents', '/v2/cases/events']);
        assert.equal(links().find((l) => l.id === associationId).resultImportV2.state, 'acknowledged');

        // The completed handle is read back; nothing reaches the service or the peer.
        await control('/control/log/clear', {});
        const again = await call('nimbra_a2a_work_execute', { handle, previewHash });
        assert.equal(again.value.actionResult.remoteResent, false);
        assert.deepEqual(await serviceLog(), []);
        const done = await call('nimbra_a2a_work_prepare', { peerId: 'p1', action: 'result', associationId,
            summary: 'Other.', reportedOutcome: 'failed' });
        assert.equal(done.value.actionResult.state, 'acknowledged', JSON.stringify(done.value));
        assert.equal(done.value.actionResult.remoteResent, false);
        assert.equal(done.value.preview, undefined);
        assert.equal((await peerCalls()).length, 2);
    } finally {
        await client.close();
    }
}, { limitSeconds: 150 });

test('a lost event answer is settled by its receipt alone, never by a second post', async () => {
    await peerControl('/control/reset', {});
    const { client, call } = await connect();
    try {
        const associationId = await sendAttempt(call, 'Please check the Attempt.');
        await finish(call, associationId);
        const result = { peerId: 'p1', action: 'result', associationId, summary: 'Checked.',
            reportedOutcome: 'succeeded' };
        const first = await call('nimbra_a2a_prepare', result);
        assert.equal(first.error, false, JSON.stringify(first.value));
        await control('/control/fault', { method: 'POST', path: '/v2/cases/events', apply: true, drop: true, times: 1 });
        const lost = await call('nimbra_a2a_execute', { operationId: first.value.operationId });
        assert.equal(lost.error, true, JSON.stringify(lost.value));
        assert.equal(links().find((l) => l.id === associationId).resultImportV2.state, 'prepared');

        // A new preview of the same draft; the read settles the import first.
        const second = await call('nimbra_a2a_prepare', result);
        assert.equal(second.value.preview.draft.event.eventId, first.value.preview.draft.event.eventId);
        await control('/control/log/clear', {});
        const settled = await call('nimbra_a2a_read', { peerId: 'p1', action: 'reconcile-result', associationId });
        assert.equal(settled.value.state, 'acknowledged', JSON.stringify(settled.value));
        assert.deepEqual(await serviceLog(), ['/v2/cases/events/receipt']);
        assert.equal(links().find((l) => l.id === associationId).resultImportV2.state, 'acknowledged');

        await control('/control/log/clear', {});
        const executed = await call('nimbra_a2a_execute', { operationId: second.value.operationId });
        assert.equal(executed.error, false, JSON.stringify(executed.value));
        assert.deepEqual(await serviceLog(), ['/v2/cases/events/receipt']);
        const { order } = (await control('/control/state')).caseEvents;
        assert.equal(order.filter((id) => id === first.value.preview.draft.event.eventId).length, 1);
    } finally {
        await client.close();
    }
}, { limitSeconds: 150 });

test('the list pages three associations one at a time, newest first', async () => {
    await peerControl('/control/reset', {});
    const { client, call } = await connect();
    try {
        const all = await call('nimbra_a2a_work_read', {});
        const ids = all.value.associations.map((a) => a.associationId);
        assert.equal(ids.length, 2, JSON.stringify(all.value));
        ids.unshift(await sendAttempt(call, 'A third one.'));
        const seen = [];
        let after;
        for (let i = 0; i < 3; i++) {
            const page = await call('nimbra_a2a_work_read', { limit: 1, ...(after ? { after } : {}) });
            assert.equal(page.error, false, JSON.stringify(page.value));
            assert.equal(page.value.associations.length, 1);
            seen.push(page.value.associations[0].associationId);
            assert.equal(page.value.earlierAssociationsAvailable, i < 2);
            after = page.value.nextAfter;
        }
        assert.equal(after, null);
        assert.deepEqual(seen, ids.slice(0, 3));
    } finally {
        await client.close();
    }
}, { limitSeconds: 150 });

test('a receipt that does not confirm the draft exactly leaves the import prepared', async () => {
    await peerControl('/control/reset', {});
    const { client, call } = await connect();
    const importState = (id) => links().find((l) => l.id === id).resultImportV2.state;
    try {
        const associationId = await sendAttempt(call, 'Please assess the Attempt.');
        await finish(call, associationId, 'TASK_STATE_FAILED');
        const result = { peerId: 'p1', action: 'result', associationId, summary: 'Not done.',
            reportedOutcome: 'failed' };
        // The event's answer names the Case version it was read at, not the next one.
        await control('/control/state', { caseEvents: { answer: { version: 1 } } });
        const first = await call('nimbra_a2a_prepare', result);
        assert.equal(first.error, false, JSON.stringify(first.value));
        const mismatched = await call('nimbra_a2a_execute', { operationId: first.value.operationId });
        assert.equal(mismatched.meta?.diagnosticReason, 'A2A: Result receipt mismatch', JSON.stringify(mismatched));
        assert.equal(importState(associationId), 'prepared');
        await control('/control/state', { caseEvents: { answer: {} } });

        // The event took effect: each bent receipt is a conflict, and nothing is stored.
        const bends = [{ currentAccessGranted: true }, { currentAccessGranted: null },
            { authority: 'accepted-operation-and-access' }, { resolution: 'merged' }, { caseVersion: 1 }];
        for (const receipt of bends) {
            await control('/control/state', { caseEvents: { receipt } });
            const read = await call('nimbra_a2a_read', { peerId: 'p1', action: 'reconcile-result', associationId });
            assert.equal(read.meta?.diagnosticReason, 'A2A: Result reconciliation conflict', JSON.stringify(receipt));
            assert.equal(importState(associationId), 'prepared', JSON.stringify(receipt));
        }
        await control('/control/state', { caseEvents: { receipt: {} } });
        const settled = await call('nimbra_a2a_read', { peerId: 'p1', action: 'reconcile-result', associationId });
        assert.equal(settled.value.state, 'acknowledged', JSON.stringify(settled.value));
        assert.equal(importState(associationId), 'acknowledged');
    } finally {
        await client.close();
    }
}, { limitSeconds: 150 });

// A copy of nimbra with a panel page in dist beside it, served by its own
// private service.
function withArtifact() {
    const dir = join(home, 'with-dist');
    mkdirSync(join(dir, 'dist'), { recursive: true });
    const command = join(dir, 'nimbra');
    copyFileSync(nimbra, command);
    spawnSync('chmod', ['0755', command]);
    const html = '<!doctype html><title>panel</title>';
    const sha256 = createHash('sha256').update(html).digest('hex');
    const uri = `ui://nimbra/compact/${sha256.slice(0, 24)}.html`;
    writeFileSync(join(dir, 'dist', 'panel.html'), html);
    writeFileSync(join(dir, 'dist', 'manifest.json'), JSON.stringify({ schemaVersion: 1, uri, sha256 }));
    // A service of its own is one of another home: every process of one home
    // reaches that home's one service, whatever cache directory it is given.
    const distHome = join(home, 'dist-home');
    mkdirSync(distHome, { recursive: true, mode: 0o700 });
    const environment = { ...env, HOME: distHome, XDG_CACHE_HOME: join(distHome, '.cache') };
    // Before the suite's own exit handler removes the home with this copy in it.
    process.prependListener('exit', () => stopService(command, environment));
    return { command, environment, uri };
}

test('the exact preview stays in the result unless the host shows the component', async () => {
    await peerControl('/control/reset', {});
    const artifact = withArtifact();
    const cases = [
        { name: 'component host', ui: true, artifact: true, inMeta: true },
        { name: 'host without the component', ui: false, artifact: true, inMeta: false },
        { name: 'no artifact', ui: true, artifact: false, inMeta: false },
    ];
    for (const c of cases) {
        const { client, call } = await connect({ ui: c.ui, ...(c.artifact ? artifact : {}) });
        try {
            const { tools } = await client.listTools();
            const prepareTool = tools.find((t) => t.name === 'nimbra_a2a_work_prepare');
            assert.equal(prepareTool._meta?.ui?.resourceUri, c.artifact ? artifact.uri : undefined, c.name);
            const prepared = await call('nimbra_a2a_work_prepare', { peerId: 'p1', action: 'send', caseId,
                attemptId: previewAttempt, attemptVersion: 1, text: `Exact for ${c.name}` });
            assert.equal(prepared.error, false, JSON.stringify(prepared.value));
            const { preview } = prepared.value;
            if (c.inMeta) {
                assert.equal(preview.exact, undefined, c.name);
                assert.equal(preview.exactContentInComponent, true, c.name);
                assert.equal(prepared.meta.nimbraWorker.preview.exact.payload.text, `Exact for ${c.name}`, c.name);
            } else {
                assert.equal(preview.exact.payload.text, `Exact for ${c.name}`, c.name);
                assert.equal(prepared.meta?.nimbraWorker, undefined, c.name);
            }
            const stopped = await call('nimbra_a2a_work_abort_local', { handle: preview.handle });
            assert.equal(stopped.value.actionResult.localStopped, true, c.name);
        } finally {
            await client.close();
        }
    }
    assert.deepEqual(await peerCalls(), []);
}, { limitSeconds: 180 });


// ---- a dropped Consent, then a kill ----------------------------------------

const noTemporaries = () => assert.deepEqual(readdirSync(dataDir, { recursive: true })
    .filter((name) => /(^|\/)\.nimbra-[a-z0-9-]*\.tmp$/.test(name)), []);
const logged = async (path) => (await control('/control/log')).log.filter((e) => e.path === path);

// SIGKILL of the native service, then a new one that no session has used yet.
const killService = () => killNativeService(runNimbra);

// A plain import of a finished Attempt whose first Consent the service
// dropped before applying it, and the idle service then killed: the
// association and the dropped request.
async function droppedThenKilled() {
    const { client, call } = await connect();
    let associationId;
    let original;
    try {
        const attemptId = attempts[nextAttempt++];
        const sent = await call('nimbra_a2a_prepare', { peerId: 'p1', action: 'send', caseId, attemptId,
            attemptVersion: 1, text: 'Please review this Attempt.' });
        assert.equal(sent.error, false, JSON.stringify(sent.value));
        const executed = await call('nimbra_a2a_execute', { operationId: sent.value.operationId });
        assert.equal(executed.error, false, JSON.stringify(executed.value));
        const link = links().find((l) => l.attemptId === attemptId);
        associationId = link.id;
        await peerControl('/control/task', { id: link.peer.taskId, state: 'TASK_STATE_COMPLETED' });
        const polled = await call('nimbra_a2a_read', { peerId: 'p1', action: 'poll', associationId });
        assert.equal(polled.error, false, JSON.stringify(polled.value));

        const prepared = await call('nimbra_a2a_prepare', { peerId: 'p1', action: 'result', associationId,
            summary: 'Reviewed.', reportedOutcome: 'succeeded' });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        original = prepared.value.preview.authorization.requestId;
        await control('/control/fault', { method: 'POST', path: '/v1/consents', drop: true, times: 1 });
        const dropped = await call('nimbra_a2a_execute', { operationId: prepared.value.operationId });
        assert.equal(dropped.error, true, JSON.stringify(dropped.value));
        // The refusal is named.
        assert.deepEqual(dropped.value, { error: 'a2a_operation_incomplete', originalOperationRetained: true,
            reason: 'native_request_transport_failed' });
        assert.equal(links().find((l) => l.id === associationId).resultImportV2.state, 'prepared');
    } finally {
        await client.close();
        await control('/control/faults/clear', {});
    }
    await killService();
    return { associationId, original };
}

const resultInput = (associationId) => ({ peerId: 'p1', action: 'result', associationId, summary: 'Reviewed.',
    reportedOutcome: 'succeeded' });
const eventsOf = async (associationId) => {
    const eventId = links().find((l) => l.id === associationId).resultImportV2.draft.event.eventId;
    return (await control('/control/state')).caseEvents.order.filter((id) => id === eventId);
};

test('a plain Result import whose Consent was dropped before a kill is imported once under a reviewed renewal',
    async () => {
        await peerControl('/control/reset', {});
        const { associationId, original } = await droppedThenKilled();
        const { client, call } = await connect();
        try {
            await control('/control/log/clear', {});
            const renewal = await call('nimbra_a2a_prepare', resultInput(associationId));
            assert.equal(renewal.error, false, JSON.stringify(renewal.value));
            const { authorization, authorizationRenewal } = renewal.value.preview;
            assert.equal(authorizationRenewal?.replacesRequestId, original, JSON.stringify(renewal.value));
            assert.equal(authorizationRenewal.reason, 'original-consent-never-received');
            assert.match(authorizationRenewal.note, /cannot apply twice/);
            assert.notEqual(authorization.requestId, original);
            // Only the receipt of the first Consent was asked before the choice.
            assert.deepEqual(await serviceLog(), ['/v2/consents/receipt']);
            assert.equal(links().find((l) => l.id === associationId).resultImportV2.authorization.requestId, original);

            const done = await call('nimbra_a2a_execute', { operationId: renewal.value.operationId });
            assert.equal(done.error, false, JSON.stringify(done.value));
            const posted = await logged('/v2/cases/events');
            assert.deepEqual(posted.map((e) => JSON.parse(e.body).consentId), [authorization.requestId]);
            assert.equal((await eventsOf(associationId)).length, 1);
            const { resultImportV2 } = links().find((l) => l.id === associationId);
            assert.equal(resultImportV2.state, 'acknowledged');
            assert.equal(resultImportV2.authorization.requestId, authorization.requestId);
            assert.deepEqual(resultImportV2.authorizationHistory.map((h) => [h.authorization.requestId, h.reason]),
                [[original, 'original-consent-never-received']]);
            // Settled: the next prepare only reports it.
            const after = await call('nimbra_a2a_prepare', resultInput(associationId));
            assert.equal(after.value.state, 'acknowledged', JSON.stringify(after.value));
            noTemporaries();
        } finally {
            await client.close();
        }
    }, { limitSeconds: 240 });

// Executes the association's import while the service double holds the
// request to path, and kills the native service once it is held; the call
// fails and the held request is refused unapplied.
async function killedWhileHeld(associationId, path) {
    const { client, call } = await connect();
    try {
        const prepared = await call('nimbra_a2a_prepare', resultInput(associationId));
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        await control('/control/fault', { method: 'POST', path, delay: 120, status: 503,
            json: { error: 'unavailable' }, times: 1 });
        await control('/control/log/clear', {});
        let ended;
        const pending = call('nimbra_a2a_execute', { operationId: prepared.value.operationId })
            .then((done) => `answered: ${JSON.stringify(done)}`, (error) => `failed: ${error.message}`);
        pending.then((outcome) => { ended = outcome; });
        await eventually(async () => ended !== undefined || (await logged(path)).length > 0, `${path} reached`);
        assert.equal(ended, undefined, `the call ended before ${path} was held`);
        await killService();
        assert.match(await pending, /^failed/);
        return prepared.value.preview;
    } finally {
        await client.close().catch(() => {});
        await control('/control/faults/clear', {});
    }
}

test('a renewed import killed while its Consent and then its event are held is finished by the next command',
    async () => {
        await peerControl('/control/reset', {});
        const { associationId, original } = await droppedThenKilled();
        // Killed while the renewed Consent is held: the renewal was journalled
        // first, the Consent never applied.
        const first = await killedWhileHeld(associationId, '/v1/consents');
        const renewed = first.authorization.requestId;
        assert.equal(first.authorizationRenewal?.replacesRequestId, original, JSON.stringify(first));
        assert.equal(links().find((l) => l.id === associationId).resultImportV2.authorization.requestId, renewed);
        assert.equal((await control('/control/state')).consents?.[renewed], undefined);
        noTemporaries();
        // Killed while the event is held: that renewal was again signed under
        // a binding that is gone, so it is renewed once more and accepted.
        const second = await killedWhileHeld(associationId, '/v2/cases/events');
        assert.equal(second.authorizationRenewal?.replacesRequestId, renewed, JSON.stringify(second));
        const accepted = second.authorization.requestId;
        assert.equal((await control('/control/state')).consents[accepted].status, 'active');
        assert.equal((await eventsOf(associationId)).length, 0);
        noTemporaries();

        // The next command sends the event once, under the accepted Consent.
        const { client, call } = await connect();
        try {
            const again = await call('nimbra_a2a_prepare', resultInput(associationId));
            assert.equal(again.error, false, JSON.stringify(again.value));
            assert.equal(again.value.preview.authorizationRenewal, undefined, JSON.stringify(again.value));
            assert.equal(again.value.preview.authorization.requestId, accepted);
            await control('/control/log/clear', {});
            const done = await call('nimbra_a2a_execute', { operationId: again.value.operationId });
            assert.equal(done.error, false, JSON.stringify(done.value));
            assert.deepEqual(await logged('/v1/consents'), []);
            assert.deepEqual((await logged('/v2/cases/events')).map((e) => JSON.parse(e.body).consentId), [accepted]);
            assert.equal((await eventsOf(associationId)).length, 1);
            const { resultImportV2 } = links().find((l) => l.id === associationId);
            assert.equal(resultImportV2.state, 'acknowledged');
            assert.deepEqual(resultImportV2.authorizationHistory.map((h) => h.authorization.requestId),
                [original, renewed]);
            noTemporaries();
        } finally {
            await client.close();
        }
    }, { limitSeconds: 300 });

await run();
