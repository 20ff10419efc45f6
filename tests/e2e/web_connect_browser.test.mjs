// Website connect in a real browser: the agent asks through the official MCP
// client, a fake xdg-open hands the page's address to headless Chromium, the
// person opens the website there, and a fake website (served by the service
// double at https://www.service.test) plays its side of the protocol with a
// device key of its own, committing the approved operation itself. Runs inside
// a network and mount namespace of its own (77 when one cannot be made).
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, randomUUID, sign } from 'node:crypto';
import { readFileSync, writeFileSync, chmodSync, mkdirSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { connect as tlsConnect } from 'node:tls';
import { join } from 'node:path';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const { browserParts, eventually, launchChromium, run, test } = await import('./harness.mjs');
const { chromiumPath, puppeteer } = await browserParts();

const website = 'https://www.service.test';
const { control, started, nimbra, sdk, home, env } = await connectedSuite('nimbra-e2e-webconnect-', 'www.service.test');
const { subject, deviceId, made, configFile, writeRecord } = await seedSelectedIdentity(home, control);
// The genesis device signs approvals with the identity key: its record names itself as its key.
writeRecord(`device:${subject}:${deviceId}`, { deviceId, nativeDeviceKey: deviceId,
    publicKeyPem: made.genesisProof.publicKeyPem, nativeGenesis: true });
await control('/control/chain', { subjectId: subject, genesisProof: made.genesisProof, privateKeyPem: made.privateKeyPem,
    deviceId, scopes: ['*', 'manage-identity'], served: true });

// The desktop opener: records each address it is asked to open.
const opened = join(home, 'opened.txt');
writeFileSync(opened, '');
mkdirSync(join(home, 'bin'), { recursive: true });
writeFileSync(join(home, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
chmodSync(join(home, 'bin', 'xdg-open'), 0o755);
const openedURLs = () => readFileSync(opened, 'utf8').split('\n').filter(Boolean);
// The opener is started and never waited for: its line lands a moment after
// the tool answers. Waits until at least `count` lines.
async function openedAtLeast(count) {
    await eventually(async () => openedURLs().length >= count, `${count} addresses opened`);
    return openedURLs();
}

// The browser trusts the double's certificate by its key, in this profile
// only (the chain it presents holds only its own certificate).
const caPem = readFileSync(started.caFile);
const served = await new Promise((resolve, reject) => {
    const socket = tlsConnect({ host: 'www.service.test', port: 443, servername: 'www.service.test', ca: caPem }, () => {
        resolve(socket.getPeerX509Certificate());
        socket.end();
    });
    socket.on('error', reject);
});
const sitePin = createHash('sha256').update(served.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');

// The fake website's page: relays protocol messages to and from its opener
// and lets the test speak for it. It names an icon of its own, so the browser
// asks the double for no favicon it does not have.
const websitePage = `<!doctype html><html><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>website</title></head><body><script>
const params = new URLSearchParams(location.search);
const bridge = params.get('agentBridgeOrigin');
window.received = [];
window.addEventListener('message', (event) => { if (event.origin === bridge) window.received.push(event.data); });
window.send = (kind, payload) => window.opener.postMessage({ protocol: 'nimbra-web-identity-handoff', version: 1,
    handoffId: params.get('agentConnect'), navigationId: params.get('agentNavigation'), kind, payload }, bridge);
window.sendRaw = (data) => window.opener.postMessage(data, bridge);
</script></body></html>`;

async function connect() {
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        return { error: result.isError === true, value: result.structuredContent };
    };
    return { client, call };
}

// What the website does with an approval: commits it with its own key's proof.
function commit(operationId, approval, privateKey) {
    const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
    const signingInput = b64(JSON.stringify({ alg: 'Ed25519', typ: 'nimbra-identity-control-v2+jws' })) + '.' +
        b64(approval.challenge);
    const proof = signingInput + '.' + b64(sign(null, Buffer.from(signingInput), privateKey));
    const body = JSON.stringify({ operationId, controllerSignature: approval.controllerSignature, newDeviceProof: proof });
    return new Promise((resolve, reject) => {
        const req = httpsRequest('https://service.test/v2/identity/control/commit',
            { method: 'POST', ca: caPem, headers: { 'content-type': 'application/json' } }, (res) => {
                let text = '';
                res.on('data', (chunk) => { text += chunk; });
                res.on('end', () => resolve(JSON.parse(text)));
            });
        req.on('error', reject);
        req.end(body);
    });
}

async function browse(fn) {
    const browser = await launchChromium(puppeteer, chromiumPath,
        { env, home, args: [`--ignore-certificate-errors-spki-list=${sitePin}`] });
    const problems = [];
    // Every page of the browser, popups included: a console error, a page
    // error or a refusal of a page's policy (an event of its document).
    const watched = new WeakSet();
    const watch = async (page) => {
        if (watched.has(page)) return;
        watched.add(page);
        page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
        page.on('console', (message) => {
            if (message.type() === 'error') problems.push(`console: ${message.text()} ${message.location()?.url ?? ''}`);
        });
        await page.evaluateOnNewDocument(() => {
            document.addEventListener('securitypolicyviolation', (event) =>
                console.error(`Content Security Policy violation: ${event.violatedDirective} ${event.blockedURI}`));
        });
    };
    browser.on('targetcreated', async (target) => {
        const page = await target.page().catch(() => null);
        if (page) await watch(page).catch(() => {});
    });
    // A page the test opens is watched before it loads anything.
    const newPage = browser.newPage.bind(browser);
    browser.newPage = async () => {
        const page = await newPage();
        await watch(page);
        return page;
    };
    try {
        const page = await browser.newPage();
        await fn(browser, page);
    } finally {
        await browser.close();
    }
    assert.deepEqual(problems, []);
}

const progress = (page) => page.$eval('#progress', (element) => element.textContent.trim());
const waitProgress = (page, text) => page.waitForFunction(
    (wanted) => document.querySelector('#progress')?.textContent.trim() === wanted, { timeout: 30_000, polling: 200 }, text);

// Asks for a connection and opens the page from the address the opener got;
// the request id, the page and the website popup.
async function openConnect(browser, page, call, requestId = randomUUID()) {
    const before = openedURLs().length;
    const asked = await call('nimbra_identity_web_connect', { object: { kind: 'account', section: 'access' }, requestId });
    assert.equal(asked.error, false, JSON.stringify(asked.value));
    assert.equal(asked.value.state, 'ready');
    const urls = await openedAtLeast(before + 1);
    assert.equal(urls.length, before + 1);
    const url = urls.at(-1);
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/connect\/[0-9a-f-]{36}\?token=[A-Za-z0-9_-]{43}$/);
    const bridgeOrigin = new URL(url).origin;
    const query = new URLSearchParams([['agentConnect', requestId], ['agentBridgeOrigin', bridgeOrigin],
        ['agentNavigation', asked.value.navigationId], ['returnTo', '/app/account?section=access']]);
    await control('/control/publish', { host: 'www.service.test', path: `/app/settings/identity?${query}`,
        body: websitePage, contentType: 'text/html; charset=utf-8' });

    await page.goto(url, { waitUntil: 'load' });
    assert.equal(await page.title(), '澄屿 · 接续已有身份');
    assert.equal(new URL(page.url()).search, '');
    assert.match(await page.$eval('main', (m) => m.textContent), /回到账户中心，继续接入自己的 AI。/);
    const popupTarget = browser.waitForTarget((target) =>
        target.url().startsWith(website) && target.url().includes(`agentConnect=${requestId}`));
    await page.click('#open');
    const popup = await (await popupTarget).page();
    await popup.waitForFunction(() => typeof window.send === 'function');
    return { requestId, popup, asked: asked.value };
}

const received = (popup, kind) => popup.waitForFunction(
    (wanted) => window.received.find((m) => m.kind === wanted), { timeout: 30_000, polling: 200 }, kind)
    .then((handle) => handle.jsonValue());

test('a new website device is approved on the page, committed by the website and verified', async () => {
    const { client, call } = await connect();
    try {
        assert.equal((await call('nimbra_native_connect', {})).error, false);
        await browse(async (browser, page) => {
            const { requestId, popup } = await openConnect(browser, page, call);
            // Messages from another shape or kind never reach the bridge.
            await popup.evaluate(() => window.sendRaw({ protocol: 'nimbra-web-identity-handoff', version: 1 }));
            await popup.evaluate(() => window.send('context', null));
            await popup.evaluate((nonce) => window.send('ready', { nonce, existingDevice: null }), randomUUID());
            const context = (await received(popup, 'context')).payload;
            assert.equal(context.subjectId, subject);
            assert.equal(context.targetPath, '/app/account?section=access');

            const { publicKey, privateKey } = generateKeyPairSync('ed25519');
            const offer = { version: 1, type: 'nimbra-device-request', endpoint: 'https://service.test',
                subjectId: subject, operationId: randomUUID(), deviceId: randomUUID(),
                publicKeyPem: publicKey.export({ type: 'spki', format: 'pem' }), scopes: context.scopes };
            await popup.evaluate((packet) => window.send('offer', packet), offer);
            await page.waitForFunction(() => document.querySelector('#offer').hidden === false, { timeout: 30_000, polling: 200 });
            await waitProgress(page, '请核对本次官网设备和权限，明确批准后才会继续。');
            assert.equal(await page.$eval('#fingerprint', (e) => e.textContent),
                createHash('sha256').update(offer.publicKeyPem).digest('hex'));
            assert.match(await page.$eval('#scopes', (e) => e.textContent), /交流与工作：连接当前服务、/);

            await page.bringToFront();
            await page.click('#approve');
            const approval = (await received(popup, 'approval')).payload;
            assert.equal(approval.type, 'nimbra-device-approval');
            await waitProgress(page, '公开批准已送回官网。官网正在核对自己的原申请与当前控制，尚不能把等待显示为已接续。');

            const receipt = await commit(offer.operationId, approval, privateKey);
            assert.equal(receipt.state, 'committed', JSON.stringify(receipt));
            await popup.evaluate((payload) => window.send('completed', payload), {
                operationId: offer.operationId, subjectId: subject, deviceId: offer.deviceId, epoch: receipt.epoch,
                chainHead: receipt.chainHead, connected: true });
            await waitProgress(page, '同一身份的当前设备授权已核对。官网报告已连接并将返回原目标；请回原 Agent 刷新同一对象。');

            const status = await call('nimbra_identity_web_connect_status', { handoffId: requestId });
            assert.equal(status.error, false, JSON.stringify(status.value));
            assert.equal(status.value.state, 'completed');
            assert.equal(status.value.deviceAuthorizationVerified, true);
            assert.equal(status.value.operationId, offer.operationId);
            assert.equal(JSON.stringify(status.value).includes('PRIVATE'), false);

            // The same request again: the same handoff, no second browser.
            const count = openedURLs().length;
            const again = await call('nimbra_identity_web_connect',
                { requestId, object: { section: 'access', kind: 'account' } });
            assert.equal(again.error, false, JSON.stringify(again.value));
            assert.equal(again.value.handoffId, requestId);
            // A second opener would have written its line by now.
            await new Promise((r) => setTimeout(r, 500));
            assert.equal(openedURLs().length, count);

            // Second road: the website now holds an active device of this identity.
            const second = await openConnect(browser, await browser.newPage(), call);
            const keyId = createHash('sha256').update(offer.publicKeyPem).digest('hex');
            await second.popup.evaluate((payload) => window.send('ready', payload), { nonce: randomUUID(),
                existingDevice: { subjectId: subject, deviceId: offer.deviceId, keyId } });
            const secondContext = (await received(second.popup, 'context')).payload;
            assert.deepEqual(secondContext.existingDevice, { subjectId: subject, deviceId: offer.deviceId, keyId });
            const chain = secondContext.controller;
            await second.popup.evaluate((payload) => window.send('completed', payload), { operationId: null,
                subjectId: subject, deviceId: offer.deviceId, epoch: chain.epoch, chainHead: chain.chainHead,
                connected: true });
            const done = await call('nimbra_identity_web_connect_status', { handoffId: second.requestId });
            for (let i = 0; i < 50 && done.value.state !== 'completed'; i++) {
                await new Promise((resolve) => setTimeout(resolve, 100));
                Object.assign(done, await call('nimbra_identity_web_connect_status', { handoffId: second.requestId }));
            }
            assert.equal(done.value.state, 'completed', JSON.stringify(done.value));
            assert.equal(done.value.operationId, null);
        });
    } finally {
        await client.close();
    }
});

test('closing the website popup cancels the request and ends the page', async () => {
    const { client, call } = await connect();
    try {
        assert.equal((await call('nimbra_native_connect', {})).error, false);
        await browse(async (browser, page) => {
            const { requestId, popup } = await openConnect(browser, page, call);
            await popup.close();
            await waitProgress(page, '本次传输已停止。原设备操作仍需按原编号核对，关闭窗口不会撤销已完成授权。');
            const status = await call('nimbra_identity_web_connect_status', { handoffId: requestId });
            assert.equal(status.value.state, 'canceled', JSON.stringify(status.value));
            assert.notEqual(await progress(page), '');
        });
    } finally {
        await client.close();
    }
});

await run();
