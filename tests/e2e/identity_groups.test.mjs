// Identity display groups as a host's model drives them with the official MCP
// client against the service double: a response to another identity's
// proposal journalled, signed once after the person's choice and settled; a
// lost submission reconciled by its receipt; a retry refused after a control
// change and a renewal asked again; a business refusal that blocks retrying;
// and the remote tools' checks. Runs inside a network and mount namespace of
// its own (77 when one cannot be made).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';
import { wholeToolTable } from './harness.mjs';

enterNetworkNamespace(import.meta.url);

const here = dirname(fileURLToPath(import.meta.url));
const { run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-groups-');
const { subject, deviceId, made, configFile } = await seedSelectedIdentity(home, control);
// The control document as the service serves it: with its device list.
await control('/control/chain', { subjectId: subject, genesisProof: made.genesisProof, privateKeyPem: made.privateKeyPem,
    deviceId, scopes: ['*', 'manage-identity'], served: true });
const other = 'XQID10' + 'Q'.repeat(26);

const logged = async (path) => (await control('/control/log')).log.filter((e) => e.path === path);

async function connect() {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable, elicitation: {} } });
    const person = { answer: 'accept', asked: [] };
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        person.asked.push(request.params.message);
        return person.answer === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: person.answer };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        return { error: result.isError === true, value: result.structuredContent };
    };
    return { client, person, call };
}

// A proposal of the other identity, prepared as this identity's approval.
async function preparedResponse(call) {
    const proposal = await control('/control/identity-group', { propose: { subjectId: subject, other } });
    const prepared = await call('nimbra_identity_group_native_prepare',
        { action: 'response', operationId: proposal.operationId });
    assert.equal(prepared.error, false, JSON.stringify(prepared.value));
    return { proposal, prepared: prepared.value };
}

test('the twelve tools are listed as their snapshots', async () => {
    const { client } = await connect();
    try {
        const { tools } = await client.listTools();
        const family = tools.filter((t) => t.name.startsWith('nimbra_identity_group_'));
        assert.equal(family.length, 12);
        for (const tool of family) {
            const snapshot = JSON.parse(readFileSync(join(here, '..', 'toolsnaps', `${tool.name}.json`), 'utf8'));
            assert.deepEqual(tool, snapshot, tool.name);
        }
    } finally {
        await client.close();
    }
});

test('a response is journalled, signed once after the choice, submitted and settled', async () => {
    const { client, person, call } = await connect();
    try {
        const { proposal, prepared } = await preparedResponse(call);
        assert.equal(prepared.preview.payloadHash.length, 64);
        assert.equal(prepared.preview.decision, 'approve');
        assert.equal(prepared.privateKeyExported, false);
        await control('/control/log/clear', {});
        const executed = await call('nimbra_identity_group_native_execute', { previewId: prepared.previewId });
        assert.equal(executed.error, false, JSON.stringify(executed.value));
        assert.equal(executed.value.operationState, 'committed');
        assert.equal(executed.value.ownApprovalAcknowledged, true);
        assert.equal(person.asked.length, 1);
        assert.match(person.asked[0], /^调整下列身份的显示关系。各身份的资料归属和权限保持独立。/);
        const submits = (await logged('/v2/identity-groups/submit')).map((e) => JSON.parse(e.body));
        assert.equal(submits.length, 1);
        assert.equal(submits[0].payloadJson, proposal.payloadJson);
        assert.equal(Buffer.from(submits[0].signature.split('.')[1], 'base64url').toString('utf8'), submits[0].proofJson);
        assert.deepEqual((await call('nimbra_identity_group_native_recover', { action: 'pending' })).value.items, []);

        // Executed already: its state and receipt, without asking or signing again.
        const again = await call('nimbra_identity_group_native_execute', { previewId: prepared.previewId });
        assert.equal(again.value.state, 'completed', JSON.stringify(again.value));
        assert.equal(again.value.recoverWith, 'nimbra_identity_group_native_recover');
        assert.equal(person.asked.length, 1);
        assert.equal((await logged('/v2/identity-groups/submit')).length, 1);
    } finally {
        await client.close();
    }
});

