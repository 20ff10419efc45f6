// What the panel suites share: a copy of the executable in a directory of its
// own with the page directory beside it (or none), whose service serves a
// configured profile, and the official client connected to that profile.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { launchChromium, stopService, wholeToolTable } from './harness.mjs';

export function panelInstaller({ nimbra, home, env, runNimbra }) {
    const publicKeyPem = generateKeyPairSync('ed25519').publicKey.export({ type: 'spki', format: 'pem' });
    let installs = 0;
    // dist: file name to contents, or null for no page directory.
    return function install(dist) {
        const dir = join(home, `install-${++installs}`);
        mkdirSync(dir);
        const executable = join(dir, 'nimbra');
        copyFileSync(nimbra, executable);
        if (dist) {
            mkdirSync(join(dir, 'dist'));
            for (const [name, text] of Object.entries(dist)) writeFileSync(join(dir, 'dist', name), text);
        }
        // The service of the copy serves the profiles from here on.
        for (const word of ['stop', 'start']) {
            const step = spawnSync(executable, ['service', word], { env, encoding: 'utf8', timeout: 120_000 });
            assert.equal(step.status, 0, step.stderr);
        }
        const dataDir = join(dir, 'data');
        mkdirSync(dataDir, { mode: 0o700 });
        const init = runNimbra(['init', '--data-dir', dataDir]);
        assert.equal(init.status, 0, init.stderr);
        const configFile = join(dir, 'nimbra.json');
        writeFileSync(configFile, JSON.stringify({
            version: 2,
            endpoint: 'https://service.test',
            website: 'https://www.service.test',
            dataDirectory: dataDir,
            trustedKeys: { k1: { kid: 'k1', publicKeyPem, notBefore: 0, notAfter: 4102444800, revoked: false } },
        }));
        return { executable, configFile, dataDir };
    };
}

// A copy of the executable in home/install with the built page directory
// (distSource) beside it, whose service serves the suite's profiles from here
// on; that service is stopped before the suite's home goes away. Answers the
// copy's path.
export function installBesideDist({ nimbra, home, env, distSource }) {
    const installed = join(home, 'install');
    mkdirSync(join(installed, 'dist'), { recursive: true });
    for (const name of ['panel.html', 'manifest.json'])
        writeFileSync(join(installed, 'dist', name), readFileSync(join(distSource, name)));
    const executable = join(installed, 'nimbra');
    copyFileSync(nimbra, executable);
    process.prependListener('exit', () => stopService(executable, env));
    for (const word of ['stop', 'start']) {
        const step = spawnSync(executable, ['service', word], { env, encoding: 'utf8', timeout: 120_000 });
        assert.equal(step.status, 0, step.stderr);
    }
    return executable;
}

// The official client on the installed profile; every question is answered
// by answer() ("accept" or "decline") and its text kept in asked.
// With showsApps the client declares that it shows MCP Apps, as a host that
// renders the page does (and is then offered the tools only the page calls).
export async function panelClient(sdk, env, { executable, configFile }, answer = () => 'accept', { showsApps = false } = {}) {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const capabilities = { ...wholeToolTable, elicitation: {} };
    if (showsApps) capabilities.extensions = { 'io.modelcontextprotocol/ui': { mimeTypes: ['text/html;profile=mcp-app'] } };
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities });
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return answer() === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: 'decline' };
    });
    const transport = new sdk.StdioClientTransport({
        command: executable, args: ['native', '--config', configFile], env, stderr: 'inherit',
    });
    await client.connect(transport);
    client.asked = asked;
    return client;
}

// The host side of the channel, kept as small as a test host can be; it hands
// the page window.hostContext (theme, style variables, fonts) when it starts.
export const hostPage = `<!doctype html><html><head><meta charset="utf-8"></head><body>
<iframe id="app" sandbox="allow-scripts" style="width:900px;height:700px;border:0"></iframe>
<script>
const frame = document.getElementById('app');
window.hostLog = [];
window.hostContext = {};
window.addEventListener('message', async (event) => {
  if (event.source !== frame.contentWindow) return;
  const m = event.data;
  if (!m || m.jsonrpc !== '2.0' || typeof m.method !== 'string') return;
  window.hostLog.push(m.method);
  if (m.id === undefined) return;
  let reply;
  if (m.method === 'ui/initialize') {
    reply = { result: { protocolVersion: m.params.protocolVersion, hostInfo: { name: 'nimbra-test-host', version: '1' },
                        hostCapabilities: { serverTools: {} }, hostContext: window.hostContext } };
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
window.sendHostContext = (context) =>
  frame.contentWindow.postMessage({ jsonrpc: '2.0', method: 'ui/notifications/host-context-changed', params: context }, '*');
</script></body></html>`;

// What a host puts in front of a page whose resource lists no origin.
const policy = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'";
export function withPolicy(html) {
    return html.replace('<head>', `<head><meta http-equiv="Content-Security-Policy" content="${policy}">`);
}

// The page in headless Chromium inside the test host: the resource uri read
// through client, the page's tool calls forwarded to callTool (by default the
// client's), the host context given to the page (none unless hostContext),
// fn(page, frame) once the page has said it is initialised; no request leaves
// the page, nothing is logged as an error and no policy refuses anything.
export async function browsePanel({ puppeteer, chromiumPath, env, home, client, uri, callTool, hostContext }, fn) {
    const forward = callTool ?? ((params) => client.callTool(params));
    const browser = await launchChromium(puppeteer, chromiumPath, { env, home });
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
        // A refusal of the page's policy is an event of its document, not a console message.
        await page.evaluateOnNewDocument(() => {
            document.addEventListener('securitypolicyviolation', (event) =>
                console.error(`Content Security Policy violation: ${event.violatedDirective} ${event.blockedURI}`));
        });
        await page.exposeFunction('nimbraCallTool', forward);
        await page.setContent(hostPage, { waitUntil: 'load' });
        await page.evaluate((context) => { window.hostContext = context; }, hostContext ?? {});
        const { contents } = await client.readResource({ uri });
        await page.evaluate((html) => window.loadApp(html), withPolicy(contents[0].text));
        await page.waitForFunction(() => window.hostLog.includes('ui/notifications/initialized'), { timeout: 30_000 });
        const frame = await (await page.$('#app')).contentFrame();
        await fn(page, frame);
    } finally {
        await browser.close();
    }
    assert.deepEqual(problems, []);
}

// The trimmed texts of the frame's nodes matching selector.
export const texts = (frame, selector) => frame.$$eval(selector, (nodes) => nodes.map((n) => n.textContent.trim()));
// Until the first node matching selector reads expected.
export async function waitText(frame, selector, expected) {
    await frame.waitForFunction((s, e) => document.querySelector(s)?.textContent.trim() === e,
        { timeout: 30_000 }, selector, expected);
}
