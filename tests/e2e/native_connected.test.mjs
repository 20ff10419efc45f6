// `nimbra native --config` on a seeded data directory connects for real: the
// product reaches only public HTTPS names with the system's roots, so the
// suite runs itself inside a network and mount namespace of its own, where
// the service double listens on a public-looking address at port 443, the
// hosts file names it, and the system's CA bundle holds only the double's
// test CA. Nothing of that is visible outside the namespace. Skips (77) when
// the namespace cannot be made.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';
import { wholeToolTable } from './harness.mjs';

enterNetworkNamespace(import.meta.url);

const { eventually, launchChromium, run, test } = await import('./harness.mjs');
const officialHost = process.argv[3] ?? 'api.nimbra.example';
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-connected-', officialHost);

// A seeded data directory: the genesis device of a fresh identity, selected
// and allowed.
const { dataDir, recordPath, writeRecord, made, subject, deviceId, installationId, keys, configFile } =
    await seedSelectedIdentity(home, control);

const log = async () => (await control('/control/log')).log.map((e) => `${e.method} ${e.path}`);

test('the status of a seeded directory binds, opens a session and reports it ready', async () => {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    try {
        const status = await client.callTool({ name: 'nimbra_native_status', arguments: {} });
        assert.equal(status.isError, undefined, JSON.stringify(status.structuredContent));
        const s = status.structuredContent;
        assert.equal(s.connectionError, undefined);
        assert.equal(s.connected, true);
        assert.deepEqual(s.access, { kind: 'service', state: 'ready' });
        assert.equal(s.connection.subjectId, subject);
        assert.deepEqual(s.connection.scopes, ['binding', 'history']);
        assert.deepEqual(await log(), [`GET /v2/identity/${subject}/control`, 'POST /v2/binding-challenges',
            'POST /v1/bindings', 'POST /v1/session-challenges', 'POST /v1/sessions']);
        // The trust record was kept; the credential never was.
        const record = JSON.parse(readFileSync(recordPath(`native-trust-identity:https://service.test:${subject}`)));
        assert.deepEqual(Object.keys(record).sort(), ['authority', 'checkedAt', 'events', 'genesisProof', 'subjectId']);

        await control('/control/log/clear', {});
        const again = await client.callTool({ name: 'nimbra_native_status', arguments: {} });
        assert.equal(again.structuredContent.connected, true);
        assert.equal(again.structuredContent.connection.bindingId, s.connection.bindingId);
        // The upload preview reads only local data, connected or not.
        const preview = await client.callTool({ name: 'nimbra_local_work_upload_preview', arguments: { workId: 'w1' } });
        assert.deepEqual(preview.structuredContent, { error: 'local_work_upload_source_required' });
        assert.deepEqual(await log(), []);
    } finally {
        await client.close();
    }
});

test('the CI tools are listed with their hints and post their input to the service', async () => {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    try {
        const { tools } = await client.listTools();
        const ci = tools.filter((t) => t.name.startsWith('nimbra_ci_'));
        assert.deepEqual(ci.map((t) => [t.name, t.annotations]), [
            ['nimbra_ci_v2_observe', { readOnlyHint: false }],
            ['nimbra_ci_v2_proof_preview', { readOnlyHint: true }],
            ['nimbra_ci_v2_proof_publish', { readOnlyHint: false }],
            ['nimbra_ci_v2_proof_read', { readOnlyHint: true }],
            ['nimbra_ci_v2_proof_revoke', { readOnlyHint: false }],
            ['nimbra_ci_v2_read', { readOnlyHint: true }],
            ['nimbra_ci_v2_receipt', { readOnlyHint: true }],
            ['nimbra_ci_v2_stop', { readOnlyHint: false }],
        ]);

        await control('/control/log/clear', {});
        const id = randomUUID();
        await control('/control/answer', { method: 'POST', path: '/v2/ci/requests/read', status: 200,
            json: { id, status: 'queued' } });
        const read = await client.callTool({ name: 'nimbra_ci_v2_read', arguments: { id } });
        assert.equal(read.isError, undefined, JSON.stringify(read.structuredContent));
        assert.deepEqual(read.structuredContent, { id, status: 'queued' });
        const payloadJson = JSON.stringify({ run: 7, repository: 'example/project' });
        const write = await client.callTool({ name: 'nimbra_ci_v2_observe', arguments: { consentId: id, payloadJson } });
        assert.equal(write.isError, undefined, JSON.stringify(write.structuredContent));

        const sent = (await control('/control/log')).log.filter((e) => e.path.startsWith('/v2/ci/'));
        assert.deepEqual(sent.map((e) => [e.method, e.path, JSON.parse(e.body)]), [
            ['POST', '/v2/ci/requests/read', { id }],
            ['POST', '/v2/ci/requests', { consentId: id, payloadJson }],
        ]);
        for (const entry of sent) {
            assert.ok(entry.headers.some(([name, value]) => name.toLowerCase() === 'authorization' &&
                value.startsWith('Bearer ')));
        }
    } finally {
        await client.close();
    }
});

// The RFC 8785 text of a value made of texts, integers, booleans, null,
// lists and objects with plain keys.
const canonical = (v) => Array.isArray(v) ? `[${v.map(canonical).join(',')}]`
    : v !== null && typeof v === 'object'
        ? `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`
        : JSON.stringify(v);

