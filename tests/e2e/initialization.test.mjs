// Initialization as a host performs it on `nimbra integration-mcp`: the
// official 1.x client previews a plan, then initializes through the person's
// choice, which this client answers by form elicitation.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { nimbraSuite, run, test } from './harness.mjs';

const { nimbra, sdk, home, env } = await nimbraSuite('nimbra-e2e-init-');
const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');

const review =
    '身份类型：个人\n启用功能：\n· 本机澄屿身份\n· 工作记录\n· 分享与授权\n· AI宿主接入\n· AI使用指引\n' +
    '联网后的分享范围选择：仅本机保存\n\n身份密钥保存在本机。已有身份会继续使用；初始化不会上传资料或调用模型。';

// A host session on dataDir whose person answers every choice with answer
// ('accept' or 'decline'); asked keeps the messages the person was shown.
async function session(dataDir, answer = 'accept') {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: { form: {} } } });
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return answer === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: answer };
    });
    const transport = new sdk.StdioClientTransport({
        command: nimbra,
        args: ['integration-mcp', '--data-dir', dataDir],
        env,
        stderr: 'inherit',
    });
    await client.connect(transport);
    const call = async (name, args = {}) => {
        const result = await client.callTool({ name, arguments: args });
        return { ...result.structuredContent, isError: result.isError === true };
    };
    return { client, asked, call };
}

function files(dir) {
    return existsSync(dir) ? readdirSync(dir).filter((name) => !name.startsWith('.nimbra-coordination')).sort() : [];
}

test('a preview writes nothing; a declined choice changes nothing; an accepted one initializes', async () => {
    const dataDir = join(home, 'first');
    const declined = await session(dataDir, 'decline');
    try {
        const plan = await declined.call('nimbra_native_initialize_preview');
        assert.equal(plan.operation, 'first-run-or-path-change');
        assert.equal(plan.localOnly, true);
        assert.equal(plan.initializationPath.id, 'personal-nimbra');
        assert.deepEqual(await declined.call('nimbra_native_initialize'), {
            state: 'declined',
            sideEffect: false,
            isError: false,
        });
        assert.deepEqual(declined.asked, [review]);
        assert.deepEqual(files(dataDir), []);
    } finally {
        await declined.client.close();
    }

    const host = await session(dataDir);
    try {
        const first = await host.call('nimbra_native_initialize');
        assert.equal(first.isError, false, JSON.stringify(first));
        assert.deepEqual(host.asked, [review]);
        assert.deepEqual(first.serviceAccess, { state: 'local-only' });
        assert.equal(first.connectionCreated, false);
        assert.match(first.identity, /^XQID10[0-9A-Z]{26}$/);
        assert.equal(first.result.change.kind, 'first-initialization');
        assert.deepEqual(files(dataDir), [
            'nimbra-id-private-key.pem',
            'nimbra-id-public-key.pem',
            'nimbra-id.json',
            'nimbra-local-state.json',
        ]);

        const second = await host.call('nimbra_native_initialize', { profile: 'minimal' });
        assert.equal(second.identity, first.identity);
        assert.equal(second.result.change.kind, 'configuration-change');
        assert.deepEqual(second.result.addedModuleIds, []);
        assert.equal(second.result.integration.profile, 'minimal');
        assert.deepEqual(second.result.integration.modules, first.result.integration.modules);

        const planned = await host.call('nimbra_native_initialize', { initializationPath: 'nimbra-hub' });
        assert.deepEqual(planned, { error: 'local_initialization_path_planned', isError: true });
        assert.equal(host.asked.length, 3);
        const state = JSON.parse(readFileSync(join(dataDir, 'nimbra-local-state.json'), 'utf8'));
        assert.deepEqual(
            state.auditEvents.map((e) => e.action),
            ['nimbra_id.initialized', 'integration.initialized', 'integration.initialized'],
        );
    } finally {
        await host.client.close();
    }
});

test('a path after a module change sets the capability profile and adds the missing modules', async () => {
    const host = await session(join(home, 'modules'));
    try {
        const modules = await host.call('nimbra_native_initialize', { modules: ['remote-sync'] });
        assert.equal(modules.isError, false, JSON.stringify(modules));
        assert.equal(modules.result.integration.capabilityProfile, null);
        assert.equal(modules.result.integration.initializationPath, null);
        const path = await host.call('nimbra_native_initialize', { initializationPath: 'personal-nimbra' });
        assert.equal(path.result.change.kind, 'configuration-change');
        assert.equal(path.result.change.toInitializationPathId, 'personal-nimbra');
        assert.equal(path.result.integration.capabilityProfile, 'l3-foundation');
        assert.deepEqual(path.result.addedModuleIds, ['agent-mcp', 'agent-guidance']);
        assert.equal(path.result.integration.connectionProfile.capabilityProfile, 'l3-foundation');
        assert.deepEqual(path.result.integration.enabledModuleSnapshot, [
            'nimbra-id',
            'case-workspace',
            'consent-controls',
            'remote-sync',
            'agent-mcp',
            'agent-guidance',
        ]);
    } finally {
        await host.client.close();
    }
});

test('a stray public key file is refused after the choice and nothing is written', async () => {
    const dataDir = join(home, 'stray');
    mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dataDir, 'nimbra-id-public-key.pem'), 'left over\n', { mode: 0o600 });
    const host = await session(dataDir);
    try {
        const refused = await host.call('nimbra_native_initialize');
        assert.deepEqual(refused, { error: 'local_initialization_incomplete', isError: true });
        assert.equal(host.asked.length, 1);
        assert.deepEqual(files(dataDir), ['nimbra-id-public-key.pem']);
        assert.equal(readFileSync(join(dataDir, 'nimbra-id-public-key.pem'), 'utf8'), 'left over\n');
    } finally {
        await host.client.close();
    }
});

await run();
