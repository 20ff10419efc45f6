// The panels as MCP Apps through `nimbra native --config <file>` with the
// official MCP client: no panel without the page directory beside the
// executable; with it the page resource byte for byte and the local panel's
// tools, whose results keep private bodies out of text and structured
// content; the object panel's tools in their order, whose draft texts stay in
// _meta; a manifest whose digest is written in upper case stops the profile.
// Each case runs a copy of the executable in a directory of its own, so the
// service it starts finds (or misses) the dist directory beside itself.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { nimbraSuite, readableContent, run, test } from './harness.mjs';
import { panelClient, panelInstaller } from './panel_support.mjs';

const distSource = process.argv[3];
if (!distSource) {
    console.error(`usage: node ${process.argv[1]} <path of nimbra> <panel dist directory>`);
    process.exit(2);
}

const { nimbra, sdk, home, env, runNimbra } = await nimbraSuite('nimbra-e2e-panels-');
const page = readFileSync(join(distSource, 'panel.html'), 'utf8');
const manifest = JSON.parse(readFileSync(join(distSource, 'manifest.json'), 'utf8'));

const localPanelTools = [
    'nimbra_local_panel', 'nimbra_local_panel_read', 'nimbra_local_panel_prepare', 'nimbra_local_panel_archive_save',
    'nimbra_local_panel_upload_save', 'nimbra_local_panel_work_delete', 'nimbra_local_panel_archive_delete',
    'nimbra_local_panel_settings_save', 'nimbra_local_panel_sync_accounts', 'nimbra_local_panel_work_sync_save',
    'nimbra_local_panel_archive_sync_save', 'nimbra_local_panel_sync_flush',
];

const objectPanelTools = [
    'nimbra_host_view_state', 'nimbra_panel', 'nimbra_panel_action_execute', 'nimbra_panel_action_prepare',
    'nimbra_panel_action_preview', 'nimbra_panel_action_reconcile', 'nimbra_panel_draft_save', 'nimbra_panel_finish',
    'nimbra_panel_message_send', 'nimbra_panel_open', 'nimbra_panel_refresh', 'nimbra_panel_reply_draft_save',
    'nimbra_panel_return', 'nimbra_panel_select',
];

const install = panelInstaller({ nimbra, home, env, runNimbra });
const connect = (installed, answer = 'accept', options = {}) => panelClient(sdk, env, installed, () => answer, options);
// The tools a client that shows no MCP App is offered: none that only the page calls.
async function offeredWithoutApps(installed) {
    const client = await connect(installed);
    try {
        return (await client.listTools()).tools;
    } finally {
        await client.close();
    }
}

test('without the page directory no panel tool or resource is served', async () => {
    const client = await connect(install(null));
    try {
        const { tools } = await client.listTools();
        assert.equal(tools.filter((t) => t.name.includes('panel')).length, 0);
        assert.equal(client.getServerCapabilities().resources, undefined);
    } finally {
        await client.close();
    }
});

test('with the page the resource reads byte for byte and the local panel keeps titles in _meta', async () => {
    const installed = install({ 'panel.html': page, 'manifest.json': JSON.stringify(manifest) });
    const plain = await offeredWithoutApps(installed);
    assert.equal(plain.some((t) => t.name === 'nimbra_local_panel'), true);
    assert.deepEqual(plain.filter((t) => t._meta?.ui?.visibility), []);
    const client = await connect(installed, 'accept', { showsApps: true });
    try {
        const { resources } = await client.listResources();
        assert.deepEqual(resources, [{
            uri: manifest.uri, name: 'Nimbra compact workspace', mimeType: 'text/html;profile=mcp-app',
            _meta: { ui: { csp: { connectDomains: [], resourceDomains: [], frameDomains: [] }, prefersBorder: true } },
        }]);
        const read = await client.readResource({ uri: manifest.uri });
        assert.equal(read.contents.length, 1);
        assert.equal(read.contents[0].text, page);
        assert.deepEqual(read.contents[0]._meta, resources[0]._meta);

        const { tools } = await client.listTools();
        const panels = tools.filter((t) => t.name.startsWith('nimbra_local_panel'));
        assert.deepEqual(panels.map((t) => t.name), localPanelTools);
        assert.deepEqual(panels[0]._meta, { ui: { resourceUri: manifest.uri }, 'ui/resourceUri': manifest.uri });
        assert.deepEqual(panels[1]._meta.ui.visibility, ['app']);

        const title = 'Ledger reconciliation for the northern depot';
        const note = await client.callTool({
            name: 'nimbra_local_work_note',
            arguments: { host: 'codex', sessionId: 's1', sourceId: 'n1', title, text: 'The ledgers match.' },
        });
        assert.notEqual(note.isError, true, JSON.stringify(note));
        const opened = await client.callTool({ name: 'nimbra_local_panel', arguments: {} });
        assert.deepEqual(readableContent(opened), [{ type: 'text', text: '澄屿 · 履历' }]);
        assert.equal(opened.structuredContent.kind, 'nimbra-local-work-panel');
        assert.equal(opened.structuredContent.view, 'history');
        const items = opened._meta.nimbraLocalWork.work.items;
        assert.equal(items.length, 1);
        assert.equal(items[0].title, title);
        for (const shown of [opened.content, opened.structuredContent])
            assert.equal(JSON.stringify(shown).includes(title), false);
    } finally {
        await client.close();
    }
});