test('a fresh identity registers its first device, connects, disconnects and connects again', async () => {
    const fresh = join(home, 'fresh');
    mkdirSync(fresh, { mode: 0o700 });
    const init = spawnSync(nimbra, ['init', '--data-dir', fresh], { encoding: 'utf8', env });
    assert.equal(init.status, 0, init.stderr);
    const subjectId = JSON.parse(readFileSync(join(fresh, 'nimbra-id.json'))).id;
    const freshConfig = join(home, 'fresh.json');
    writeFileSync(freshConfig, JSON.stringify({ ...JSON.parse(readFileSync(configFile)), dataDirectory: fresh }));
    const freshRecord = (key) => JSON.parse(readFileSync(
        join(fresh, 'native-v2', 'records', createHash('sha256').update(key).digest('hex') + '.json')));
    await control('/control/log/clear', {});

    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', freshConfig], env,
        stderr: 'inherit' }));
    try {
        const call = async (name) => (await client.callTool({ name, arguments: {} })).structuredContent;
        const connected = await call('nimbra_native_connect');
        assert.equal(connected.connected, true, JSON.stringify(connected));
        assert.equal(connected.connection.subjectId, subjectId);
        assert.equal(connected.connection.scopes.length, 15);
        assert.equal((await call('nimbra_native_status')).connected, true);

        const selection = freshRecord('native-selection:https://service.test');
        assert.equal(selection.revision, 2);
        const device = freshRecord(`device:${subjectId}:${selection.active.deviceId}`);
        assert.equal(device.nativeGenesis, true);

        // The double's chain: one bootstrap event whose hash is checked here again.
        const chain = (await control('/control/state')).controls[subjectId];
        assert.equal(chain.events.length, 1);
        const [event] = chain.events;
        assert.equal(event.kind, 'bootstrap');
        const envelope = { id: event.id, subjectId: event.subject_id, sequence: event.sequence, epoch: event.epoch,
            kind: event.kind, previousEventHash: event.previous_event_hash, payloadText: event.payload_text,
            controllerSignature: event.controller_signature, newDeviceProof: event.new_device_proof,
            signerKeyId: event.signer_key_id, acceptedAt: event.accepted_at };
        assert.equal(event.event_hash, createHash('sha256').update(canonical(envelope)).digest('hex'));
        assert.equal(JSON.parse(event.payload_text).request.newDevice.deviceId, selection.active.deviceId);

        for (let i = 0; i < 2; i++)
            assert.deepEqual(await call('nimbra_native_disconnect'), { connected: false, remoteBindingRevoked: false });
        assert.equal((await call('nimbra_native_status')).connected, false);
        const again = await call('nimbra_native_connect');
        assert.equal(again.connected, true, JSON.stringify(again));
        assert.equal(freshRecord('native-selection:https://service.test').revision, 5);
        assert.equal((await log()).filter((l) => l === 'POST /v2/identity/control/commit').length, 1);
    } finally {
        await client.close();
    }
});

test('a project preferences save is sent only after a yes, and only under the scope the person saw', async () => {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable, elicitation: {} } });
    let answer = 'decline';
    let meanwhile = () => {};
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        meanwhile();
        return answer === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: answer };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const selection = readFileSync(recordPath('native-selection:https://service.test'));
    try {
        const projectId = randomUUID();
        const savePath = `/v2/projects/${projectId}/preferences/save`;
        const saves = async () => (await control('/control/log')).log.filter((e) => e.path === savePath);
        const save = (preferences) => client.callTool({ name: 'nimbra_project_v2_preferences_save',
            arguments: { projectId, expectedRevision: 2, preferences } });
        await control('/control/log/clear', {});

        const declined = await save(null);
        assert.deepEqual(declined.structuredContent, { state: 'declined', sideEffect: false });
        assert.equal(asked.length, 1);
        assert.match(asked[0], /^保存这个项目的发现偏好。/);
        assert.deepEqual(await saves(), []);

        answer = 'accept';
        const preferences = { enabled: true, purposes: ['reuse'], functions: [' review '] };
        const accepted = await save(preferences);
        assert.equal(accepted.isError, undefined, JSON.stringify(accepted.structuredContent));
        const sent = await saves();
        assert.deepEqual(sent.map((e) => [e.method, JSON.parse(e.body)]), [['POST', {
            expectedRevision: 2,
            preferences: { enabled: true, purposes: ['reuse'], functions: ['review'], temporary: null },
        }]]);

        // The selection moves on while the person is asked.
        await control('/control/log/clear', {});
        meanwhile = () => writeRecord('native-selection:https://service.test',
            { ...JSON.parse(selection), revision: 2 });
        const moved = await save(null);
        assert.equal(moved.isError, true);
        assert.deepEqual(moved.structuredContent, { error: 'native_choice_binding_changed' });
        assert.deepEqual(await saves(), []);
    } finally {
        writeFileSync(recordPath('native-selection:https://service.test'), selection, { mode: 0o600 });
        await client.close();
    }
});

test('a chat send whose answer is lost is settled by sending the same content once', async () => {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    try {
        const roomId = randomUUID();
        const clientMessageId = randomUUID();
        const agentGrantId = randomUUID();
        const sendPath = `/v2/chat/rooms/${roomId}/send`;
        await control('/control/chat/room', { roomId, title: 'Launch' });
        await control('/control/fault', { method: 'POST', path: sendPath, apply: true, drop: true });
        const message = (text) => ({ roomId, clientMessageId, agentGrantId, text });
        const lost = await client.callTool({ name: 'nimbra_chat_send', arguments: message('hello') });
        assert.equal(lost.isError, true);
        assert.deepEqual(lost.structuredContent,
            { error: 'native_request_transport_failed', mayNeedReceiptReconciliation: true });
        await control('/control/faults/clear', {});
        const sent = (await control('/control/state')).chat.sent.filter((s) => s.roomId === roomId);
        assert.equal(sent.length, 1);

        const pending = await client.callTool({ name: 'nimbra_chat_pending_sends', arguments: { roomId } });
        assert.deepEqual(pending.structuredContent,
            { roomId, items: [{ clientMessageId, requestHash: sent[0].requestHash, state: 'unknown' }] });

        await control('/control/log/clear', {});
        const changed = await client.callTool({ name: 'nimbra_chat_send', arguments: message('hello, world') });
        assert.equal(changed.structuredContent.error, 'native_chat_original_message_changed');
        assert.deepEqual(await log(), []);

        const again = await client.callTool({ name: 'nimbra_chat_send', arguments: message('hello') });
        assert.equal(again.isError, undefined, JSON.stringify(again.structuredContent));
        assert.equal(again.structuredContent.messageId, sent[0].messageId);
        const settled = await client.callTool({ name: 'nimbra_chat_pending_sends', arguments: { roomId } });
        assert.deepEqual(settled.structuredContent, { roomId, items: [] });
        assert.equal((await control('/control/state')).chat.sent.filter((s) => s.roomId === roomId).length, 1);
    } finally {
        await client.close();
    }
});

