// The compact workspace page in headless Chromium as an MCP Apps host shows
// it: a small test host page loads the resource read from the real `nimbra
// native` into a sandboxed frame under a policy that allows no outside
// origin, answers the page's handshake, forwards its tool calls to the
// official client (whose questions the test answers as the person), and the
// test uses the page: the history, a privacy change declined and then
// accepted, and an archived session deleted.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { missingComponent, nimbraSuite, run, test } from './harness.mjs';
import { panelClient, panelInstaller } from './panel_support.mjs';

const distSource = process.argv[3];
if (!distSource) {
    console.error(`usage: node ${process.argv[1]} <path of nimbra> <panel dist directory>`);
    process.exit(2);
}
const chromiumPath = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((path) => existsSync(path));
if (!chromiumPath) missingComponent('chromium is not installed (run scripts/install-deps)');
const { nimbra, sdk, home, env, runNimbra } = await nimbraSuite('nimbra-e2e-panels-browser-');
let puppeteer;
try {
    puppeteer = (await import('puppeteer-core')).default;
} catch (error) {
    console.error(`puppeteer-core is not installed (run scripts/install-deps): ${error.message}`);
    process.exit(1);
}

const install = panelInstaller({ nimbra, home, env, runNimbra });
const dist = {
    'panel.html': readFileSync(join(distSource, 'panel.html'), 'utf8'),
    'manifest.json': readFileSync(join(distSource, 'manifest.json'), 'utf8'),
};

// The host side of the channel, kept as small as a test host can be.
const hostPage = `<!doctype html><html><head><meta charset="utf-8"></head><body>
<iframe id="app" sandbox="allow-scripts" style="width:900px;height:700px;border:0"></iframe>
<script>
const frame = document.getElementById('app');
window.hostLog = [];
window.addEventListener('message', async (event) => {
  if (event.source !== frame.contentWindow) return;
  const m = event.data;
  if (!m || m.jsonrpc !== '2.0' || typeof m.method !== 'string') return;
  window.hostLog.push(m.method);
  if (m.id === undefined) return;
  let reply;
  if (m.method === 'ui/initialize') {
    reply = { result: { protocolVersion: m.params.protocolVersion, hostInfo: { name: 'nimbra-test-host', version: '1' },
                        hostCapabilities: { serverTools: {} }, hostContext: {} } };
  } else if (m.method === 'tools/call') {
    try { reply = { result: await window.nimbraCallTool(m.params) }; }
    catch (e) { reply = { error: { code: -32603, message: String(e) } }; }
  } else {
    reply = { error: { code: -32601, message: 'Method not found' } };
  }
  frame.contentWindow.postMessage(Object.assign({ jsonrpc: '2.0', id: m.id }, reply), '*');
});
window.loadApp = (html) => { frame.srcdoc = html; };
window.sendToolResult = (result) =>
  frame.contentWindow.postMessage({ jsonrpc: '2.0', method: 'ui/notifications/tool-result', params: result }, '*');
</script></body></html>`;

// What a host puts in front of a page whose resource lists no origin.
const policy = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'";
function withPolicy(html) {
    return html.replace('<head>', `<head><meta http-equiv="Content-Security-Policy" content="${policy}">`);
}

async function browse(client, fn) {
    const profile = mkdtempSync(join(tmpdir(), 'nimbra-e2e-chromium-'));
    const browser = await puppeteer.launch({
        executablePath: chromiumPath,
        headless: true,
        userDataDir: profile,
        env: { ...env, HOME: home },
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const problems = [];
    try {
        const page = await browser.newPage();
        page.on('console', (message) => {
            if (message.type() === 'error') problems.push(`console: ${message.text()}`);
        });
        page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
        page.on('requestfailed', (request) => problems.push(`request: ${request.url()}`));
        page.on('request', (request) => {
            if (!request.url().startsWith('about:') && !request.url().startsWith('data:'))
                problems.push(`request: ${request.url()}`);
        });
        await page.exposeFunction('nimbraCallTool', (params) => client.callTool(params));
        await page.setContent(hostPage, { waitUntil: 'load' });
        const { contents } = await client.readResource({ uri: JSON.parse(dist['manifest.json']).uri });
        await page.evaluate((html) => window.loadApp(html), withPolicy(contents[0].text));
        await page.waitForFunction(() => window.hostLog.includes('ui/notifications/initialized'), { timeout: 30_000 });
        const frame = await (await page.$('#app')).contentFrame();
        await fn(page, frame);
    } finally {
        await browser.close();
        rmSync(profile, { recursive: true, force: true });
    }
    assert.deepEqual(problems, []);
}

const texts = (frame, selector) => frame.$$eval(selector, (nodes) => nodes.map((n) => n.textContent.trim()));
async function waitText(frame, selector, expected) {
    await frame.waitForFunction((s, e) => document.querySelector(s)?.textContent.trim() === e,
        { timeout: 30_000 }, selector, expected);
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
