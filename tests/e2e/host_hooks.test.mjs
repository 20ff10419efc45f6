// The observation hooks of Claude Code and Codex as the hosts run them: after
// `nimbra setup --local-only --host <host>` from a release package of this
// build, the command line the host file names is run through a shell and fed
// the host's documented events. The official client then reads the work and
// the archive back. A paused, a refused and a hanging service leave the hook
// silent with exit 0.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { appendFileSync, chmodSync, closeSync, constants, existsSync, mkdirSync, openSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, symlinkSync, truncateSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { run, test } from './harness.mjs';
import { fixture, hostSuite, localClient, observed } from './host_support.mjs';

const { sdk, home, env, released, runReleased, dataDir } = await hostSuite('nimbra-e2e-hooks-');
const hookFiles = { 'claude-code': join(home, '.claude', 'settings.json'), codex: join(home, '.codex', 'hooks.json') };
const project = join(home, 'project');
mkdirSync(join(project, '.git'), { recursive: true });
writeFileSync(join(project, '.git', 'HEAD'), 'ref: refs/heads/fix-parser\n');

function setUp(host) {
    const done = runReleased(['setup', '--local-only', '--host', host, '--json']);
    assert.equal(done.status, 0, done.stderr + done.stdout);
    assert.equal(JSON.parse(done.stdout).hooksConfigured, true, done.stdout);
}

// The command line the host file names for event.
function hookCommand(host, event) {
    const groups = JSON.parse(readFileSync(hookFiles[host], 'utf8')).hooks[event];
    const ours = groups.map((group) => group.hooks[0]).filter((entry) => entry.command.includes('hook.mjs'));
    assert.equal(ours.length, 1, JSON.stringify(groups));
    assert.equal(ours[0].type, 'command');
    return ours[0].command;
}

// Runs the hook as the host does: its command line through a shell, the event
// on standard input. It must exit 0 and print nothing.
function deliver(host, event) {
    const done = spawnSync('/bin/sh', ['-c', hookCommand(host, event.hook_event_name)], {
        env, input: JSON.stringify(event), encoding: 'utf8', timeout: 60_000, cwd: project,
    });
    assert.equal(done.error, undefined, String(done.error));
    assert.equal(done.status, 0, done.stderr);
    assert.equal(done.stdout, '');
    return done;
}

function events(host, transcript, sessionId) {
    const session = JSON.parse(fixture(host, 'session.json', { TRANSCRIPT: transcript, CWD: project }));
    assert.equal(typeof session.hostVersion, 'string');
    return session.events.map((event) => (sessionId ? { ...event, session_id: sessionId } : event));
}

const kinds = (page) => page.observations.map((o) => `${o.kind}/${o.source.kind}`);

for (const host of ['claude-code', 'codex']) {
    test(`${host}: a session's prompt, tool uses, answer and end are recorded once, redacted, and a selected session is archived incrementally`, async () => {
        setUp(host);
        const transcript = join(home, `${host}-transcript.jsonl`);
        writeFileSync(transcript, fixture(host, 'transcript.jsonl', { CWD: project }));
        const session = events(host, transcript);
        const sessionId = session[0].session_id;
        const { client, call } = await localClient(sdk, released, env, dataDir);
        try {
            const configured = await call('nimbra_local_archive_configure', { enabled: true, sessions: [{ host, sessionId }] });
            assert.equal(configured.settings.enabled, true);

            for (const event of session) deliver(host, event);
            for (const event of session) deliver(host, event);

            const { works, pages } = await observed(call, host);
            assert.equal(works.length, 1, JSON.stringify(works));
            const [page] = pages;
            assert.deepEqual(kinds(page), [
                'message/user-statement', 'tool/tool-report', 'tool/tool-report', 'message/model-report', 'session/host-event',
            ]);
            const [prompt, push, failed, answer] = page.observations;
            assert.equal(prompt.content.excerpt, 'Fix the failing test in parser.ts and push the branch');
            assert.equal(prompt.details.gitBranch, 'fix-parser');
            assert.equal(push.details.tool, 'Bash');
            assert.match(push.details.input.command, /\[excluded credential\]/);
            assert.equal(JSON.stringify(pages).includes('ghp_'), false);
            if (host === 'claude-code') {
                assert.deepEqual([push.details.outcome, failed.details.outcome], ['success', 'failure']);
                assert.equal(failed.details.error, 'File does not exist.');
            } else {
                // A shell command's response is its output alone: no outcome is made up.
                assert.deepEqual([push.details.outcome, failed.details.outcome], [undefined, undefined]);
                assert.equal(failed.details.response, 'cat: missing.ts: No such file or directory');
            }
            assert.equal(answer.content.excerpt, 'The test passes now and the branch is pushed.');
            assert.equal(answer.occurredAt, '2026-12-27T10:00:09.000Z');

            const archivedOf = async () => (await call('nimbra_local_archive_list')).items.filter((i) => i.host === host);
            const archived = await archivedOf();
            assert.equal(archived.length, 1, JSON.stringify(archived));
            const [item] = archived;
            const messageLines = host === 'claude-code' ? 4 : 2;
            assert.equal(item.messageCount, messageLines);
            const exported = await call('nimbra_local_archive_export', { archiveSessionId: item.archiveSessionId });
            assert.equal(exported.messages.length, messageLines);
            assert.equal(JSON.stringify(exported).includes('Fix the failing test'), true);

            // What was read is not read again: a changed early line of the
            // same length stays as first captured, and only the appended
            // messages are new.
            const original = readFileSync(transcript, 'utf8');
            writeFileSync(transcript, original.replace('Fix the failing test', 'Fax the failing test'));
            appendFileSync(transcript, fixture(host, 'transcript-more.jsonl', { CWD: project }));
            deliver(host, { ...session.at(-1), turn_id: session.at(-1).turn_id && 'turn-2', last_assistant_message: 'The changelog names the fix.' });
            const again = await call('nimbra_local_archive_export', { archiveSessionId: item.archiveSessionId });
            assert.equal(again.messages.length, messageLines + 2);
            assert.equal(JSON.stringify(again).includes('Fax the failing'), false);
            assert.equal(JSON.stringify(again).includes('Also update the changelog'), true);
            const after = (await observed(call, host)).pages[0];
            assert.deepEqual(kinds(after).slice(5), ['message/model-report', 'session/host-event']);
            assert.equal(after.observations[5].content.excerpt, 'The changelog names the fix.');

            // The same prompt in a later turn is recorded again; delivered
            // twice there, once.
            const later = { ...session[0], ...(session[0].turn_id ? { turn_id: 'turn-3' } : {}) };
            deliver(host, later);
            deliver(host, later);
            const prompts = (await observed(call, host)).pages[0].observations.filter((o) => o.source.kind === 'user-statement');
            assert.equal(prompts.length, 2);

            // A session nobody selected is recorded but not archived.
            const other = join(home, `${host}-other.jsonl`);
            writeFileSync(other, fixture(host, 'transcript.jsonl', { CWD: project }));
            const unselected = events(host, other, `${sessionId}-other`);
            deliver(host, unselected[0]);
            deliver(host, unselected.at(-1));
            assert.equal((await call('nimbra_local_work_list', { host })).items.length, 2);
            assert.deepEqual((await archivedOf()).map((i) => i.messageCount), [messageLines + 2]);
        } finally {
            await client.close();
        }
    });
}

