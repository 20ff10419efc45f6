// A small runner for the end-to-end suites: named async cases run in order,
// a closing "N passed, N failed" line, a non-zero exit on any failure, and a
// line-level client for talking to the fixture server directly.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// Ends a suite that cannot run because something it exercises is missing on
// this machine (a namespace, the client libraries, Chromium). It is skipped
// (77) with the reason, unless NIMBRA_E2E_STRICT is set (scripts/test sets it
// to 1): then it fails with the reason, so a run without the real components
// cannot pass unnoticed.
export function missingComponent(reason) {
    const strict = process.env.NIMBRA_E2E_STRICT ?? '';
    if (strict !== '' && strict !== '0') {
        console.error(`failed: ${reason} (NIMBRA_E2E_STRICT is set; unset it to skip this suite knowingly)`);
        process.exit(1);
    }
    console.error(`skipped: ${reason}`);
    process.exit(77);
}

// The readable items of a tool result with structured content: its content
// without the last item, which must be the structured content serialised as
// JSON text (all that a host passing its model only the text hands on).
export function readableContent(result) {
    const last = result.content.at(-1);
    if (last?.type !== 'text') throw new Error(`no JSON copy ends the content: ${JSON.stringify(result.content)}`);
    const copy = JSON.parse(last.text);
    if (JSON.stringify(copy) !== JSON.stringify(result.structuredContent))
        throw new Error(`the last text is not the structured content: ${last.text.slice(0, 400)}`);
    return result.content.slice(0, -1);
}

// Stops the service that serves env's user through executable, and waits (up
// to fifteen seconds) until its process is gone: "service stop" answers once
// the service no longer serves, while it still closes its profiles, which
// write their records.
export function stopService(executable, env) {
    const options = { env, encoding: 'utf8', timeout: 60_000 };
    let pid = null;
    try {
        pid = JSON.parse(spawnSync(executable, ['service', 'status', '--json'], options).stdout).service?.pid ?? null;
    } catch { /* no service answers */ }
    spawnSync(executable, ['service', 'stop'], options);
    const alive = () => {
        try {
            return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] !== 'Z';
        } catch {
            return false;
        }
    };
    const pause = new Int32Array(new SharedArrayBuffer(4));
    for (let waited = 0; Number.isInteger(pid) && waited < 15_000 && alive(); waited += 20) Atomics.wait(pause, 0, 0, 20);
}

// SIGKILL of the native service that `runNimbra(['service', 'status'])`
// names; once it is gone (or only a zombie the namespace does not reap), a
// new one is started with `runNimbra(['service', 'start'])`, which no session
// has used yet.
export async function killService(runNimbra) {
    const status = runNimbra(['service', 'status']);
    if (status.status !== 0) throw new Error(`service status failed: ${status.stderr}`);
    const { pid } = JSON.parse(status.stdout).service;
    process.kill(pid, 'SIGKILL');
    await eventually(async () => {
        try {
            return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
        } catch {
            return true;
        }
    }, 'the killed service is gone');
    const restarted = runNimbra(['service', 'start']);
    if (restarted.status !== 0) throw new Error(`service start failed: ${restarted.stderr}`);
}

// Where a suite makes its temporary directories: directly in /tmp, whatever
// TMPDIR names. Its homes hold the service socket and Chromium's singleton
// socket, whose paths the platform limits to 107 bytes, which a long private
// TMPDIR would exceed.
export function testTempDir(prefix) {
    return mkdtempSync(join('/tmp', prefix));
}

// Headless Chromium with a fresh profile of its own, which close() removes;
// its temporary files go into that profile. The sandbox is turned off only
// where Chromium cannot run with it, as root.
export async function launchChromium(puppeteer, chromiumPath, { env, home, args = [] }) {
    const profile = testTempDir('nimbra-e2e-chromium-');
    const browser = await puppeteer.launch({
        executablePath: chromiumPath,
        headless: true,
        userDataDir: profile,
        env: { ...env, HOME: home, TMPDIR: profile },
        args: ['--headless', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-quic',
            '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
            ...args],
    });
    const close = browser.close.bind(browser);
    browser.close = async () => {
        try {
            await close();
        } finally {
            rmSync(profile, { recursive: true, force: true, maxRetries: 10 });
        }
    };
    return browser;
}

// Chromium and puppeteer-core for a browser suite: without Chromium the suite
// ends through missingComponent, without puppeteer-core it fails.
export async function browserParts() {
    const chromiumPath = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((path) => existsSync(path));
    if (!chromiumPath) missingComponent('chromium is not installed (run scripts/install-deps)');
    try {
        return { chromiumPath, puppeteer: (await import('puppeteer-core')).default };
    } catch (error) {
        console.error(`puppeteer-core is not installed (run scripts/install-deps): ${error.message}`);
        process.exit(1);
    }
}

