// Choosing a network as a new user does it, against the service double at
// its real address: the test runs itself again inside a new network and
// mount namespace (as root), where loopback carries a public address, the
// network's host names resolve to it and the double's CA is the only trusted
// root. Nothing of this is visible outside the namespace; without root or
// unshare the suite is skipped (77).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, createPublicKey, randomUUID } from 'node:crypto';
import { existsSync, lstatSync, mkdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { enterNetworkNamespace, startServiceDouble } from './service_namespace.mjs';

const here = dirname(fileURLToPath(import.meta.url));

enterNetworkNamespace(import.meta.url);

const { nimbraSuite, run, test } = await import('./harness.mjs');
const nativeTest = process.argv[3];
const { nimbra, sdk, home, env, runNimbra } = await nimbraSuite('nimbra-e2e-network-');

// ---- the namespace's network --------------------------------------------------

const PUBLIC = '11.0.0.1';
const PRIVATE = '10.0.0.7';
const SHARED = '100.64.0.1';
const names = ['api.nimbra.test', 'www.nimbra.test', 'mixed.nimbra.test', 'shared.nimbra.test', 'api.github.com'];
const { started, control } = await startServiceDouble({ dir: join(home, 'double'), addresses: [PUBLIC, PRIVATE, SHARED],
    names, hosts: [
        `${PUBLIC} www.nimbra.test api.nimbra.test api.github.com`,
        `${PUBLIC} mixed.nimbra.test`,
        `${PRIVATE} mixed.nimbra.test`,
        `${SHARED} shared.nimbra.test`,
    ] });
const keys = async () => (await control('/control/keys')).keys;

// ---- the tests -----------------------------------------------------------------

const website = 'https://www.nimbra.test';
const endpoint = 'https://api.nimbra.test';
// A failure without a code carries its quoted text as well.
const failed = (code) => new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ERROR nimbra command failed code=${code}` +
    `${code === 'internal_error' ? ' error="[^\\n]+"' : ''}\\n$`);
const der = (pem) => createHash('sha256').update(createPublicKey(pem).export({ type: 'spki', format: 'der' })).digest('hex');
// The value with the members of every object in ascending order, as printed.
const sorted = (v) => Array.isArray(v) ? v.map(sorted)
    : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v;
const sha = (text) => createHash('sha256').update(text).digest('hex');

await control('/control/key', { kid: 'root-1' });
await control('/control/key', { kid: 'site-1' });

async function publishSite(signingKeys) {
    const document = { version: 1, endpoint, operator: 'Nimbra Test Network', signingKeys };
    return (await control('/control/publish', { host: 'www.nimbra.test', path: '/nimbra-web-config.json', json: document })).body;
}
async function siteKey(kid, revoked = false) {
    const k = (await keys())[kid];
    return { kid, publicKeyPem: k.publicKeyPem, notBefore: k.notBefore, notAfter: k.notAfter, revoked };
}

test('public reads refuse what is not public JSON at a public address', async () => {
    if (!nativeTest) return;
    const r = spawnSync(nativeTest, ['--gtest_filter=PublicFetchOnTheNetwork.*'],
                        { env: { ...env, NIMBRA_TEST_NETWORK_DOUBLE: String(started.controlPort) }, encoding: 'utf8',
                          timeout: 60_000 });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /\[  PASSED  \] 4 tests/);
});

test('inspect shows the service the website publishes', async () => {
    await control('/control/reset', {});
    const key = await siteKey('site-1');
    const body = await publishSite([key]);
    const r = runNimbra(['service-config', 'inspect', '--website', website]);
    assert.equal(r.stderr, '');
    assert.equal(r.status, 0);
    const expected = {
        version: 2, endpoint, website,
        trustedKeys: { 'site-1': { publicKeyPem: key.publicKeyPem, notBefore: key.notBefore, notAfter: key.notAfter, revoked: false } },
        publicFingerprints: [{ kid: 'site-1', sha256: der(key.publicKeyPem), notBefore: key.notBefore, notAfter: key.notAfter, revoked: false }],
        publicConfigurationSha256: sha(body),
        operator: 'Nimbra Test Network',
    };
    assert.equal(r.stdout, JSON.stringify(sorted(expected)) + '\n');

    const other = runNimbra(['service-config', 'inspect', '--website', website, '--endpoint', 'https://other.nimbra.test']);
    assert.equal(other.status, 1);
    assert.equal(other.stdout, '');
    assert.match(other.stderr, failed('native_service_configuration_selection_mismatch'));
});

test('prepare writes a new configuration file once, anchored in root pins', async () => {
    await control('/control/reset', {});
    const key = await siteKey('site-1');
    const body = await publishSite([key]);
    const root = (await keys())['root-1'];
    const pins = join(home, 'pins.json');
    writeFileSync(pins, JSON.stringify({ 'root-1': { publicKeyPem: root.publicKeyPem, notBefore: 0, notAfter: root.notAfter, revoked: false } }));
    const output = join(home, 'nimbra.json');
    const data = join(home, 'data');
    const trust = join(home, 'trust');
    const args = ['service-config', 'prepare', '--website', website, '--endpoint', endpoint, '--data-dir', data,
                  '--output', output, '--root-pins-file', pins, '--trust-directory', trust];
    const r = runNimbra(args);
    assert.equal(r.stderr, '');
    assert.equal(r.status, 0);
    assert.deepEqual(JSON.parse(r.stdout), {
        automaticKeyRefresh: false, configured: true, connected: false, dataDirectoryCreated: false, endpoint,
        identityCreated: false, output,
        publicConfigurationSha256: sha(body),
        publicFingerprints: [{ kid: 'site-1', sha256: der(key.publicKeyPem), notBefore: key.notBefore, notAfter: key.notAfter, revoked: false }],
        rootFingerprints: [{ kid: 'root-1', sha256: sha(root.publicKeyPem), notBefore: 0, notAfter: root.notAfter, revoked: false }],
        trustSource: 'explicitly-selected-root-pins', website,
    });
    assert.equal(statSync(output).mode & 0o777, 0o600);
    const pin = (k, nb) => ({ notAfter: k.notAfter, notBefore: nb, publicKeyPem: k.publicKeyPem, revoked: false });
    const file = {
        dataDirectory: data, endpoint,
        rootPins: { 'root-1': pin(root, 0) },
        trustDirectory: trust,
        trustedKeys: { 'site-1': pin(key, key.notBefore) },
        version: 2, website,
    };
    const text = readFileSync(output, 'utf8');
    assert.equal(text, JSON.stringify(sorted(file), null, 2) + '\n');
    assert.equal(existsSync(data), false);
    assert.equal(existsSync(trust), false);

    // Never over an existing file.
    const again = runNimbra(args);
    assert.equal(again.status, 1);
    assert.match(again.stderr, failed('internal_error'));
    assert.equal(readFileSync(output, 'utf8'), text);

    // Pins from a symbolic link, or too large, are refused and nothing is written.
    const link = join(home, 'pins-link.json');
    symlinkSync(pins, link);
    const large = join(home, 'pins-large.json');
    writeFileSync(large, ' '.repeat(65_537));
    for (const file of [link, large]) {
        const out = join(home, 'refused.json');
        const refused = runNimbra(['service-config', 'prepare', '--website', website, '--endpoint', endpoint,
                                   '--data-dir', data, '--output', out, '--root-pins-file', file, '--trust-directory', trust]);
        assert.equal(refused.status, 1);
        assert.match(refused.stderr, failed('native_service_configuration_root_pins_invalid'));
        assert.equal(existsSync(out), false);
    }

    // Only revoked keys: nothing current to trust.
    await publishSite([await siteKey('site-1', true)]);
    const revoked = runNimbra(['service-config', 'inspect', '--website', website]);
    assert.equal(revoked.status, 1);
    assert.match(revoked.stderr, failed('native_service_configuration_no_current_key'));
});

test('discovery verifies the root-signed keyring of the prepared network', async () => {
    await control('/control/reset', {});
    await publishSite([await siteKey('site-1')]);
    const manifestPath = '/.well-known/nimbra-network.json';
    await control('/control/publish', { host: 'api.nimbra.test', path: '/.well-known/nimbra-signing-keys.json',
                                        keyring: { endpoint, sequence: 7, keys: [{ kid: 'double-1' }] } });
    await control('/control/publish', { host: 'api.nimbra.test', path: manifestPath, manifest: { endpoint } });
    const output = join(home, 'nimbra.json');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', output], env, stderr: 'inherit' }));
    try {
        const found = await client.callTool({ name: 'nimbra_native_discovery', arguments: {} });
        const result = found.structuredContent;
        assert.equal(result.state, 'verified', JSON.stringify(found));
        assert.equal(result.trustSequence, 7);
        assert.equal(result.endpoint, endpoint);
        assert.equal(result.connected, false);
        const state = JSON.parse(readFileSync(join(home, 'trust', sha(endpoint) + '.json'), 'utf8'));
        assert.equal(state.sequence, 7);
        assert.equal(lstatSync(join(home, 'trust')).mode & 0o777, 0o700);

        // A redirecting, a gzip-encoded or a text/json manifest fails as the public read does.
        for (const fault of [{ status: 302, headers: [['Location', `${endpoint}/x`]] },
                             { headers: [['Content-Encoding', 'gzip']] }, { contentType: 'text/json' }]) {
            await control('/control/fault', { method: 'GET', path: manifestPath, times: 1, body: '{}', ...fault });
            const refused = await client.callTool({ name: 'nimbra_native_discovery', arguments: {} });
            assert.equal(refused.structuredContent.error, 'internal_error', JSON.stringify(fault));
        }
    } finally {
        await client.close();
    }
});

test('a root-pinned network connects only after discovery', async () => {
    await control('/control/reset', {});
    // A seeded data directory: the genesis device of a fresh identity, selected and allowed.
    const dataDir = join(home, 'connected');
    mkdirSync(dataDir, { mode: 0o700 });
    const records = join(dataDir, 'native-v2', 'records');
    mkdirSync(records, { recursive: true, mode: 0o700 });
    const writeRecord = (key, value) => writeFileSync(join(records, sha(key) + '.json'), JSON.stringify(value), { mode: 0o600 });
    const made = await control('/control/identity', {});
    const subject = made.subjectId;
    const deviceId = randomUUID();
    await control('/control/chain', { subjectId: subject, genesisProof: made.genesisProof, privateKeyPem: made.privateKeyPem,
                                      deviceId, scopes: ['*', 'manage-identity'] });
    writeFileSync(join(dataDir, 'nimbra-id-private-key.pem'), made.privateKeyPem, { mode: 0o600 });
    writeFileSync(join(dataDir, 'nimbra-id.json'), JSON.stringify({ id: subject }));
    writeRecord(`device:${subject}:${deviceId}`, { deviceId, nativeDeviceKey: randomUUID(),
                                                   publicKeyPem: made.genesisProof.publicKeyPem, nativeGenesis: true });
    writeRecord(`native-selection:${endpoint}`, {
        version: 1, revision: 1,
        active: { subjectId: subject, deviceId, installationId: randomUUID(), genesisProof: made.genesisProof },
        permission: { enabled: true, subjectId: subject, deviceId, scopes: ['binding', 'history'] },
    });
    const root = (await keys())['root-1'];
    const configFile = join(home, 'pinned.json');
    writeFileSync(configFile, JSON.stringify({
        version: 2, endpoint, website, dataDirectory: dataDir,
        rootPins: { 'root-1': { publicKeyPem: root.publicKeyPem, notBefore: 0, notAfter: root.notAfter, revoked: false } },
        trustDirectory: join(home, 'pinned-trust'),
    }));
    await control('/control/publish', { host: 'api.nimbra.test', path: '/.well-known/nimbra-signing-keys.json',
                                        keyring: { endpoint, sequence: 1, keys: [{ kid: 'double-1' }] } });
    await control('/control/publish', { host: 'api.nimbra.test', path: '/.well-known/nimbra-network.json', manifest: { endpoint } });

    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env, stderr: 'inherit' }));
    try {
        const before = await client.callTool({ name: 'nimbra_native_connect', arguments: {} });
        assert.equal(before.structuredContent.error, 'native_server_pin_invalid', JSON.stringify(before));
        const found = await client.callTool({ name: 'nimbra_native_discovery', arguments: {} });
        assert.equal(found.structuredContent.state, 'verified', JSON.stringify(found));
        const after = await client.callTool({ name: 'nimbra_native_connect', arguments: {} });
        assert.equal(after.isError, undefined, JSON.stringify(after));
        const status = await client.callTool({ name: 'nimbra_native_status', arguments: {} });
        assert.equal(status.structuredContent.connected, true, JSON.stringify(status.structuredContent));
    } finally {
        await client.close();
    }
});

await run();