// Starts the hook as deliver does, without waiting: resolves to its exit
// once it ended, with what it printed.
function started(host, event) {
    const child = spawn('/bin/sh', ['-c', hookCommand(host, event.hook_event_name)], { env, cwd: project, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.stdin.end(JSON.stringify(event));
    return new Promise((resolve) => child.on('close', (status) => resolve({ status, out, err })));
}

// The observations of the work of host's session sessionId.
async function sessionPage(call, host, sessionId) {
    const { works, pages } = await observed(call, host);
    const at = works.findIndex((work) => work.sessionId === sessionId);
    assert.ok(at >= 0, JSON.stringify(works));
    return pages[at];
}

const answers = (page) => page.observations.filter((o) => o.source.kind === 'model-report').map((o) => o.content.excerpt);

// A transcript line of host with the assistant's answer text (and the model
// asked for, as Claude Code 2.1.328 and later write it).
function answerLine(host, id, text, model) {
    const timestamp = '2026-12-27T10:05:00.000Z';
    if (host === 'codex')
        return JSON.stringify({ timestamp, type: 'response_item', payload: { type: 'message', role: 'assistant', content: [{ type: 'output_text', text }] } }) + '\n';
    return JSON.stringify({ type: 'assistant', uuid: id, timestamp, ...(model ? { requestedModel: model } : {}),
        message: { role: 'assistant', ...(model ? { model } : {}), content: [{ type: 'text', text }] } }) + '\n';
}

for (const host of ['claude-code', 'codex']) {
    test(`${host}: an answer whose transcript line lands after the Stop hook started is recorded once, from the event`, async () => {
        setUp(host);
        const sessionId = `late-${host}`;
        const transcript = join(home, `${host}-late.jsonl`);
        // The host has not written its answer line yet when the Stop hook reads.
        const lines = fixture(host, 'transcript.jsonl', { CWD: project }).split(/(?<=\n)/);
        const answerAt = lines.findLastIndex((line) => line.includes('The test passes now'));
        writeFileSync(transcript, lines.slice(0, answerAt).join(''));
        const session = events(host, transcript, sessionId);
        const stop = session.at(-1);
        const { client, call } = await localClient(sdk, released, env, dataDir);
        try {
            const first = 'The test passes now and the branch is pushed.';
            const second = 'The changelog names the fix.';
            const third = 'The third answer.';
            const answered = async () => answers(await sessionPage(call, host, sessionId));
            deliver(host, session[0]);
            // The turn may be the session's last: no later Stop would read it.
            deliver(host, stop);
            assert.deepEqual(await answered(), [first]);
            appendFileSync(transcript, lines.slice(answerAt).join(''));
            // The next turn reads on past that line, which is not recorded
            // again; delivered twice, once.
            appendFileSync(transcript, fixture(host, 'transcript-more.jsonl', { CWD: project }));
            const next = { ...stop, turn_id: stop.turn_id && 'late-turn-2', last_assistant_message: second };
            deliver(host, next);
            deliver(host, next);
            assert.deepEqual(await answered(), [first, second]);
            // A turn whose line is written while its hook runs, read by it or not.
            const last = { ...stop, turn_id: stop.turn_id && 'late-turn-3', last_assistant_message: third };
            const running = started(host, last);
            appendFileSync(transcript, answerLine(host, 'late-answer-3', third));
            assert.deepEqual(await running, { status: 0, out: '', err: '' });
            assert.deepEqual(await answered(), [first, second, third]);
            deliver(host, { ...last, turn_id: stop.turn_id && 'late-turn-4' });
            assert.deepEqual(await answered(), [first, second, third]);
        } finally {
            await client.close();
        }
    });
}

// A prompt retried word for word after its turn was interrupted is a prompt
// of its own; the same event delivered again is not.
test('claude-code: a prompt sent again word for word after an interrupted turn is recorded twice, each delivered twice once', async () => {
    setUp('claude-code');
    const sessionId = 'retried-prompt';
    const transcript = join(home, 'claude-code-retried.jsonl');
    writeFileSync(transcript, answerLine('claude-code', 'answer-before', 'The earlier answer.'));
    const prompt = { session_id: sessionId, transcript_path: transcript, cwd: project, hook_event_name: 'UserPromptSubmit',
        prompt: 'Run the tests again' };
    const userLine = (uuid, content) => JSON.stringify({ type: 'user', uuid, message: { role: 'user', content } }) + '\n';
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        const prompts = async () => (await sessionPage(call, 'claude-code', sessionId)).observations
            .filter((o) => o.source.kind === 'user-statement').map((o) => o.content.excerpt);
        deliver('claude-code', prompt);
        deliver('claude-code', prompt);
        // The host writes the prompt, the person interrupts the turn before
        // any answer, and sends the same words again.
        appendFileSync(transcript, userLine('prompt-1', 'Run the tests again') + userLine('interrupt-1', '[Request interrupted by user]'));
        deliver('claude-code', prompt);
        deliver('claude-code', prompt);
        assert.deepEqual(await prompts(), ['Run the tests again', 'Run the tests again']);
    } finally {
        await client.close();
    }
});

// The stall marker a hook writes after a give-up: the hooks of the next
// 30 seconds queue their observations without waiting on the service.
// Written anew before each event that is to meet it.
function markStalled() {
    mkdirSync(join(dataDir, 'host-adapters'), { recursive: true, mode: 0o700 });
    writeFileSync(join(dataDir, 'host-adapters', 'stalled.json'), JSON.stringify({ version: 1, until: Date.now() + 20_000 }),
        { mode: 0o600 });
}

// Delivers event to a service the hooks take to be stalled: it must be queued.
function deliverStalled(host, event) {
    markStalled();
    const before = logLines().length;
    deliver(host, event);
    assert.match(logLines().slice(before).join('\n'), /queued/);
}

// The processes running the nimbra command word on the suite's data directory.
function running(word) {
    const found = [];
    for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
        try {
            const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
            if (args.includes(word) && args.includes(dataDir)) found.push(Number(pid));
        } catch { /* gone meanwhile */ }
    }
    return found;
}
// `nimbra ingress` children, and the relay children (`nimbra integration-host`) of hooks.
const ingresses = () => running('ingress');
// The items and loss notes the hooks keep in the ingress spool.
const spoolFolder = join(dataDir, 'host-adapters', 'ingress-spool');
const spooled = () => (existsSync(spoolFolder) ? readdirSync(spoolFolder).filter((name) => /^(item|lost)-/.test(name)) : []);
const relays = () => running('integration-host');
// The catch-up processes hooks start after a stall (node on the adapters' catch-up.cjs).
const catchUps = () => running('--data-dir').filter((pid) => {
    try {
        return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').some((arg) => arg.endsWith('catch-up.cjs'));
    } catch {
        return false;
    }
});

