// The real OpenCode (pinned in tests/hosts) after `nimbra setup --local-only
// --host opencode` in a private home, inside a network namespace that has
// loopback only: headless `opencode run` turns against the project's scripted
// chat model, then the TUI in a pseudo-terminal, and the official client
// reads back the recorded work and the archive. The plugin SDK OpenCode installs into its configuration directory
// is laid there from tests/hosts as OpenCode itself would have installed it,
// so nothing is fetched. Fails (not skips) under NIMBRA_E2E_STRICT when the
// host package or the namespace is missing.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { eventually, missingComponent, run, test } from './harness.mjs';
import { hostSuite, localClient, noteLongWork, observed } from './host_support.mjs';
import { hostModules, hostsDirectory } from './real_host_support.mjs';
import { messageText, startScriptedChatModel } from './scripted_chat_model.mjs';
import { lastMember } from './scripted_model.mjs';
import { enterNetworkNamespace, must } from './service_namespace.mjs';

const openCode = join(hostModules, 'opencode-linux-x64', 'bin', 'opencode');
const pluginSdk = join(hostModules, '@opencode-ai', 'plugin');
if (!existsSync(openCode) || !existsSync(join(pluginSdk, 'package.json')))
    missingComponent(`the real OpenCode is not installed in ${hostsDirectory} (run scripts/install-deps)`);
enterNetworkNamespace(import.meta.url);
must('ip', ['link', 'set', 'lo', 'up']);

const { sdk, home, env, released, runReleased, dataDir } = await hostSuite('nimbra-e2e-opencode-');
for (const name of Object.keys(env)) if (name.startsWith('OPENCODE')) delete env[name];
// Set-up finds OpenCode on PATH and reads its version.
env.PATH = `${join(hostModules, 'opencode-linux-x64', 'bin')}:/usr/bin:/bin`;
env.TMPDIR = join(home, 'tmp');
mkdirSync(env.TMPDIR, { recursive: true });
const configDir = join(env.XDG_CONFIG_HOME, 'opencode');
const project = join(home, 'project');
mkdirSync(join(project, '.git'), { recursive: true });
writeFileSync(join(project, '.git', 'HEAD'), 'ref: refs/heads/feature-notes\n');

const sessionTitle = 'Checking the recorded work';
const shellCommand = 'echo opencode-marker';
const failingCommand = 'echo the check fails; exit 3';
const prompts = ['List the recorded work', 'Once more, please', 'And now for the archive', 'Run the failing check'];

// The scripted model: a title when asked for one (a request without tools);
// otherwise, after the person's prompt, the shell tool (the failing command
// for the last prompt); after the shell's result, the Nimbra work list; after
// that, the answer naming the prompt. It numbers the calls of each response,
// as some providers do: every call's id is call_1.
// The prompt of the turn that reads a long work to its end, page by page,
// each from where the last said to continue.
const longPrompt = 'Read the long work to its end';
const longWork = { host: 'nimbra-e2e', sessionId: 'long-work', count: 160, workId: null };
const model = await startScriptedChatModel((body) => {
    const tools = (body.tools ?? []).map((tool) => tool.function?.name);
    if (tools.length === 0) return { text: sessionTitle };
    if (messageText(body.messages.filter((m) => m.role === 'user').at(-1)).includes(longPrompt)) {
        const get = tools.find((name) => /nimbra_local_work_get$/.test(name));
        const results = body.messages.filter((m) => m.role === 'tool').length;
        if (results === 0) return { tool: { name: get, arguments: { workId: longWork.workId, limit: 0 } } };
        const next = results === 1 ? 0 : lastMember(body.messages, 'nextAfter');
        if (next === null || next === undefined) return { text: 'The long work is read.' };
        return { tool: { name: get, arguments: { workId: longWork.workId, afterSequence: next } } };
    }
    const list = tools.find((name) => /nimbra_local_work_list$/.test(name));
    const last = body.messages.at(-1);
    if (last.role === 'user') {
        const command = messageText(last).includes(prompts[3]) ? failingCommand : shellCommand;
        return { tool: { name: 'bash', id: 'call_1', arguments: { command, description: 'Prints a marker' } } };
    }
    const called = body.messages.filter((m) => m.role === 'assistant').flatMap((m) => m.tool_calls ?? []).at(-1)?.function?.name;
    if (called === 'bash' && list) return { tool: { name: list, id: 'call_1', arguments: {} } };
    const prompt = messageText(body.messages.filter((m) => m.role === 'user').at(-1));
    return { text: `Answered: ${prompt}` };
});
process.on('exit', () => model.close());

// What OpenCode reads besides its files: the scripted provider and model.
env.OPENCODE_CONFIG_CONTENT = JSON.stringify({
    provider: { scripted: { npm: '@ai-sdk/openai-compatible', name: 'Scripted', options: { baseURL: model.url, apiKey: 'scripted' },
        models: { [model.model]: { name: 'Scripted', tool_call: true } } } },
    model: `scripted/${model.model}`, small_model: `scripted/${model.model}`, autoupdate: false, share: 'disabled',
});

