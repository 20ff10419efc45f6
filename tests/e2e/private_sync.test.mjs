// Private sync from a host, from `nimbra init` on: the upload level, the work
// sync choice, a flush, the settings showing the stored job, the cloud list
// and a reviewed delete of the copy, with the official MCP client against the
// service double. Like the connected suite it runs inside a network and mount
// namespace of its own, where the double listens on a public-looking address
// at port 443 and the system's CA bundle holds only the double's test CA.
// Skips (77) when the namespace cannot be made.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectedSuite, enterNetworkNamespace, writeConfiguration } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const { run, test } = await import('./harness.mjs');
const { control, nimbra, sdk, home, env } =
    await connectedSuite('nimbra-e2e-private-sync-', process.argv[3] ?? 'api.nimbra.example');
const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
const keys = (await control('/control/keys')).keys;

test('a new identity chooses work sync, flushes, lists its cloud copy and deletes it after review', async () => {
    const dataDir = join(home, 'data');
    mkdirSync(dataDir, { mode: 0o700 });
    const init = spawnSync(nimbra, ['init', '--data-dir', dataDir], { encoding: 'utf8', env });
    assert.equal(init.status, 0, init.stderr);
    const subject = JSON.parse(readFileSync(join(dataDir, 'nimbra-id.json'))).id;
    const configFile = writeConfiguration(home, dataDir, keys);
    const account = randomUUID();
    await control('/control/state', { accountWork: { accounts: { [subject]: [
        { accountId: account, endpoint: 'https://service.test', displayName: 'Own', uid: 'own-1' }] } } });

    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: { form: {} } } });
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return { action: 'accept', content: { confirm: true } };
    });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const call = async (name, args = {}) => {
        const result = await client.callTool({ name, arguments: args });
        assert.equal(result.isError, undefined, `${name}: ${JSON.stringify(result.structuredContent)}`);
        return result.structuredContent;
    };
    try {
        assert.equal((await call('nimbra_native_connect')).connected, true);
        const note = await call('nimbra_local_work_note', { host: 'codex', sessionId: 's1', sourceId: 'note-1',
            title: 'Build', text: 'The build passed.' });
        const workId = note.workId;
        assert.ok(workId, JSON.stringify(note));

        const level = await call('nimbra_local_upload_privacy_set', { level: 'work-content' });
        assert.equal(level.settings.level, 'work-content');
        assert.match(asked.at(-1), /允许上传的类型：工作内容：可上传所选工作的正文及概况/);

        const choice = await call('nimbra_work_sync_choice', { choiceId: randomUUID(), enabled: true,
            targetAccountId: account, workIds: [workId], includeExisting: true });
        assert.ok(choice, JSON.stringify(choice));
        assert.match(asked.at(-1), /目标账户：Own（own-1）/);
        assert.match(asked.at(-1), new RegExp(`• Build · codex · .* · 工作标识：${workId}`));

        await call('nimbra_work_sync_flush');
        const settings = await call('nimbra_work_sync_settings');
        assert.equal(settings.choice.enabled, true);
        assert.ok(settings.queue.some((job) => job.workId === workId && job.state === 'stored'),
            JSON.stringify(settings.queue));

        const listed = await call('nimbra_work_cloud_list', { targetAccountId: account });
        assert.ok(JSON.stringify(listed).includes(workId), JSON.stringify(listed));

        const reviews = asked.length;
        const deleted = await call('nimbra_work_cloud_delete', { targetAccountId: account, workId });
        assert.ok(deleted, JSON.stringify(deleted));
        assert.equal(asked.length, reviews + 1);
        assert.match(asked.at(-1), /删除这份云端工作：\n• Build · codex/);
        assert.match(asked.at(-1), /当前云端状态：已保存/);
        const status = (await control('/control/log')).log.filter((e) => e.path === '/v2/account-work/delete');
        assert.equal(status.length, 1);

        // The conversation of the host session kept here and in the account.
        const save = await call('nimbra_local_settings_save', { choiceId: randomUUID(), level: 'conversation-archive',
            conversationMode: 'cloud', sessions: [{ host: 'codex', sessionId: 's1' }], targetAccountId: account,
            autoCleanAfterDays: null });
        assert.deepEqual(save, { saved: true });
        assert.match(asked.at(-1), /原会话保存：保存在本机与所选本人账户\n\n所选会话：\n• Build · codex · 会话标识：s1/);
        const archive = await call('nimbra_archive_sync_settings');
        assert.equal(archive.choice.enabled, true);
        assert.equal(archive.choice.targetAccountId, account);
        assert.equal(archive.choice.archiveSessionIds.length, 1);
        const privacy = await call('nimbra_local_upload_privacy_get');
        assert.deepEqual(privacy.settings.sessionIds, archive.choice.archiveSessionIds);
        await call('nimbra_archive_sync_flush');
        assert.ok(Array.isArray((await call('nimbra_archive_cloud_list', { targetAccountId: account })).items));
    } finally {
        await client.close();
    }
});

await run();