// The first truthy value check gives, polled every 20 ms; past the bound the
// test fails naming what it waited for.
async function until(what, check, ms = 60_000) {
    const deadline = Date.now() + ms;
    for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`never happened within ${ms / 1000} s: ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

// Another process holding the data directory's write lock (or, with file,
// that database of the data directory itself) until letGo() is called, so
// that the service waits to write.
async function holdWriteLock(file = '.nimbra-coordination.sqlite') {
    const holder = spawn('python3', ['-c', `import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)
db.execute("BEGIN EXCLUSIVE")
print("held", flush=True)
sys.stdin.read()
db.execute("ROLLBACK")`, join(dataDir, file)], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const gone = new Promise((resolve) => holder.on('close', resolve));
    assert.equal(String(await new Promise((resolve) => holder.stdout.once('data', resolve))).trim(), 'held');
    return () => {
        holder.stdin.end();
        return gone;
    };
}

// The pids of the running hooks (node on an adapter's hook.mjs) of the suite.
function hooks() {
    const found = [];
    for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
        try {
            const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
            if (args.some((arg) => arg.endsWith('hook.mjs')) && args.includes(dataDir)) found.push(Number(pid));
        } catch { /* gone meanwhile */ }
    }
    return found;
}

// The inodes of the sockets process pid holds open.
function socketsOf(pid) {
    const found = new Set();
    try {
        for (const fd of readdirSync(`/proc/${pid}/fd`)) {
            try {
                const link = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
                if (link) found.add(link[1]);
            } catch { /* closed meanwhile */ }
        }
    } catch { /* ended */ }
    return found;
}

// Whether the service (pid) has accepted a connection of one of the hooks
// and read all that came on it: the connect and the request behind it.
function serving(pid) {
    const hookSockets = new Set(hooks().flatMap((hook) => [...socketsOf(hook)]));
    const own = socketsOf(pid);
    const listed = spawnSync('ss', ['-xn'], { encoding: 'utf8' }).stdout.split('\n');
    return listed.some((line) => {
        const [, , recvQ, , , local, , peer] = line.trim().split(/\s+/);
        return own.has(local) && hookSockets.has(peer) && recvQ === '0';
    });
}

test('a hook whose service is killed while it records the event queues the observation: the tool use is recorded once', async () => {
    setUp('claude-code');
    const event = { session_id: 'service-killed', transcript_path: null, cwd: project, hook_event_name: 'PostToolUse', tool_name: 'Bash',
        tool_use_id: 'use-while-killed', tool_input: { command: 'make test' }, tool_response: { stdout: 'ok' } };
    // The service runs, and is held mid-call by the lock.
    deliver('claude-code', { ...event, session_id: 'service-killed-before', tool_use_id: 'use-before' });
    const { pid } = serviceStatus().service;
    assert.ok(Number.isInteger(pid));
    const letGo = await holdWriteLock();
    let hook;
    let before;
    try {
        before = logLines().length;
        hook = started('claude-code', event);
        // The service took the hook's connection and its request, and waits
        // for the lock to record it.
        await until('the service serving the hook', () => serving(pid));
        process.kill(pid, 'SIGKILL');
        // The hook keeps the event itself, and waits for no lock to do it.
        await hook;
        assert.equal(spooled().length, 1);
        assert.deepEqual(ingresses(), []);
    } finally {
        await letGo();
    }
    const done = await hook;
    assert.deepEqual([done.status, done.out], [0, ''], done.err);
    const logged = logLines().slice(before).join('\n');
    assert.match(logged, /PostToolUse the connection closed before the service answered .*: 1 observations are queued/, logged);
    assert.doesNotMatch(logged, /lost|dropped/, logged);
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        const uses = async () => {
            const { works, pages } = await observed(call, 'claude-code');
            const at = works.findIndex((work) => work.sessionId === 'service-killed');
            return at < 0 ? [] : pages[at].observations.map((o) => o.source.eventId);
        };
        await until('the queued tool use recorded', async () => (await uses()).length > 0);
        // The next hook drains the queue again before its own: still once.
        deliver('claude-code', { ...event, session_id: 'service-killed-after', tool_use_id: 'use-after' });
        assert.deepEqual(await uses(), ['use-while-killed']);
        assert.equal(existsSync(join(dataDir, 'host-adapters', 'stalled.json')), false);
    } finally {
        await client.close();
    }
});

// The stall marker's skip cut short: the next hook tries the service, with
// the spool drained first.
function skipOver() {
    writeFileSync(join(dataDir, 'host-adapters', 'stalled.json'), JSON.stringify({ version: 1, until: Date.now() - 1 }), { mode: 0o600 });
}

// The events of one turn of session: its prompt, a tool use and its Stop.
const turn = (session) => [
    { session_id: session, transcript_path: null, cwd: project, hook_event_name: 'UserPromptSubmit', prompt: `asked in ${session}` },
    { session_id: session, transcript_path: null, cwd: project, hook_event_name: 'PostToolUse', tool_name: 'Bash',
        tool_use_id: `use-${session}`, tool_input: { command: 'make test' }, tool_response: { stdout: 'ok' } },
    { session_id: session, transcript_path: null, cwd: project, hook_event_name: 'Stop', last_assistant_message: `answered in ${session}` },
];

// What the work of claude-code's session holds, one line per observation.
async function recordedOf(call, session) {
    const { works, pages } = await observed(call, 'claude-code');
    const at = works.findIndex((work) => work.sessionId === session);
    return at < 0 ? [] : pages[at].observations.map((o) => `${o.kind} ${o.content?.excerpt ?? o.source.eventId ?? ''}`.trim());
}

test('claude-code: the answer of a turn whose Stop was lost is recorded in its own turn, before the next prompt, once', async () => {
    setUp('claude-code');
    const transcript = join(home, 'late-answer.jsonl');
    const sessionId = 'late-answer';
    let n = 0;
    const line = (type, content, extra = {}) => JSON.stringify({ type, sessionId, cwd: project, uuid: `late-${++n}`,
        timestamp: `2026-12-27T11:00:0${n}.000Z`, message: { role: type, content }, ...extra }) + '\n';
    const base = { session_id: sessionId, transcript_path: transcript, cwd: project };
    // Turn 1: its prompt and answer are written, its Stop never comes.
    writeFileSync(transcript, '');
    deliver('claude-code', { ...base, hook_event_name: 'UserPromptSubmit', prompt: 'first question' });
    appendFileSync(transcript, line('user', 'first question') + line('assistant', [{ type: 'text', text: 'first answer' }]));
    // Turn 2, whole.
    deliver('claude-code', { ...base, hook_event_name: 'UserPromptSubmit', prompt: 'second question' });
    appendFileSync(transcript, line('user', 'second question'));
    deliver('claude-code', { ...base, hook_event_name: 'PostToolUse', tool_name: 'Bash', tool_use_id: 'use-late',
        tool_input: { command: 'ls' }, tool_response: { stdout: 'x' } });
    appendFileSync(transcript, line('assistant', [{ type: 'text', text: 'second answer' }]));
    deliver('claude-code', { ...base, hook_event_name: 'Stop', last_assistant_message: 'second answer' });
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        const page = await sessionPage(call, 'claude-code', sessionId);
        assert.deepEqual(page.observations.map((o) => `${o.kind} ${o.content?.excerpt ?? o.source.eventId ?? ''}`.trim()),
            ['message first question', 'message first answer', 'message second question', 'tool use-late', 'message second answer', 'session']);
        assert.equal(page.observations[1].occurredAt, '2026-12-27T11:00:02.000Z');
    } finally {
        await client.close();
    }
});

test('a hook whose relay child is killed, and the next meeting the service that child started waiting for the lock: both events kept, each recorded once', async () => {
    setUp('claude-code');
    deliver('claude-code', { session_id: 'relay-before', transcript_path: null, cwd: project, hook_event_name: 'UserPromptSubmit', prompt: 'before' });
    const { pid } = serviceStatus().service;
    // The service gone, its socket refuses: the hook goes to a relay child,
    // which starts a service that waits for the lock another process holds.
    const letGo = await holdWriteLock();
    const before = logLines().length;
    const use = (id) => ({ session_id: id, transcript_path: null, cwd: project, hook_event_name: 'PostToolUse',
        tool_name: 'Bash', tool_use_id: `use-${id}`, tool_input: { command: 'make' }, tool_response: { stdout: 'ok' } });
    try {
        process.kill(pid, 'SIGKILL');
        const hook = started('claude-code', use('relay-one'));
        const [relay] = await until('the hook\'s relay child', () => relays().length > 0 && relays());
        process.kill(relay, 'SIGKILL');
        assert.deepEqual((await hook).status, 0);
        // The next hook tries the service at once and meets the one the
        // killed relay started, held by the lock: it keeps its event too.
        deliver('claude-code', use('relay-two'));
        assert.equal(spooled().length, 2);
    } finally {
        await letGo();
    }
    const logged = logLines().slice(before).join('\n');
    assert.match(logged, /PostToolUse the connection closed before the service answered \(exit SIGKILL\): 1 observations are queued for it/, logged);
    assert.doesNotMatch(logged, /lost|dropped/, logged);
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        skipOver();
        deliver('claude-code', { session_id: 'relay-after', transcript_path: null, cwd: project, hook_event_name: 'UserPromptSubmit', prompt: 'after' });
        for (const id of ['relay-one', 'relay-two']) {
            await until(`${id} recorded`, async () => (await recordedOf(call, id)).length > 0);
            assert.deepEqual(await recordedOf(call, id), [`tool use-${id}`]);
        }
        assert.deepEqual(spooled(), []);
    } finally {
        await client.close();
    }
});

test('a service stopped while it holds the store: the hooks of two sessions keep every event, each recorded once after it goes on', async () => {
    setUp('claude-code');
    deliver('claude-code', { session_id: 'stopped-before', transcript_path: null, cwd: project, hook_event_name: 'UserPromptSubmit', prompt: 'before' });
    const { pid } = serviceStatus().service;
    assert.ok(Number.isInteger(pid));
    // Another writer holds the history file, so the service waits for it
    // inside the data directory's lock; stopped there, it holds that lock.
    const letGo = await holdWriteLock(join('work-history', 'history.sqlite'));
    const held = { session_id: 'stopped-held', transcript_path: null, cwd: project, hook_event_name: 'PostToolUse', tool_name: 'Bash',
        tool_use_id: 'use-held', tool_input: { command: 'make' }, tool_response: { stdout: 'ok' } };
    let hook;
    const before = logLines().length;
    try {
        hook = started('claude-code', held);
        await until('the service serving the hook', () => serving(pid));
        process.kill(pid, 'SIGSTOP');
    } finally {
        await letGo();
    }
    try {
        assert.deepEqual((await hook).status, 0);
        // Two sessions, their events interleaved, all while it is stopped.
        const [one, two] = [turn('stopped-one'), turn('stopped-two')];
        for (let at = 0; at < one.length; at += 1) {
            deliver('claude-code', one[at]);
            deliver('claude-code', two[at]);
        }
        assert.deepEqual(ingresses(), []);
        assert.equal(spooled().length, 7);
    } finally {
        process.kill(pid, 'SIGCONT');
    }
    const logged = logLines().slice(before).join('\n');
    assert.doesNotMatch(logged, /lost|dropped/, logged);
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        for (const session of ['stopped-one', 'stopped-two'])
            await until(`${session} recorded`, async () => (await recordedOf(call, session)).length >= 4);
        await until('the spool drained', () => spooled().length === 0);
        skipOver();
        deliver('claude-code', { session_id: 'stopped-after', transcript_path: null, cwd: project, hook_event_name: 'UserPromptSubmit', prompt: 'after' });
        for (const session of ['stopped-one', 'stopped-two'])
            assert.deepEqual(await recordedOf(call, session), [`message asked in ${session}`, `tool use-${session}`, `message answered in ${session}`, 'session']);
        assert.deepEqual(await recordedOf(call, 'stopped-held'), ['tool use-held']);
    } finally {
        await client.close();
    }
});

test('a store another writer holds with the service running: the failure the service answers is a missed answer, recorded once later', async () => {
    setUp('claude-code');
    deliver('claude-code', { session_id: 'busy-before', transcript_path: null, cwd: project, hook_event_name: 'UserPromptSubmit', prompt: 'before' });
    const letGo = await holdWriteLock(join('work-history', 'history.sqlite'));
    const before = logLines().length;
    try {
        // The service waits for the file a bounded time, then answers with
        // its failure; the hook keeps the event.
        deliver('claude-code', { session_id: 'busy-held', transcript_path: null, cwd: project, hook_event_name: 'PostToolUse', tool_name: 'Bash',
            tool_use_id: 'use-busy', tool_input: { command: 'make' }, tool_response: { stdout: 'ok' } });
        assert.equal(spooled().length, 1);
    } finally {
        await letGo();
    }
    const logged = logLines().slice(before).join('\n');
    assert.match(logged, /PostToolUse the service answered with a failure of its own \([a-z_]+\): 1 observations are queued for it/, logged);
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        // The next hook has the spool drained before its own event.
        deliver('claude-code', { session_id: 'busy-after', transcript_path: null, cwd: project, hook_event_name: 'UserPromptSubmit', prompt: 'after' });
        await until('the kept tool use recorded', async () => (await recordedOf(call, 'busy-held')).length > 0);
        assert.deepEqual(await recordedOf(call, 'busy-held'), ['tool use-busy']);
        assert.deepEqual(spooled(), []);
    } finally {
        await client.close();
    }
});

for (const host of ['claude-code', 'codex']) {
    test(`${host}: answers queued from their events while the service stalls, their lines written later, are recorded once`, async () => {
        setUp(host);
        const sessionId = `stalled-late-${host}`;
        const transcript = join(home, `${host}-stalled-late.jsonl`);
        const lines = fixture(host, 'transcript.jsonl', { CWD: project }).split(/(?<=\n)/);
        const answerAt = lines.findLastIndex((line) => line.includes('The test passes now'));
        writeFileSync(transcript, lines.slice(0, answerAt).join(''));
        const session = events(host, transcript, sessionId);
        const stop = session.at(-1);
        const first = 'The test passes now and the branch is pushed.';
        const second = 'The changelog names the fix.';
        const third = 'The third answer.';
        const marker = join(dataDir, 'host-adapters', 'stalled.json');
        // The session's first Stop meets a stalled service before the host
        // wrote its answer line: the answer is queued from the event.
        try {
            deliverStalled(host, session[0]);
            deliverStalled(host, stop);
            // The next turn, stalled too, reads the first answer's line,
            // now written, and its own.
            appendFileSync(transcript, lines.slice(answerAt).join(''));
            appendFileSync(transcript, fixture(host, 'transcript-more.jsonl', { CWD: project }));
            deliverStalled(host, { ...stop, turn_id: stop.turn_id && 'stalled-late-2', last_assistant_message: second });
        } finally {
            // Its time past, as a marker is once the skip is over.
            writeFileSync(marker, JSON.stringify({ version: 1, until: Date.now() - 1 }), { mode: 0o600 });
        }
        // The service answers again: a third turn records the queue first,
        // then reads the whole transcript.
        appendFileSync(transcript, answerLine(host, 'stalled-late-answer-3', third));
        deliver(host, { ...stop, turn_id: stop.turn_id && 'stalled-late-3', last_assistant_message: third });
        const { client, call } = await localClient(sdk, released, env, dataDir);
        try {
            // The service records the queue by itself: each turn's end once.
            const ends = (page) => page.observations.filter((o) => o.kind === 'session').length;
            const page = await until('the three queued turns\' ends are recorded', async () => {
                const now = await sessionPage(call, host, sessionId);
                return ends(now) >= 3 && now;
            });
            assert.deepEqual(answers(page), [first, second, third], JSON.stringify(page.observations));
            await until('the catch-up ended', () => catchUps().length === 0);
            assert.deepEqual(answers(await sessionPage(call, host, sessionId)), [first, second, third]);
        } finally {
            await client.close();
        }
    });
}

for (const host of ['claude-code', 'codex']) {
    test(`${host}: a selected session whose last turns met a stalled service is archived once it answers, without another hook`, async () => {
        setUp(host);
        const sessionId = `stalled-archived-${host}`;
        const transcript = join(home, `${host}-stalled-archived.jsonl`);
        writeFileSync(transcript, fixture(host, 'transcript.jsonl', { CWD: project }));
        const session = events(host, transcript, sessionId);
        const marker = join(dataDir, 'host-adapters', 'stalled.json');
        const { client, call } = await localClient(sdk, released, env, dataDir);
        try {
            await call('nimbra_local_archive_configure', { enabled: true, sessions: [{ host, sessionId }] });
            const archivedOf = async () => (await call('nimbra_local_archive_list')).items
                .filter((i) => i.host === host && i.sessionId === sessionId).map((i) => i.messageCount);
            const whole = host === 'claude-code' ? 4 : 2;
            // What writes killed before their rename left, long ago (a note's,
            // a spool item's, the catch-up's claim's beside it): the next write
            // there, the spool's drain and the catch-up remove them.
            const left = `.nimbra-${randomUUID()}.tmp`;
            for (const folder of ['catch-up', 'ingress-spool', '.']) {
                mkdirSync(join(dataDir, 'host-adapters', folder), { recursive: true, mode: 0o700 });
                writeFileSync(join(dataDir, 'host-adapters', folder, left), '');
                utimesSync(join(dataDir, 'host-adapters', folder, left), 1000, 1000);
            }
            try {
                for (const event of session) deliverStalled(host, event);
                // The queued Stop started the catch-up, which waits while the marker holds.
                assert.ok(catchUps().length > 0, 'no catch-up was started');
            } finally {
                writeFileSync(marker, JSON.stringify({ version: 1, until: Date.now() - 1 }), { mode: 0o600 });
            }
            // Once the service may be reached again, the catch-up archives the
            // session's turn, and removes the marker and its note: no other hook comes.
            await until('the stalled session archived', async () => (await archivedOf())[0] === whole);
            await until('the catch-up ended', () => catchUps().length === 0);
            assert.equal(existsSync(marker), false);
            assert.deepEqual(readdirSync(join(dataDir, 'host-adapters', 'catch-up')), []);
            assert.deepEqual(readdirSync(join(dataDir, 'host-adapters')).filter((name) => name.endsWith('.tmp')), []);
            await until('the spool drained', () => readdirSync(spoolFolder).length === 0);
            const ends = async () => (await sessionPage(call, host, sessionId)).observations.filter((o) => o.kind === 'session').length;
            await until('the queued turn\'s end recorded', async () => await ends() > 0);
            const page = await sessionPage(call, host, sessionId);
            assert.deepEqual(answers(page), ['The test passes now and the branch is pushed.']);
            assert.equal(await ends(), 1);
            // A hook of another session changes nothing of it.
            deliver(host, { ...session[0], session_id: `${sessionId}-other`, prompt: 'another session' });
            assert.deepEqual(await archivedOf(), [whole]);
            // The session's own next turn archives only what it adds.
            appendFileSync(transcript, fixture(host, 'transcript-more.jsonl', { CWD: project }));
            deliver(host, { ...session.at(-1), turn_id: session.at(-1).turn_id && 'stalled-archived-2', last_assistant_message: 'The changelog names the fix.' });
            assert.deepEqual(await archivedOf(), [whole + 2]);
        } finally {
            await client.close();
        }
    });
}

// The position file of host's transcript at path (a copy of what the service
// keeps; the queued road's own).
function positionFile(host, path) {
    const key = createHash('sha256').update(`${host}\0${path}`).digest('hex');
    return join(dataDir, 'host-adapters', 'transcripts', `${key}.json`);
}

for (const host of ['claude-code', 'codex']) {
    test(`${host}: the service keeps the transcript position with the cursor: a position file lost, or left from before the last pass (a hook killed after the service's write), records nothing twice and loses nothing`, async () => {
        setUp(host);
        const sessionId = `kept-${host}`;
        const transcript = join(home, `${host}-kept.jsonl`);
        const lines = fixture(host, 'transcript.jsonl', { CWD: project }).split(/(?<=\n)/);
        const answerAt = lines.findLastIndex((line) => line.includes('The test passes now'));
        writeFileSync(transcript, lines.slice(0, answerAt).join(''));
        const session = events(host, transcript, sessionId);
        const stop = session.at(-1);
        const said = ['The test passes now and the branch is pushed.', 'The changelog names the fix.', 'The third answer.',
            'The fourth answer.'];
        const turn = (n) => ({ ...stop, turn_id: stop.turn_id && `kept-turn-${n}`, last_assistant_message: said[n - 1] });
        const file = positionFile(host, transcript);
        const { client, call } = await localClient(sdk, released, env, dataDir);
        try {
            const answered = async () => answers(await sessionPage(call, host, sessionId));
            deliver(host, session[0]);
            // The answer's line is not written yet: recorded from the event,
            // noted in the position.
            deliver(host, turn(1));
            assert.deepEqual(await answered(), said.slice(0, 1));
            const before = readFileSync(file, 'utf8');
            appendFileSync(transcript, lines.slice(answerAt).join(''));
            appendFileSync(transcript, fixture(host, 'transcript-more.jsonl', { CWD: project }));
            deliver(host, turn(2));
            assert.deepEqual(await answered(), said.slice(0, 2));
            // As a hook killed after the service kept its position leaves it:
            // the file of the pass before.
            writeFileSync(file, before, { mode: 0o600 });
            appendFileSync(transcript, answerLine(host, 'kept-answer-3', said[2]));
            deliver(host, turn(3));
            assert.deepEqual(await answered(), said.slice(0, 3));
            // No file at all: the service's position is read on from; a
            // temporary file a killed writer left long ago is removed.
            rmSync(file);
            const left = join(dataDir, 'host-adapters', 'transcripts', '.nimbra-0b1c2d3e-0000-4000-8000-000000000000.tmp');
            writeFileSync(left, '{"version":2', { mode: 0o600 });
            utimesSync(left, new Date(Date.now() - 3_600_000), new Date(Date.now() - 3_600_000));
            appendFileSync(transcript, answerLine(host, 'kept-answer-4', said[3]));
            deliver(host, turn(4));
            deliver(host, turn(4));
            assert.deepEqual(await answered(), said);
            assert.equal(JSON.parse(readFileSync(file, 'utf8')).offset, readFileSync(transcript).length);
            assert.deepEqual(readdirSync(join(dataDir, 'host-adapters', 'transcripts')).filter((name) => name.endsWith('.tmp')), []);
        } finally {
            await client.close();
        }
    });

    test(`${host}: a position file an older adapter left is read on from, and a queued-road note in the file after an online pass is kept`, async () => {
        setUp(host);
        const sessionId = `older-${host}`;
        const transcript = join(home, `${host}-older.jsonl`);
        const early = 'An answer the older adapter read.';
        const old = answerLine(host, 'older-answer-1', early);
        writeFileSync(transcript, old);
        // Version 1 (no note of the newest answer) at the cursor's first number.
        mkdirSync(join(dataDir, 'host-adapters', 'transcripts'), { recursive: true, mode: 0o700 });
        writeFileSync(positionFile(host, transcript), JSON.stringify({ version: 1, seq: 0, offset: Buffer.byteLength(old), last: 'older-answer-1' }),
            { mode: 0o600 });
        const stop = { ...events(host, transcript, sessionId).at(-1) };
        const said = ['The first new answer.', 'The answer queued from its event.', 'The last answer.'];
        const turn = (n) => ({ ...stop, turn_id: stop.turn_id && `older-turn-${n}`, last_assistant_message: said[n - 1] });
        const marker = join(dataDir, 'host-adapters', 'stalled.json');
        appendFileSync(transcript, answerLine(host, 'older-answer-2', said[0]));
        deliver(host, turn(1));
        // Stalled: the answer is queued from its event before its line is
        // written, and noted in the file.
        try {
            deliverStalled(host, turn(2));
        } finally {
            writeFileSync(marker, JSON.stringify({ version: 1, until: Date.now() - 1 }), { mode: 0o600 });
        }
        assert.equal(JSON.parse(readFileSync(positionFile(host, transcript), 'utf8')).queued.length, 1);
        appendFileSync(transcript, answerLine(host, 'older-answer-3', said[1]));
        appendFileSync(transcript, answerLine(host, 'older-answer-4', said[2]));
        deliver(host, turn(3));
        const { client, call } = await localClient(sdk, released, env, dataDir);
        try {
            // The first hook to reach the service has it record the queue
            // first; a late one would still come.
            const page = await until('every answer of the queued turns is recorded', async () => {
                const now = await sessionPage(call, host, sessionId);
                return answers(now).length >= said.length && now;
            });
            assert.deepEqual(answers(page), said, JSON.stringify(page.observations));
            await until('the catch-up ended', () => catchUps().length === 0);
            assert.deepEqual(answers(await sessionPage(call, host, sessionId)), said);
        } finally {
            await client.close();
        }
    });
}

