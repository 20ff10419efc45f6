// The conversation archive as hosts use it: a host adapter configures it and
// hands messages over through `nimbra integration-host`; the official 1.x MCP
// client lists and exports them through `nimbra integration-mcp` and deletes
// one after the person's choice, answered by form elicitation.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';

import { nimbraSuite, run, test } from './harness.mjs';

const { nimbra, sdk, env, home, runNimbra } = await nimbraSuite('nimbra-e2e-archive-');
const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
const dataDir = join(home, 'data');

// One host connection that sends the requests in order and returns the replies.
function host(...requests) {
    const input = requests.map(([method, params], i) => JSON.stringify({ id: String(i + 1), method, params })).join('\n');
    const done = runNimbra(['integration-host', '--data-dir', dataDir], input + '\n');
    assert.equal(done.status, 0, done.stderr);
    const replies = done.stdout.trim().split('\n').map((line) => JSON.parse(line));
    assert.equal(replies.length, requests.length, done.stdout);
    return replies.map((r) => r.result ?? r.error);
}

async function connect(answers) {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: { form: {} } } });
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return answers.shift() === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: 'decline' };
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
        return { error: result.isError === true, value: result.structuredContent };
    };
    return { client, asked, call };
}

const message = (messageId, msg, extra = {}) => ['archive.captureMessage', { host: 'codex', sessionId: 's1', messageId, message: msg, ...extra }];

test('captures of a selected session: before configure, duplicates, changes and workspaces', async () => {
    const [before] = host(message('m1', { text: 'hi' }));
    assert.deepEqual(before, { captured: false, reason: 'not-selected' });
    assert.equal(existsSync(join(dataDir, 'conversation-archive')), false);

    const init = runNimbra(['init', '--data-dir', dataDir]);
    assert.equal(init.status, 0, init.stderr);
    const [settings] = host(['archive.settings', {}]);
    const nimbraId = settings.nimbraId;
    assert.match(nimbraId, /^XQID1/);
    const [refused, configured] = host(
        ['archive.configure', { enabled: true, sessions: [{ host: 'codex', sessionId: 's1' }] }],
        ['archive.configure', { nimbraId, enabled: true, sessions: [{ host: 'codex', sessionId: 's1' }] }],
    );
    assert.deepEqual(refused, { code: 'local_archive_identity_required' });
    assert.equal(configured.settings.enabled, true);

    const secret = { text: 'deploy', apiKey: 'sk-live-0123456789abcdef' };
    const [first, again, changed, moved] = host(
        message('m1', secret),
        message('m1', secret),
        message('m1', { ...secret, text: 'deployed' }),
        message('m1', { ...secret, text: 'deployed' }, { workspaceId: 'w1' }),
    );
    assert.equal(first.captured, true);
    assert.deepEqual(first.exclusions, [{ path: '$.message.apiKey', kind: 'credential' }]);
    assert.deepEqual(again, { captured: true, duplicate: true, archiveSessionId: first.archiveSessionId });
    assert.equal(changed.duplicate, undefined);
    assert.equal(moved.duplicate, undefined);

    const { client, call } = await connect([]);
    try {
        const list = await call('nimbra_local_archive_list');
        assert.equal(list.error, false, JSON.stringify(list.value));
        assert.equal(list.value.items.length, 1);
        const [item] = list.value.items;
        assert.equal(item.archiveSessionId, first.archiveSessionId);
        assert.equal(item.messageCount, 1);
        assert.equal(item.revision, 3);
        assert.equal(item.workspaceId, 'w1');
        const page = await call('nimbra_local_archive_export', { archiveSessionId: item.archiveSessionId });
        assert.equal(page.error, false, JSON.stringify(page.value));
        assert.equal(page.value.messages.length, 1);
        assert.equal(page.value.messages[0].sequence, 1);
        assert.deepEqual(page.value.messages[0].message, { text: 'deployed', apiKey: '[excluded credential]' });
        assert.equal(JSON.stringify(page.value).includes('sk-live'), false);
        assert.equal(page.value.nextAfter, null);
        const bad = await call('nimbra_local_archive_export', { archiveSessionId: 'nope' });
        assert.deepEqual(bad, { error: true, value: { error: 'local_archive_input_invalid' } });
    } finally {
        await client.close();
    }
});

test('the retention refuses old messages at the source', async () => {
    const [settings] = host(['archive.settings', {}]);
    const sessions = [{ host: 'codex', sessionId: 's1' }];
    const twoDays = Math.floor(Date.now() / 1000) - 2 * 86400;
    const [, seconds, millis, text] = host(
        ['archive.configure', { nimbraId: settings.nimbraId, enabled: true, sessions, autoCleanAfterDays: 1 }],
        message('old-s', { time: { updated: twoDays } }),
        message('old-ms', { time: { updated: twoDays * 1000 } }),
        message('text-time', { timestamp: 'yesterday-ish' }),
    );
    const outside = { captured: false, reason: 'outside-selected-retention', sourcePreservedInHost: true };
    assert.deepEqual(seconds, outside);
    assert.deepEqual(millis, outside);
    assert.equal(text.captured, true);
});

test('deleting the only selected conversation after the choice turns the archive off', async () => {
    const { client, asked, call } = await connect(['decline', 'accept']);
    try {
        const { value } = await call('nimbra_local_archive_list');
        const archiveSessionId = value.items[0].archiveSessionId;
        const declined = await call('nimbra_local_archive_delete', { archiveSessionId });
        assert.deepEqual(declined.value, { state: 'declined', sideEffect: false });
        const deleted = await call('nimbra_local_archive_delete', { archiveSessionId });
        assert.equal(deleted.error, false, JSON.stringify(deleted.value));
        assert.equal(deleted.value.deletedMessages, 2);
        assert.equal(deleted.value.hostOriginalsChanged, false);
        assert.equal(asked.length, 2);
        assert.match(asked[1], /^删除下列本机保存的会话，并停止保存它的新消息。宿主自己的会话、工作记录和云端副本保留。/);
        const gone = await call('nimbra_local_archive_delete', { archiveSessionId });
        assert.deepEqual(gone, { error: true, value: { error: 'local_archive_session_unavailable' } });
        const cleanup = await call('nimbra_local_archive_cleanup');
        assert.equal(cleanup.value.deletedMessages, 0);
    } finally {
        await client.close();
    }
    const [settings] = host(['archive.settings', {}]);
    assert.deepEqual(settings.settings, { enabled: false, sessions: [], autoCleanAfterDays: 1 });
});

test('31 archived conversations come in two pages', async () => {
    const [settings] = host(['archive.settings', {}]);
    const sessions = Array.from({ length: 31 }, (_, i) => ({ host: 'codex', sessionId: `p${i}` }));
    host(['archive.configure', { nimbraId: settings.nimbraId, enabled: true, sessions }]);
    const { client, call } = await connect([]);
    try {
        const first = await call('nimbra_local_archive_list');
        assert.equal(first.value.items.length, 30);
        assert.equal(typeof first.value.nextAfter, 'string');
        const second = await call('nimbra_local_archive_list', { after: first.value.nextAfter });
        assert.equal(second.value.items.length, 1);
        assert.equal(second.value.nextAfter, null);
        const ids = new Set([...first.value.items, ...second.value.items].map((i) => i.archiveSessionId));
        assert.equal(ids.size, 31);
        const broken = await call('nimbra_local_archive_list', { after: 'no-bar' });
        assert.deepEqual(broken, { error: true, value: { error: 'local_archive_cursor_invalid' } });
    } finally {
        await client.close();
    }
});

await run();