test('profile names are read per identity, repeats dropped, each row with its own failure', async () => {
    const id = (n) => `XQID${'A'.repeat(28 - String(n).length)}${n}`;
    await control('/control/state', { profiles: {
        [id(1)]: { json: { selfDeclared: { displayName: '  Ada\u3000' }, selfDeclaredReadExpiresAt: '2027-01-01T00:00:00Z' } },
        [id(2)]: { status: 403, json: { error: 'profile_hidden' } },
        [id(3)]: { json: { selfDeclared: { displayName: 'x'.repeat(1100 * 1024) } } },
        [id(4)]: { json: { selfDeclared: { displayName: ' ' } } },
    } });
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    try {
        await control('/control/log/clear', {});
        const names = await client.callTool({ name: 'nimbra_profile_names',
            arguments: { subjectIds: [id(1), id(2), id(3), id(1), id(4), id(5)] } });
        assert.equal(names.isError, undefined, JSON.stringify(names.structuredContent));
        const items = names.structuredContent.items;
        assert.deepEqual(items.map((row) => row.subjectId), [id(1), id(2), id(3), id(4), id(5)]);
        assert.deepEqual(items[0], { subjectId: id(1), displayName: 'Ada', readExpiresAt: '2027-01-01T00:00:00Z' });
        assert.deepEqual(items[1], { subjectId: id(2), displayName: null, error: 'profile_hidden' });
        // An answer above the size limit is no answer.
        assert.equal(items[2].displayName, null);
        assert.equal(typeof items[2].error, 'string');
        assert.deepEqual(items[3], { subjectId: id(4), displayName: null });
        assert.deepEqual(items[4], { subjectId: id(5), displayName: null });
        assert.equal((await log()).filter((line) => line === 'POST /v1/history/query').length, 5);

        const tooMany = await client.callTool({ name: 'nimbra_profile_names',
            arguments: { subjectIds: Array.from({ length: 21 }, (_, n) => id(n + 1)) } });
        assert.equal(tooMany.isError, true);
        assert.deepEqual(tooMany.structuredContent, { error: 'profile_names_input_invalid' });
    } finally {
        await client.close();
    }
});

test('inbox settings are saved only after a yes, with every setting filled in', async () => {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable, elicitation: {} } });
    let answer = 'decline';
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return answer === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: answer };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    try {
        const saves = async () => (await control('/control/log')).log.filter((e) => e.path === '/v2/notifications/options/save');
        await control('/control/log/clear', {});
        const declined = await client.callTool({ name: 'nimbra_inbox_options_save',
            arguments: { expectedRevision: 3, settings: {} } });
        assert.deepEqual(declined.structuredContent, { state: 'declined', sideEffect: false });
        assert.match(asked[0], /^保存下列消息的静音与屏蔽设置。/);
        assert.deepEqual(await saves(), []);

        answer = 'accept';
        const settings = { rooms: false, tasks: false, mutedRoomIds: [randomUUID()],
            blockedSubjectIds: ['XQID0123456789ABCDEFGHJKMNPQRSTV'],
            roomBlocks: [{ roomId: randomUUID(), subjectId: 'XQID0123456789ABCDEFGHJKMNPQRSTV' }] };
        const accepted = await client.callTool({ name: 'nimbra_inbox_options_save',
            arguments: { expectedRevision: 3, settings } });
        assert.equal(accepted.isError, undefined, JSON.stringify(accepted.structuredContent));
        assert.deepEqual((await saves()).map((e) => JSON.parse(e.body)), [{ expectedRevision: 3, settings }]);
        assert.equal(asked.length, 2);
    } finally {
        await client.close();
    }
});

test('a reading bookmark whose command answer is lost is saved exactly once', async () => {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    try {
        const reference = { kind: 'chat-message', roomId: randomUUID(), messageId: randomUUID() };
        const set = (saved) => client.callTool({ name: 'nimbra_bookmark_set', arguments: { reference, saved } });
        const commands = async () => (await control('/control/log')).log
            .filter((e) => e.path === '/v2/reading-bookmarks/command').map((e) => e.body);
        await control('/control/log/clear', {});
        await control('/control/fault', { method: 'POST', path: '/v2/reading-bookmarks/command', status: 503,
            json: { error: 'service_unavailable' }, times: 1 });
        const lost = await set(true);
        assert.equal(lost.isError, true);
        assert.deepEqual(lost.structuredContent, { error: 'service_unavailable' });
        const settled = await set(true);
        assert.equal(settled.isError, undefined, JSON.stringify(settled.structuredContent));
        assert.equal(settled.structuredContent.state, 'acknowledged');
        assert.equal(settled.structuredContent.reconciled, true);
        assert.equal(settled.structuredContent.bookmark.saved, true);
        const sent = await commands();
        assert.equal(sent.length, 2);
        assert.equal(sent[0], sent[1]);
        const again = await set(true);
        assert.deepEqual(Object.keys(again.structuredContent).sort(), ['bookmark', 'state']);
        assert.equal((await commands()).length, 2);
    } finally {
        await client.close();
    }
});

