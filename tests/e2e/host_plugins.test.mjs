// The in-process adapters as their hosts load them: after `nimbra setup
// --local-only --host <host>` from a release package of this build, the
// module the host file names is loaded with node's import() and fed the
// host's documented events; the official client reads the work and the
// archive back. The suite's second argument is the OpenCode layout (v1 or
// v2) or deepseek-harness.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { eventually, run, test } from './harness.mjs';
import { fixture, hostSuite, localClient, observed } from './host_support.mjs';

const layout = process.argv[3];
if (layout !== 'v1' && layout !== 'v2' && layout !== 'deepseek-harness') {
    console.error(`usage: node ${process.argv[1]} <path of nimbra> v1|v2|deepseek-harness`);
    process.exit(2);
}
const host = layout === 'deepseek-harness' ? layout : 'opencode';
const { sdk, home, env, released, runReleased, dataDir } = await hostSuite(`nimbra-e2e-plugin-${layout}-`);
if (host === 'deepseek-harness') {
    env.DSH_HOME = join(home, '.dsh');
    env.DSH_PROFILE = 'web';
    mkdirSync(join(env.DSH_HOME, 'profiles', 'web'), { recursive: true });
    writeFileSync(join(env.DSH_HOME, 'profiles', 'web', 'package.json'), '{}\n');
}
// The plugin runs in this process, as in the host's: what it starts gets
// this process's environment, which is the suite's.
for (const name of Object.keys(process.env)) if (!(name in env)) delete process.env[name];
Object.assign(process.env, env);

const configDir = join(env.XDG_CONFIG_HOME, 'opencode');
const project = join(home, 'project');
mkdirSync(project, { recursive: true });
// Without an OpenCode executable OpenCode 1.x is assumed; a program that
// says it is OpenCode 2 chooses the second layout.
if (layout === 'v2') {
    const bin = join(home, 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, 'opencode'), '#!/bin/sh\necho 2.0.0\n', { mode: 0o755 });
    env.PATH = `${bin}:${env.PATH}`;
    process.env.PATH = env.PATH;
}

// The first value check gives that is not null, once the condition holds.
async function until(check, what) {
    let value = null;
    await eventually(async () => (value = await check()) !== null, what);
    return value;
}
const kinds = (page) => page.observations.map((o) => `${o.kind}/${o.source.kind}`);