test('a privacy change is saved after yes and left alone after no', async () => {
    const installed = install({ 'panel.html': page, 'manifest.json': JSON.stringify(manifest) });
    const no = await connect(installed, 'decline');
    try {
        const result = await no.callTool({ name: 'nimbra_local_panel_upload_save', arguments: { level: 'work-content' } });
        assert.equal(result._meta.nimbraLocalWork.choice.state, 'declined');
    } finally {
        await no.close();
    }
    const yes = await connect(installed, 'accept');
    try {
        const result = await yes.callTool({ name: 'nimbra_local_panel_upload_save', arguments: { level: 'work-content' } });
        assert.equal(result._meta.nimbraLocalWork.view, 'privacy', JSON.stringify(result));
        assert.equal(result._meta.nimbraLocalWork.privacy.settings.level, 'work-content');
    } finally {
        await yes.close();
    }
});

test('the object panel lists its tools in order and keeps draft texts out of text and structured content', async () => {
    const installed = install({ 'panel.html': page, 'manifest.json': JSON.stringify(manifest) });
    const plain = (await offeredWithoutApps(installed)).map((t) => t.name);
    for (const appOnly of ['nimbra_panel_message_send', 'nimbra_panel_reply_draft_save', 'nimbra_host_view_state'])
        assert.equal(plain.includes(appOnly), false, appOnly);
    // A host that shows the page is offered them all; the calls below are a plain client's.
    const shows = await connect(installed, 'accept', { showsApps: true });
    const { tools } = await shows.listTools();
    await shows.close();
    const client = await connect(installed);
    try {
        const objects = tools.filter((t) => t.name.startsWith('nimbra_panel') || t.name === 'nimbra_host_view_state');
        assert.deepEqual(objects.map((t) => t.name), objectPanelTools);
        const send = objects.find((t) => t.name === 'nimbra_panel_message_send');
        assert.deepEqual(send._meta, { ui: { resourceUri: manifest.uri, visibility: ['app'] }, 'ui/resourceUri': manifest.uri });
        assert.deepEqual(objects[1].annotations, { readOnlyHint: true, destructiveHint: false });

        const opened = await client.callTool({ name: 'nimbra_panel', arguments: { object: { kind: 'search' } } });
        assert.notEqual(opened.isError, true, JSON.stringify(opened));
        assert.equal(opened.structuredContent.objectUrl, 'https://www.service.test/app/search');
        assert.deepEqual(opened._meta.nimbraUi, { advertisedByHost: false, actualRendering: 'not-confirmed' });
        const viewId = opened.structuredContent.viewId;

        const draft = 'Private note about the depot audit';
        const saved = await client.callTool({
            name: 'nimbra_panel_draft_save', arguments: { viewId, expectedRevision: 0, draft },
        });
        assert.notEqual(saved.isError, true, JSON.stringify(saved));
        assert.deepEqual(saved.structuredContent.draft, { revision: 1, scope: 'this-device-only', hasContent: true });
        assert.equal(saved._meta.nimbraPanel.draft.text, draft);
        const again = await client.callTool({
            name: 'nimbra_panel_draft_save', arguments: { viewId, expectedRevision: 0, draft: 'other' },
        });
        assert.equal(again.isError, true);
        assert.equal(again.structuredContent.error, 'panel_draft_conflict');
        const refreshed = await client.callTool({ name: 'nimbra_panel_refresh', arguments: { viewId } });
        assert.equal(refreshed._meta.nimbraPanel.draft.text, draft);
        for (const result of [saved, refreshed])
            for (const shown of [result.content, result.structuredContent])
                assert.equal(JSON.stringify(shown).includes(draft), false);

        const expired = await client.callTool({
            name: 'nimbra_panel_refresh', arguments: { viewId: '00000000-0000-4000-8000-000000000000' },
        });
        assert.equal(expired.structuredContent.error, 'panel_view_expired');
    } finally {
        await client.close();
    }
});

test('a manifest naming the digest in upper case stops the profile with panel_artifact_changed', async () => {
    const upper = { ...manifest, sha256: manifest.sha256.toUpperCase() };
    const installed = install({ 'panel.html': page, 'manifest.json': JSON.stringify(upper) });
    const host = spawnSync(installed.executable, ['native', '--config', installed.configFile],
        { env, input: '', encoding: 'utf8', timeout: 120_000 });
    assert.equal(host.status, 1, host.stderr);
    assert.match(host.stderr, /code=panel_artifact_changed/);
});

await run();
