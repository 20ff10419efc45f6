// Trust packages as a host's model drives them with the official MCP client
// against the service double: a package prepared from a claim, a referenced
// and a copied source, signed once after the person's choice, exported as six
// private files and verified in another data directory without identity; an
// export that never replaces a file; the credential companion checked with
// jose; a grant whose submission is lost, settled by its receipt, and retries
// that send nothing or are blocked. Runs inside a network and mount namespace
// of its own (77 when one cannot be made).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, renameSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { basename, join } from 'node:path';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const { eventually, run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env, runNimbra } = await connectedSuite('nimbra-e2e-trust-');
const { subject, dataDir, configFile, keys } = await seedSelectedIdentity(home, control);

const logged = async (path) => (await control('/control/log')).log.filter((e) => e.path === path);
const ref = (n) => ({ endpoint: 'https://service.test', kind: 'evidence',
    id: `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`, version: 1 });

async function connect(config = configFile, { restore = true } = {}) {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: {} } });
    const person = { asked: [], before: null };
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        person.asked.push(request.params.message);
        if (person.before) await person.before();
        return { action: 'accept', content: { confirm: true } };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', config], env,
        stderr: 'inherit' }));
    const call = async (name, args) => {
        const result = await client.callTool({ name: `nimbra_trust_native_${name}`, arguments: args });
        return { error: result.isError === true, value: result.structuredContent };
    };
    // The saved connection is restored first, as a host does before working.
    if (restore) await client.callTool({ name: 'nimbra_native_status', arguments: {} });
    return { client, person, call };
}

const journal = (operationId) => join(dataDir, 'native-v2', 'records', createHash('sha256')
    .update(`native-trust:https://service.test:${subject}:trust-package:permission:${operationId}`).digest('hex') + '.json');
const expiresAt = () => Math.floor(Date.now() / 1000) + 7 * 86400;
const claim = (text) => ({ id: '11111111-1111-4111-8111-111111111111', text, authority: 'self-asserted',
    capabilityVerified: false });

test('a package is exported once as six private files and verifies elsewhere without identity', async () => {
    const { client, person, call } = await connect();
    let exported;
    try {
        const prepared = await call('prepare', { action: 'package', claims: [claim('  ok  ')],
            selections: [{ ref: ref(1), mode: 'reference' }, { ref: ref(2), mode: 'copy' }],
            audience: { kind: 'public' }, expiresAt: expiresAt() });
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        assert.equal(prepared.value.remoteSubmitted, false);
        assert.equal(prepared.value.preview.state, 'ready');
        const executed = await call('execute', { operationId: prepared.value.operationId });
        assert.equal(executed.error, false, JSON.stringify(executed.value));
        assert.equal(person.asked.length, 1);
        exported = executed.value;
        assert.deepEqual(exported.files.map((f) => basename(f)), ['summary.md', 'objects.json', 'identity.json',
            'manifest.json', 'manifest.jws', 'nimbra-trust-package.json']);
        for (const file of exported.files) assert.equal(statSync(file).mode & 0o777, 0o600, file);
        assert.equal(statSync(exported.directory).mode & 0o777, 0o700);
        assert.equal(exported.directory, join(dataDir, 'trust-packages', exported.packageId));
        // Executed once: asking again answers the state without a choice.
        const again = await call('execute', { operationId: prepared.value.operationId });
        assert.equal(again.value.state, 'completed');
        assert.equal(person.asked.length, 1);
    } finally {
        await client.close();
    }

    // Another data directory without any identity verifies the exported package offline.
    const other = join(home, 'other');
    mkdirSync(other, { mode: 0o700 });
    const otherConfig = join(home, 'other.json');
    writeFileSync(otherConfig, JSON.stringify({ version: 2, endpoint: 'https://service.test',
        website: 'https://www.service.test', dataDirectory: other,
        trustedKeys: Object.fromEntries(Object.entries(keys).map(([kid, k]) => [kid, { ...k, revoked: false }])) }));
    const stranger = await connect(otherConfig);
    try {
        const pkg = JSON.parse(readFileSync(exported.files[5], 'utf8'));
        const imported = await stranger.call('import', { package: pkg });
        assert.equal(imported.error, false, JSON.stringify(imported.value));
        assert.equal(imported.value.packageId, exported.packageId);
        assert.equal(imported.value.claims[0].text, 'ok');
        assert.equal(imported.value.sources.length, 2);
    } finally {
        await stranger.client.close();
    }
});

