// Identity linking as a host's model drives it with the official MCP client
// against the service double: an official account login begun, finished by
// the double and linked after the person's choice (the signed bytes checked by
// the double), lost confirmations settled by the durable association or the
// exact saved request, the unfinished operations listed, an unlink, a
// repeated-member intent refused, and a linked account's bookmarks. Runs
// inside a network and mount namespace of its own (77 when one cannot be made).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';
import { wholeToolTable } from './harness.mjs';

enterNetworkNamespace(import.meta.url);

const here = dirname(fileURLToPath(import.meta.url));
const { eventually, run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env, runNimbra } = await connectedSuite('nimbra-e2e-linking-');
const { subject, deviceId, made, configFile } = await seedSelectedIdentity(home, control);
// The control document as the service serves it: with its device list.
await control('/control/chain', { subjectId: subject, genesisProof: made.genesisProof, privateKeyPem: made.privateKeyPem,
    deviceId, scopes: ['*', 'manage-identity'], served: true });

const logged = async (path) => (await control('/control/log')).log.filter((e) => e.path === path);
const bodies = async (path) => (await logged(path)).map((e) => JSON.parse(e.body));

// A client whose elicitations are answered with person.answer.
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

// A login begun through the read tool and finished by the double's website:
// its id, awaiting the device's signature.
async function finishedLogin(call) {
    const providers = await call('nimbra_identity_account_read', { action: 'providers' });
    assert.equal(providers.error, false, JSON.stringify(providers.value));
    const providerId = providers.value.providers[0].id;
    const begun = await call('nimbra_identity_account_read', { action: 'begin', providerId });
    assert.equal(begun.error, false, JSON.stringify(begun.value));
    const loginId = begun.value.loginId;
    await control('/control/account-login', { loginId, state: 'awaiting-local-signature' });
    const status = await call('nimbra_identity_account_read', { action: 'status', id: loginId });
    assert.equal(status.value.state, 'awaiting-local-signature', JSON.stringify(status.value));
    return { loginId, payloadJson: status.value.payloadJson };
}

const signedPayload = (signed) => Buffer.from(signed.split('.')[1], 'base64url').toString('utf8');

test('the eight tools are listed as their snapshots, in their order', async () => {
    const { client } = await connect();
    try {
        const { tools } = await client.listTools();
        const names = tools.map((t) => t.name);
        const family = ['nimbra_account_bookmarks', 'nimbra_account_bookmark_status', 'nimbra_account_bookmark_command',
            'nimbra_account_bookmark_receipt', 'nimbra_identity_account_read', 'nimbra_identity_account_prepare',
            'nimbra_identity_account_execute', 'nimbra_identity_account_recover'];
        const at = names.indexOf(family[0]);
        assert.deepEqual(names.slice(at, at + family.length), family);
        for (const name of family) {
            const snapshot = JSON.parse(readFileSync(join(here, '..', 'toolsnaps', `${name}.json`), 'utf8'));
            assert.deepEqual(tools.find((t) => t.name === name), snapshot, name);
        }
    } finally {
        await client.close();
    }
});

test('a finished login is linked after the person accepts, over the exact served bytes', async () => {
    const { client, person, call } = await connect();
    try {
        const { loginId, payloadJson } = await finishedLogin(call);
        const prepared = await call('nimbra_identity_account_prepare', { action: 'link', id: loginId });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        assert.equal(prepared.value.remoteSubmitted, false);
        await control('/control/log/clear', {});
        const executed = await call('nimbra_identity_account_execute', { previewId: prepared.value.previewId });
        assert.deepEqual(executed, { error: false, value: { id: loginId, state: 'linked', nimbraAuthorization: false } });
        const target = prepared.value.preview.target;
        assert.equal(person.asked.length, 1);
        assert.ok(person.asked[0].startsWith(['关联澄屿账户', `澄屿ID：${subject}`, `账户标识：${target.externalSubject}`,
            `账户服务：${target.issuer}`, '', '仅办理上述账户与本机身份的关联，不增加数据上传或其他操作权限。'].join('\n')),
            person.asked[0]);
        const confirms = await bodies('/v1/identity/confirm');
        assert.equal(confirms.length, 1);
        assert.equal(signedPayload(confirms[0].signed), payloadJson);

        // A second execute answers the stored receipt without asking again.
        const again = await call('nimbra_identity_account_execute', { previewId: prepared.value.previewId });
        assert.deepEqual(again, executed);
        assert.equal(person.asked.length, 1);
        assert.equal((await logged('/v1/identity/confirm')).length, 1);

        const page = await call('nimbra_identity_account_read', { action: 'query', id: loginId });
        assert.equal(page.value.items[0].state, 'linked', JSON.stringify(page.value));
        assert.deepEqual((await bodies('/v1/identity/query')).at(-1), { id: loginId, limit: 20 });
    } finally {
        await client.close();
    }
});