// The fixture server path from the command line; ends the suite through
// missingComponent when the client libraries are not installed.
export function fixturePath() {
    const path = process.argv[2];
    if (!path || !existsSync(path)) {
        console.error(`usage: node ${process.argv[1]} <path of mcp_fixture_server>`);
        process.exit(2);
    }
    if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol')))
        missingComponent('the MCP client libraries are not installed (run scripts/install-deps)');
    return path;
}

const cases = [];

// limitSeconds: the case's guard against a hang (120 s unless given).
export function test(name, fn, { limitSeconds = 120 } = {}) {
    cases.push({ name, fn, limitSeconds });
}

export async function run() {
    let passed = 0;
    let failed = 0;
    for (const { name, fn, limitSeconds } of cases) {
        let timer;
        // Only a guard against a hang: a sanitized build on a busy machine
        // may take a minute for a case that usually takes seconds.
        const limit = new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(`timed out after ${limitSeconds} s`)), limitSeconds * 1000);
        });
        try {
            await Promise.race([fn(), limit]);
            console.log(`ok - ${name}`);
            passed++;
        } catch (error) {
            console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).replaceAll('\n', '\n  ')}`);
            failed++;
        } finally {
            clearTimeout(timer);
        }
    }
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed === 0 ? 0 : 1);
}

// The limit only guards against a hang: it is wide because a sanitized build
// on a busy machine can be many times slower than usual.
export async function eventually(check, what, ms = 30_000) {
    const deadline = Date.now() + ms;
    for (;;) {
        if (await check()) return;
        if (Date.now() > deadline) throw new Error(`never happened: ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

// A server on pipes (the fixture server, or `nimbra` with args), spoken to line by line.
export class RawClient {
    constructor(path, args = [], env = undefined) {
        this.child = spawn(path, args, { stdio: ['pipe', 'pipe', 'inherit'], ...(env ? { env } : {}) });
        this.lines = [];
        this.waiters = [];
        this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
        createInterface({ input: this.child.stdout }).on('line', (line) => {
            this.lines.push(line);
            this.waiters.splice(0).forEach((wake) => wake());
        });
    }

    send(line) {
        this.child.stdin.write((typeof line === 'string' ? line : JSON.stringify(line)) + '\n');
    }

    // The next line that satisfies match, parsed.
    async next(match = () => true) {
        for (;;) {
            const at = this.lines.findIndex((line) => match(JSON.parse(line)));
            if (at >= 0) return JSON.parse(this.lines.splice(at, 1)[0]);
            await new Promise((resolve) => this.waiters.push(resolve));
        }
    }

    // The next line, exactly as written, whatever it holds.
    async line() {
        while (this.lines.length === 0) await new Promise((resolve) => this.waiters.push(resolve));
        return this.lines.shift();
    }

    async request(id, method, params) {
        this.send({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) });
        return this.next((message) => message.id === id && message.method === undefined);
    }

    // Ends the server's input and returns how the process ended.
    async end() {
        this.child.stdin.end();
        return this.exited;
    }
}

// The set-up of a suite that drives the built `nimbra` (its path from the
// command line) with the official 1.x client: exits 2 without the binary and
// ends through missingComponent without the client libraries; gives a private
// home, so the suite starts a native service of its own, and stops that
// service and removes the home when the process ends.
// The client capability by which a test client declares that it carries the
// whole tool table: the full server then lists it every tool from its start,
// as every other client lists a start set. Tests that read tools outside the
// start set from the list declare it.
export const wholeToolTable = { experimental: { 'nimbra/wholeToolTable': {} } };

export async function nimbraSuite(prefix) {
    const nimbra = process.argv[2];
    if (!nimbra || !existsSync(nimbra)) {
        console.error(`usage: node ${process.argv[1]} <path of nimbra>`);
        process.exit(2);
    }
    let sdk;
    try {
        sdk = {
            ...(await import('@modelcontextprotocol/sdk/client/index.js')),
            ...(await import('@modelcontextprotocol/sdk/client/stdio.js')),
        };
    } catch (error) {
        missingComponent(`the MCP client libraries are not installed (run scripts/install-deps): ${error.message}`);
    }
    const home = testTempDir(prefix);
    const env = { ...process.env, HOME: home, XDG_CACHE_HOME: join(home, '.cache'), PATH: '/usr/bin:/bin' };
    // One command with the suite's environment, waited for.
    const runNimbra = (args, input) => spawnSync(nimbra, args, { env, input, encoding: 'utf8', timeout: 120_000 });
    // run() ends the process, so the private service is stopped on the way out.
    process.on('exit', () => {
        stopService(nimbra, env);
        rmSync(home, { recursive: true, force: true, maxRetries: 10 });
    });
    return { nimbra, sdk, home, env, runNimbra };
}