for (const host of ['claude-code', 'codex']) {
    test(`${host}: a selected session's last turn is archived whole, its lines written after the Stop started, once`, async () => {
        setUp(host);
        const sessionId = `last-turn-${host}`;
        const transcript = join(home, `${host}-last-turn.jsonl`);
        // The host has written the prompt's line, not the turn's last ones.
        const lines = fixture(host, 'transcript.jsonl', { CWD: project }).split(/(?<=\n)/);
        const promptAt = lines.findIndex((line) => line.includes('Fix the failing test')) + 1;
        writeFileSync(transcript, lines.slice(0, promptAt).join(''));
        const session = events(host, transcript, sessionId);
        const stop = session.at(-1);
        const messageLines = host === 'claude-code' ? 4 : 2;
        const { client, call } = await localClient(sdk, released, env, dataDir);
        try {
            await call('nimbra_local_archive_configure', { enabled: true, sessions: [{ host, sessionId }] });
            const archived = async () => {
                const [item] = (await call('nimbra_local_archive_list')).items.filter((i) => i.sessionId === sessionId);
                return item ? (await call('nimbra_local_archive_export', { archiveSessionId: item.archiveSessionId })).messages : [];
            };
            deliver(host, session[0]);
            // The rest is written while the Stop hook runs: read at once or
            // waited for, it is archived by this pass.
            const running = started(host, stop);
            appendFileSync(transcript, lines.slice(promptAt).join(''));
            assert.deepEqual(await running, { status: 0, out: '', err: '' });
            const first = await archived();
            assert.equal(first.length, messageLines, JSON.stringify(first));
            assert.equal(JSON.stringify(first).includes('The test passes now and the branch is pushed.'), true);
            const answered = async () => answers(await sessionPage(call, host, sessionId));
            assert.deepEqual(await answered(), ['The test passes now and the branch is pushed.']);

            // A turn whose last lines do not come within the wait: the hook
            // ends all the same, its answer from the event, and the next pass
            // archives the lines once they are there, the answer not again.
            const second = { ...stop, turn_id: stop.turn_id && 'last-turn-2', last_assistant_message: 'The changelog names the fix.' };
            const logged = logLines().length;
            deliver(host, second);
            assert.match(logLines().slice(logged).join('\n'), /archived by the next pass/);
            assert.equal((await archived()).length, messageLines);
            appendFileSync(transcript, fixture(host, 'transcript-more.jsonl', { CWD: project }));
            deliver(host, second);
            const all = await archived();
            assert.equal(all.length, messageLines + 2, JSON.stringify(all));
            assert.equal(new Set(all.map((m) => m.messageId)).size, all.length);
            assert.deepEqual(await answered(), ['The test passes now and the branch is pushed.', 'The changelog names the fix.']);
        } finally {
            await client.close();
        }
    });
}

