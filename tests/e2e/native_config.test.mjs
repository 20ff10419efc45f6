// `nimbra native --config <file>` as a host starts it: the official MCP client
// reaches the full tool server of the configured profile through a service
// of its own (private home), and a changed configuration is refused while the
// profile lives. The service is stopped at the end.
import assert from 'node:assert/strict';
import { generateKeyPairSync } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { nimbraSuite, readableContent, run, test, wholeToolTable } from './harness.mjs';

// The full server's tools in the order it lists them, kept with the snapshots.
const fullServerTools = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', 'toolsnaps',
    'full_server_tools.txt'), 'utf8').split('\n').filter(Boolean);

const { nimbra, sdk, home, env, runNimbra } = await nimbraSuite('nimbra-e2e-native-');
const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
// The data directory is named through a symbolic link and with a trailing
// "/": the profile is the canonical directory all the same.
const dataDir = join(home, 'data');
mkdirSync(dataDir, { mode: 0o700 });
symlinkSync(dataDir, join(home, 'data-link'));
const configFile = join(home, 'nimbra.json');
const publicKeyPem = generateKeyPairSync('ed25519').publicKey.export({ type: 'spki', format: 'pem' });
const configuration = {
    version: 2,
    endpoint: 'https://service.test',
    website: 'https://www.service.test',
    dataDirectory: join(home, 'data-link') + '/',
    trustedKeys: { k1: { kid: 'k1', publicKeyPem, notBefore: 0, notAfter: 4102444800, revoked: false } },
};

const nimbraRun = runNimbra;

async function connect(stderr = 'inherit') {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
    const transport = new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env, stderr });
    await client.connect(transport);
    return client;
}

test('a configured host reaches the full server and reads a disconnected runtime', async () => {
    writeFileSync(configFile, JSON.stringify(configuration));
    writeFileSync(join(dataDir, 'nimbra-id.json'), JSON.stringify({ id: 'XQID10000000000000000000000000000' }));
    const client = await connect();
    try {
        assert.equal(client.getServerVersion().name, 'nimbra-native-v2');
        assert.match(client.getInstructions(), /^Nimbra supplies local experience, shared information and collaboration/);
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((t) => t.name), fullServerTools);
        assert.equal(tools.find((t) => t.name === 'nimbra_native_status').annotations.readOnlyHint, true);

        const status = await client.callTool({ name: 'nimbra_native_status', arguments: {} });
        assert.equal(status.isError, undefined);
        assert.deepEqual(readableContent(status), [{ type: 'text', text: '暂未连接服务。' }]);
        const s = status.structuredContent;
        assert.equal(s.identity, 'XQID10000000000000000000000000000');
        assert.equal(s.connected, false);
        assert.equal(s.connection, null);
        assert.deepEqual(s.access, { kind: 'service', state: 'disconnected' });
        assert.deepEqual(s.connectionChoice, { deviceId: null, enabled: false, revision: 0, subjectId: null });
        assert.equal(s.endpoint, 'https://service.test');
        assert.equal(s.officialAccount, undefined);

        const bad = await client.callTool({ name: 'nimbra_native_status', arguments: { restore: true } });
        assert.equal(bad.isError, true);
        assert.deepEqual(bad.structuredContent, { error: 'native_input_invalid' });
    } finally {
        await client.close();
    }
});

