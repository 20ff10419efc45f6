// One real host (argument 2: claude-code, codex or github-copilot-cli, from
// tests/hosts) as a person uses it after `nimbra setup --local-only --host
// <host>` from a release package of this build: headless turns against the
// project's scripted model, in a network namespace with loopback only and a
// private home. The official client then reads back what the hooks recorded
// (for the hosts with hooks), and the model's request log shows what the
// model received.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';

import { enterNetworkNamespace, must } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);
must('ip', ['link', 'set', 'lo', 'up']);

const { eventually, run, test } = await import('./harness.mjs');
const { localClient, noteLongWork, observed } = await import('./host_support.mjs');
const { lastMember, nimbraToolBytes } = await import('./scripted_model.mjs');
const { hostBin, hostDrivers, realHostSuite } = await import('./real_host_support.mjs');

const { hostName, suite } = await realHostSuite('nimbra-e2e-real-');
const { sdk, home, env, released, runReleased, dataDir } = suite;
const driver = hostDrivers[hostName](suite);
const host = driver.host;
// Set-up finds the host on PATH, as it finds it for a person.
env.PATH = `${hostBin}:/usr/bin:/bin`;

const project = join(home, 'project');
mkdirSync(project);
must('git', ['-C', project, 'init', '-q', '-b', 'fix-parser']);

// The session of the interactive turn, which the model asks to archive.
const formSession = randomUUID();
const token = 'ghp_' + 'a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8';
const turns = {
    first: { prompt: 'Fix the parser in this project and check the work list',
        steps: [{ shell: 'git status --short; echo checked' }, { tool: 'nimbra_local_work_list', input: {} },
            { text: 'The parser is fixed and the work list is read.' }] },
    resumed: { prompt: 'Now also note the fix in the changelog', steps: [{ text: 'The changelog notes the fix.' }] },
    failing: { prompt: 'Run the release check once', steps: [{ shell: 'echo release check broken >&2; exit 2' },
        { tool: 'nimbra_local_work_get', input: { workId: 5 } }, { text: 'The release check fails with exit status 2.' }] },
    secret: { prompt: `Push the branch with the token ${token} please`, steps: [{ text: 'The branch is pushed.' }] },
    archived: { prompt: 'Summarise the change for the archive', steps: [{ shell: "printf 'archived %s\\n' output" },
        { text: 'One parser fix, noted in the changelog.' }] },
    paused: { prompt: 'Say hello while the service rests', steps: [{ text: 'Hello.' }] },
    listed: { prompt: 'List the works once more', steps: [{ tool: 'nimbra_local_work_list', input: {} },
        { text: 'The works are listed.' }] },
    pausedAgain: { prompt: 'Say hello while the service is stopped', steps: [{ text: 'Hello again.' }] },
    stalled: { prompt: 'Check the tree while the service is stalled',
        steps: [{ shell: 'echo stalled check' }, { text: 'The tree is checked.' }] },
    stalledMore: { prompt: 'And once more while it is stalled', steps: [{ text: 'Checked once more.' }] },
    stalledAfter: { prompt: 'And once more after the stall', steps: [{ text: 'Checked after the stall.' }] },
    heldOne: { prompt: 'Check the tree while another program holds the history',
        steps: [{ shell: 'echo held check' }, { text: 'The held tree is checked.' }] },
    heldTwo: { prompt: 'Check it in a second session while the history is held',
        steps: [{ shell: 'echo second held check' }, { text: 'The second held tree is checked.' }] },
    form: { prompt: 'Keep this session in the archive', steps: [{ tool: 'nimbra_local_archive_configure',
        input: { enabled: true, sessions: [{ host, sessionId: formSession }] } }, { text: 'The archive choice is made.' }] },
};
// A long work the model reads to its end through the paged tool, each page
// from where the last one said to continue, after a call the tool refuses.
const longWork = { host: 'nimbra-e2e', sessionId: 'long-work', count: 160, workId: null };
turns.long = { prompt: 'Read the long work to its end', steps: [(conversation, replies) => {
    if (replies === 0) return { tool: 'nimbra_local_work_get', input: { workId: longWork.workId, limit: 0 } };
    const next = replies === 1 ? 0 : lastMember(conversation, 'nextAfter');
    if (next === null || next === undefined) return { text: 'The long work is read.' };
    return { tool: 'nimbra_local_work_get', input: { workId: longWork.workId, afterSequence: next } };
}] };
// The model's first answer to the retried prompt waits until the test lets
// it go, so that the person can interrupt the turn while the host waits on
// its model; the retry, word for word, gets that same step, by then let go.
const held = { asked: false };
held.released = new Promise((resolve) => { held.release = resolve; });
turns.retried = { prompt: 'Run the retried check', steps: [{ shell: 'echo retried check', hold: () => {
    held.asked = true;
    return held.released;
} }, { text: 'The retried check ran.' }] };
// A session selected for the archive whose last turns meet a stalled
// service, and a turn of another session after the stall.
Object.assign(turns, {
    keptFirst: { prompt: 'Start the session the archive keeps', steps: [{ text: 'The kept session is started.' }] },
    keptStalled: { prompt: 'Check the kept tree while the service is stalled',
        steps: [{ shell: "printf 'kept %s\\n' stalled" }, { text: 'The kept tree is checked.' }] },
    keptLater: { prompt: 'Check the kept tree again in the stall window', steps: [{ text: 'The kept tree is checked again.' }] },
    otherSession: { prompt: 'Say hello from another session', steps: [{ text: 'Hello from another session.' }] },
});
const modelLog = join(home, 'model-requests.jsonl');
const model = await driver.startModel(Object.values(turns), modelLog);
process.on('exit', () => model.close());
driver.prepare(model);

