// Contact work as a host's model drives it with the official MCP client
// against the service double: a contact with the member behind an
// opportunity prepared, shown to the person, consented and sent once, then
// settled by the contact's events; a decline that cancels it; answers to
// seeded contacts; a refused send resumed with the identical bytes; a resume
// before any choice. Runs inside a network and mount namespace of its own (77
// when one cannot be made).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assertFamilyMatchesSnapshots, connectAsPerson, connectedSuite, enterNetworkNamespace, seedSelectedIdentity }
    from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const here = dirname(fileURLToPath(import.meta.url));
const { run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-contact-work-');
const { subject, deviceId, installationId, made, writeRecord, recordPath, configFile } =
    await seedSelectedIdentity(home, control);
// Consents are signed for this device.
writeRecord('native-selection:https://service.test', {
    version: 1, revision: 1,
    active: { subjectId: subject, deviceId, installationId, genesisProof: made.genesisProof },
    permission: { enabled: true, subjectId: subject, deviceId, scopes: ['binding', 'history', 'consent'] },
});

const member = 'XQID2' + 'A'.repeat(27);
const projectId = '1c000000-0000-4000-8000-000000000001';
const statementId = '1c000000-0000-4000-8000-000000000002';
await control('/control/answer', { method: 'POST', path: '/v2/discovery/detail',
    json: { opportunity: { subjectId: member, project: { title: '缓存修复' } } } });

const logged = async (path, method = 'POST') =>
    (await control('/control/log')).log.filter((e) => e.path === path && e.method === method);
const state = async () => (await control('/control/state'));
const record = (handle) => JSON.parse(readFileSync(
    recordPath(`native-contact-work:https://service.test:${subject}:${handle}`), 'utf8'));
const bodyOf = (entry) => Buffer.from(entry.bodyBase64url, 'base64url').toString('utf8');

let seeded = 0;
// A contact in state "sent" between the member and this identity.
async function seedContact(ownerInitiated) {
    seeded += 1;
    const contactId = `2d000000-0000-4000-8000-${String(seeded).padStart(12, '0')}`;
    const initiatorId = ownerInitiated ? subject : member;
    const contacts = { ...((await state()).contacts?.contacts ?? {}) };
    contacts[contactId] = { contactId, initiatorId, recipientId: ownerInitiated ? member : subject, state: 'sent',
        revision: 1, purpose: 'reuse', events: [{ kind: 'send', operationId: '2e000000-0000-4000-8000-000000000001',
            subjectId: initiatorId, revision: 1, contentUnavailable: false, roomTitle: '缓存修复', note: '你好' }] };
    await control('/control/state', { contacts: { contacts } });
    return contactId;
}

async function connect() {
    const { client, person, call } = await connectAsPerson({ sdk, command: nimbra, configFile, env });
    const prepared = async (args = { action: 'send', context: { kind: 'project', projectId },
        opportunityRef: { subjectId: member, projectId, statementId }, purpose: 'reuse', note: ' 想聊聊缓存 ' }) => {
        const answer = await call('nimbra_contact_work_prepare', args);
        assert.equal(answer.error, false, JSON.stringify(answer.value));
        return answer.value.handle;
    };
    return { client, person, call, prepared };
}

test('the five tools are listed in name order as their snapshots', async () => {
    const { client } = await connect();
    try {
        await assertFamilyMatchesSnapshots(client, 'nimbra_contact_work_', 5);
    } finally {
        await client.close();
    }
});

test('an accepted send consents once, sends the record\'s bytes once and is acknowledged', async () => {
    const { client, person, call, prepared } = await connect();
    try {
        const handle = await prepared();
        const stored = record(handle);
        assert.equal(JSON.parse(stored.payloadJson).roomTitle, '缓存修复');
        const consentsBefore = Object.keys((await state()).consents ?? {}).length;
        const sentBefore = (await logged('/v2/contacts')).length;
        const done = await call('nimbra_contact_work_execute', { handle });
        assert.equal(done.error, false, JSON.stringify(done.value));
        assert.equal(person.asked.length, 1);
        assert.ok(person.asked[0].startsWith('向所选成员发送下列联系内容。'), person.asked[0]);
        assert.equal(done.value.state, 'acknowledged');
        assert.equal(done.value.title, '发起联系');
        const sends = (await logged('/v2/contacts')).slice(sentBefore);
        assert.equal(sends.length, 1);
        assert.equal(bodyOf(sends[0]),
            JSON.stringify({ consentId: stored.consentRequestId, payloadJson: stored.payloadJson }));
        assert.equal(Object.keys((await state()).consents).length, consentsBefore + 1);
        assert.equal(record(handle).state, 'acknowledged');
    } finally {
        await client.close();
    }
});

test('a decline cancels the work, and a repeat only answers', async () => {
    const { client, person, call, prepared } = await connect();
    try {
        person.answer = 'decline';
        const handle = await prepared();
        const result = await call('nimbra_contact_work_execute', { handle });
        assert.equal(result.error, false);
        assert.deepEqual(result.value, { state: 'canceled', handle, title: '发起联系', sideEffect: false });
        assert.equal(record(handle).state, 'canceled');
        person.asked = [];
        assert.deepEqual((await call('nimbra_contact_work_execute', { handle })).value, result.value);
        assert.deepEqual((await call('nimbra_contact_work_resume', { handle })).value, result.value);
        assert.equal(person.asked.length, 0);
    } finally {
        await client.close();
    }
});

test('answers to seeded contacts are sent in their exact form and acknowledged', async () => {
    const { client, call, prepared } = await connect();
    try {
        for (const [action, ownerInitiated, final] of
            [['accept', false, 'accepted'], ['decline', false, 'declined'], ['withdraw', true, 'withdrawn']]) {
            const contactId = await seedContact(ownerInitiated);
            const handle = await prepared({ action, contactId });
            const payload = JSON.parse(record(handle).payloadJson);
            assert.deepEqual(Object.keys(payload), ['operationId', 'contactId', 'expectedRevision', 'kind', 'note']);
            assert.equal(payload.note, '');
            const done = await call('nimbra_contact_work_execute', { handle });
            assert.equal(done.value.state, 'acknowledged', JSON.stringify(done.value));
            assert.equal(done.value.receipt.appliedRevision, 2);
            assert.equal((await state()).contacts.contacts[contactId].state, final);
        }
        const contactId = await seedContact(false);
        const refused = await call('nimbra_contact_work_prepare', { action: 'withdraw', contactId });
        assert.deepEqual(refused.value, { error: 'contact_work_source_changed', handle: null, reconcileOriginal: true });
    } finally {
        await client.close();
    }
});

test('a refused send is unknown; resume sends the identical body once more and acknowledges', async () => {
    const { client, call, prepared } = await connect();
    try {
        const handle = await prepared();
        const sentBefore = (await logged('/v2/contacts')).length;
        await control('/control/fault', { method: 'POST', path: '/v2/contacts', status: 503,
            json: { error: 'service_unavailable' }, times: 1 });
        let result = await call('nimbra_contact_work_execute', { handle });
        assert.equal(result.error, false, JSON.stringify(result.value));
        assert.equal(result.value.state, 'unknown');
        assert.equal(record(handle).state, 'unknown');
        result = await call('nimbra_contact_work_resume', { handle });
        assert.equal(result.value.state, 'acknowledged', JSON.stringify(result.value));
        const sends = (await logged('/v2/contacts')).slice(sentBefore);
        assert.equal(sends.length, 2);
        assert.equal(bodyOf(sends[1]), bodyOf(sends[0]));
    } finally {
        await client.close();
    }
});

test('resuming a prepared record needs the person\'s choice first', async () => {
    const { client, call, prepared } = await connect();
    try {
        const handle = await prepared();
        const result = await call('nimbra_contact_work_resume', { handle });
        assert.equal(result.error, true);
        assert.deepEqual(result.value, { error: 'contact_work_original_choice_required', handle,
            reconcileOriginal: true });
        assert.equal(record(handle).state, 'prepared');
    } finally {
        await client.close();
    }
});

await run();