test('a person lists the devices, removes one after a yes, and settles a lost answer by its receipt', async () => {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const dir = join(home, 'devices');
    mkdirSync(dir, { mode: 0o700 });
    const init = spawnSync(nimbra, ['init', '--data-dir', dir], { encoding: 'utf8', env });
    assert.equal(init.status, 0, init.stderr);
    const subjectId = JSON.parse(readFileSync(join(dir, 'nimbra-id.json'))).id;
    const devicesConfig = join(home, 'devices.json');
    writeFileSync(devicesConfig, JSON.stringify({ ...JSON.parse(readFileSync(configFile)), dataDirectory: dir }));

    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable, elicitation: {} } });
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return { action: 'accept', content: { confirm: true } };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', devicesConfig],
        env, stderr: 'inherit' }));
    try {
        const call = async (name, args = {}) => client.callTool({ name, arguments: args });
        const connected = (await call('nimbra_native_connect')).structuredContent;
        assert.equal(connected.connected, true, JSON.stringify(connected));
        const self = connected.connection.deviceId ??
            JSON.parse(readFileSync(join(dir, 'native-v2', 'records', createHash('sha256')
                .update('native-selection:https://service.test').digest('hex') + '.json'))).active.deviceId;
        const signer = readFileSync(join(dir, 'nimbra-id-private-key.pem'), 'utf8');
        const authorize = async () => (await control('/control/authorize-device',
            { subjectId, signerPrivateKeyPem: signer, scopes: ['manage-identity'] })).deviceId;
        const commits = async () => (await log()).filter((l) => l === 'POST /v2/identity/control/commit').length;
        const other = await authorize();

        const list = (await call('nimbra_identity_device_native_read', { action: 'list' })).structuredContent;
        assert.deepEqual(list.devices.map((d) => [d.deviceId, d.currentDevice, d.canRevoke]),
            [[self, true, true], [other, false, true]]);
        assert.equal(list.identityMeaning, 'device-control-only; no-professional-qualification-or-data-recovery');

        // Prepare and confirm: the person is asked once, one commit, the device is gone from the chain.
        await control('/control/log/clear', {});
        const prepared = (await call('nimbra_identity_device_native_prepare_revoke', { deviceId: other }))
            .structuredContent;
        assert.equal(prepared.signed, false, JSON.stringify(prepared));
        assert.equal(asked.length, 0);
        const confirmed = await call('nimbra_identity_device_native_confirm', { previewId: prepared.previewId });
        assert.equal(confirmed.isError, undefined, JSON.stringify(confirmed.structuredContent));
        assert.equal(confirmed.structuredContent.receipt.state, 'committed');
        assert.equal(asked.length, 1);
        assert.match(asked[0], /^移除下列设备的访问权限。/);
        assert.equal(await commits(), 1);
        let chain = (await control('/control/state')).controls[subjectId];
        assert.equal(chain.events.at(-1).kind, 'revoke-device');
        assert.equal(chain.devices.find((d) => d.device_id === other).status, 'revoked');
        const pending = (await call('nimbra_identity_device_native_read', { action: 'pending' })).structuredContent;
        assert.equal(pending.active, null);
        assert.equal(pending.history[0].state, 'committed');
        // The same preview again.
        const again = await call('nimbra_identity_device_native_confirm', { previewId: prepared.previewId });
        assert.equal(again.structuredContent.error, 'device_management_native_preview_expired_or_unavailable');
        assert.equal(again.structuredContent.recoverWith, 'nimbra_identity_device_native_read');

        // The service applies the commit but the answer is lost: settled by its receipt, never sent twice.
        const third = await authorize();
        await control('/control/log/clear', {});
        const second = (await call('nimbra_identity_device_native_prepare_revoke', { deviceId: third }))
            .structuredContent;
        await control('/control/fault', { method: 'POST', path: '/v2/identity/control/commit', apply: true, drop: true,
            times: 1 });
        const lost = await call('nimbra_identity_device_native_confirm', { previewId: second.previewId });
        assert.equal(lost.isError, true);
        const open = (await call('nimbra_identity_device_native_read', { action: 'pending' })).structuredContent;
        assert.equal(open.active.state, 'result-unknown');
        const settled = (await call('nimbra_identity_device_native_read',
            { action: 'reconcile', operationId: second.operationId })).structuredContent;
        assert.equal(settled.receipt.state, 'committed', JSON.stringify(settled));
        assert.equal(await commits(), 1);
        assert.equal((await log()).filter((l) => l === 'POST /v2/identity/control/status').length, 1);

        // Stopping before anything was committed closes the operation here.
        const fourth = await authorize();
        const third2 = (await call('nimbra_identity_device_native_prepare_revoke', { deviceId: fourth }))
            .structuredContent;
        const stopped = await call('nimbra_identity_device_native_stop_retry', { operationId: third2.operationId });
        assert.equal(stopped.isError, undefined, JSON.stringify(stopped.structuredContent));
        assert.equal(stopped.structuredContent.localRetryStopped, true);
        assert.match(asked.at(-1), /^停止等待这次设备操作。/);
        const history = (await call('nimbra_identity_device_native_read', { action: 'pending' })).structuredContent;
        assert.equal(history.active, null);
        assert.equal(history.history[0].state, 'stopped-local');

        // With the other devices gone, this device is the last manager.
        const removeFourth = (await call('nimbra_identity_device_native_prepare_revoke', { deviceId: fourth }))
            .structuredContent;
        assert.equal((await call('nimbra_identity_device_native_confirm', { previewId: removeFourth.previewId }))
            .structuredContent.receipt.state, 'committed');
        const last = await call('nimbra_identity_device_native_prepare_revoke', { deviceId: self });
        assert.equal(last.structuredContent.error, 'identity_last_controller');
        chain = (await control('/control/state')).controls[subjectId];
        assert.deepEqual(chain.devices.filter((d) => d.status === 'active').map((d) => d.device_id), [self]);
    } finally {
        await client.close();
    }
});