// The turn of the newest hosts as they sent it: the outcomes each gives, and
// the model on the observations. Claude Code names the model only with the
// events after the prompt: the next prompt carries the model its transcript
// says the turn before asked for.
const newestTurns = [
    { host: 'claude-code', file: 'session-2.1.358.json', model: 'claude-opus-5-6',
        tools: [['Bash', 'success'], ['mcp__nimbra__nimbra_local_work_list', 'success'], ['Bash', 'failure'],
            ['mcp__nimbra__nimbra_local_work_get', 'failure']],
        firstPromptModel: undefined },
    // A shell command's response is its output alone; an MCP result without
    // isError is a success; the failed MCP call came with no event.
    { host: 'codex', file: 'session-0.177.3.json', model: 'scripted-model',
        tools: [['Bash', undefined], ['mcp__nimbra__nimbra_local_work_list', 'success'], ['Bash', undefined]],
        firstPromptModel: 'scripted-model' },
];
for (const { host, file, model, tools, firstPromptModel } of newestTurns) {
    test(`${host}: the events of ${file} are recorded with the outcomes and the model the host gives`, async () => {
        setUp(host);
        const transcript = join(home, `${host}-newest.jsonl`);
        writeFileSync(transcript, '');
        const session = JSON.parse(fixture(host, file, { TRANSCRIPT: transcript, CWD: project })).events;
        const sessionId = session[0].session_id;
        const { client, call } = await localClient(sdk, released, env, dataDir);
        try {
            for (const event of session) {
                // The answer's line is in the transcript when the turn ends.
                if (event.hook_event_name === 'Stop')
                    appendFileSync(transcript, answerLine(host, `${host}-newest-answer`, event.last_assistant_message, model));
                deliver(host, event);
            }
            const next = { ...session[0], prompt: 'The next prompt', ...(session[0].turn_id ? { turn_id: 'newest-turn-2' } : {}) };
            deliver(host, next);
            const page = await sessionPage(call, host, sessionId);
            assert.deepEqual(page.observations.filter((o) => o.kind === 'tool').map((o) => [o.details.tool, o.details.outcome]), tools);
            const modelOf = (o) => page.environments.find((e) => e.id === o.environmentId)?.facts.selectedModel;
            const prompts = page.observations.filter((o) => o.source.kind === 'user-statement');
            assert.deepEqual(prompts.map(modelOf), [firstPromptModel, model], JSON.stringify(page.environments));
            for (const o of page.observations.filter((o) => o.source.kind !== 'user-statement'))
                assert.equal(modelOf(o), model, JSON.stringify(o));
            assert.equal(page.environments.length, firstPromptModel ? 1 : 2, JSON.stringify(page.environments));
            assert.deepEqual(answers(page), [session.at(-1).last_assistant_message]);
        } finally {
            await client.close();
        }
    });
}