// The work adapter the DeepSeek Harness patch list names, with its config.
// The list is written in YAML's flow style; with its keys quoted it reads as
// JSON (none of its texts holds a colon).
async function loadDeepSeekAdapter() {
    const patch = readFileSync(join(env.DSH_HOME, 'profiles', 'web', 'cordis.patch.yml'), 'utf8');
    const list = JSON.parse(patch.replace(/([{,]\s*)([A-Za-z]+):/g, '$1"$2":'));
    const item = list[0].insert.find((plugin) => plugin.id === 'nimbra-work');
    return { module: await import(item.name), config: item.config };
}

// The module the host file names, loaded as the host loads it: OpenCode 1.x
// calls the default export of each module in opencode.json's server plugin
// list (tests/e2e/opencode_host.test.mjs runs the real one).
async function loadPlugin() {
    if (layout === 'v1') {
        assert.equal(existsSync(join(configDir, 'tui.json')), false);
        const [reference] = JSON.parse(readFileSync(join(configDir, 'opencode.json'), 'utf8')).plugin;
        return (await import(reference)).default;
    }
    const [reference] = JSON.parse(readFileSync(join(configDir, 'opencode.json'), 'utf8')).plugins;
    const directory = fileURLToPath(reference);
    const exports = JSON.parse(readFileSync(join(directory, 'package.json'), 'utf8')).exports;
    return (await import(join(directory, exports['./server']))).default;
}

function openCodeSuite() {
    const context = { project: { id: 'prj_1', worktree: project }, directory: project, worktree: project, client: {}, $: undefined };
    const events = JSON.parse(fixture('opencode', 'events.json', { CWD: project }));
    assert.equal(typeof events.hostVersion, 'string');
    const sessionId = events.events[0].properties.info.id;

    test(`opencode ${layout}: a turn's prompt, tool uses, answer and end are recorded once, redacted, and a selected session is archived`, async () => {
        const setup = runReleased(['setup', '--local-only', '--host', 'opencode', '--json']);
        assert.equal(setup.status, 0, setup.stderr + setup.stdout);
        const { client, call } = await localClient(sdk, released, env, dataDir);
        try {
            await call('nimbra_local_archive_configure', { enabled: true, sessions: [{ host: 'opencode', sessionId }] });
            const plugin = await loadPlugin();
            const hooks = await plugin(context);
            assert.equal(typeof hooks.event, 'function');
            for (const event of events.events) await hooks.event({ event });

            const expected = ['message/user-statement', 'tool/tool-report', 'tool/tool-report', 'message/model-report', 'session/host-event'];
            const seen = await until(async () => {
                const { works, pages } = await observed(call, 'opencode');
                return works.length === 1 && pages[0].observations.length >= expected.length ? pages[0] : null;
            }, 'the turn recorded');
            assert.deepEqual(kinds(seen), expected);
            const [prompt, push, failed, answer] = seen.observations;
            assert.equal(prompt.content.excerpt, 'Fix the failing test in parser.ts and push the branch');
            assert.match(push.details.input.command, /\[excluded credential\]/);
            assert.equal(JSON.stringify(seen).includes('ghp_'), false);
            assert.equal(failed.details.outcome, 'failure');
            assert.equal(answer.content.excerpt, 'The test passes now and the branch is pushed.');

            const archived = await until(async () => {
                const items = (await call('nimbra_local_archive_list')).items;
                return items.length === 1 && items[0].messageCount === 2 ? items : null;
            }, 'the turn archived');
            const exported = await call('nimbra_local_archive_export', { archiveSessionId: archived[0].archiveSessionId });
            assert.equal(JSON.stringify(exported).includes('ghp_'), false);

            // The host loading the plugin again (a new process would) and the
            // same events coming once more: nothing is recorded twice.
            const again = await plugin(context);
            for (const event of events.events) await again.event({ event });
            const marker = { type: 'session.idle', properties: { sessionID: `${sessionId}-other` } };
            await again.event({ event: marker });
            await eventually(async () => (await call('nimbra_local_work_list', { host: 'opencode' })).items.length === 2, 'the marker session');
            const after = (await observed(call, 'opencode')).pages.find((page) => page.work.sessionId === sessionId);
            assert.deepEqual(kinds(after), expected);
            assert.equal((await call('nimbra_local_archive_list')).items[0].revision, archived[0].revision);
        } finally {
            await client.close();
        }
        if (layout === 'v2') {
            const directory = fileURLToPath(JSON.parse(readFileSync(join(configDir, 'opencode.json'), 'utf8')).plugins[0]);
            const tui = await (await import(join(directory, 'tui.js'))).default(context);
            assert.equal(tui.event, undefined);
        }
    });
}

function deepSeekSuite() {
    const recorded = JSON.parse(fixture('deepseek-harness', 'events.json', { CWD: project }));
    assert.equal(typeof recorded.hostVersion, 'string');
    const sessionId = recorded.session.id;
    // The part of a cordis context the adapter uses: its event listeners.
    const context = () => {
        const listeners = [];
        return { on: (name, listener) => listeners.push({ name, listener }), emit: (name, ...args) =>
            listeners.filter((l) => l.name === name).forEach((l) => l.listener(...args)) };
    };

    test('deepseek-harness: a turn\'s prompt, tool uses, answer and end are recorded once, redacted, and a selected session is archived', async () => {
        const setup = runReleased(['setup', '--local-only', '--host', 'deepseek-harness', '--json']);
        assert.equal(setup.status, 0, setup.stderr + setup.stdout);
        const { client, call } = await localClient(sdk, released, env, dataDir);
        try {
            await call('nimbra_local_archive_configure', { enabled: true, sessions: [{ host, sessionId }] });
            const { module, config } = await loadDeepSeekAdapter();
            assert.equal(module.name, 'nimbra-work');
            const expected = ['message/user-statement', 'tool/tool-report', 'tool/tool-report', 'message/model-report', 'session/host-event'];
            for (const round of [1, 2]) {
                // A second mount (the host reloading its plugins) replays the
                // same log: nothing is recorded twice.
                const ctx = context();
                module.apply(ctx, config);
                for (const event of recorded.events) ctx.emit('session/event', recorded.session, event);
                ctx.emit('session/event', { id: `${sessionId}-${round}` }, { type: 'turn/end', seq: 0, data: { turn: 1 } });
                await until(async () => ((await call('nimbra_local_work_list', { host })).items.length === round + 1 ? true : null),
                    `the marker session of round ${round}`);
            }
            const page = (await observed(call, host)).pages.find((p) => p.work.sessionId === sessionId);
            assert.deepEqual(kinds(page), expected);
            const [prompt, push, failed, answer] = page.observations;
            assert.equal(prompt.content.excerpt, 'Fix the failing test in parser.ts and push the branch');
            assert.match(JSON.stringify(push.details.input), /\[excluded credential\]/);
            assert.equal(JSON.stringify(page).includes('ghp_'), false);
            assert.equal(failed.details.outcome, 'failure');
            assert.equal(answer.content.excerpt, 'The test passes now and the branch is pushed.');
            const archived = (await call('nimbra_local_archive_list')).items;
            assert.equal(archived.length, 1);
            assert.equal(archived[0].messageCount, 2);
        } finally {
            await client.close();
        }
    });
}

if (host === 'opencode') openCodeSuite();
else deepSeekSuite();
await run();
