// `nimbra integration-mcp` as a host starts it: the official MCP client over
// standard input and output, with a private home so a service of its own is
// started on demand, and stopped at the end.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { nimbraSuite, run, test } from './harness.mjs';

const { nimbra, sdk, home, env, runNimbra } = await nimbraSuite('nimbra-e2e-home-');
const dataDir = join(home, 'data');

function nimbraRun(...args) {
    return runNimbra(args);
}

async function connect() {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
    const transport = new sdk.StdioClientTransport({
        command: nimbra,
        args: ['integration-mcp', '--data-dir', dataDir],
        env,
        stderr: 'inherit',
    });
    await client.connect(transport);
    return client;
}

function structured(result) {
    return result.structuredContent;
}

test('a host reaches the local-only tool server through a service started on demand', async () => {
    const client = await connect();
    try {
        assert.equal(client.getServerVersion().name, 'nimbra-integration-mcp');
        assert.match(client.getInstructions(), /^Nimbra local tools manage identity and private records\./);
        const { tools } = await client.listTools();
        const names = tools.map((t) => t.name);
        assert.deepEqual(names.slice(0, 7), [
            'nimbra_local_work_pending',
            'nimbra_local_work_export',
            'nimbra_native_initialize_preview',
            'nimbra_native_initialize',
            'nimbra_local_experience_search',
            'nimbra_local_experience_get',
            'nimbra_local_experience_upsert',
        ]);
        const local = names.indexOf('nimbra_local_work_list');
        assert.deepEqual(names.slice(local - 7, local + 4), [
            'nimbra_local_work_note',
            'nimbra_local_work_summary',
            'nimbra_local_archive_list',
            'nimbra_local_archive_export',
            'nimbra_local_archive_cleanup',
            'nimbra_local_work_delete',
            'nimbra_local_archive_delete',
            'nimbra_local_work_list',
            'nimbra_local_work_get',
            'nimbra_local_archive_settings',
            'nimbra_local_archive_configure',
        ]);
        const list = tools[local];
        assert.equal(list.inputSchema.properties.limit.default, 20);
        assert.equal(list.annotations.readOnlyHint, true);
        const status = nimbraRun('service', 'status');
        assert.equal(status.status, 0, status.stderr);
        assert.equal(JSON.parse(status.stdout).running, true);
    } finally {
        await client.close();
    }
});

test('a second host session reuses the running service; tools answer and refuse bad input', async () => {
    const client = await connect();
    try {
        const list = await client.callTool({ name: 'nimbra_local_work_list', arguments: {} });
        assert.deepEqual(structured(list), { nimbraId: null, items: [], nextAfter: null });
        mkdirSync(dataDir, { recursive: true, mode: 0o700 });
        writeFileSync(join(dataDir, 'nimbra-id.json'), JSON.stringify({ id: 'XQID10000000000000000000000000000' }));
        const owned = await client.callTool({ name: 'nimbra_local_archive_settings', arguments: {} });
        assert.equal(structured(owned).nimbraId, 'XQID10000000000000000000000000000');
        const bad = await client.callTool({ name: 'nimbra_local_work_list', arguments: { limit: 101 } });
        assert.equal(bad.isError, true);
        assert.deepEqual(structured(bad), { error: 'local_work_input_invalid' });
        assert.equal(bad.content[0].text, '这次操作所需的内容不完整或不符合要求。\n\n需要检查的参数："/limit"（number is above the maximum）');
        const archive = await client.callTool({ name: 'nimbra_local_archive_settings', arguments: { nimbraId: '' } });
        assert.deepEqual(structured(archive), { error: 'local_archive_input_invalid' });
    } finally {
        await client.close();
    }
});

test('a stopped service refuses new hosts with exit code 75', async () => {
    const stop = nimbraRun('service', 'stop');
    assert.equal(stop.status, 0, stop.stderr);
    assert.deepEqual(JSON.parse(stop.stdout), { running: false, paused: true });
    const host = runNimbra(['integration-mcp', '--data-dir', dataDir], '');
    assert.equal(host.status, 75);
    assert.match(host.stderr, /nimbra service stopped code=native_service_paused/);
});

await run();
