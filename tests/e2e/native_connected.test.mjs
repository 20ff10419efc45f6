// `nimbra native --config` on a seeded data directory connects for real: the
// product reaches only public HTTPS names with the system's roots, so the
// suite runs itself inside a network and mount namespace of its own, where
// the service double listens on a public-looking address at port 443, the
// hosts file names it, and the system's CA bundle holds only the double's
// test CA. Nothing of that is visible outside the namespace. Skips (77) when
// the namespace cannot be made.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const address = '11.22.33.44';
const inside = process.argv.includes('--inside-namespace');

if (!inside) {
    const probe = spawnSync('unshare', ['-n', '-m', '--propagation', 'private', 'true'], { encoding: 'utf8' });
    if (probe.error || probe.status !== 0) {
        console.error(`skipped: cannot create a network and mount namespace (${probe.error?.message ?? probe.stderr.trim()})`);
        process.exit(77);
    }
    const again = spawnSync('unshare', ['-n', '-m', '--propagation', 'private', '--', process.execPath,
        fileURLToPath(import.meta.url), ...process.argv.slice(2), '--inside-namespace'], { stdio: 'inherit' });
    process.exit(again.status ?? 1);
}

const { nimbraSuite, run, test } = await import('./harness.mjs');
const officialHost = process.argv[3] && process.argv[3] !== '--inside-namespace' ? process.argv[3] : 'api.nimbra.example';

function must(command, args) {
    const r = spawnSync(command, args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${r.stderr}`);
}

// The network: loopback up, carrying the public-looking address.
must('ip', ['link', 'set', 'lo', 'up']);
must('ip', ['addr', 'add', `${address}/32`, 'dev', 'lo']);

const work = mkdtempSync(join(tmpdir(), 'nimbra-e2e-connected-'));
const double = spawn('python3', [join(here, '..', 'servicedouble', 'service_double.py'), '--dir', work,
    '--host', 'service.test', '--host', officialHost, '--bind', address, '--port', '443'],
    { stdio: ['pipe', 'pipe', 'inherit'], env: { PATH: '/usr/bin:/bin', HOME: work } });
process.on('exit', () => {
    double.kill('SIGTERM');
    rmSync(work, { recursive: true, force: true });
});
const started = JSON.parse(await new Promise((resolve, reject) => {
    createInterface({ input: double.stdout }).once('line', resolve);
    double.once('exit', () => reject(new Error('the service double did not start')));
}));
assert.equal(started.endpoint, 'https://service.test');

// Names and trust, inside this mount namespace only.
writeFileSync(join(work, 'hosts'), `127.0.0.1 localhost\n${address} service.test ${officialHost}\n`);
must('mount', ['--bind', join(work, 'hosts'), '/etc/hosts']);
must('mount', ['--bind', started.caFile, '/etc/ssl/certs/ca-certificates.crt']);

const controlURL = `http://127.0.0.1:${started.controlPort}`;
async function control(path, body) {
    const r = await fetch(controlURL + path, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return r.json();
}

const { nimbra, sdk, home, env } = await nimbraSuite('nimbra-e2e-connected-');
// No service manager: the native service starts as a detached child, in this namespace.
mkdirSync(join(home, 'bin'));
env.PATH = join(home, 'bin');

// A seeded data directory: the genesis device of a fresh identity, selected
// and allowed.
const dataDir = join(home, 'data');
mkdirSync(dataDir, { mode: 0o700 });
const recordPath = (key) => join(dataDir, 'native-v2', 'records', createHash('sha256').update(key).digest('hex') + '.json');
function writeRecord(key, value) {
    mkdirSync(join(dataDir, 'native-v2', 'records'), { recursive: true, mode: 0o700 });
    writeFileSync(recordPath(key), JSON.stringify(value), { mode: 0o600 });
}
const made = await control('/control/identity', {});
const subject = made.subjectId;
const deviceId = randomUUID();
const installationId = randomUUID();
await control('/control/chain', { subjectId: subject, genesisProof: made.genesisProof, privateKeyPem: made.privateKeyPem,
    deviceId, scopes: ['*', 'manage-identity'] });
writeFileSync(join(dataDir, 'nimbra-id-private-key.pem'), made.privateKeyPem);
chmodSync(join(dataDir, 'nimbra-id-private-key.pem'), 0o600);
writeFileSync(join(dataDir, 'nimbra-id.json'), JSON.stringify({ id: subject }));
writeRecord(`device:${subject}:${deviceId}`, { deviceId, nativeDeviceKey: randomUUID(),
    publicKeyPem: made.genesisProof.publicKeyPem, nativeGenesis: true });
writeRecord('native-selection:https://service.test', {
    version: 1, revision: 1,
    active: { subjectId: subject, deviceId, installationId, genesisProof: made.genesisProof },
    permission: { enabled: true, subjectId: subject, deviceId, scopes: ['binding', 'history'] },
});
const keys = (await control('/control/keys')).keys;
const configFile = join(home, 'nimbra.json');
writeFileSync(configFile, JSON.stringify({
    version: 2,
    endpoint: 'https://service.test',
    website: 'https://www.service.test',
    dataDirectory: dataDir,
    trustedKeys: Object.fromEntries(Object.entries(keys).map(([kid, k]) => [kid, { ...k, revoked: false }])),
}));

const log = async () => (await control('/control/log')).log.map((e) => `${e.method} ${e.path}`);

test('the status of a seeded directory binds, opens a session and reports it ready', async () => {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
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
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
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

    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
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
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: {} } });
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
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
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
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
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

test('the extended reviewed writes: the willingness lines, the deletion named, refusals before the question', async () => {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: {} } });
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

await run();