test('a device handoff moves the identity to an empty directory, each step after a yes', async () => {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    // A: a fresh identity, connected through first use.
    const dirA = join(home, 'handoff-a');
    const dirB = join(home, 'handoff-b');
    mkdirSync(dirA, { mode: 0o700 });
    mkdirSync(dirB, { mode: 0o700 });
    const init = spawnSync(nimbra, ['init', '--data-dir', dirA], { encoding: 'utf8', env });
    assert.equal(init.status, 0, init.stderr);
    const subjectId = JSON.parse(readFileSync(join(dirA, 'nimbra-id.json'))).id;
    const base = JSON.parse(readFileSync(configFile));
    const configA = join(home, 'handoff-a.json');
    const configB = join(home, 'handoff-b.json');
    writeFileSync(configA, JSON.stringify({ ...base, dataDirectory: dirA }));
    writeFileSync(configB, JSON.stringify({ ...base, dataDirectory: dirB }));
    const recordIn = (dir, key) => JSON.parse(readFileSync(
        join(dir, 'native-v2', 'records', createHash('sha256').update(key).digest('hex') + '.json')));

    const asked = [];
    let answer = 'accept';
    const open = async (config) => {
        const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable, elicitation: {} } });
        client.setRequestHandler(ElicitRequestSchema, async (request) => {
            asked.push(request.params.message);
            return answer === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: answer };
        });
        await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', config], env,
            stderr: 'inherit' }));
        return client;
    };
    const a = await open(configA);
    const b = await open(configB);
    const call = async (client, name, args) => client.callTool({ name, arguments: args });
    try {
        const connected = await call(a, 'nimbra_native_connect', {});
        assert.equal(connected.structuredContent.connected, true, JSON.stringify(connected.structuredContent));

        // Arguments outside the schemas are refused before anyone is asked.
        for (const [name, args] of [['nimbra_device_pending', { x: 1 }],
            ['nimbra_device_offer', { subjectId: subjectId.toLowerCase() }],
            ['nimbra_device_offer', { subjectId: subjectId + 'A' }],
            ['nimbra_device_accept', { approval: '' }],
            ['nimbra_device_accept', { approval: ' '.repeat(24001) }]]) {
            const refused = await call(b, name, args);
            assert.deepEqual(refused.structuredContent, { error: 'device_handoff_input_invalid' }, name);
        }
        const none = await call(b, 'nimbra_device_pending', {});
        assert.equal(none.isError, undefined);
        assert.deepEqual(none.structuredContent, { value: null });
        assert.deepEqual((await call(b, 'nimbra_device_cancel',
            { operationId: '00000000-0000-0000-0000-000000000000' })).structuredContent,
        { error: 'device_request_not_owned' });
        assert.deepEqual(asked, []);

        await control('/control/log/clear', {});
        const offered = await call(b, 'nimbra_device_offer', { subjectId });
        assert.equal(offered.isError, undefined, JSON.stringify(offered.structuredContent));
        assert.equal(asked.length, 1);
        assert.ok(asked[0].startsWith(`为现有澄屿身份 ${subjectId} 在本机创建一个新的设备公钥请求。\n`), asked[0]);
        const offer = offered.structuredContent;
        assert.equal(offer.type, 'nimbra-device-request');
        const offerText = JSON.stringify(offer);

        const approved = await call(a, 'nimbra_device_approve', { offer: offerText });
        assert.equal(approved.isError, undefined, JSON.stringify(approved.structuredContent));
        assert.equal(asked.length, 2);
        assert.ok(asked[1].startsWith('允许下列新设备使用此澄屿身份。当前设备和资料保留。'), asked[1]);
        const approvalText = JSON.stringify(approved.structuredContent);
        assert.ok(!approvalText.includes('PRIVATE KEY'));

        // Tampered approvals: their codes, and nobody is asked.
        const approval = approved.structuredContent;
        const foreign = approvalText.replace(approval.controllerSignature,
            approval.controllerSignature.slice(0, -4) + (approval.controllerSignature.endsWith('AAAA') ? 'BBBB' : 'AAAA'));
        const challenge = JSON.parse(approval.challenge);
        const changedChallenge = JSON.stringify({ ...approval,
            challenge: JSON.stringify({ ...challenge, expiresAt: challenge.expiresAt - 1 }) });
        for (const [text, code] of [
            [approvalText.slice(0, -1) + ',"note":"PRIVATE KEY"}', 'device_handoff_private_material'],
            ['{"a":1}{"b":2}', 'device_handoff_invalid'],
            [JSON.stringify({ ...approval, version: 2 }), 'device_approval_invalid'],
            [changedChallenge, 'device_approval_signature_invalid'],
            [foreign, 'device_approval_signature_invalid'],
        ]) {
            const refused = await call(b, 'nimbra_device_accept', { approval: text });
            assert.deepEqual(refused.structuredContent, { error: code });
        }
        assert.equal(asked.length, 2);
        // Exactly 24,000 units pass the screen and reach the person, who declines.
        answer = 'decline';
        const padded = await call(b, 'nimbra_device_accept', { approval: approvalText.padEnd(24000, ' ') });
        assert.deepEqual(padded.structuredContent, { state: 'declined', sideEffect: false });
        assert.equal(asked.length, 3);
        answer = 'accept';

        const accepted = await call(b, 'nimbra_device_accept', { approval: approvalText });
        assert.equal(accepted.isError, undefined, JSON.stringify(accepted.structuredContent));
        assert.ok(asked[3].startsWith('在这台设备上接续下列澄屿身份。'), asked[3]);
        const result = accepted.structuredContent;
        assert.equal(result.activated, true);
        assert.equal(result.connectionRequired, true);
        assert.deepEqual(result.identity, { subjectId, deviceId: offer.deviceId });
        const selected = recordIn(dirB, 'native-selection:https://service.test');
        assert.equal(selected.active.subjectId, subjectId);
        assert.equal(selected.active.deviceId, offer.deviceId);
        const chain = (await control('/control/state')).controls[subjectId];
        assert.deepEqual(chain.events.map((e) => e.kind), ['bootstrap', 'authorize-device']);
        assert.equal(JSON.parse(chain.events[1].payload_text).request.newDevice.deviceId, offer.deviceId);

        const again = await call(b, 'nimbra_device_accept', { approval: approvalText });
        assert.equal(again.isError, undefined, JSON.stringify(again.structuredContent));
        assert.equal(again.structuredContent.alreadyActivated, true);
        assert.equal((await log()).filter((l) => l === 'POST /v2/identity/control/commit').length, 1);
        const pending = await call(b, 'nimbra_device_pending', {});
        assert.equal(pending.structuredContent.state, 'committed');
        assert.equal(pending.structuredContent.operationId, offer.operationId);

        // A subject the schema admits but no identity number can be is refused after the question.
        const before = asked.length;
        const odd = await call(b, 'nimbra_device_offer', { subjectId: 'XQID9' + 'A'.repeat(27) });
        assert.deepEqual(odd.structuredContent, { error: 'device_request_confirmation_required' });
        assert.equal(asked.length, before + 1);
    } finally {
        await a.close();
        await b.close();
    }
});