// Set-up, as a person runs it; its receipt says the hooks are in place.
const setUp = runReleased(['setup', '--local-only', '--host', host, '--json']);
assert.equal(setUp.status, 0, setUp.stderr + setUp.stdout);
const receipt = JSON.parse(setUp.stdout);
assert.equal(receipt.hooksConfigured === true, driver.hooks, setUp.stdout);
// The tests of what the hooks record, for the hosts that have them.
const hooked = driver.hooks ? test : () => {};

// The person's own client of the local tools; it connects again after the
// service was paused.
let local = await localClient(sdk, released, env, dataDir);
// Its server ends before the suite stops the service.
process.prependListener('exit', () => local.client.close());
const call = (...args) => local.call(...args);
async function reconnect() {
    await local.client.close();
    local = await localClient(sdk, released, env, dataDir);
}

// One headless turn of the real host; it must end well and give the
// script's answer.
async function turn(name, { sessionId = randomUUID(), resume } = {}) {
    const done = await driver.turn(model, { prompt: turns[name].prompt, cwd: project, sessionId, resume });
    assert.equal(done.status, 0, `${name}: ${done.stdout}\n${done.stderr}`);
    assert.equal(done.answer, turns[name].steps.at(-1).text, done.stdout);
    assert.ok(done.sessionId, done.stdout);
    return done.sessionId;
}

// The recorded work of the host's session, and its observations in order.
async function workOf(sessionId) {
    const { works, pages } = await observed(call, host);
    const at = works.findIndex((w) => w.sessionId === sessionId);
    return at < 0 ? null : { work: works[at], observations: pages[at].observations };
}
const kinds = (observations) => observations.map((o) => `${o.kind}/${o.source.kind}`);
const toolNames = (observations) => observations.filter((o) => o.kind === 'tool').map((o) => o.details.tool);

const sessions = {};