test('a lost confirmation is settled by the association, or by the same bytes again', async () => {
    const { client, call } = await connect();
    try {
        // Applied, answer lost: the association shows it; nothing is sent again.
        let login = await finishedLogin(call);
        let prepared = await call('nimbra_identity_account_prepare', { action: 'link', id: login.loginId });
        await control('/control/log/clear', {});
        await control('/control/fault', { method: 'POST', path: '/v1/identity/confirm', apply: true, drop: true, times: 1 });
        let executed = await call('nimbra_identity_account_execute', { previewId: prepared.value.previewId });
        assert.equal(executed.error, false, JSON.stringify(executed.value));
        assert.equal(executed.value.state, 'linked');
        assert.equal(executed.value.remoteResent, false);
        assert.equal((await logged('/v1/identity/confirm')).length, 1);

        // Never arrived, the login still waiting: the exact saved request again.
        login = await finishedLogin(call);
        prepared = await call('nimbra_identity_account_prepare', { action: 'link', id: login.loginId });
        await control('/control/log/clear', {});
        await control('/control/fault', { method: 'POST', path: '/v1/identity/confirm', drop: true, times: 1 });
        executed = await call('nimbra_identity_account_execute', { previewId: prepared.value.previewId });
        assert.equal(executed.error, false, JSON.stringify(executed.value));
        assert.equal(executed.value.state, 'linked');
        assert.equal(executed.value.remoteResent, true);
        assert.equal(executed.value.originalSignedBytes, true);
        const sent = await logged('/v1/identity/confirm');
        assert.equal(sent.length, 2);
        assert.equal(sent[0].body, sent[1].body);

        // Lost twice: the operation stays unfinished and is listed, then settled.
        login = await finishedLogin(call);
        prepared = await call('nimbra_identity_account_prepare', { action: 'link', id: login.loginId });
        await control('/control/fault', { method: 'POST', path: '/v1/identity/confirm', drop: true, times: 2 });
        executed = await call('nimbra_identity_account_execute', { previewId: prepared.value.previewId });
        assert.equal(executed.error, true, JSON.stringify(executed.value));
        assert.ok(executed.value.error);
        const listed = await call('nimbra_identity_account_recover', {});
        assert.deepEqual(listed.value, { items: [{ id: login.loginId, action: 'link', state: 'unknown', subjectId: subject }],
            originalOperationRetained: true });
        const settled = await call('nimbra_identity_account_recover', { id: login.loginId });
        assert.equal(settled.value.state, 'linked', JSON.stringify(settled.value));
        assert.equal(settled.value.remoteResent, true);
        assert.deepEqual((await call('nimbra_identity_account_recover', {})).value,
            { items: [], originalOperationRetained: true });
    } finally {
        await client.close();
    }
});

test('an association is unlinked after the person accepts', async () => {
    const { client, person, call } = await connect();
    try {
        const { loginId } = await finishedLogin(call);
        const link = await call('nimbra_identity_account_prepare', { action: 'link', id: loginId });
        await call('nimbra_identity_account_execute', { previewId: link.value.previewId });
        person.asked.length = 0;
        const prepared = await call('nimbra_identity_account_prepare', { action: 'unlink', id: loginId });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        const executed = await call('nimbra_identity_account_execute', { previewId: prepared.value.previewId });
        assert.deepEqual(executed.value, { id: loginId, state: 'revoked', nimbraAuthorization: false });
        assert.match(person.asked[0], /^解除关联澄屿账户\n[^]*仅办理上述账户与本机身份的解除关联，/);
        assert.deepEqual((await bodies('/v1/identity/revoke')).at(-1), { id: loginId });
        const again = await call('nimbra_identity_account_prepare', { action: 'unlink', id: loginId });
        assert.deepEqual(again, { error: true,
            value: { error: 'native_account_link_unavailable', originalOperationRetained: true } });
    } finally {
        await client.close();
    }
});

// A linked association whose unlink the service held unapplied while the
// background service was killed; the association id.
async function unlinkCutOffByACrash() {
    const first = await connect();
    try {
        const { loginId } = await finishedLogin(first.call);
        const link = await first.call('nimbra_identity_account_prepare', { action: 'link', id: loginId });
        await first.call('nimbra_identity_account_execute', { previewId: link.value.previewId });
        const prepared = await first.call('nimbra_identity_account_prepare', { action: 'unlink', id: loginId });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        await control('/control/log/clear', {});
        await control('/control/fault', { method: 'POST', path: '/v1/identity/revoke', delay: 30, drop: true, times: 1 });
        const pending = first.call('nimbra_identity_account_execute', { previewId: prepared.value.previewId })
            .then(() => 'answered', (error) => `failed: ${error.message}`);
        await eventually(async () => (await logged('/v1/identity/revoke')).length === 1, 'the unlink reached the service');
        const status = runNimbra(['service', 'status']);
        assert.equal(status.status, 0, status.stderr);
        process.kill(JSON.parse(status.stdout).service.pid, 'SIGKILL');
        await pending;
        return loginId;
    } finally {
        await first.client.close();
    }
}