test('a consent is signed after the person says yes, and a retry after a lost answer reads only its receipt', async () => {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable, elicitation: {} } });
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return { action: 'accept', content: { confirm: true } };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    try {
        const payloadJson = '{"displayName":"Ada","bio":"Builds\u2028things"}';
        const args = (requestId) => ({ requestId, action: 'profile.publish', objectId: 'profile', payloadJson });
        const first = randomUUID();
        await control('/control/log/clear', {});
        const accepted = await client.callTool({ name: 'nimbra_native_authorize', arguments: args(first) });
        assert.equal(accepted.isError, undefined, JSON.stringify(accepted.structuredContent));
        assert.deepEqual(accepted.structuredContent, { consentId: first, payloadJson, requestId: first, state: 'active' });
        assert.equal(asked.length, 1);
        // What the double accepted: the signed intent with its type, field list, purpose, policy and lifetime.
        const sent = (await control('/control/log')).log.filter((e) => e.path === '/v1/consents');
        assert.equal(sent.length, 1);
        const [header, payload] = JSON.parse(sent[0].body).signedIntent.split('.')
            .slice(0, 2).map((part) => JSON.parse(Buffer.from(part, 'base64url').toString('utf8')));
        assert.deepEqual(header, { alg: 'Ed25519', typ: 'nimbra-consent+jws' });
        assert.deepEqual(payload.fields, ['displayName', 'bio']);
        assert.equal(payload.purpose, 'operational');
        assert.equal(payload.policyVersion, '0.1');
        assert.equal(payload.expiresAt - payload.issuedAt, 2591900);
        assert.equal(payload.payloadHash, createHash('sha256').update(payloadJson).digest('hex'));

        // The service applies the next submission and the answer is lost.
        const second = randomUUID();
        await control('/control/fault', { method: 'POST', path: '/v1/consents', apply: true, drop: true, times: 1 });
        const lost = await client.callTool({ name: 'nimbra_native_authorize', arguments: args(second) });
        assert.equal(lost.isError, true);
        assert.equal(asked.length, 2);
        await control('/control/log/clear', {});
        const settled = await client.callTool({ name: 'nimbra_native_authorize', arguments: args(second) });
        assert.deepEqual(settled.structuredContent, { consentId: second, payloadJson, requestId: second, state: 'active' });
        assert.equal(asked.length, 2);
        assert.deepEqual(await log(), ['POST /v2/consents/receipt']);

        const refused = await client.callTool({ name: 'nimbra_native_authorize',
            arguments: { ...args(randomUUID()), payloadJson: '[]' } });
        assert.deepEqual(refused.structuredContent, { error: 'native_server_proof_invalid' });
        assert.equal(asked.length, 2);
    } finally {
        await client.close();
    }
});

test('nimbra_open starts the desktop opener of the service with the URL as its one argument', async () => {
    const argvFile = join(home, 'opener-argv');
    writeFileSync(join(home, 'bin', 'xdg-open'),
        `#!/bin/sh\nprintf '%s\\n' "$#" "$@" > ${argvFile}.tmp && /bin/mv ${argvFile}.tmp ${argvFile}\n`, { mode: 0o755 });
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile],
        env: { ...env, PATH: `${join(home, 'bin')}:/usr/bin:/bin` }, stderr: 'inherit' }));
    try {
        const opened = await client.callTool({ name: 'nimbra_open', arguments: {
            object: { kind: 'community', topic: 'arts', query: '  a b*~ $(touch pwned)  ' },
            origin: { host: 'e2e', workRef: 'local reference' } } });
        assert.equal(opened.isError, undefined, JSON.stringify(opened.structuredContent));
        const url = 'https://www.service.test/app/community?topic=arts&q=a+b*%7E+%24%28touch+pwned%29';
        assert.equal(opened.structuredContent.url, url);
        assert.equal(opened.structuredContent.state, 'launch-requested');
        // The opener is started and never waited for; it moves its record into place when done.
        let recorded = '';
        await eventually(async () => {
            try { recorded = readFileSync(argvFile, 'utf8'); } catch { /* not yet */ }
            return recorded !== '';
        }, 'the opener recorded its arguments');
        assert.equal(recorded, `1\n${url}\n`);

        const back = await client.callTool({ name: 'nimbra_return',
            arguments: { navigationId: opened.structuredContent.navigationId } });
        assert.equal(back.structuredContent.state, 'navigation-only');
        assert.deepEqual(back.structuredContent.origin, { host: 'e2e', workRef: 'local reference' });
    } finally {
        await client.close();
    }
});

