// Capsule work as a host's model drives it with the official MCP client
// against the service double: a method reference prepared, shown to the
// person, consented and sent once, then settled by its receipt; a decline and
// a cancel that leave it prepared; a send whose answer is lost; a refused send
// with an absent receipt; a consent that fails. Runs inside a network and
// mount namespace of its own (77 when one cannot be made).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assertFamilyMatchesSnapshots, connectAsPerson, connectedSuite, enterNetworkNamespace, seedSelectedIdentity }
    from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const here = dirname(fileURLToPath(import.meta.url));
const { run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-capsule-work-');
const { subject, deviceId, installationId, made, writeRecord, recordPath, configFile } =
    await seedSelectedIdentity(home, control);
// Consents are signed for this device.
writeRecord('native-selection:https://service.test', {
    version: 1, revision: 1,
    active: { subjectId: subject, deviceId, installationId, genesisProof: made.genesisProof },
    permission: { enabled: true, subjectId: subject, deviceId, scopes: ['binding', 'history', 'consent'] },
});

const caseId = '0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d';
const capsuleId = '6f000000-0000-4000-8000-000000000001';
const versionId = '6f000000-0000-4000-8000-000000000002';
await control('/control/answer', { method: 'POST', path: `/v2/cases/${caseId}/read`,
    json: { caseId, synthetic: false, events: [{ kind: 'case-created', title: '修复构建' }] } });
await control('/control/answer', { method: 'POST', path: '/v2/capsules/read',
    json: { capsuleId, authorId: 'XQID2' + 'A'.repeat(27), newApplicationAllowed: true,
        version: { schemaVersion: 2, environment: { name: 'Linux', version: '6.8' } } } });

const logged = async (path) => (await control('/control/log')).log.filter((e) => e.path === path);
const state = async () => (await control('/control/state'));
const record = (handle) => JSON.parse(readFileSync(
    recordPath(`native-capsule-work:https://service.test:${subject}:${handle}`), 'utf8'));

async function connect() {
    const { client, person, call } = await connectAsPerson({ sdk, command: nimbra, configFile, env });
    const prepared = async () => {
        const answer = await call('nimbra_capsule_work_prepare',
            { action: 'reference', caseId, capsuleId, versionId, note: ' 参考了这个方法 ' });
        assert.equal(answer.error, false, JSON.stringify(answer.value));
        return answer.value.handle;
    };
    return { client, person, call, prepared };
}

test('the seven tools are listed in name order as their snapshots', async () => {
    const { client } = await connect();
    try {
        await assertFamilyMatchesSnapshots(client, 'nimbra_capsule_work_', 7);
    } finally {
        await client.close();
    }
});

test('an accepted choice consents once, sends the exact bytes once and is acknowledged', async () => {
    const { client, person, call, prepared } = await connect();
    try {
        const handle = await prepared();
        const stored = record(handle);
        const consentsBefore = Object.keys((await state()).consents ?? {}).length;
        const done = await call('nimbra_capsule_work_execute', { handle });
        assert.equal(done.error, false, JSON.stringify(done.value));
        assert.equal(person.asked.length, 1);
        assert.ok(person.asked[0].startsWith('提交所选方法的使用内容与结果。'), person.asked[0]);
        assert.equal(done.value.state, 'acknowledged');
        assert.equal(done.value.title, '方法引用');
        const sends = await logged('/v2/capsules/uses');
        assert.equal(sends.length, 1);
        assert.equal(Buffer.from(sends[0].bodyBase64url, 'base64url').toString('utf8'),
            JSON.stringify({ consentId: stored.consentRequestId, payloadJson: stored.payloadJson }));
        assert.equal(Object.keys((await state()).consents).length, consentsBefore + 1);
        assert.equal(record(handle).state, 'acknowledged');
    } finally {
        await client.close();
    }
});

test('a decline or a cancel leaves the work prepared', async () => {
    const { client, person, call, prepared } = await connect();
    try {
        for (const answer of ['decline', 'cancel']) {
            person.answer = answer;
            const handle = await prepared();
            const result = await call('nimbra_capsule_work_execute', { handle });
            assert.equal(result.error, false);
            assert.equal(result.value.sideEffect, false);
            assert.equal(record(handle).state, 'prepared');
        }
    } finally {
        await client.close();
    }
});

test('a lost answer is acknowledged by the receipt; a refused send is unknown until its receipt says more', async () => {
    const { client, call, prepared, person } = await connect();
    try {
        let handle = await prepared();
        await control('/control/fault', { method: 'POST', path: '/v2/capsules/uses', apply: true, drop: true, times: 1 });
        let result = await call('nimbra_capsule_work_execute', { handle });
        assert.equal(result.error, false, JSON.stringify(result.value));
        assert.equal(result.value.state, 'acknowledged');

        handle = await prepared();
        await control('/control/fault', { method: 'POST', path: '/v2/capsules/uses', status: 503,
            json: { error: 'service_unavailable' }, times: 1 });
        result = await call('nimbra_capsule_work_execute', { handle });
        assert.equal(result.error, false, JSON.stringify(result.value));
        assert.equal(result.value.state, 'unknown');
        assert.equal(record(handle).state, 'unknown');
        const sent = (await logged('/v2/capsules/uses')).length;
        person.asked = [];
        result = await call('nimbra_capsule_work_execute', { handle });
        assert.equal(result.value.state, 'unknown');
        assert.equal(person.asked.length, 0);
        assert.equal((await logged('/v2/capsules/uses')).length, sent);

        handle = await prepared();
        await control('/control/fault', { method: 'POST', path: '/v1/consents', status: 503,
            json: { error: 'service_unavailable' }, times: 1 });
        result = await call('nimbra_capsule_work_execute', { handle });
        assert.equal(result.error, false, JSON.stringify(result.value));
        assert.equal(result.value.state, 'unknown');
        assert.equal((await logged('/v2/capsules/uses')).length, sent);
    } finally {
        await client.close();
    }
});

await run();
