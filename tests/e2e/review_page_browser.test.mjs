// The loopback review page in a real browser: a host without elicitation
// (the official 1.x client) asks for a choice through `nimbra integration-mcp`,
// headless Chromium opens the returned address and the person allows or
// cancels there.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { browserParts, launchChromium, nimbraSuite, run, test } from './harness.mjs';

const { chromiumPath, puppeteer } = await browserParts();
const { nimbra, sdk, home, env } = await nimbraSuite('nimbra-e2e-browser-');

const dataDir = join(home, 'data');
mkdirSync(dataDir, { recursive: true, mode: 0o700 });
writeFileSync(join(dataDir, 'nimbra-id.json'), JSON.stringify({ id: 'XQID10000000000000000000000000000' }));

// A host that declares no capabilities, so the person decides on the page.
async function connect() {
    const client = new sdk.Client({ name: 'nimbra-e2e-browser', version: '1.0.0' }, { capabilities: {} });
    const transport = new sdk.StdioClientTransport({
        command: nimbra,
        args: ['integration-mcp', '--data-dir', dataDir],
        env,
        stderr: 'inherit',
    });
    await client.connect(transport);
    return client;
}

// A fresh headless browser with a profile of its own; problems collects every
// console error, page error and refused resource (a CSP refusal included).
async function browse(fn) {
    const browser = await launchChromium(puppeteer, chromiumPath, { env, home });
    const problems = [];
    try {
        const page = await browser.newPage();
        page.on('console', (message) => {
            if (message.type() === 'error' || /Content Security Policy/i.test(message.text()))
                problems.push(`console: ${message.text()}`);
        });
        page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
        page.on('requestfailed', (request) => problems.push(`request: ${request.url()} ${request.failure()?.errorText}`));
        await page.evaluateOnNewDocument(() => {
            document.addEventListener('securitypolicyviolation', (event) =>
                console.error(`Content Security Policy violation: ${event.violatedDirective}`),
            );
        });
        await fn(page);
    } finally {
        await browser.close();
    }
    assert.deepEqual(problems, []);
}

async function outcome(page) {
    return page.$eval('#outcome', (element) => element.textContent.trim());
}

// The tool call that asks for the choice: the page's address comes back.
async function ask(client, args) {
    const result = await client.callTool({ name: 'nimbra_local_archive_configure', arguments: args });
    assert.notEqual(result.isError, true, JSON.stringify(result));
    const answer = result.structuredContent;
    assert.equal(answer.state, 'user-choice-needs-browser');
    assert.equal(answer.reviewSurface, 'temporary-local-browser');
    assert.match(answer.url, /^http:\/\/127\.0\.0\.1:\d+\/review\/[0-9a-f]{48}\?token=[A-Za-z0-9_-]{43}$/);
    return answer.url;
}

async function choose(page, url, action) {
    await page.goto(url, { waitUntil: 'load' });
    assert.equal(await page.title(), '澄屿 · 设置会话保存');
    // A reload of the address (its token spent) keeps the page, by its cookie.
    assert.equal((await page.reload({ waitUntil: 'load' })).status(), 200);
    assert.equal(await page.title(), '澄屿 · 设置会话保存');
    // Another browser with the same address, or the page's own without the
    // cookie, gets nothing.
    const elsewhere = await page.browser().createBrowserContext();
    try {
        const other = await elsewhere.newPage();
        const replayed = await other.goto(url);
        assert.equal(replayed.status(), 403);
        assert.equal(replayed.headers()['x-nimbra-refusal'], 'native_review_local_secret_replayed');
        const download = await other.goto(`${url.slice(0, url.indexOf('?'))}?download=1`);
        assert.equal(download.status(), 403);
        assert.equal(download.headers()['x-nimbra-refusal'], 'native_review_local_secret_required');
    } finally {
        await elsewhere.close();
    }
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(`button[value="${action}"]`)]);
}

test('allowing on the page saves the setting and the repeated call returns it', async () => {
    const client = await connect();
    try {
        const args = { enabled: false, sessions: [], autoCleanAfterDays: 30 };
        const url = await ask(client, args);
        await browse(async (page) => {
            await choose(page, url, 'allow');
            // The page polls while the operation runs, then shows its outcome.
            await page.waitForFunction(
                () => document.querySelector('#outcome')?.textContent.trim() === '设置已保存。',
                { timeout: 60_000 },
            );
            assert.equal(await outcome(page), '设置已保存。');
            assert.equal(await page.$('form'), null);
        });
        const done = await client.callTool({ name: 'nimbra_local_archive_configure', arguments: args });
        assert.notEqual(done.isError, true, JSON.stringify(done));
        assert.equal(done.structuredContent.url, undefined);
        assert.deepEqual(done.structuredContent.settings, { enabled: false, sessions: [], autoCleanAfterDays: 30 });
        const settings = await client.callTool({ name: 'nimbra_local_archive_settings', arguments: {} });
        assert.equal(settings.structuredContent.settings.autoCleanAfterDays, 30);
    } finally {
        await client.close();
    }
});

test('cancelling on the page is reported once as declined and saves nothing', async () => {
    const client = await connect();
    try {
        const args = { enabled: false, sessions: [], autoCleanAfterDays: 7 };
        const url = await ask(client, args);
        await browse(async (page) => {
            await choose(page, url, 'decline');
            // The outcome may come with the page or from its first poll.
            await page.waitForFunction(() => document.querySelector('#outcome')?.textContent.trim() === '已取消。',
                { timeout: 60_000 });
            assert.equal(await outcome(page), '已取消。');
        });
        const declined = await client.callTool({ name: 'nimbra_local_archive_configure', arguments: args });
        assert.equal(declined.structuredContent.state, 'declined');
        assert.equal(declined.structuredContent.sideEffect, false);
        const settings = await client.callTool({ name: 'nimbra_local_archive_settings', arguments: {} });
        assert.equal(settings.structuredContent.settings.autoCleanAfterDays, 30);
    } finally {
        await client.close();
    }
});

test('a restarted browser opens the same page from the repeated call', async () => {
    const client = await connect();
    try {
        const args = { enabled: false, sessions: [], autoCleanAfterDays: 14 };
        const first = await ask(client, args);
        const pagePath = first.slice(0, first.indexOf('?'));
        await browse(async (page) => {
            await page.goto(first, { waitUntil: 'load' });
            assert.equal(await page.title(), '澄屿 · 设置会话保存');
        });
        // The browser is gone with its cookie; the address it used is spent.
        const again = await ask(client, args);
        assert.equal(again.slice(0, again.indexOf('?')), pagePath);
        assert.notEqual(again, first);
        assert.equal(await ask(client, args), again);
        const replayed = await fetch(first);
        assert.equal(replayed.status, 403);
        assert.equal(replayed.headers.get('x-nimbra-refusal'), 'native_review_local_secret_replayed');
        await browse(async (page) => {
            await choose(page, again, 'allow');
            await page.waitForFunction(
                () => document.querySelector('#outcome')?.textContent.trim() === '设置已保存。',
                { timeout: 60_000 },
            );
        });
        const done = await client.callTool({ name: 'nimbra_local_archive_configure', arguments: args });
        assert.notEqual(done.isError, true, JSON.stringify(done));
        assert.equal(done.structuredContent.settings.autoCleanAfterDays, 14);
    } finally {
        await client.close();
    }
});

await run();