test('a recovery code set on one machine takes the identity over on another, only through the page', async () => {
    const chromiumPath = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((path) => existsSync(path));
    assert.ok(chromiumPath, 'chromium is not installed (run scripts/install-deps)');
    const puppeteer = (await import('puppeteer-core')).default;
    const machine = (name) => {
        const dir = join(home, name);
        mkdirSync(dir, { mode: 0o700 });
        const init = spawnSync(nimbra, ['init', '--data-dir', dir], { encoding: 'utf8', env });
        assert.equal(init.status, 0, init.stderr);
        const config = join(home, `${name}.json`);
        writeFileSync(config, JSON.stringify({ ...JSON.parse(readFileSync(configFile)), dataDirectory: dir }));
        return { dir, config, subjectId: JSON.parse(readFileSync(join(dir, 'nimbra-id.json'))).id };
    };
    const results = [];
    const open = async (config) => {
        const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
        await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', config], env,
            stderr: 'inherit' }));
        const call = async (name, args = {}) => {
            const r = await client.callTool({ name, arguments: args });
            results.push(JSON.stringify(r));
            return r.structuredContent;
        };
        return { client, call };
    };
    const browser = await launchChromium(puppeteer, chromiumPath, { env, home });
    const a = machine('recovery-a');
    const b = machine('recovery-b');
    const hostA = await open(a.config);
    const hostB = await open(b.config);
    try {
        const page = await browser.newPage();
        const press = async (action) => {
            await Promise.all([page.waitForNavigation(), page.click(`button[value="${action}"]`)]);
            return page.$eval('body', (body) => body.innerText);
        };
        assert.equal((await hostA.call('nimbra_native_connect')).connected, true);
        const set = await hostA.call('nimbra_identity_recovery', { action: 'set' });
        assert.deepEqual(Object.keys(set).sort(),
            ['expiresAt', 'recoveryCodeReturned', 'reviewSurface', 'sideEffect', 'state', 'url']);
        assert.equal(set.state, 'user-choice-needs-browser');
        assert.equal(set.recoveryCodeReturned, false);
        assert.ok(Math.abs(set.expiresAt - (Date.now() + 600_000)) < 30_000);
        assert.match(set.url,
            /^http:\/\/127\.0\.0\.1:\d+\/identity-recovery\/[0-9a-f]{48}\?token=[A-Za-z0-9_-]{43}$/);
        const setPath = set.url.slice(0, set.url.indexOf('?'));
        await page.setViewport({ width: 1280, height: 800 });
        const first = await page.goto(set.url);
        assert.equal(first.status(), 200);
        assert.equal(await page.title(), '澄屿 · 身份恢复');
        // The address bar still holds the spent token: a reload works with the cookie.
        assert.equal((await page.reload()).status(), 200);
        assert.match(await page.$eval('body', (body) => body.innerText), /准备恢复码/);
        // Another browser with the same address gets nothing.
        const elsewhere = await browser.createBrowserContext();
        try {
            const other = await elsewhere.newPage();
            const replayed = await other.goto(set.url);
            assert.equal(replayed.status(), 403);
            assert.equal(replayed.headers()['x-nimbra-refusal'], 'native_review_local_secret_replayed');
            const bare = await other.goto(setPath);
            assert.equal(bare.status(), 403);
            assert.equal(bare.headers()['x-nimbra-refusal'], 'native_review_local_secret_required');
        } finally {
            await elsewhere.close();
        }
        await press('prepare');
        const code = await page.$eval('#code', (el) => el.textContent);
        assert.match(code, new RegExp(`^nimbra-recovery-v1:${a.subjectId}:[A-Za-z0-9_-]{43}$`));
        // Each step ends on the page's own address: a reload shows the stage again.
        assert.equal(page.url(), setPath);
        const prepared = await page.reload();
        assert.equal(prepared.status(), 200);
        assert.equal(await page.title(), '澄屿 · 身份恢复');
        assert.equal(await page.$eval('#code', (el) => el.textContent), code);
        // The service takes the registration but its answer is lost: the page
        // asks again, finds it waiting, and continues only on the person's word.
        await control('/control/fault', { method: 'POST', path: '/v2/identity/control/commit', drop: true, times: 1 });
        assert.match(await press('saved'), /结果暂不明；请再次核对原操作，不会自动重发。/);
        assert.equal(await page.$eval('#code', (el) => el.textContent), code);
        assert.match(await press('saved'), /恢复尚需继续，请确认是否继续。/);
        await page.reload();
        assert.match(await page.$eval('body', (body) => body.innerText), /恢复尚需继续，请确认是否继续。/);
        assert.match(await press('retry'), /请核对并完成保存声明。/);
        assert.equal(await page.$eval('#code', (el) => el.textContent), code);
        assert.match(await press('saved'), /恢复码已登记。原身份和资料保持不变。/);
        await page.reload();
        assert.match(await page.$eval('body', (body) => body.innerText), /可关闭此页面。/);

        // Nothing to resume on B: the page starts a recovery, and a wrong code
        // leaves it asking for the code.
        const resume = await hostB.call('nimbra_identity_recovery', { action: 'resume' });
        await page.goto(resume.url);
        assert.match(await page.$eval('body', (body) => body.innerText), /当前没有可继续的恢复。/);
        assert.match(await press('start-recovery'), /原恢复码/);
        await page.type('textarea[name="code"]', 'nimbra-recovery-v1:not-a-code');
        assert.match(await press('recover'), /恢复码无效、已用过，或当前服务不可用。/);
        await page.reload();
        assert.equal(await page.$eval('textarea[name="code"]', (el) => el.value), '');

        // The other machine, holding an identity of its own, recovers A's.
        const recover = await hostB.call('nimbra_identity_recovery', { action: 'recover' });
        await page.goto(recover.url);
        await page.reload();
        // The code field keeps within its column.
        const [field, column] = await page.$eval('textarea[name="code"]',
            (el) => [el.getBoundingClientRect().right, el.parentElement.getBoundingClientRect().right]);
        assert.ok(field <= column, `the code field ends at ${field}, its column at ${column}`);
        await page.type('textarea[name="code"]', code);
        await press('recover');
        // A reload neither sends the typed code again nor loses the page.
        const recovers = (await log()).filter((l) => l === 'POST /v2/identity/control/commit').length;
        await page.reload();
        assert.equal(await page.title(), '澄屿 · 身份恢复');
        assert.equal((await log()).filter((l) => l === 'POST /v2/identity/control/commit').length, recovers);
        const next = await page.$eval('#code', (el) => el.textContent);
        assert.match(next, new RegExp(`^nimbra-recovery-v1:${a.subjectId}:`));
        assert.notEqual(next, code);
        assert.match(await press('saved'), /恢复及保存声明已完成；连接需要另行确认。/);

        const record = (dir, key) => JSON.parse(readFileSync(
            join(dir, 'native-v2', 'records', createHash('sha256').update(key).digest('hex') + '.json')));
        const selection = record(b.dir, 'native-selection:https://service.test');
        assert.equal(selection.active.subjectId, a.subjectId);
        assert.equal(selection.permission.enabled, false);
        const chain = (await control('/control/state')).controls[a.subjectId];
        assert.deepEqual(chain.events.map((e) => e.kind),
            ['bootstrap', 'set-recovery', 'recover', 'declare-recovery-saved']);
        assert.deepEqual(chain.devices.map((d) => d.device_id), [selection.active.deviceId]);
        const status = await hostB.call('nimbra_native_status');
        assert.equal(status.connected, false);

        // Neither code is in a tool result, a file under the home (records,
        // keys, logs) or anything the service received.
        const files = [];
        const walk = (dir) => {
            for (const entry of readdirSync(dir, { withFileTypes: true })) {
                const path = join(dir, entry.name);
                if (entry.isDirectory()) walk(path);
                else if (entry.isFile()) files.push(readFileSync(path, 'latin1'));
            }
        };
        walk(home);
        const sent = JSON.stringify(await control('/control/log'));
        for (const text of [code, next]) {
            const seed = text.slice(text.lastIndexOf(':') + 1);
            assert.ok(!results.some((r) => r.includes(seed)));
            assert.ok(!files.some((f) => f.includes(seed)));
            assert.ok(!sent.includes(seed));
        }
        // Nor is a page's one-time token in any file or anything the service received.
        for (const url of [set.url, recover.url]) {
            const token = url.slice(url.indexOf('?token=') + 7);
            assert.ok(!files.some((f) => f.includes(token)));
            assert.ok(!sent.includes(token));
        }
    } finally {
        await browser.close();
        await hostA.client.close();
        await hostB.client.close();
    }
});