test('a FIFO or a huge sparse file planted as HEAD or transcript holds no hook up: the event is recorded without them', async () => {
    const planted = join(home, 'shared');
    const cwdOf = {};
    for (const kind of ['fifo', 'sparse']) {
        const tree = join(planted, kind);
        mkdirSync(join(tree, '.git'), { recursive: true });
        const head = join(tree, '.git', 'HEAD');
        if (kind === 'fifo') assert.equal(spawnSync('mkfifo', [head]).status, 0);
        else {
            writeFileSync(head, 'ref: refs/heads/planted\n');
            truncateSync(head, 1536 * 1024 * 1024);
        }
        cwdOf[kind] = tree;
    }
    const pipe = join(planted, 'transcript.fifo');
    assert.equal(spawnSync('mkfifo', [pipe]).status, 0);
    const endless = join(planted, 'endless.jsonl');
    writeFileSync(endless, '{"type":"assistant","message":{"content":"');
    truncateSync(endless, 16 * 1024 ** 3);
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        for (const [kind, transcript] of [['fifo', pipe], ['sparse', endless]]) {
            const sessionId = `planted-${kind}`;
            const base = { session_id: sessionId, transcript_path: transcript, cwd: cwdOf[kind] };
            deliver('claude-code', { ...base, hook_event_name: 'UserPromptSubmit', prompt: `a prompt beside a ${kind}` });
            deliver('claude-code', { ...base, hook_event_name: 'Stop', last_assistant_message: `an answer beside a ${kind}` });
            const page = await sessionPage(call, 'claude-code', sessionId);
            assert.deepEqual(kinds(page), ['message/user-statement', 'message/model-report', 'session/host-event']);
            const [prompt, answer] = page.observations;
            assert.deepEqual([prompt.details.cwd, prompt.details.gitBranch], [cwdOf[kind], undefined]);
            assert.equal(answer.content.excerpt, `an answer beside a ${kind}`);
        }
        assert.match(logLines().join('\n'), /the transcript cannot be read \(ENOTREG\)/);
        assert.match(logLines().join('\n'), /a transcript line longer than 8 MiB/);
    } finally {
        await client.close();
    }
});