hooked(`${host}: a turn's prompt with its directory and branch, its tool uses, its answer and its end are recorded once, titled by the prompt`, async () => {
    sessions.first = await turn('first');
    const recorded = await workOf(sessions.first);
    assert.ok(recorded, 'the session was not recorded');
    const { work, observations } = recorded;
    assert.deepEqual(kinds(observations), ['message/user-statement', 'tool/tool-report', 'tool/tool-report',
        'message/model-report', 'session/host-event'], JSON.stringify(observations));
    const [prompt, shell, nimbra, answer] = observations;
    assert.equal(prompt.content.excerpt, turns.first.prompt);
    assert.equal(prompt.details.cwd, project);
    assert.equal(prompt.details.gitBranch, 'fix-parser');
    assert.equal(shell.details.tool, driver.shellTool);
    assert.match(nimbra.details.tool, /nimbra_local_work_list$/);
    assert.ok(driver.outcomes.success.includes(shell.details.outcome), JSON.stringify(shell.details));
    // An MCP result says whether it failed: without isError it is a success.
    assert.equal(nimbra.details.outcome, 'success', JSON.stringify(nimbra.details));
    assert.equal(answer.content.excerpt, turns.first.steps.at(-1).text);

    // What the model received after the Nimbra call names this very work.
    const requests = readFileSync(modelLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    const last = requests.filter((r) => JSON.stringify(r.body ?? '').includes(turns.first.prompt)).at(-1);
    assert.ok(JSON.stringify(last.body).includes(work.workId), 'the model never saw the workId the tool returned');

    // The person tells works apart by what they asked, never by a tool.
    assert.equal(toolNames(observations).includes(work.title), false, work.title);
    assert.equal(work.title, turns.first.prompt);
});

// The model the host asked the scripted model for in the turn of prompt (a
// request of the conversation offers tools; the host's side requests do not).
function requestedModel(prompt) {
    const requests = readFileSync(modelLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    return requests.filter((r) => typeof r.body?.model === 'string' && (r.body.tools ?? []).length > 0 &&
        JSON.stringify(r.body).includes(prompt)).at(-1)?.body.model;
}

hooked(`${host}: a resumed turn is appended to the same work, its prompt carrying the model the turn runs with`, async () => {
    assert.equal(await turn('resumed', { resume: sessions.first }), sessions.first);
    const { observations } = await workOf(sessions.first);
    assert.deepEqual(kinds(observations).slice(5), ['message/user-statement', 'message/model-report', 'session/host-event'],
        JSON.stringify(observations));
    assert.equal(observations[5].content.excerpt, turns.resumed.prompt);
    assert.equal(observations[6].content.excerpt, turns.resumed.steps.at(-1).text);
    const { works, pages } = await observed(call, host);
    assert.equal(works.length, 1);
    // Claude Code names the model only with the events after a prompt: its
    // first prompt has none, a later one the model of the turn before.
    const { environments } = pages[0];
    const modelOf = (observation) => environments.find((e) => e.id === observation.environmentId)?.facts.selectedModel;
    const model = requestedModel(turns.resumed.prompt);
    assert.ok(model, 'the host asked for no model');
    assert.equal(modelOf(observations[5]), model, JSON.stringify(environments));
    assert.equal(modelOf(observations[0]), host === 'codex' ? requestedModel(turns.first.prompt) : undefined);
    // The resumed turn made no environment version of its own.
    assert.equal(environments.length, host === 'codex' ? 1 : 2, JSON.stringify(environments));
});

hooked(`${host}: a failing shell command and a failing MCP call are never recorded as a success`, async () => {
    const sessionId = await turn('failing');
    const { observations } = await workOf(sessionId);
    const tools = observations.filter((o) => o.kind === 'tool');
    assert.equal(tools[0].details.tool, driver.shellTool);
    assert.ok(driver.outcomes.failure.includes(tools[0].details.outcome), JSON.stringify(tools[0].details));
    // Claude Code reports the failed MCP call; Codex runs no hook for it.
    assert.deepEqual(tools.slice(1).map((o) => [o.details.tool.replace(/^.*__/, ''), o.details.outcome]),
        driver.failedMcpCall ? [['nimbra_local_work_get', driver.failedMcpCall]] : [], JSON.stringify(observations));
});

hooked(`${host}: a credential in the prompt is recorded redacted`, async () => {
    const sessionId = await turn('secret');
    const { work, observations } = await workOf(sessionId);
    const [prompt] = observations;
    assert.match(prompt.content.excerpt, /\[excluded credential\]/);
    assert.equal(JSON.stringify({ work, observations }).includes('ghp_'), false);
    assert.equal(JSON.stringify(await call('nimbra_local_work_list', { host })).includes('ghp_'), false);
});

hooked(`${host}: a session selected for the archive is archived once, message by message`, async () => {
    const configured = await call('nimbra_local_archive_configure', { enabled: true,
        sessions: [{ host, sessionId: sessions.first }] });
    assert.equal(configured.settings.enabled, true);
    await turn('archived', { resume: sessions.first });
    const items = (await call('nimbra_local_archive_list')).items.filter((i) => i.host === host);
    assert.equal(items.length, 1, JSON.stringify(items));
    const exported = await call('nimbra_local_archive_export', { archiveSessionId: items[0].archiveSessionId });
    assert.equal(exported.messages.length, items[0].messageCount);
    const texts = exported.messages.map((m) => JSON.stringify(m));
    // The session's last turn: its prompt, its tool's result (Claude Code's
    // transcript holds it as a message) and its answer.
    const lastTurn = [turns.archived.prompt, turns.archived.steps.at(-1).text, ...(host === 'claude-code' ? ['archived output'] : [])];
    for (const wanted of lastTurn)
        assert.equal(texts.filter((t) => t.includes(wanted)).length, 1, `${wanted}: ${JSON.stringify(exported.messages)}\n${adapterLog()}`);
    const ids = exported.messages.map((m) => m.messageId);
    assert.equal(new Set(ids).size, ids.length, JSON.stringify(ids));
    // The archived turn is recorded in the work once too.
    const { observations } = await workOf(sessions.first);
    assert.equal(observations.filter((o) => o.content?.excerpt === turns.archived.prompt).length, 1);
});

function adapterLog() {
    try {
        return readFileSync(join(dataDir, 'logs', 'host-adapter.log'), 'utf8');
    } catch {
        return '';
    }
}

hooked(`${host}: with the service paused the host's turn goes on, nothing is recorded and the adapter log says why`, async () => {
    const before = adapterLog().length;
    assert.equal(runReleased(['service', 'stop']).status, 0);
    let sessionId;
    try {
        sessionId = await turn('paused');
    } finally {
        assert.equal(runReleased(['service', 'start']).status, 0);
        await reconnect();
    }
    assert.equal(await workOf(sessionId), null);
    assert.match(adapterLog().slice(before), /paused/);
});

// The services running from the suite's release copies.
function services() {
    const found = [];
    for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
        try {
            if (!readlinkSync(`/proc/${pid}/exe`).startsWith(`${home}/`)) continue;
            if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[1] === 'native-service') found.push(Number(pid));
        } catch { /* ended meanwhile */ }
    }
    return found;
}

