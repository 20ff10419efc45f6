// The upload preview tools of the full tool server as a host's model calls
// them with the official MCP client: a work recorded through the local tools
// is projected under each saved upload level, even with the connection
// stopped; bad arguments, a missing identity and unselected conversations are
// refused. Nothing is written for private sync. The service is stopped at the end.
import assert from 'node:assert/strict';
import { generateKeyPairSync } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { nimbraSuite, run, test, wholeToolTable } from './harness.mjs';

const { nimbra, sdk, home, env, runNimbra } = await nimbraSuite('nimbra-e2e-preview-');
const dataDir = join(home, 'data');
mkdirSync(dataDir, { mode: 0o700 });
const configFile = join(home, 'nimbra.json');
const publicKeyPem = generateKeyPairSync('ed25519').publicKey.export({ type: 'spki', format: 'pem' });
writeFileSync(
    configFile,
    JSON.stringify({
        version: 2,
        endpoint: 'https://service.test',
        website: 'https://www.service.test',
        dataDirectory: dataDir,
        trustedKeys: { k1: { kid: 'k1', publicKeyPem, notBefore: 0, notAfter: 4102444800, revoked: false } },
    }),
);

async function connect(args) {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { ...wholeToolTable } });
    const transport = new sdk.StdioClientTransport({ command: nimbra, args, env, stderr: 'inherit' });
    await client.connect(transport);
    return client;
}

async function call(client, name, args) {
    const result = await client.callTool({ name, arguments: args });
    return { error: result.isError === true, value: result.structuredContent };
}

// The saved upload level of the directory's own identity, as the reviewed
// choice stores it in the local state document.
function saveLevel(level, revision) {
    const file = join(dataDir, 'nimbra-local-state.json');
    const state = JSON.parse(readFileSync(file, 'utf8'));
    state.uploadPrivacy = { version: 1, revision, level, includeFullConversations: false, sessionIds: [] };
    writeFileSync(file, JSON.stringify(state));
}

test('without a local identity the preview is refused', async () => {
    const client = await connect(['native', '--config', configFile]);
    try {
        const { tools } = await client.listTools();
        const names = tools.map((t) => t.name);
        const at = names.indexOf('nimbra_local_work_upload_preview');
        assert.deepEqual(names.slice(at, at + 2), ['nimbra_local_work_upload_preview', 'nimbra_local_archive_upload_preview']);
        for (const tool of tools.slice(at, at + 2)) assert.equal(tool.annotations.readOnlyHint, true);
        const refused = await call(client, 'nimbra_local_work_upload_preview', { workId: 'w1' });
        assert.deepEqual(refused, { error: true, value: { error: 'local_identity_required' } });
    } finally {
        await client.close();
    }
});

test('a recorded work is projected under each level, also with the connection stopped', async () => {
    const init = runNimbra(['init', '--data-dir', dataDir]);
    assert.equal(init.status, 0, init.stderr);
    const local = await connect(['integration-mcp', '--data-dir', dataDir]);
    let workId;
    try {
        const note = await call(local, 'nimbra_local_work_note', { host: 'codex', sessionId: 's1', title: 'Build', text: 'The build passed.' });
        assert.equal(note.error, false, JSON.stringify(note.value));
        workId = note.value.workId;
    } finally {
        await local.close();
    }

    const client = await connect(['native', '--config', configFile]);
    try {
        const stop = await call(client, 'nimbra_native_disconnect', {});
        assert.equal(stop.error, false);
        const localOnly = await call(client, 'nimbra_local_work_upload_preview', { workId });
        assert.deepEqual(localOnly.value, {
            data: null,
            omittedDataTypes: ['history-metadata', 'environment-versions', 'work-summary', 'work-content'],
            uploadStarted: false,
        });

        saveLevel('history-overview', 1);
        const overview = await call(client, 'nimbra_local_work_upload_preview', { host: 'codex', sessionId: 's1' });
        assert.equal(overview.error, false, JSON.stringify(overview.value));
        assert.deepEqual(overview.value.omittedDataTypes, ['work-summary', 'work-content']);
        assert.equal(overview.value.data.uploadLevel, 'history-overview');
        assert.equal(overview.value.data.workId, workId);
        assert.equal(overview.value.data.observations, undefined);

        saveLevel('work-content', 2);
        const content = await call(client, 'nimbra_local_work_upload_preview', { workId, nimbraId: 'XQID1SOMEONEELSE' });
        assert.equal(content.error, false, JSON.stringify(content.value));
        assert.deepEqual(content.value.omittedDataTypes, []);
        assert.equal(content.value.data.observations.length, 1);
        assert.equal(content.value.data.summary.title, 'Build');

        // The archive level without a selected conversation projects none.
        saveLevel('conversation-archive', 3);
        const archive = await call(client, 'nimbra_local_archive_upload_preview', {
            archiveSessionId: '00000000-0000-0000-0000-000000000000',
        });
        assert.deepEqual(archive.value, { error: 'local_archive_session_unavailable' });
        assert.equal(existsSync(join(dataDir, 'work-history', 'sync.sqlite')), false);
    } finally {
        await client.close();
    }
});

test('bad arguments are refused before anything is read', async () => {
    const client = await connect(['native', '--config', configFile]);
    try {
        for (const args of [{ workId: '' }, { workId: 'w', limit: 0 }, { workId: 'w', limit: 201 }, { workId: 'w', other: 1 }]) {
            const refused = await call(client, 'nimbra_local_work_upload_preview', args);
            assert.deepEqual(refused, { error: true, value: { error: 'local_upload_preview_input_invalid' } }, JSON.stringify(args));
        }
        for (const args of [{}, { archiveSessionId: 'not-a-uuid' }, { archiveSessionId: '00000000-0000-0000-0000-000000000000', limit: 101 }]) {
            const refused = await call(client, 'nimbra_local_archive_upload_preview', args);
            assert.deepEqual(refused, { error: true, value: { error: 'local_upload_preview_input_invalid' } }, JSON.stringify(args));
        }
        const hostOnly = await call(client, 'nimbra_local_work_upload_preview', { host: 'codex' });
        assert.deepEqual(hostOnly, { error: true, value: { error: 'local_work_input_invalid' } });
    } finally {
        await client.close();
    }
});

await run();