test('a new intent is approved by this identity first; a proposal naming a member twice is refused', async () => {
    const { client, person, call } = await connect();
    try {
        const now = Math.floor(Date.now() / 1000);
        const input = { accessGranted: false, capabilityMerged: false, purpose: 'canonical-display-only',
            attributionCorrections: [], sourceRefs: [], viewers: [], visibility: 'Public', canonicalDisplayId: subject,
            memberIds: [subject, other], kind: 'create', expiresAt: now + 600, issuedAt: now, previousOperationId: null,
            expectedVersion: 0, endpoint: 'https://service.test', groupId: '5b0c1d4e-7a8f-4c3b-9d2e-1f0a9b8c7d6e',
            operationId: '6c1d2e5f-8b9a-4d4c-8e3f-2a1b0c9d8e7f', schemaVersion: 2 };
        const prepared = await call('nimbra_identity_group_native_prepare', { action: 'intent', input });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        await control('/control/log/clear', {});
        const executed = await call('nimbra_identity_group_native_execute', { previewId: prepared.value.previewId });
        assert.equal(executed.value.ownApprovalAcknowledged, true, JSON.stringify(executed.value));
        assert.equal(executed.value.operationState, 'pending');
        const [submitted] = (await logged('/v2/identity-groups/submit')).map((e) => JSON.parse(e.body));
        assert.ok(submitted.payloadJson.startsWith('{"schemaVersion":2,"operationId":"6c1d2e5f'), submitted.payloadJson);
        assert.ok(submitted.payloadJson.endsWith('"capabilityMerged":false,"accessGranted":false}'));

        person.asked.length = 0;
        const proposal = await control('/control/identity-group',
            { propose: { subjectId: subject, other, duplicateMember: true } });
        const refused = await call('nimbra_identity_group_native_prepare',
            { action: 'response', operationId: proposal.operationId });
        assert.deepEqual(refused, { error: true,
            value: { error: 'invalid_identity_group', originalOperationRetained: true } });
        assert.equal(person.asked.length, 0);
    } finally {
        await client.close();
    }
});

test('a lost submission is settled by its receipt without a new signature', async () => {
    const { client, call } = await connect();
    try {
        const { prepared } = await preparedResponse(call);
        await control('/control/fault', { method: 'POST', path: '/v2/identity-groups/submit', apply: true, drop: true,
            times: 1 });
        const executed = await call('nimbra_identity_group_native_execute', { previewId: prepared.previewId });
        assert.equal(executed.error, true, JSON.stringify(executed.value));
        const pending = (await call('nimbra_identity_group_native_recover', { action: 'pending' })).value.items;
        assert.equal(pending.length, 1, JSON.stringify(pending));
        assert.equal(pending[0].attempted, true);
        assert.equal(pending[0].signature, undefined);
        await control('/control/log/clear', {});
        const settled = await call('nimbra_identity_group_native_recover',
            { action: 'reconcile', proofId: pending[0].proofId });
        assert.equal(settled.value.ownApprovalAcknowledged, true, JSON.stringify(settled.value));
        assert.equal((await logged('/v2/identity-groups/submit')).length, 0);
        assert.deepEqual((await call('nimbra_identity_group_native_recover', { action: 'pending' })).value.items, []);
    } finally {
        await client.close();
    }
});