// The plugin SDK as OpenCode installs it into its configuration directory.
function layPluginSdk() {
    const modules = join(configDir, 'node_modules', '@opencode-ai');
    mkdirSync(modules, { recursive: true });
    symlinkSync(pluginSdk, join(modules, 'plugin'));
    const { version } = JSON.parse(readFileSync(join(pluginSdk, 'package.json'), 'utf8'));
    const dependencies = { '@opencode-ai/plugin': version };
    writeFileSync(join(configDir, 'package.json'), JSON.stringify({ dependencies }, null, 2));
    writeFileSync(join(configDir, 'package-lock.json'), JSON.stringify({ name: 'opencode', lockfileVersion: 3, requires: true,
        packages: { '': { dependencies }, 'node_modules/@opencode-ai/plugin': { version } } }, null, 2));
}

// One `opencode run`, waited for until it exits; its output on failure.
function openCodeRun(args) {
    return new Promise((resolve, reject) => {
        const child = spawn(openCode, ['run', ...args], { cwd: project, env: { ...env, PWD: project }, stdio: ['ignore', 'pipe', 'pipe'] });
        let output = '';
        child.stdout.on('data', (chunk) => { output += chunk; });
        child.stderr.on('data', (chunk) => { output += chunk; });
        child.once('error', reject);
        child.once('exit', (code, signal) => (code === 0 ? resolve(output)
            : reject(new Error(`opencode run ${args.join(' ')} ended with ${code ?? signal}:\n${output.slice(-4000)}`))));
        process.once('exit', () => child.kill('SIGKILL'));
    });
}

// The first value check gives that is not null, once the condition holds.
async function until(check, what) {
    let value = null;
    await eventually(async () => (value = await check()) !== null, what, 60_000);
    return value;
}

const state = {};

test('setup writes what OpenCode 1.x loads, and four turns of `opencode run` are recorded once each', async () => {
    const setup = runReleased(['setup', '--local-only', '--host', 'opencode', '--json']);
    assert.equal(setup.status, 0, setup.stderr + setup.stdout);
    const configuration = JSON.parse(readFileSync(join(configDir, 'opencode.json'), 'utf8'));
    assert.equal(configuration.plugin.length, 1);
    assert.equal(configuration.mcp.nimbra.enabled, true);
    assert.equal(existsSync(join(configDir, 'tui.json')), false);
    layPluginSdk();

    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        await openCodeRun([prompts[0]]);
        const works = (await call('nimbra_local_work_list', { host: 'opencode' })).items;
        assert.equal(works.length, 1);
        const { sessionId } = works[0];
        await openCodeRun(['-s', sessionId, prompts[1]]);
        await call('nimbra_local_archive_configure', { enabled: true, sessions: [{ host: 'opencode', sessionId }] });
        await openCodeRun(['-s', sessionId, prompts[2]]);
        await openCodeRun(['-s', sessionId, prompts[3]]);

        const { works: after, pages } = await observed(call, 'opencode');
        assert.equal(after.length, 1);
        const [page] = pages;
        assert.equal(page.work.title, sessionTitle);
        // Every call has the same id: none of the uses supersedes another.
        const { observations } = page;
        assert.deepEqual(observations.filter((o) => o.superseded), [], JSON.stringify(observations));
        const sources = observations.map((o) => o.sourceId);
        assert.equal(new Set(sources).size, sources.length, 'an observation recorded twice');

        const said = observations.filter((o) => o.kind === 'message' && o.source.kind === 'user-statement');
        assert.equal(said.length, prompts.length);
        said.forEach((o, i) => {
            assert.match(o.content.excerpt, new RegExp(prompts[i]));
            assert.equal(o.details.cwd, project);
            assert.equal(o.details.gitBranch, 'feature-notes');
        });
        const tools = observations.filter((o) => o.kind === 'tool');
        assert.deepEqual(tools.map((o) => o.details.tool.endsWith('nimbra_local_work_list') ? 'list' : o.details.tool),
            ['bash', 'list', 'bash', 'list', 'bash', 'list', 'bash', 'list']);
        assert.deepEqual(tools.filter((o) => o.details.tool === 'bash').map((o) => o.details.input.command),
            [shellCommand, shellCommand, shellCommand, failingCommand]);
        // The command that exits 3 is the one failure.
        assert.deepEqual(tools.map((o) => o.details.outcome), ['success', 'success', 'success', 'success', 'success', 'success',
            'failure', 'success'], JSON.stringify(tools.map((o) => o.details)));
        const answers = observations.filter((o) => o.kind === 'message' && o.source.kind === 'model-report');
        // OpenCode hands the model a prompt of several words in quotes.
        assert.equal(answers.length, prompts.length);
        answers.forEach((o, i) => assert.match(o.content.excerpt, new RegExp(`^Answered: "?${prompts[i]}"?$`)));
        const ends = observations.filter((o) => o.kind === 'session' && o.details.event === 'session.idle');
        assert.equal(ends.length, prompts.length);
        // One environment for the four turns, each its own process, and each
        // prompt carries it with the model the person's message names.
        assert.equal(page.environments.length, 1, JSON.stringify(page.environments));
        const [environment] = page.environments;
        assert.equal(environment.facts.selectedModel, model.model, JSON.stringify(environment));
        assert.deepEqual(said.map((o) => o.environmentId), said.map(() => environment.id));
        assert.equal(tools.some((o) => o.details.tool === page.work.title), false);

        // Every message of the selected session, the earlier turns' too, once.
        const answered = model.requests.filter((body) => (body.tools ?? []).length > 0).length;
        const archived = (await call('nimbra_local_archive_list')).items;
        assert.equal(archived.length, 1);
        assert.equal(archived[0].messageCount, prompts.length + answered);
        state.model = model;
    } finally {
        await client.close();
    }
}, { limitSeconds: 300 });