test('the extended reviewed writes: the willingness lines, the deletion named, refusals before the question', async () => {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable, elicitation: {} } });
    let answer = 'decline';
    let meanwhile = () => {};
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        meanwhile();
        return answer === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: answer };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const selection = readFileSync(recordPath('native-selection:https://service.test'));
    try {
        const sentTo = async (path) => (await control('/control/log')).log.filter((e) => e.path === path);
        const willingness = '/v1/discovery/preferences/save';
        const save = (preferences) => client.callTool({ name: 'nimbra_discovery_preferences_save',
            arguments: { expectedRevision: 3, preferences } });
        await control('/control/log/clear', {});

        const declined = await save({ enabled: true, functions: [' review '] });
        assert.deepEqual(declined.structuredContent, { state: 'declined', sideEffect: false });
        assert.equal(asked.length, 1);
        assert.ok(asked[0].startsWith([
            '本人设置发现与联系意愿', `澄屿身份：${subject}`, '服务：https://service.test', '状态：开启', '用途：交流',
            '功能标签：review', '临时状态：无', '此设置不会自动联系他人或上传原件。'].join('\n')), asked[0]);
        assert.deepEqual(await sentTo(willingness), []);

        answer = 'accept';
        const accepted = await save({ enabled: true, functions: [' review '] });
        assert.equal(accepted.isError, undefined, JSON.stringify(accepted.structuredContent));
        assert.deepEqual((await sentTo(willingness)).map((e) => e.body), [
            '{"expectedRevision":3,"preferences":{"enabled":true,"functions":["review"],"purposes":["conversation"],"temporary":null}}']);

        // A choice preferences save the service would refuse is never asked about.
        const before = asked.length;
        const refused = await client.callTool({ name: 'nimbra_choice_preferences_save',
            arguments: { endpoint: 'https://service.test', expectedRevision: 0, enabled: true, snapshotIds: [] } });
        assert.equal(refused.isError, true);
        assert.deepEqual(refused.structuredContent, { error: 'invalid_choice_snapshot_request' });
        assert.equal(asked.length, before);

        // The deletion is asked as a deletion, and sent after the yes.
        const snapshotId = randomUUID();
        const deleted = await client.callTool({ name: 'nimbra_choice_delete',
            arguments: { snapshotId, expectedRevision: 1 } });
        assert.equal(deleted.isError, undefined, JSON.stringify(deleted.structuredContent));
        assert.match(asked.at(-1), /^删除所选的选择记录。/);
        assert.equal((await sentTo('/v2/choice-snapshots/delete')).length, 1);

        // The selection moves on while the person is asked.
        await control('/control/log/clear', {});
        meanwhile = () => writeRecord('native-selection:https://service.test',
            { ...JSON.parse(selection), revision: 2 });
        const moved = await client.callTool({ name: 'nimbra_choice_delete', arguments: { snapshotId, expectedRevision: 2 } });
        assert.equal(moved.isError, true);
        assert.deepEqual(moved.structuredContent, { error: 'native_choice_binding_changed' });
        assert.deepEqual(await sentTo('/v2/choice-snapshots/delete'), []);
    } finally {
        writeFileSync(recordPath('native-selection:https://service.test'), selection, { mode: 0o600 });
        await client.close();
    }
});

// What a host's client lists at start, and the one step by which its model
// reaches a tool outside it: VS Code's Copilot refuses more than 128 tools,
// Cursor takes 40, and a client nobody knows could be either.
test('VS Code, Cursor and an unknown client each list a start set within their limits and reach any tool in one step', async () => {
    const { ToolListChangedNotificationSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const ui = { 'io.modelcontextprotocol/ui': { mimeTypes: ['text/html;profile=mcp-app'] } };
    const outside = 'nimbra_host_notifications_status';
    const hosts = [
        { info: { name: 'Visual Studio Code', version: '1.109.0' }, most: 80, localWork: true,
            capabilities: { roots: { listChanged: true }, sampling: {}, elicitation: { form: {}, url: {} }, extensions: ui } },
        { info: { name: 'cursor-vscode', version: '1.0.0' }, most: 32, localWork: false, capabilities: { roots: {} } },
        { info: { name: 'an-agent-nobody-knows', version: '0.0.1' }, most: 32, localWork: false, capabilities: {} },
    ];
    for (const host of hosts) {
        const what = host.info.name;
        const client = new sdk.Client(host.info, { capabilities: host.capabilities });
        let changed = 0;
        client.setNotificationHandler(ToolListChangedNotificationSchema, async () => { changed += 1; });
        await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile],
            env, stderr: 'inherit' }));
        try {
            const start = (await client.listTools()).tools.map((t) => t.name);
            assert.ok(start.length <= 128 && start.length <= host.most, `${what}: ${start.length} tools`);
            assert.ok(start.includes('nimbra_tools_enable') && start.includes('nimbra_tools_call'), what);
            assert.ok(start.includes('nimbra_native_status'), what);
            assert.ok(!start.includes(outside), what);
            // VS Code gets the start set; Cursor and the unknown client the compact one.
            assert.equal(start.includes('nimbra_local_work_list'), host.localWork, what);
            // One step: through nimbra_tools_call, answered as the tool itself answers.
            const direct = await client.callTool({ name: outside, arguments: {} });
            const through = await client.callTool({ name: 'nimbra_tools_call', arguments: { name: outside, arguments: {} } });
            assert.equal(through.isError, direct.isError, what);
            assert.deepEqual(through.structuredContent, direct.structuredContent, what);
            // Or one step: its family enabled, announced and then listed.
            const enabled = await client.callTool({ name: 'nimbra_tools_enable', arguments: { families: ['host'] } });
            assert.equal(enabled.isError, undefined, `${what}: ${JSON.stringify(enabled.structuredContent)}`);
            assert.ok(enabled.structuredContent.tools.some((t) => t.name === outside && t.inputSchema), what);
            await eventually(async () => changed > 0, `${what}: the list's change announced`);
            const after = (await client.listTools()).tools.map((t) => t.name);
            assert.ok(after.includes(outside), what);
            assert.ok(after.length <= host.most, `${what}: ${after.length} tools`);
        } finally {
            await client.close();
        }
    }
});

await run();