test('after a control change a retry is refused and a renewal asks the person again', async () => {
    const { client, person, call } = await connect();
    try {
        const { prepared } = await preparedResponse(call);
        await control('/control/fault', { method: 'POST', path: '/v2/identity-groups/submit', drop: true, times: 1 });
        await call('nimbra_identity_group_native_execute', { previewId: prepared.previewId });
        const [row] = (await call('nimbra_identity_group_native_recover', { action: 'pending' })).value.items;
        await control('/control/identity-group', { current: { epoch: 99 } });
        const retried = await call('nimbra_identity_group_native_recover', { action: 'retry', proofId: row.proofId });
        assert.deepEqual(retried, { error: true,
            value: { error: 'identity_group_explicit_new_approval_required', originalOperationRetained: true } });
        await control('/control/identity-group', { current: null });

        person.asked.length = 0;
        const renewed = await call('nimbra_identity_group_native_prepare', { action: 'renew', proofId: row.proofId });
        assert.equal(renewed.error, false, JSON.stringify(renewed.value));
        const executed = await call('nimbra_identity_group_native_execute', { previewId: renewed.value.previewId });
        assert.equal(executed.value.ownApprovalAcknowledged, true, JSON.stringify(executed.value));
        assert.equal(person.asked.length, 1);
        // The replaced original is only reconciled: its operation has closed.
        await control('/control/log/clear', {});
        const superseded = await call('nimbra_identity_group_native_recover', { action: 'retry', proofId: row.proofId });
        assert.equal(superseded.value.operationClosed, true, JSON.stringify(superseded.value));
        assert.equal(superseded.value.ownApprovalAcknowledged, false);
        assert.equal((await logged('/v2/identity-groups/submit')).length, 0);
    } finally {
        await client.close();
    }
});

test('a business refusal blocks retrying; a server failure does not', async () => {
    const { client, call } = await connect();
    try {
        let { prepared } = await preparedResponse(call);
        await control('/control/fault', { method: 'POST', path: '/v2/identity-groups/submit', status: 409,
            json: { error: 'identity_group_version_conflict' }, times: 1 });
        const refused = await call('nimbra_identity_group_native_execute', { previewId: prepared.previewId });
        assert.equal(refused.value.error, 'identity_group_version_conflict', JSON.stringify(refused.value));
        let [row] = (await call('nimbra_identity_group_native_recover', { action: 'pending' })).value.items;
        assert.equal(row.blockedReason, 'business-declined');
        await control('/control/log/clear', {});
        const blocked = await call('nimbra_identity_group_native_recover', { action: 'retry', proofId: row.proofId });
        assert.equal(blocked.value.state, 'blocked', JSON.stringify(blocked.value));
        assert.equal((await logged('/v2/identity-groups/submit')).length, 0);
        await call('nimbra_identity_group_native_recover', { action: 'stop-local-retry', proofId: row.proofId });

        ({ prepared } = await preparedResponse(call));
        await control('/control/fault', { method: 'POST', path: '/v2/identity-groups/submit', status: 503,
            json: { error: 'service_unavailable' }, times: 1 });
        await call('nimbra_identity_group_native_execute', { previewId: prepared.previewId });
        const rows = (await call('nimbra_identity_group_native_recover', { action: 'pending' })).value.items;
        row = rows.find((r) => r.state === 'prepared');
        assert.equal(row.blockedReason, undefined, JSON.stringify(rows));
        const retried = await call('nimbra_identity_group_native_recover', { action: 'retry', proofId: row.proofId });
        assert.equal(retried.value.ownApprovalAcknowledged, true, JSON.stringify(retried.value));
    } finally {
        await client.close();
    }
});

test('the remote tools fill defaults, check documents and flag only the submit', async () => {
    const { client, call } = await connect();
    try {
        await control('/control/log/clear', {});
        const listed = await call('nimbra_identity_group_query', {});
        assert.equal(listed.error, false, JSON.stringify(listed.value));
        assert.deepEqual(JSON.parse((await logged('/v2/identity-groups/query'))[0].body),
            { includeProposals: false, limit: 20, proposalDirection: 'all', proposalLimit: 20 });
        const current = await call('nimbra_identity_group_current', {});
        assert.equal(current.value.subjectId, subject, JSON.stringify(current.value));
        const bad = await call('nimbra_identity_group_submit',
            { payloadJson: '{"schemaVersion":2}', proofJson: '{}', signature: 'a.b.c' });
        assert.deepEqual(bad, { error: true, value: { error: 'invalid_identity_group', mayNeedReceiptReconciliation: true } });
        assert.equal((await logged('/v2/identity-groups/submit')).length, 0);
        const missing = await call('nimbra_identity_group_read', { groupId: '11111111-1111-4111-8111-111111111111' });
        assert.equal(missing.error, true);
        assert.equal(missing.value.mayNeedReceiptReconciliation, false, JSON.stringify(missing.value));
    } finally {
        await client.close();
    }
});

await run();
