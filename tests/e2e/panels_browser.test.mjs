// The compact workspace page in headless Chromium as an MCP Apps host shows
// it: a small test host page loads the resource read from the real `nimbra
// native` into a sandboxed frame under a policy that allows no outside
// origin, answers the page's handshake, forwards its tool calls to the
// official client (whose questions the test answers as the person), and the
// test uses the page: the history, a privacy change declined and then
// accepted, and an archived session deleted.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { browserParts, nimbraSuite, run, test } from './harness.mjs';
import { browsePanel, panelClient, panelInstaller, texts, waitText } from './panel_support.mjs';

const distSource = process.argv[3];
if (!distSource) {
    console.error(`usage: node ${process.argv[1]} <path of nimbra> <panel dist directory>`);
    process.exit(2);
}
const { chromiumPath, puppeteer } = await browserParts();
const { nimbra, sdk, home, env, runNimbra } = await nimbraSuite('nimbra-e2e-panels-browser-');

const install = panelInstaller({ nimbra, home, env, runNimbra });
const dist = {
    'panel.html': readFileSync(join(distSource, 'panel.html'), 'utf8'),
    'manifest.json': readFileSync(join(distSource, 'manifest.json'), 'utf8'),
};

function browse(client, fn) {
    return browsePanel({ puppeteer, chromiumPath, env, home, client, uri: JSON.parse(dist['manifest.json']).uri }, fn);
}

async function clickRowButton(frame, rowTitle, label) {
    const rows = await frame.$$('li');
    for (const row of rows) {
        if ((await row.$eval('span.title', (n) => n.textContent.trim())) !== rowTitle) continue;
        for (const b of await row.$$('button'))
            if ((await b.evaluate((n) => n.textContent)) === label) return b.click();
    }
    throw new Error(`no ${label} button in the row ${rowTitle}`);
}

test('a person reads the history, changes the upload level and deletes an archived session on the page', async () => {
    const installed = install(dist);
    const answers = [];
    const client = await panelClient(sdk, env, installed, () => answers.shift() ?? 'decline');
    try {
        const title = 'Harbour crane maintenance log';
        const note = await client.callTool({
            name: 'nimbra_local_work_note',
            arguments: { host: 'codex', sessionId: 's1', sourceId: 'n1', title, text: 'Crane 4 inspected.' },
        });
        assert.notEqual(note.isError, true, JSON.stringify(note));
        const opened = await client.callTool({ name: 'nimbra_local_panel', arguments: {} });
        const nimbraId = opened.structuredContent.nimbraId;
        const hostLines = [
            { id: '1', method: 'archive.configure', params: { nimbraId, enabled: true, sessions: [{ host: 'codex', sessionId: 's2' }] } },
            { id: '2', method: 'archive.captureMessage', params: { host: 'codex', sessionId: 's2', messageId: 'm1', message: { text: 'kept words' } } },
        ];
        const captured = runNimbra(['integration-host', '--data-dir', installed.dataDir],
            hostLines.map((l) => JSON.stringify(l)).join('\n') + '\n');
        assert.equal(captured.status, 0, captured.stderr);
        assert.equal(JSON.parse(captured.stdout.trim().split('\n')[1]).result.captured, true, captured.stdout);

        await browse(client, async (page, frame) => {
            await page.evaluate((result) => window.sendToolResult(result), opened);
            await frame.waitForSelector('li span.title');
            assert.deepEqual(await texts(frame, 'li span.title'), [title]);
            await clickRowButton(frame, title, '查看');
            await frame.waitForFunction((t) => document.getElementById('detail').textContent.startsWith(t),
                { timeout: 30_000 }, title);

            await (await frame.$('nav button[data-view="privacy"]')).click();
            await frame.waitForSelector('input[value="work-content"]');
            await (await frame.$('input[value="work-content"]')).click();
            answers.push('decline');
            await (await frame.$('fieldset button')).click();
            await waitText(frame, '#status', '已取消，未做更改。');
            // The declined choice shows the saved level again; the person picks once more.
            assert.equal(await frame.$eval('input[value="local-only"]', (n) => n.checked), true);
            await (await frame.$('input[value="work-content"]')).click();
            answers.push('accept');
            await (await frame.$('fieldset button')).click();
            await frame.waitForFunction(() => document.querySelector('#status').textContent === '' &&
                document.querySelector('input[value="work-content"]')?.checked, { timeout: 30_000 });

            await (await frame.$('nav button[data-view="archive"]')).click();
            await frame.waitForFunction(() => document.querySelectorAll('li span.title').length === 1, { timeout: 30_000 });
            answers.push('accept');
            await clickRowButton(frame, 's2', '删除');
            await frame.waitForFunction(() => document.querySelectorAll('li').length === 0 &&
                document.querySelector('#status').textContent === '', { timeout: 30_000 });
        });
        assert.equal(client.asked.length, 3);
        assert.match(client.asked[2], /^删除所选本机原会话，并停止后续采集/);
        const level = await client.callTool({ name: 'nimbra_local_upload_privacy_get', arguments: {} });
        assert.equal(level.structuredContent.settings.level, 'work-content');
        const archives = await client.callTool({ name: 'nimbra_local_panel', arguments: { view: 'archive' } });
        assert.deepEqual(archives._meta.nimbraLocalWork.archives.items, []);
    } finally {
        await client.close();
    }
}, { limitSeconds: 170 });

await run();