test(`${host}: with XDG_CACHE_HOME set, the host's server and the person's commands reach one service, and its pause reaches the host's next session`, async () => {
    assert.notEqual(env.XDG_CACHE_HOME, join(home, '.cache'));
    await turn('listed');
    const { pid } = JSON.parse(runReleased(['service', 'status', '--json']).stdout).service;
    assert.deepEqual(services(), [pid]);
    // The one service directory is the one the person's environment names.
    const recorded = readFileSync(join(home, '.cache', 'nimbra', 'native-service', 'service-directory'), 'utf8');
    assert.equal(recorded, join(env.XDG_CACHE_HOME, 'nimbra', 'native-service') + '\n');
    assert.equal(existsSync(join(home, '.cache', 'nimbra', 'native-service', 'service.sock')), false);

    const stopped = runReleased(['service', 'stop']);
    assert.equal(stopped.status, 0, stopped.stderr + stopped.stdout);
    try {
        await eventually(() => services().length === 0, 'the stopped service has ended', 30_000);
        await turn('pausedAgain');
        // No server of the host started a service of its own.
        assert.deepEqual(services(), []);
        const requests = readFileSync(modelLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
            .filter((r) => JSON.stringify(r.body ?? '').includes(turns.pausedAgain.prompt));
        assert.ok(requests.length > 0, 'the paused turn reached no model');
        // Nor did its model get a Nimbra tool from one. Copilot CLI 1.0.102
        // offers 39 Nimbra tools in that turn all the same, with no service
        // running: what it offers does not tell.
        if (host !== 'github-copilot-cli')
            assert.deepEqual(requests.map((r) => nimbraToolBytes(r.body).count), requests.map(() => 0));
    } finally {
        assert.equal(runReleased(['service', 'start']).status, 0);
        await reconnect();
    }
    assert.equal(services().length, 1);
});

test(`${host}: the model reads a refusal's code once, and a long work to its end through the paged tool, every observation once and no page cut`, async () => {
    const ids = await noteLongWork(call, longWork);

    const done = await driver.turn(model, { prompt: turns.long.prompt, cwd: project, sessionId: randomUUID() });
    assert.equal(done.status, 0, `${done.stdout}\n${done.stderr}`);
    assert.equal(done.answer, 'The long work is read.', done.stdout);
    // The model's last request of the turn holds every result it was given.
    const requests = readFileSync(modelLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    const last = requests.filter((r) => JSON.stringify(r.body ?? '').includes(turns.long.prompt)).at(-1);
    const conversation = JSON.stringify(last.body.messages ?? last.body.input);
    const pages = conversation.split('nimbra_local_work_get').length - 1;
    assert.ok(pages >= 2, `${pages} pages`);
    const seen = (id) => conversation.split(id).length - 1;
    const wrong = ids.filter((id) => seen(id) !== 1).map((id) => `${id}: ${seen(id)}`);
    assert.deepEqual(wrong, [], `observations not read exactly once in ${pages} pages`);
    // The refused call's code, once.
    assert.equal(conversation.split('local_work_input_invalid').length - 1, 1, 'the refusal\'s code');
    // The marks the hosts put where they cut a result: Codex, OpenCode, Copilot CLI, Claude Code.
    assert.doesNotMatch(conversation, /tokens truncated|bytes truncated|Output too large to read at once|exceeds maximum allowed tokens/);
}, { limitSeconds: 300 });

hooked(`${host}: with the service stalled the host's turns go on, and every event of them is in the history once it answers again`, async () => {
    const status = JSON.parse(runReleased(['service', 'status', '--json']).stdout);
    const { pid } = status.service;
    assert.ok(Number.isInteger(pid), JSON.stringify(status));
    let first;
    let second;
    process.kill(pid, 'SIGSTOP');
    try {
        first = await turn('stalled');
        second = await turn('stalledMore', { resume: first });
    } finally {
        process.kill(pid, 'SIGCONT');
    }
    assert.equal(second, first);
    assert.match(adapterLog(), /observations are queued for it/);
    // The service records the queue by itself once it answers again.
    const wanted = ['message/user-statement', 'tool/tool-report', 'message/model-report', 'session/host-event',
        'message/user-statement', 'message/model-report', 'session/host-event'];
    let recorded = null;
    await eventually(async () => ((recorded = await workOf(first))?.observations.length ?? 0) >= wanted.length,
        'the stalled turns\' events are recorded', 60_000);
    const { observations } = recorded;
    assert.deepEqual(kinds(observations), wanted, JSON.stringify(observations));
    assert.deepEqual(observations.filter((o) => o.kind === 'message').map((o) => o.content.excerpt),
        [turns.stalled.prompt, turns.stalled.steps.at(-1).text, turns.stalledMore.prompt, turns.stalledMore.steps.at(-1).text]);
    assert.equal(observations[1].details.tool, driver.shellTool);
    // A later turn adds its own events, and none of the stalled ones again.
    await turn('stalledAfter', { resume: first });
    let after = [];
    await eventually(async () => (after = (await workOf(first)).observations).length >= wanted.length + 3,
        'the later turn\'s events are recorded', 60_000);
    assert.deepEqual(kinds(after).slice(0, wanted.length), wanted);
    assert.equal(after.length, wanted.length + 3, JSON.stringify(after));
});

hooked(`${host}: with another program holding the work history, two sessions' turns go on, and every event of them is in the history once it lets go`, async () => {
    // The service waits for the file a bounded time, then answers with its
    // failure; the hooks keep what it could not record.
    const holder = spawn('python3', ['-c', `import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)
db.execute("BEGIN EXCLUSIVE")
print("held", flush=True)
sys.stdin.read()
db.execute("ROLLBACK")`, join(dataDir, 'work-history', 'history.sqlite')], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const gone = new Promise((resolve) => holder.on('close', resolve));
    let sessions;
    try {
        assert.equal(String(await new Promise((resolve) => holder.stdout.once('data', resolve))).trim(), 'held');
        sessions = [await turn('heldOne'), await turn('heldTwo')];
    } finally {
        holder.stdin.end();
        await gone;
    }
    assert.match(adapterLog(), /observations are queued for it/);
    assert.doesNotMatch(adapterLog(), /observations could not be kept/);
    const wanted = ['message/user-statement', 'tool/tool-report', 'message/model-report', 'session/host-event'];
    for (const [at, name] of [[0, 'heldOne'], [1, 'heldTwo']]) {
        let recorded = null;
        await eventually(async () => ((recorded = await workOf(sessions[at]))?.observations.length ?? 0) >= wanted.length,
            `the events of ${name} are recorded`, 60_000);
        assert.deepEqual(kinds(recorded.observations), wanted, JSON.stringify(recorded.observations));
        assert.deepEqual(recorded.observations.filter((o) => o.kind === 'message').map((o) => o.content.excerpt),
            [turns[name].prompt, turns[name].steps.at(-1).text]);
    }
    await eventually(() => stallWindowOver(), 'the stall window is over', 60_000);
});

// Whether the window after a stall in which hooks do not wait on the
// service is over: its marker is gone, or its time is past.
function stallWindowOver() {
    try {
        const { until } = JSON.parse(readFileSync(join(dataDir, 'host-adapters', 'stalled.json'), 'utf8'));
        return !(until > Date.now());
    } catch {
        return true;
    }
}

hooked(`${host}: a selected session whose last turns met a stalled service is archived by the next turn of another session, each message once`, async () => {
    await eventually(stallWindowOver, 'the window of an earlier stall is over', 60_000);
    // Codex names its sessions itself: the session is selected after its first turn.
    const kept = await turn('keptFirst');
    const configured = await call('nimbra_local_archive_configure', { enabled: true, sessions: [{ host, sessionId: kept }] });
    assert.equal(configured.settings.enabled, true);
    const { pid } = JSON.parse(runReleased(['service', 'status', '--json']).stdout).service;
    assert.ok(Number.isInteger(pid));
    // The service stalls during a turn, and the next turn's hooks, inside
    // the window that stall opened, queue their observations too; then the
    // service answers again.
    const logged = adapterLog().length;
    process.kill(pid, 'SIGSTOP');
    try {
        await turn('keptStalled', { resume: kept });
        await turn('keptLater', { resume: kept });
    } finally {
        process.kill(pid, 'SIGCONT');
    }
    assert.match(adapterLog().slice(logged), /observations are queued for it/);
    // The service records the queued observations by itself.
    const ended = async () => (await workOf(kept))?.observations.filter((o) => o.kind === 'session').length ?? 0;
    await eventually(async () => await ended() === 3, 'the queued turns are recorded', 60_000).catch(async (error) => {
        error.message += `\n${JSON.stringify(kinds((await workOf(kept))?.observations ?? []))}\n${adapterLog()}`;
        throw error;
    });
    // Once the window is over, another session's turn reaches the service,
    // and the kept session, which has no later turn, is archived.
    await eventually(stallWindowOver, 'the stall window is over', 60_000);
    await turn('otherSession');
    const wanted = [turns.keptStalled.prompt, turns.keptStalled.steps.at(-1).text, turns.keptLater.prompt,
        turns.keptLater.steps.at(-1).text, ...(host === 'claude-code' ? ['kept stalled'] : [])];
    let messages = [];
    await eventually(async () => {
        const item = (await call('nimbra_local_archive_list')).items.find((i) => i.host === host && i.sessionId === kept);
        if (!item) return false;
        messages = (await call('nimbra_local_archive_export', { archiveSessionId: item.archiveSessionId })).messages.map((m) => JSON.stringify(m));
        return wanted.every((w) => messages.some((m) => m.includes(w)));
    }, 'the stalled turns are archived', 30_000).catch((error) => {
        error.message += `\n${messages.join('\n')}\n${adapterLog()}`;
        throw error;
    });
    for (const w of wanted)
        assert.equal(messages.filter((m) => m.includes(w)).length, 1, `${w}: ${messages.join('\n')}`);
    // The work holds each prompt once: the stalled hook's own request, which
    // the service reads once it runs again, and its queued copy are one event.
    const { observations } = await workOf(kept);
    assert.deepEqual(observations.filter((o) => o.source.kind === 'user-statement').map((o) => o.content.excerpt),
        [turns.keptFirst.prompt, turns.keptStalled.prompt, turns.keptLater.prompt]);
    assert.equal(await ended(), 3);
}, { limitSeconds: 240 });

if (host === 'claude-code') {
    const { openTerminal } = await import('./terminal_screen.mjs');

    test('claude-code: a prompt sent again word for word after its turn was interrupted is a prompt of its own, and the next tool uses land under it', async () => {
        const sessionId = randomUUID();
        const { env: hostEnv, command } = driver.interactiveCommand(model, { cwd: project, sessionId });
        const terminal = openTerminal({ home, env: hostEnv, cwd: project, command });
        const { prompt } = turns.retried;
        const shown = (screen) => screen.split(prompt).length - 1;
        try {
            await terminal.waitFor(/Claude Code v[\s\S]*❯/, 'the prompt line');
            terminal.type('-l', prompt);
            await terminal.waitFor(new RegExp(`❯\\s*${prompt}`), 'the typed prompt');
            terminal.type('Enter');
            // The host waits on its model: the person interrupts the turn.
            await eventually(() => held.asked, 'the model is asked the prompt');
            await terminal.waitFor(/esc to interrupt/i, 'the turn waiting on its model');
            terminal.type('Escape');
            // Claude Code hands a prompt interrupted before any answer back
            // into the input line.
            const inputLine = (screen) => screen.split('\n').filter((l) => l.includes('❯')).at(-1) ?? '';
            const interrupted = await terminal.waitFor({ test: (screen) => !/esc to interrupt/i.test(screen) &&
                (/Interrupted/.test(screen) || inputLine(screen).includes(prompt)) }, 'the interrupted turn');
            held.release();
            // The same words again.
            if (!inputLine(interrupted).includes(prompt)) {
                const before = shown(terminal.screen());
                terminal.type('-l', prompt);
                await terminal.waitFor({ test: (screen) => shown(screen) > before }, 'the prompt typed again');
            }
            terminal.type('Enter');
            await terminal.waitFor(/The retried check ran\./, 'the answer to the retried prompt');
            await eventually(async () => (await workOf(sessionId))?.observations.some((o) => o.kind === 'session'),
                'the turn\'s end is recorded', 60_000);
        } finally {
            terminal.close();
        }
        const { observations } = await workOf(sessionId);
        assert.deepEqual(kinds(observations), ['message/user-statement', 'message/user-statement', 'tool/tool-report',
            'message/model-report', 'session/host-event'], JSON.stringify(observations));
        const [first, again, shell, answer] = observations;
        assert.equal(first.content.excerpt, prompt);
        assert.equal(again.content.excerpt, prompt);
        assert.notEqual(first.id, again.id);
        assert.equal(shell.details.tool, 'Bash');
        assert.equal(answer.content.excerpt, turns.retried.steps.at(-1).text);
        const ids = observations.map((o) => o.id);
        assert.equal(new Set(ids).size, ids.length, JSON.stringify(ids));
    });

    test('claude-code: the form that asks to archive a session shows that session within the lines Claude Code shows', async () => {
        const { env: hostEnv, command } = driver.interactiveCommand(model, { cwd: project, sessionId: formSession });
        const terminal = openTerminal({ home, env: hostEnv, cwd: project, command });
        let shown = [];
        try {
            await terminal.waitFor(/Claude Code v[\s\S]*❯/, 'the prompt line');
            // The newest Claude Code takes a prompt before its MCP servers
            // have started, and on a loaded machine sends it to the model
            // without Nimbra's tools: the person sends it again once they are.
            const form = /requests your input[\s\S]*Accept/;
            const refusals = (text) => text.split('offers no tool named nimbra_').length - 1;
            let screen = terminal.screen();
            for (let attempt = 1; ; ++attempt) {
                const before = refusals(screen);
                terminal.type('-l', turns.form.prompt);
                await terminal.waitFor(new RegExp(`❯\\s*${turns.form.prompt}`), 'the typed prompt');
                terminal.type('Enter');
                const shows = { test: (text) => form.test(text) || refusals(text) > before };
                screen = await terminal.waitFor(shows, 'the form');
                if (form.test(screen) || attempt === 3) break;
            }
            assert.match(screen, /requests your input[\s\S]*Accept/, screen);
            // What the person reads before ticking the box: the lines above
            // the field, without those Claude Code folds away.
            const lines = screen.split('\n');
            const first = lines.findIndex((l) => l.includes('requests your input'));
            const field = lines.findIndex((l, i) => i > first && l.includes('允许这里显示的内容与范围'));
            shown = lines.slice(first + 1, field).map((l) => l.trim()).filter((l) => l !== '' && !/^… \(\+\d+ more lines?\)$/.test(l));
            // Esc declines: the model goes on, and nothing is selected.
            terminal.type('Escape');
            await terminal.waitFor(new RegExp(turns.form.steps.at(-1).text.replace('.', '\\.')), 'the answer after the form');
        } finally {
            terminal.close();
        }
        const { settings } = await call('nimbra_local_archive_settings');
        assert.equal(JSON.stringify(settings).includes(formSession), false, JSON.stringify(settings));
        assert.ok(shown.some((l) => l.includes('claude-code')), `the sessions are not shown:\n${shown.join('\n')}`);
    });
}

if (host === 'codex') {
    const config = join(home, '.codex', 'config.toml');
    // The hook states of Nimbra's hook file that hold a trusted hash.
    const hookTrust = () => {
        const trusted = [];
        let table = '';
        for (const line of readFileSync(config, 'utf8').split('\n')) {
            if (line.startsWith('[')) table = line;
            else if (/^trusted_hash\s*=/.test(line) && table.startsWith('[hooks.state.') &&
                     table.includes(join(home, '.codex', 'hooks.json'))) trusted.push(table);
        }
        return trusted;
    };

    test('codex: set-up trusts its hooks, and uninstall withdraws that trust and keeps the person\'s provider', async () => {
        assert.equal(receipt.hookStatus, 'trusted', setUp.stdout);
        // The hooks ran in the real Codex, so it trusted them: the turns above are recorded.
        assert.equal(hookTrust().length, 3, readFileSync(config, 'utf8'));
        const removed = runReleased(['uninstall', '--host', 'codex', '--json']);
        assert.equal(removed.status, 0, removed.stderr + removed.stdout);
        const text = readFileSync(config, 'utf8');
        assert.deepEqual(hookTrust(), [], text);
        assert.equal(text.includes('trusted_hash'), false, text);
        assert.match(text, /\[model_providers\.scripted\]/);
        assert.equal(JSON.parse(removed.stdout).hookTrustCleanup === 'retained', false, removed.stdout);
    });
}

await run();