test('an export never replaces a file and refuses a linked directory', async () => {
    const { client, call } = await connect();
    try {
        const prepared = await call('prepare', { action: 'package', claims: [claim('mine')], audience: { kind: 'public' },
            expiresAt: expiresAt() });
        const first = await call('execute', { operationId: prepared.value.operationId });
        assert.equal(first.error, false, JSON.stringify(first.value));
        const pkg = JSON.parse(readFileSync(first.value.files[5], 'utf8'));

        // The companion adds two files named by the credential's digest; jose reads the credential.
        const vc = await call('prepare', { action: 'vc-package', package: pkg });
        assert.equal(vc.error, false, JSON.stringify(vc.value));
        const companion = await call('execute', { operationId: vc.value.operationId });
        assert.equal(companion.error, false, JSON.stringify(companion.value));
        assert.equal(companion.value.files.length, 8);
        const credential = readFileSync(companion.value.files[6], 'utf8');
        const digest = createHash('sha256').update(credential).digest('hex');
        assert.equal(basename(companion.value.files[6]), `credential-${digest}.vc.jwt`);
        assert.equal(basename(companion.value.files[7]), `nimbra-trust-vc-jose-${digest}.json`);
        const jose = await import('jose');
        const identity = JSON.parse(pkg.files['identity.json']);
        const key = await jose.importSPKI(identity.genesisProof.publicKeyPem, 'EdDSA');
        const verified = await jose.jwtVerify(credential, key, { typ: 'vc+jwt' });
        assert.equal(verified.protectedHeader.cty, 'vc');

        // A hand-edited summary is a conflict; a link in place of the root is refused.
        const summary = companion.value.files[0];
        writeFileSync(summary, readFileSync(summary, 'utf8') + '\n');
        const again = await call('prepare', { action: 'vc-package', package: pkg });
        const conflict = await call('execute', { operationId: again.value.operationId });
        assert.equal(conflict.value.error, 'trust_export_existing_file_conflict', JSON.stringify(conflict.value));
        const root = join(dataDir, 'trust-packages');
        renameSync(root, join(dataDir, 'moved'));
        symlinkSync(join(dataDir, 'moved'), root);
        const third = await call('prepare', { action: 'package', claims: [claim('linked')],
            audience: { kind: 'public' }, expiresAt: expiresAt() });
        const linked = await call('execute', { operationId: third.value.operationId });
        assert.equal(linked.value.error, 'trust_export_directory_changed', JSON.stringify(linked.value));
    } finally {
        await client.close();
    }
});

test('after a crash the first trust call of a new session restores the connection and settles by the receipt',
    async () => {
        const grant = { action: 'grant', input: { id: '22222222-2222-4222-8222-000000000009',
            operationId: '33333333-3333-4333-8333-000000000009', source: ref(7), grantee: subject,
            audience: { kind: 'public' }, expiresAt: Math.floor(Date.now() / 1000) + 86400 } };
        const first = await connect();
        try {
            const prepared = await first.call('prepare', grant);
            assert.equal(prepared.error, false, JSON.stringify(prepared.value));
            // The service applies the submission and holds its answer until the
            // background service has been killed.
            await control('/control/log/clear', {});
            await control('/control/fault', { method: 'POST', path: '/v2/trust-package/permissions/submit',
                through: true, hold: 30, times: 1 });
            const pending = first.call('execute', { operationId: prepared.value.operationId })
                .then(() => 'answered', (error) => `failed: ${error.message}`);
            await eventually(async () => (await logged('/v2/trust-package/permissions/submit')).length === 1,
                'the submission reached the service');
            const status = runNimbra(['service', 'status']);
            assert.equal(status.status, 0, status.stderr);
            process.kill(JSON.parse(status.stdout).service.pid, 'SIGKILL');
            await pending;
        } finally {
            await first.client.close();
        }

        // A new host session whose first call is the trust recovery itself.
        const again = await connect(configFile, { restore: false });
        try {
            const settled = await again.call('recover', { action: 'reconcile', operationId: grant.input.operationId });
            assert.equal(settled.error, false, JSON.stringify(settled.value));
            assert.equal(settled.value.reconciled, true, JSON.stringify(settled.value));
            assert.equal((await logged('/v2/trust-package/permissions/submit')).length, 1);
            const pending = await again.call('recover', { action: 'pending' });
            assert.deepEqual(pending.value.items, [], JSON.stringify(pending.value));
        } finally {
            await again.client.close();
            await control('/control/log/clear', {});
        }
    });