// The person's new unlink after the crash: sent once, under the new binding.
async function unlinkAgain(call, loginId) {
    const prepared = await call('nimbra_identity_account_prepare', { action: 'unlink', id: loginId });
    assert.equal(prepared.error, false, JSON.stringify(prepared.value));
    const executed = await call('nimbra_identity_account_execute', { previewId: prepared.value.previewId });
    assert.deepEqual(executed.value, { id: loginId, state: 'revoked', nimbraAuthorization: false });
    assert.equal((await logged('/v1/identity/revoke')).length, 2);
    const done = await call('nimbra_identity_account_recover', { id: loginId });
    assert.equal(done.value.state, 'revoked', JSON.stringify(done.value));
    assert.deepEqual((await call('nimbra_identity_account_recover', {})).value,
        { items: [], originalOperationRetained: true });
}

test('an unlink cut off by a crash before the service applied it is settled, and the next choice unlinks once',
    async () => {
        const loginId = await unlinkCutOffByACrash();
        const { client, call } = await connect();
        try {
            const listed = await call('nimbra_identity_account_recover', {});
            assert.deepEqual(listed.value.items.map((item) => [item.id, item.action, item.state]),
                [[loginId, 'unlink', 'submitting']], JSON.stringify(listed.value));
            // The association is still linked: the old unlink was never applied.
            const settled = await call('nimbra_identity_account_recover', { id: loginId });
            assert.equal(settled.error, false, JSON.stringify(settled.value));
            assert.equal(settled.value.state, 'not-applied', JSON.stringify(settled.value));
            assert.equal(settled.value.remoteResent, false);
            assert.deepEqual((await call('nimbra_identity_account_recover', {})).value,
                { items: [], originalOperationRetained: true });
            assert.equal((await logged('/v1/identity/revoke')).length, 1);
            await unlinkAgain(call, loginId);
        } finally {
            await client.close();
        }
    });

test('after an unlink cut off by a crash the person\'s new choice settles it and unlinks once', async () => {
    const loginId = await unlinkCutOffByACrash();
    const { client, call } = await connect();
    try {
        await unlinkAgain(call, loginId);
    } finally {
        await client.close();
    }
});

test('an intent text naming a member twice is refused before the person is asked', async () => {
    const { client, person, call } = await connect();
    try {
        await control('/control/account-login', { duplicateMember: true });
        const { loginId } = await finishedLogin(call);
        const prepared = await call('nimbra_identity_account_prepare', { action: 'link', id: loginId });
        assert.deepEqual(prepared, { error: true,
            value: { error: 'native_account_link_preview_mismatch', originalOperationRetained: true } });
        assert.equal(person.asked.length, 0);
    } finally {
        await control('/control/account-login', { duplicateMember: false });
        await client.close();
    }
});

test('a linked account\'s bookmarks name the account only in the header', async () => {
    const { client, call } = await connect();
    try {
        const accountId = randomUUID();
        const reference = { kind: 'project', projectId: randomUUID() };
        await control('/control/log/clear', {});
        const missing = await call('nimbra_account_bookmarks', {});
        assert.deepEqual(missing, { error: true, value: { error: 'native_account_bookmark_input_invalid' } });
        const status = await call('nimbra_account_bookmark_status', { accountId, reference });
        assert.deepEqual(status.value, { reference, saved: false, revision: 0 });
        const command = await call('nimbra_account_bookmark_command',
            { accountId, operationId: randomUUID(), reference, saved: true, expectedRevision: 0 });
        assert.equal(command.value.state, 'acknowledged', JSON.stringify(command.value));
        const listed = await call('nimbra_account_bookmarks', { accountId, category: 'community' });
        assert.equal(listed.value.accountId, accountId, JSON.stringify(listed.value));
        assert.deepEqual(listed.value.items.map((i) => i.reference), [reference]);
        const other = await call('nimbra_account_bookmarks', { accountId: randomUUID() });
        assert.deepEqual(other.value.items, []);

        const calls = (await control('/control/log')).log.filter((e) => e.path.startsWith('/v2/account-bookmarks/'));
        assert.equal(calls.length, 4);
        for (const entry of calls) {
            assert.equal(JSON.parse(entry.body).accountId, undefined, entry.body);
            const header = entry.headers.find(([name]) => name.toLowerCase() === 'x-nimbra-account-id');
            assert.ok(header, entry.path);
        }
        assert.deepEqual(JSON.parse(calls[2].body), { category: 'community', limit: 20 });

        // A failed command may need reconciliation; a failed read never does.
        await control('/control/fault', { method: 'POST', path: '/v2/account-bookmarks/command', status: 500,
            json: { error: 'server_error' }, times: 1 });
        const failed = await call('nimbra_account_bookmark_command',
            { accountId, operationId: randomUUID(), reference, saved: false, expectedRevision: 1 });
        assert.equal(failed.error, true);
        assert.equal(failed.value.mayNeedReceiptReconciliation, true, JSON.stringify(failed.value));
        await control('/control/fault', { method: 'POST', path: '/v2/account-bookmarks/receipt', status: 500,
            json: { error: 'server_error' }, times: 1 });
        const receipt = await call('nimbra_account_bookmark_receipt',
            { accountId, operationId: randomUUID(), payloadHash: 'a'.repeat(64) });
        assert.equal(receipt.value.mayNeedReceiptReconciliation, false, JSON.stringify(receipt.value));
    } finally {
        await client.close();
    }
});

await run();