test('/Nimbra answers the same surface on the command line and the full server; a worker is created after a yes', async () => {
    writeFileSync(configFile, JSON.stringify(configuration));
    const status = nimbraRun(['command', '--config', configFile, '--command', 'status']);
    assert.equal(status.status, 0, status.stderr);
    const surface = JSON.parse(status.stdout);
    assert.equal(surface.route, 'nimbra-status');
    assert.equal(surface.state, 'not-initialized');
    assert.equal(
        surface.message,
        'A local Nimbra ID already exists. Integration modules are not initialized; this read creates no identity, connection or upload.',
    );
    assert.deepEqual(surface.nextTools, ['nimbra_command', 'nimbra_native_initialize_preview']);
    const unknown = nimbraRun(['command', '--config', configFile, '--command', 'review']);
    assert.equal(unknown.status, 1);
    assert.match(unknown.stderr, /code=native_command_unknown/);
    const staged = JSON.parse(
        nimbraRun(['command', '--config', configFile, '--command', 'setup', '--language', 'en-US', '--stage', '3']).stdout,
    );

    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable, elicitation: { form: {} } } });
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return { action: 'accept', content: { confirm: true } };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env, stderr: 'inherit' }));
    try {
        const menu = await client.callTool({ name: 'nimbra_command', arguments: { command: 'status' } });
        assert.deepEqual(menu.structuredContent, surface);
        const setup = await client.callTool({ name: 'nimbra_command', arguments: { command: 'setup', language: 'en-US', stage: 3 } });
        assert.deepEqual(setup.structuredContent, staged);
        assert.equal(staged.state, 'needs-initialization');
        assert.equal(staged.initializationContract.currentStage.id, 'upload-privacy');
        assert.match(staged.initializationPresentation.footer.progressText, /^Step 3 \/ 5/);
        assert.equal(staged.initializationContract.actions.confirm, 'nimbra_native_initialize');
        const bad = await client.callTool({ name: 'nimbra_command', arguments: { command: 'review' } });
        assert.deepEqual(bad.structuredContent, { error: 'native_command_input_invalid' });
        assert.deepEqual(asked, []);

        const worker = await client.callTool({ name: 'nimbra_local_worker_identity_create', arguments: { workerId: 'builder-1' } });
        assert.equal(worker.isError, undefined, JSON.stringify(worker));
        assert.equal(asked.length, 1);
        assert.match(asked[0], /^本人确认创建独立本机 Worker Agent 身份。\nWorker：builder-1\n目录：.*\/workers\/builder-1\n/);
        const made = worker.structuredContent;
        assert.equal(made.workerId, 'builder-1');
        assert.equal(made.runtimeStarted, false);
        assert.equal(made.identity.subjectType, 'agent');
        assert.equal(made.identity.clientKind, 'worker');
        const stored = JSON.parse(readFileSync(join(dataDir, 'workers', 'builder-1', 'nimbra-id.json'), 'utf8'));
        assert.equal(stored.id, made.identity.id);
        assert.equal(JSON.parse(readFileSync(join(dataDir, 'nimbra-id.json'), 'utf8')).id, 'XQID10000000000000000000000000000');
        assert.equal(existsSync(join(dataDir, 'nimbra-local-state.json')), false);
    } finally {
        await client.close();
    }
});

test('the same configuration in another layout reuses the profile and its runtime', async () => {
    const { trustedKeys, ...rest } = configuration;
    writeFileSync(configFile, JSON.stringify({ trustedKeys, ...rest, dataDirectory: dataDir }, null, 2));
    const client = await connect();
    try {
        const stop = await client.callTool({ name: 'nimbra_native_disconnect', arguments: {} });
        assert.deepEqual(stop.structuredContent, { connected: false, remoteBindingRevoked: false });
        const status = await client.callTool({ name: 'nimbra_native_status', arguments: {} });
        assert.equal(status.structuredContent.connectionChoice.revision, 1);
    } finally {
        await client.close();
    }
});

test('a changed configuration of the same profile is refused until the service restarts', async () => {
    writeFileSync(configFile, JSON.stringify({ ...configuration, website: 'https://web.service.test' }));
    const host = nimbraRun(['native', '--config', configFile], '');
    assert.equal(host.status, 1, host.stderr);
    assert.equal(host.stdout, '');
    assert.match(host.stderr, /nimbra command failed code=native_profile_configuration_conflict/);
    await assert.rejects(connect('ignore'));

    for (const word of ['stop', 'start']) {
        const step = nimbraRun(['service', word]);
        assert.equal(step.status, 0, step.stderr);
    }
    const client = await connect();
    try {
        const status = await client.callTool({ name: 'nimbra_native_status', arguments: {} });
        assert.equal(status.structuredContent.website, 'https://web.service.test');
    } finally {
        await client.close();
    }
});

test('a configuration without any trusted key builds no runtime', async () => {
    const keyless = join(home, 'keyless.json');
    writeFileSync(keyless, JSON.stringify({ ...configuration, dataDirectory: join(home, 'other'), trustedKeys: {} }));
    const host = nimbraRun(['native', '--config', keyless], '');
    assert.equal(host.status, 1, host.stderr);
    assert.match(host.stderr, /code=native_connection_configuration_invalid/);
});

await run();
