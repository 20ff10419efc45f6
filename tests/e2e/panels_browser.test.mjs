// The compact workspace page in headless Chromium as an MCP Apps host shows
// it: a small test host page loads the resource read from the real `nimbra
// native` into a sandboxed frame under a policy that allows no outside
// origin, answers the page's handshake, forwards its tool calls to the
// official client (whose questions the test answers as the person), and the
// test uses the page with real data and reads what a person reads: the
// history with a work's summary, a privacy change declined and then accepted
// beside the host sessions to choose from, an archived session's messages and
// its deletion; and the page in the theme, colours and fonts its host gives.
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
        const { summaryInput } = (await client.callTool({ name: 'nimbra_local_work_get',
                                                          arguments: { workId: note.structuredContent.workId } })).structuredContent;
        const summary = { title: 'Crane 4 inspection', summary: 'Crane 4 passed; its brake pads are due in May.' };
        const summed = await client.callTool({ name: 'nimbra_local_work_summary', arguments: { ...summaryInput, ...summary } });
        assert.notEqual(summed.isError, true, JSON.stringify(summed));
        const opened = await client.callTool({ name: 'nimbra_local_panel', arguments: {} });
        const nimbraId = opened.structuredContent.nimbraId;
        const hostLines = [
            { id: '1', method: 'archive.configure', params: { nimbraId, enabled: true, sessions: [{ host: 'codex', sessionId: 's2' }] } },
            { id: '2', method: 'archive.captureMessage', params: { host: 'codex', sessionId: 's2', messageId: 'm1',
                                                                   message: { role: 'user', text: 'Which bay holds crane 4?' } } },
            { id: '3', method: 'archive.captureMessage', params: { host: 'codex', sessionId: 's2', messageId: 'm2',
                                                                   message: { role: 'assistant', text: 'Bay C, since Monday.' } } },
        ];
        const captured = runNimbra(['integration-host', '--data-dir', installed.dataDir],
            hostLines.map((l) => JSON.stringify(l)).join('\n') + '\n');
        assert.equal(captured.status, 0, captured.stderr);
        assert.equal(JSON.parse(captured.stdout.trim().split('\n')[1]).result.captured, true, captured.stdout);

        await browse(client, async (page, frame) => {
            await page.evaluate((result) => window.sendToolResult(result), opened);
            await frame.waitForSelector('li span.title');
            assert.deepEqual(await texts(frame, 'li span.title'), [summary.title]);
            await clickRowButton(frame, summary.title, '查看');
            await waitText(frame, '#detail', `${summary.title}\n${summary.summary}`);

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
            // The host sessions to choose from: the work's by its title, the archived one by its id.
            assert.deepEqual(await texts(frame, 'main > ul li'), [summary.title, 's2']);

            await (await frame.$('nav button[data-view="archive"]')).click();
            await frame.waitForFunction(() => document.querySelectorAll('li span.title').length === 1, { timeout: 30_000 });
            await clickRowButton(frame, 's2', '查看');
            await waitText(frame, '#detail', '用户：Which bay holds crane 4?\n助手：Bay C, since Monday.');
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

test('the page takes its host\'s theme, colours and fonts, and changes with them', async () => {
    const installed = install(dist);
    const client = await panelClient(sdk, env, installed);
    try {
        const opened = await client.callTool({ name: 'nimbra_local_panel', arguments: {} });
        const look = (frame) => frame.evaluate(() => {
            const body = getComputedStyle(document.body);
            return { theme: document.documentElement.dataset.theme ?? null, scheme: getComputedStyle(document.documentElement).colorScheme,
                     background: body.backgroundColor, color: body.color, font: body.fontFamily, size: body.fontSize,
                     muted: getComputedStyle(document.getElementById('status')).color };
        });
        // Without a host context the page keeps its own look, light here.
        await browse(client, async (page, frame) => {
            await page.evaluate((result) => window.sendToolResult(result), opened);
            await frame.waitForSelector('nav button[aria-pressed="true"]');
            assert.deepEqual(await look(frame), { theme: null, scheme: 'light dark', background: 'rgb(255, 255, 255)',
                                                 color: 'rgb(0, 0, 0)', font: 'system-ui, sans-serif', size: '14px',
                                                 muted: 'rgb(136, 136, 136)' });
        });
        const hostContext = {
            theme: 'dark',
            styles: {
                variables: { '--color-background-primary': 'rgb(20, 22, 26)', '--color-text-primary': 'rgb(230, 231, 235)',
                             '--color-text-secondary': 'rgb(150, 155, 165)', '--font-sans': '"Host Sans", sans-serif',
                             '--font-text-md-size': '15px' },
                css: { fonts: '@font-face { font-family: "Host Sans"; src: local("DejaVu Sans"); }' },
            },
        };
        await browsePanel({ puppeteer, chromiumPath, env, home, client, uri: JSON.parse(dist['manifest.json']).uri, hostContext },
                          async (page, frame) => {
            await page.evaluate((result) => window.sendToolResult(result), opened);
            await frame.waitForFunction(() => document.documentElement.dataset.theme === 'dark', { timeout: 30_000 });
            assert.deepEqual(await look(frame), { theme: 'dark', scheme: 'dark', background: 'rgb(20, 22, 26)',
                                                 color: 'rgb(230, 231, 235)', font: '"Host Sans", sans-serif', size: '15px',
                                                 muted: 'rgb(150, 155, 165)' });
            assert.match(await frame.$eval('#__mcp-host-fonts', (n) => n.textContent), /font-family: "Host Sans"/);
            await page.evaluate(() => window.sendHostContext({ theme: 'light',
                styles: { variables: { '--color-background-primary': 'rgb(250, 250, 247)' } } }));
            await frame.waitForFunction(() => document.documentElement.dataset.theme === 'light', { timeout: 30_000 });
            const after = await look(frame);
            assert.deepEqual([after.scheme, after.background], ['light', 'rgb(250, 250, 247)']);
        });
    } finally {
        await client.close();
    }
}, { limitSeconds: 170 });

await run();