// The TUI in a pseudo-terminal (util-linux `script`): the prompt is typed
// once the input box shows, sent once the box shows it, and the TUI is left
// with Ctrl-C once the turn is recorded.
test('the TUI in a pseudo-terminal records its session as well', async () => {
    assert.ok(state.model, 'the turns did not run');
    const prompt = 'Typed into the TUI';
    const child = spawn('script', ['-qfec', `stty cols 120 rows 40; exec ${openCode}`, '/dev/null'],
        { cwd: project, env: { ...env, PWD: project, TERM: 'xterm-256color' }, stdio: ['pipe', 'pipe', 'pipe'] });
    process.once('exit', () => child.kill('SIGKILL'));
    let screen = '';
    child.stdout.on('data', (chunk) => { screen += chunk; });
    child.stderr.on('data', (chunk) => { screen += chunk; });
    const shown = (what) => screen.replace(/\x1b\[[0-9;?<>=]*[a-zA-Z]/g, '').replace(/\x1b[^a-zA-Z]*[a-zA-Z]/g, '')
        .replace(/\s+/g, ' ').includes(what);
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        await eventually(() => shown('Ask anything'), 'the TUI\'s input box', 60_000);
        child.stdin.write(prompt);
        await eventually(() => shown(prompt), 'the typed prompt in the input box');
        child.stdin.write('\r');
        const page = await until(async () => {
            const { works, pages } = await observed(call, 'opencode');
            const tui = pages.find((p) => p.observations.some((o) => o.content?.excerpt?.includes(prompt)));
            return works.length === 2 && tui?.observations.some((o) => o.details.event === 'session.idle') ? tui : null;
        }, 'the TUI turn recorded');
        const kinds = page.observations.filter((o) => !o.superseded).map((o) =>
            o.kind === 'tool' ? (o.details.tool === 'bash' ? 'bash' : 'list') : `${o.kind}/${o.source.kind}`);
        for (const kind of ['message/user-statement', 'bash', 'list', 'message/model-report'])
            assert.equal(kinds.filter((k) => k === kind).length, 1, `${kind} in ${kinds}`);
        assert.equal(page.work.title, sessionTitle);
    } finally {
        await client.close();
        const gone = new Promise((resolve) => child.once('exit', resolve));
        if (child.exitCode === null && child.signalCode === null) {
            child.stdin.write('\x03');
            child.stdin.write('\x03');
        }
        await Promise.race([gone, new Promise((resolve) => setTimeout(resolve, 15_000).unref())]);
        child.kill('SIGKILL');
    }
}, { limitSeconds: 240 });

test('the model reads the work ids a Nimbra tool returns', async () => {
    assert.ok(state.model, 'the turns did not run');
    const afterList = state.model.requests.filter((body) => {
        const last = body.messages.at(-1);
        const call = body.messages.filter((m) => m.role === 'assistant').flatMap((m) => m.tool_calls ?? []).at(-1);
        return last.role === 'tool' && /nimbra_local_work_list$/.test(call?.function?.name ?? '');
    });
    assert.ok(afterList.length >= 3, `${afterList.length} requests after the work list`);
    for (const body of afterList) assert.match(messageText(body.messages.at(-1)), /"workId"/);
});

test('the model reads a refusal\'s code once, and a long work to its end through the paged tool, every observation once and no page cut', async () => {
    assert.ok(state.model, 'the turns did not run');
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        const ids = await noteLongWork(call, longWork);
        const output = await openCodeRun([longPrompt]);
        const last = model.requests.filter((body) => JSON.stringify(body.messages).includes(longPrompt)).at(-1);
        const conversation = JSON.stringify(last.messages);
        const pages = last.messages.filter((m) => m.role === 'tool').length;
        assert.ok(pages >= 2, `${pages} pages`);
        const seen = (id) => conversation.split(id).length - 1;
        const wrong = ids.filter((id) => seen(id) !== 1).map((id) => `${id}: ${seen(id)}`);
        assert.deepEqual(wrong, [], `observations not read exactly once in ${pages} pages`);
        // The refused call's code, once.
        assert.equal(conversation.split('local_work_input_invalid').length - 1, 1, 'the refusal\'s code');
        // OpenCode's mark where it cuts a result.
        assert.doesNotMatch(conversation, /bytes truncated/);
        assert.match(output, /The long work is read\./);
    } finally {
        await client.close();
    }
}, { limitSeconds: 300 });

await run();