test('a grant whose submission is lost is settled by its receipt; blocks and stale retries send nothing', async () => {
    const { client, person, call } = await connect();
    try {
        const grant = (n) => ({ action: 'grant', input: { id: `22222222-2222-4222-8222-00000000000${n}`,
            operationId: `33333333-3333-4333-8333-00000000000${n}`, source: ref(7), grantee: subject,
            audience: { kind: 'public' }, expiresAt: Math.floor(Date.now() / 1000) + 86400 } });
        const prepared = await call('prepare', grant(1));
        assert.equal(prepared.error, false, JSON.stringify(prepared.value));
        await control('/control/fault', { method: 'POST', path: '/v2/trust-package/permissions/submit', apply: true,
            drop: true, times: 1 });
        const lost = await call('execute', { operationId: prepared.value.operationId });
        assert.equal(lost.error, true);
        const pending = await call('recover', { action: 'pending' });
        assert.deepEqual(pending.value.items.map((i) => i.state), ['result-unknown'], JSON.stringify(pending.value));
        const settled = await call('recover', { action: 'reconcile', operationId: grant(1).input.operationId });
        assert.equal(settled.value.reconciled, true, JSON.stringify(settled.value));
        assert.equal(settled.value.state, 'recorded');
        assert.equal((await logged('/v2/trust-package/permissions/submit')).length, 1);

        // A business refusal blocks; a session refusal does not.
        const second = await call('prepare', grant(2));
        await control('/control/fault', { method: 'POST', path: '/v2/trust-package/permissions/submit', status: 409,
            json: { error: 'trust_permission_conflict' }, times: 1 });
        const refused = await call('execute', { operationId: second.value.operationId });
        assert.equal(refused.value.error, 'trust_permission_conflict', JSON.stringify(refused.value));
        const blocked = JSON.parse(readFileSync(journal(grant(2).input.operationId), 'utf8'));
        assert.equal(blocked.automaticRetryBlock.status, 409);
        const third = await call('prepare', grant(3));
        await control('/control/fault', { method: 'POST', path: '/v2/trust-package/permissions/submit', status: 401,
            json: { error: 'unauthorized' }, times: 1 });
        await call('execute', { operationId: third.value.operationId });
        const open = JSON.parse(readFileSync(journal(grant(3).input.operationId), 'utf8'));
        assert.equal(open.automaticRetryBlock, undefined);
        assert.equal(open.state, 'result-unknown');
        await client.callTool({ name: 'nimbra_native_status', arguments: {} });

        // Signed more than 300 seconds before the retry (the service's clock made it so): nothing is sent.
        await control('/control/clock', { offset: -301 });
        const fourth = await call('prepare', grant(4));
        await control('/control/clock', { offset: 0 });
        await control('/control/fault', { method: 'POST', path: '/v2/trust-package/permissions/submit', status: 503,
            json: { error: 'unavailable' }, times: 1 });
        await call('execute', { operationId: fourth.value.operationId });
        await control('/control/log/clear', {});
        const stale = await call('recover', { action: 'retry', operationId: grant(4).input.operationId });
        assert.equal(stale.value.reason, 'original-signature-stale', JSON.stringify(stale.value));
        assert.equal((await logged('/v2/trust-package/permissions/submit')).length, 0);

        // A choice made after the selection's revision moved signs nothing.
        const fifth = await call('prepare', grant(5));
        person.before = async () => {
            const path = join(dataDir, 'native-v2', 'records');
                const file = join(path, createHash('sha256').update('native-selection:https://service.test').digest('hex') +
                '.json');
            const record = JSON.parse(readFileSync(file, 'utf8'));
            record.revision = 2;
            writeFileSync(file, JSON.stringify(record));
        };
        await control('/control/log/clear', {});
        const moved = await call('execute', { operationId: fifth.value.operationId });
        assert.equal(moved.error, true, JSON.stringify(moved.value));
        assert.equal(moved.value.error, 'trust_identity_changed', JSON.stringify(moved.value));
        assert.equal((await logged('/v2/trust-package/permissions/submit')).length, 0);
    } finally {
        await client.close();
    }
});

await run();