// Whether the hook ended within its bound: the host's own 30 seconds are
// the failure.
function endedWithin(child, ms) {
    return new Promise((resolve) => {
        const timer = setTimeout(() => { child.kill('SIGKILL'); resolve('held'); }, ms);
        child.on('exit', (status) => { clearTimeout(timer); resolve(status); });
    });
}

test('a stall marker planted as a FIFO, a link to /dev/zero or a huge file holds no hook up, a held input ends within the bound, and a parent others may change gets nothing written', async () => {
    const folder = join(dataDir, 'host-adapters');
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    const marker = join(folder, 'stalled.json');
    const plants = {
        fifo: () => assert.equal(spawnSync('mkfifo', [marker]).status, 0),
        zero: () => symlinkSync('/dev/zero', marker),
        huge: () => { writeFileSync(marker, `{"version":1,"until":${Date.now() + 20_000}}`); truncateSync(marker, 64 * 1024 ** 2); },
    };
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        for (const [kind, plant] of Object.entries(plants)) {
            rmSync(marker, { force: true });
            plant();
            const sessionId = `marker-${kind}`;
            deliver('claude-code', { session_id: sessionId, transcript_path: null, cwd: project, hook_event_name: 'UserPromptSubmit',
                prompt: `said beside a ${kind} marker` });
            const page = await sessionPage(call, 'claude-code', sessionId);
            assert.deepEqual(page.observations.map((o) => o.content?.excerpt), [`said beside a ${kind} marker`]);
            // The hook that reached the service removed what stood there.
            assert.equal(readdirSync(folder).includes('stalled.json'), false, kind);
        }
    } finally {
        await client.close();
    }

    // A host that holds the input open without writing: over a socket (as
    // node's hosts give it) and over a FIFO, the hook ends within its bound.
    const fifo = join(home, 'held-input.fifo');
    assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
    const held = openSync(fifo, constants.O_RDWR | constants.O_NONBLOCK);
    const before = logLines().length;
    try {
        const command = hookCommand('claude-code', 'UserPromptSubmit');
        const overSocket = spawn('/bin/sh', ['-c', command], { env, cwd: project, stdio: ['pipe', 'ignore', 'ignore'] });
        const overFifo = spawn('/bin/sh', ['-c', command], { env, cwd: project, stdio: [held, 'ignore', 'ignore'] });
        assert.deepEqual(await Promise.all([endedWithin(overSocket, 30_000), endedWithin(overFifo, 30_000)]), [0, 0]);
        overSocket.stdin.destroy();
    } finally {
        closeSync(held);
    }
    assert.deepEqual(logLines().slice(before).filter((line) => /ran out of time/.test(line)).length, 2, logLines().slice(before).join('\n'));

    // A parent folder that other users may change without the sticky bit
    // could have the data directory swapped: the hook writes nothing into it.
    const mode = statSync(home).mode & 0o7777;
    for (const [parentMode, written] of [[0o777, false], [0o1777, true], [mode, true]]) {
        chmodSync(home, parentMode);
        const logged = logLines().length;
        try {
            const done = spawnSync('/bin/sh', ['-c', hookCommand('claude-code', 'Stop')], { env, input: 'not json', encoding: 'utf8', timeout: 60_000 });
            assert.equal(done.status, 0, done.stderr);
        } finally {
            chmodSync(home, mode);
        }
        assert.equal(logLines().length > logged, written, parentMode.toString(8));
    }
});

