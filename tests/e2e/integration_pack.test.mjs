// The integration pack as a host uses it on `nimbra integration-mcp` with the
// official 1.x client: the /Nimbra menu before and after initialization, a
// Coding Case draft written and read back, trimming of its texts, and a
// settings save confirmed by the person through form elicitation.
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { nimbraSuite, run, test } from './harness.mjs';

const { nimbra, sdk, home, env } = await nimbraSuite('nimbra-e2e-pack-');
const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');

async function session(dataDir) {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: { elicitation: { form: {} } } });
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return { action: 'accept', content: { confirm: true } };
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

test('the menu leads an empty directory to initialization, then routes; a case draft is read back', async () => {
    const host = await session(join(home, 'pack'));
    try {
        const { tools } = await host.client.listTools();
        const names = tools.map((t) => t.name);
        assert.equal(names.at(-1), 'nimbra_open_official_website');
        assert.ok(names.includes('nimbra_case_create_escalation_draft'));

        const first = await host.call('nimbra_command', { language: 'en-US' });
        assert.equal(first.state, 'needs-initialization');
        assert.deepEqual(first.nextTools, ['nimbra_integration_preview_initialization', 'nimbra_integration_initialize']);
        assert.equal(first.initializationContract.actions.confirm, 'nimbra_integration_initialize');

        const refused = await host.call('nimbra_integration_initialize', { confirmation: 'yes' });
        assert.deepEqual(refused, { error: 'local_integration_input_invalid', isError: true });
        const done = await host.call('nimbra_integration_initialize', {
            confirmation: 'I_CONFIRM_LOCAL_NIMBRA_INITIALIZATION',
        });
        assert.equal(done.isError, false, JSON.stringify(done));
        assert.match(done.nimbraId.id, /^XQID10[0-9A-Z]{26}$/);
        const open = await host.call('nimbra_command');
        assert.equal(open.state, 'ready');
        assert.equal(open.command, 'open');

        const title = `${' '.repeat(5)}${'a'.repeat(118)}${' '.repeat(5)}`;
        const draft = await host.call('nimbra_case_create_escalation_draft', {
            title,
            failureSummary: 'The integration build fails at random',
            unknownMember: true,
        });
        assert.equal(draft.isError, false, JSON.stringify(draft));
        assert.equal(draft.title, 'a'.repeat(118));
        assert.match(draft.id, /^case_[0-9a-f]{32}$/);
        const short = await host.call('nimbra_case_create_escalation_draft', {
            title: '  ab  ',
            failureSummary: 'Two letters only',
        });
        assert.deepEqual(short, { error: 'local_integration_input_invalid', isError: true });
        const listing = await host.call('nimbra_history_list_local_drafts');
        assert.deepEqual(listing.cases.map((c) => c.id), [draft.id]);
        assert.equal(listing.cases[0].failureSummary, 'The integration build fails at random');
        assert.equal(host.asked.length, 0);
    } finally {
        await host.client.close();
    }
});

test('a settings save goes through the person choice once per choice id', async () => {
    const host = await session(join(home, 'settings'));
    try {
        await host.call('nimbra_integration_initialize', { confirmation: 'I_CONFIRM_LOCAL_NIMBRA_INITIALIZATION' });
        const save = {
            choiceId: '0d4f1c7a-5b6e-4a3f-9c2d-1e0f9a8b7c6d',
            level: 'history-overview',
            conversationMode: 'off',
            sessions: [],
            autoCleanAfterDays: null,
        };
        assert.deepEqual(await host.call('nimbra_local_settings_save', save), { saved: true, isError: false });
        assert.equal(host.asked.length, 1);
        assert.match(host.asked[0], /^保存所选本机设置。/);
        const privacy = await host.call('nimbra_local_upload_privacy_get');
        assert.equal(privacy.settings.level, 'history-overview');
        assert.deepEqual(await host.call('nimbra_local_settings_save', save), { saved: true, isError: false });
        const changed = await host.call('nimbra_local_settings_save', { ...save, level: 'work-content' });
        assert.deepEqual(changed, { error: 'local_settings_original_choice_changed', isError: true });
    } finally {
        await host.client.close();
    }
});

await run();