function serviceStatus() {
    return JSON.parse(runReleased(['service', 'status', '--json']).stdout);
}

function logLines() {
    try {
        return readFileSync(join(dataDir, 'logs', 'host-adapter.log'), 'utf8').trim().split('\n');
    } catch {
        return [];
    }
}

test('a paused service drops the event, a refused data directory is not written, and a stalled one gets every event once it answers again', async () => {
    const event = { session_id: 'fault-session', transcript_path: null, cwd: project, hook_event_name: 'UserPromptSubmit', prompt: 'hello' };
    assert.equal(runReleased(['service', 'stop']).status, 0);
    assert.equal(serviceStatus().paused, true);
    const before = logLines().length;
    deliver('claude-code', { ...event, prompt: 'said while paused' });
    assert.match(logLines().slice(before).join('\n'), /paused/);
    assert.equal(runReleased(['service', 'start']).status, 0);

    // A data directory that others may write is refused by the service, and
    // the hook's own writers write nothing into it either.
    const listing = () => readdirSync(dataDir, { recursive: true }).sort();
    const files = listing();
    const logged = logLines();
    chmodSync(dataDir, 0o777);
    try {
        deliver('claude-code', { ...event, prompt: 'said into a shared directory' });
        // A hook that gave up within its bound may leave its relay child at
        // work on a loaded machine: the directory stays shared until it ends.
        await until('the relay child ends', () => relays().length === 0);
    } finally {
        chmodSync(dataDir, 0o700);
    }
    assert.deepEqual(logLines(), logged);
    assert.deepEqual(listing(), files);

    // A service that stops answering: the hook gives up within its bound
    // (the run's own 60-second limit is the failure) and queues the event.
    deliver('claude-code', event);
    const { pid } = serviceStatus().service;
    assert.ok(Number.isInteger(pid));
    const marker = join(dataDir, 'host-adapters', 'stalled.json');
    const stalled = [
        ['claude-code', { ...event, prompt: 'said to a stalled service' }],
        // After one give-up, the hooks of any host and session do not wait
        // on the service for a while, and queue their events as well.
        ['claude-code', { ...event, session_id: 'other-session', hook_event_name: 'PostToolUse', tool_name: 'Bash',
            tool_use_id: 'use-stalled', tool_input: { command: `echo ${'ghp_' + 'x'.repeat(36)}` }, tool_response: { stdout: 'x' } }],
        ['claude-code', { ...event, hook_event_name: 'Stop', last_assistant_message: 'answered while stalled' }],
        ['codex', { ...event, turn_id: 'stalled-turn', prompt: 'codex said to a stalled service' }],
    ];
    process.kill(pid, 'SIGSTOP');
    let lines;
    try {
        const marked = logLines().length;
        for (const [host, stalledEvent] of stalled) deliver(host, stalledEvent);
        lines = logLines().slice(marked);
        assert.equal(existsSync(marker), true);
    } finally {
        process.kill(pid, 'SIGCONT');
    }
    assert.match(lines[0], /claude-code UserPromptSubmit the service did not answer in time: 1 observations are queued/);
    assert.deepEqual(lines.slice(1).map((line) => line.split(' ').slice(1, 3).join(' ') + (/do not wait on it.*queued/.test(line) ? ' queued' : '')),
        ['claude-code PostToolUse queued', 'claude-code Stop queued', 'codex UserPromptSubmit queued']);
    // Once it answers, the service records the queue itself: every event
    // once, in order, redacted; a repeated event changes nothing.
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        const recorded = async () => {
            const { works, pages } = await observed(call, 'claude-code');
            const at = works.findIndex((work) => work.sessionId === 'fault-session');
            return at < 0 ? [] : pages[at].observations;
        };
        await until('the stalled session\'s four events are recorded', async () => (await recorded()).length >= 4);
        deliver('claude-code', stalled[0][1]);
        const fault = await recorded();
        assert.deepEqual(fault.map((o) => o.content?.excerpt ?? o.kind),
            ['hello', 'said to a stalled service', 'answered while stalled', 'session']);
        const other = await sessionPage(call, 'claude-code', 'other-session');
        assert.equal(other.observations.length, 1);
        assert.match(other.observations[0].details.input.command, /\[excluded credential\]/);
        assert.equal(JSON.stringify(other).includes('ghp_'), false);
        const codex = await sessionPage(call, 'codex', 'fault-session');
        assert.deepEqual(codex.observations.map((o) => o.content?.excerpt), ['codex said to a stalled service']);
        const all = JSON.stringify((await observed(call, 'claude-code')).pages);
        assert.equal(all.includes('said while paused'), false);
        assert.equal(all.includes('said into a shared directory'), false);
    } finally {
        await client.close();
    }
    // A marker whose time is past, further off than a skip lasts (a clock set
    // back) or cut short (a hook killed while writing it) is not followed,
    // and the hook that reaches the service removes it.
    for (const text of [JSON.stringify({ version: 1, until: Date.now() - 1 }),
        JSON.stringify({ version: 1, until: Date.now() + 3_600_000 }), '{"version":1,"un']) {
        writeFileSync(marker, text);
        const before = logLines().length;
        deliver('claude-code', { ...event, prompt: `after the marker ${text}` });
        assert.deepEqual(logLines().slice(before), [], text);
        assert.equal(existsSync(marker), false, text);
    }
    // Malformed and unknown input is ignored just as quietly.
    for (const input of ['', 'not json', '[]', JSON.stringify({ hook_event_name: 'SessionEnd', session_id: 'x', extra: 1 })]) {
        const done = spawnSync('/bin/sh', ['-c', hookCommand('claude-code', 'Stop')], { env, input, encoding: 'utf8', timeout: 60_000 });
        assert.equal(done.status, 0, done.stderr);
        assert.equal(done.stdout, '');
    }
    assert.ok(readdirSync(join(dataDir, 'logs')).includes('host-adapter.log'));
});

await run();
