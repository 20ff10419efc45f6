// One real host (argument 2: claude-code, codex, opencode or github-copilot-cli,
// from tests/hosts)
// as a person uses it after `nimbra setup https://<website> --host <host>`
// bound it to the service: the suite runs itself inside a network and mount
// namespace where the project's service double serves the website and the
// service at their public names, and the host runs one headless turn against
// the project's scripted model that calls a tool of a family outside
// Nimbra's start set. The model's request log is the truth of what the model
// reads: every request stays within the tool budget, and the turn reaches the
// tool (listed after the family was enabled, or called through). A reviewed
// write called through nimbra_tools_call then ends with the tool's own answer
// and reaches the service only on a yes. A turn reads a room of 60 long
// messages to its end, page by page through the cursor each page hands back,
// and a last one a message of 16,000 characters and a capsule whose method
// holds 12,000, window by window through the call each window names (and,
// once, a continuation kept onto another record, refused with the call from
// the start), each rebuilt whole from what the host gave its model.
// Prints one line "connected <host>: ..." with the figures of each request.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { enterNetworkNamespace, must, startServiceDouble } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const { run, test } = await import('./harness.mjs');
const { hostBin, hostDrivers, realHostSuite } = await import('./real_host_support.mjs');
const { nimbraToolBytes } = await import('./scripted_model.mjs');

const { hostName, suite } = await realHostSuite('nimbra-e2e-connected-');
const { home, env, runReleased } = suite;

// The website and the service at their public names, on loopback.
const address = '11.0.0.1';
const { control } = await startServiceDouble({ dir: join(home, 'double'), addresses: [address],
    names: ['api.nimbra.test', 'www.nimbra.test'], hosts: [`${address} www.nimbra.test api.nimbra.test`] });
const kid = 'double-1';
const key = (await control('/control/key', { kid })).publicKeyPem;
const k = (await control('/control/keys')).keys[kid];
await control('/control/publish', { host: 'www.nimbra.test', path: '/nimbra-web-config.json', json: {
    version: 1, endpoint: 'https://api.nimbra.test', operator: 'Nimbra Test Network',
    signingKeys: [{ kid, publicKeyPem: key, notBefore: k.notBefore, notAfter: k.notAfter, revoked: false }] } });

const driver = hostDrivers[hostName](suite);
const host = driver.host;
env.PATH = `${hostBin}:/usr/bin:/bin`;
const project = join(home, 'project');
mkdirSync(project);
must('git', ['-C', project, 'init', '-q', '-b', 'main']);

// The reminder status: a family ("host") that no start set holds.
const wanted = 'nimbra_host_notifications_status';
const turns = {
    widen: { prompt: 'Are my desktop reminders on?', steps: [{ tool: wanted, input: {} }, { text: 'The reminders are read.' }] },
};
// A reviewed write outside the start set, called through nimbra_tools_call
// after its family was enabled: once answered no, once yes where the host can
// be told to answer yes (Claude Code, by its Elicitation hook).
const roomTurn = (prompt, title) => ({ prompt, roomId: randomUUID(), steps: [{ tool: 'nimbra_chat_create', through: true,
    input: { roomId: null, operationId: randomUUID(), title } }, { text: 'The room choice is answered.' }] });
turns.declined = roomTurn('Create the Team room, if I agree', 'Team');
turns.accepted = roomTurn('Create the Launch room, if I agree', 'Launch');
for (const t of [turns.declined, turns.accepted]) t.steps[0].input.roomId = t.roomId;
// A room of 60 messages of 300 to 800 characters, read from the start, each
// page after the sequence the last page named as next, until none follows.
const seeded = await control('/control/lists/realistic', { seed: 11 });
const lastNext = (conversation) => {
    let last;
    for (const m of JSON.stringify(conversation ?? null).matchAll(/\\*"next\\*":(null|\\*"(\d+)\\*")/g))
        last = m[1] === 'null' ? null : m[2];
    return last;
};
// Called through nimbra_tools_call: a host may show its model the tools it
// cached from an earlier session (Copilot CLI does while the server starts)
// and then refuse a cached tool the new session does not list yet.
turns.room = { prompt: 'Read the build room to its end', steps: [(conversation, replies) => {
    if (replies === 0) return { tool: 'nimbra_chat_history', through: true, input: { roomId: seeded.roomId } };
    const next = lastNext(conversation);
    if (next === null || next === undefined) return { text: 'The room is read.' };
    return { tool: 'nimbra_chat_history', through: true, input: { roomId: seeded.roomId, after: next } };
}] };
// A message as long as a send takes and a capsule's method of 12,000
// characters, of Chinese, emoji and combining marks, numbered as they go.
const longText = (size, tag) => {
    let out = '';
    for (let i = 0; [...out].length < size; i += 1)
        out += `${tag}${i}：我们在周三的构建里又看到了同样的超时，\u{1F9EA}e\u0301 `;
    return [...out].slice(0, size).join('');
};
const longRoom = randomUUID();
const longMessage = longText(16000, '第');
await control('/control/chat/room', { roomId: longRoom, title: '长消息', history: [{ messageId: randomUUID(), sequence: '1',
    authorId: 'XQID1000000000000000000000000001', authorKind: 'person', text: longMessage,
    createdAt: '2026-12-29T10:00:00Z', state: 'accepted', revision: 1, replyTo: null, attachments: [] }] });
const capsuleId = randomUUID();
const method = longText(12000, 'step ');
await control('/control/answer', { method: 'POST', path: '/v2/capsules/read', status: 200, json: { capsuleId,
    versionId: randomUUID(), title: '构建缓存失效的排查方法', solutionStrategy: method, license: 'CC-BY-4.0' } });
// The continuation the newest of a record's answers in the conversation
// names (answers is that record's test), or null where its last window named
// none.
const isMessage = (v) => 'scannedThrough' in v && typeof v.messages?.[0]?.text === 'string';
const isCapsule = (v) => typeof v.solutionStrategy === 'string' && v.capsuleId === capsuleId;
const openWindow = (conversation, answers) => {
    const last = answersIn(conversation ?? null, answers).at(-1);
    const token = last?.nextCall?.arguments?.arguments?.textWindow;
    return typeof token === 'string' ? token : null;
};
// The answers read so far decide the next call: the record's answers the
// conversation holds and the continuation the last window names, copied as
// named. At the capsule the model is first a literal one: it keeps the
// continuation of the message's last window, is refused with the call that
// reads from the start, and makes that call.
turns.long = { prompt: 'Read the long message and the capsule method to their end', steps: [(conversation) => {
    const text = JSON.stringify(conversation ?? null);
    const messages = answersIn(conversation ?? null, isMessage);
    if (messages.length === 0) return { tool: 'nimbra_chat_history', through: true, input: { roomId: longRoom } };
    const capsules = answersIn(conversation ?? null, isCapsule);
    if (capsules.length === 0) {
        const open = openWindow(conversation, isMessage);
        if (open) return { tool: 'nimbra_chat_history', through: true, input: { roomId: longRoom, textWindow: open } };
        const kept = [...text.matchAll(/\\*"textWindow\\*":\s*\\*"([tj]\d+\.[0-9a-f]{16}\.[0-9a-f]{16})\\*"/g)].at(-1)?.[1];
        if (kept && !text.includes('native_text_window_mismatch'))
            return { tool: 'nimbra_capsule_v2_read', through: true, input: { capsuleId, textWindow: kept } };
        return { tool: 'nimbra_capsule_v2_read', through: true, input: { capsuleId } };
    }
    const open = openWindow(conversation, isCapsule);
    if (open) return { tool: 'nimbra_capsule_v2_read', through: true, input: { capsuleId, textWindow: open } };
    return { text: 'Both are read.' };
}] };
const modelLog = join(home, 'model-requests.jsonl');
const model = await driver.startModel(Object.values(turns), modelLog);
process.on('exit', () => model.close());
driver.prepare(model);

// About 25k tokens at four bytes a token.
const budget = 100_000;

test(`${host}: bound to the service, a turn reaches a tool outside the start set and no request carries more than the budget of Nimbra's tools`, async () => {
    const setUp = runReleased(['setup', 'https://www.nimbra.test', '--host', host, '--json'], { timeout: 240_000 });
    assert.equal(setUp.status, 0, setUp.stderr + setUp.stdout);
    const receipt = JSON.parse(setUp.stdout);
    assert.equal(receipt.hostConfigured, true, setUp.stdout);
    assert.equal(receipt.serviceConnection, 'ready', setUp.stdout);
    driver.afterSetup?.();

    const done = await driver.turn(model, { prompt: turns.widen.prompt, cwd: project, sessionId: randomUUID() });
    assert.equal(done.status, 0, `${done.stdout}\n${done.stderr}`);
    assert.equal(done.answer, turns.widen.steps.at(-1).text, done.stdout);

    const requests = readFileSync(modelLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
        .filter((r) => JSON.stringify(r.body ?? '').includes(turns.widen.prompt));
    assert.ok(requests.length >= 2, `${requests.length} requests of the turn`);
    const figures = requests.map((r) => ({ request: Buffer.byteLength(JSON.stringify(r.body), 'utf8'), ...nimbraToolBytes(r.body) }));
    for (const f of figures) assert.ok(f.bytes <= budget, JSON.stringify(figures));
    // The tool's own answer reached the model, called directly or through:
    // the last request carries a member only that answer has.
    assert.match(JSON.stringify(requests.at(-1).body), /activationRequiredAfterRestart/);
    // A host that lists the start set re-lists after the family was enabled
    // when the request after it offers the tool by its own name.
    const enabled = requests.findIndex((r) => JSON.stringify(r.body).includes('nimbra_tools_enable') &&
        JSON.stringify(r.body.messages ?? r.body.input ?? []).includes('nimbra_tools_enable'));
    const relisted = enabled < 0 ? 'full list' : JSON.stringify(requests.slice(enabled).map((r) => (r.body.tools ?? [])
        .map((t) => t.name ?? t.function?.name))).includes(wanted) ? 'yes' : 'no';
    console.log(`connected ${host}: re-lists after enabling: ${relisted}; per request (bytes/Nimbra tools' bytes/their count): ` +
        figures.map((f) => `${f.request}/${f.bytes}/${f.count}${f.deferred ? `+${f.deferred} deferred` : ''}`).join(' '));
});

// What the person answers a form with, where the host asks a hook for it.
const answerFile = join(home, 'elicitation-answer.json');
function answerWith(action) {
    writeFileSync(answerFile, JSON.stringify({ hookSpecificOutput: { hookEventName: 'Elicitation', action,
        ...(action === 'accept' ? { content: { confirm: true } } : {}) } }));
}
const answersByHook = host === 'claude-code';

test(`${host}: a reviewed write called through nimbra_tools_call ends with the tool's own answer and writes only on a yes`, async () => {
    if (answersByHook) {
        // The person's settings, as set-up left them, with an Elicitation hook of the person's own.
        const file = join(home, '.claude', 'settings.json');
        const settings = JSON.parse(readFileSync(file, 'utf8'));
        settings.hooks = { ...(settings.hooks ?? {}), Elicitation: [{ hooks: [{ type: 'command', command: `cat ${answerFile}` }] }] };
        writeFileSync(file, JSON.stringify(settings, null, 2));
    }
    const creates = async () => (await control('/control/log')).log
        .filter((e) => e.method === 'POST' && e.path === '/v2/chat/rooms/create').length;
    const before = await creates();
    const plays = answersByHook ? [['declined', 'decline'], ['accepted', 'accept']] : [['declined', null]];
    for (const [name, action] of plays) {
        if (action) answerWith(action);
        const t = turns[name];
        const done = await driver.turn(model, { prompt: t.prompt, cwd: project, sessionId: randomUUID() });
        assert.equal(done.status, 0, `${name}: ${done.stdout}\n${done.stderr}`);
        assert.equal(done.answer, t.steps.at(-1).text, done.stdout);
        const requests = readFileSync(modelLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
            .filter((r) => JSON.stringify(r.body ?? '').includes(t.prompt));
        const conversation = JSON.stringify(requests.at(-1).body);
        // The model called it through, and read the inner tool's own answer,
        // never the host's round limit.
        assert.match(conversation, /nimbra_tools_call[^]*nimbra_chat_create/);
        assert.doesNotMatch(conversation, /maxRounds|MRTR rounds|still required input|input_required/);
        if (action === 'accept') {
            assert.match(conversation, /标题：Launch|\\"created\\":true/, conversation);
            assert.equal(await creates(), before + 1);
        } else {
            assert.match(conversation, /已取消|\\"state\\":\\"(declined|canceled)\\"|等待你的选择/, conversation);
            assert.equal(await creates(), before);
        }
    }
});

test(`${host}: the model reads a room of 60 long messages to its end through the cursor, each message once`, async () => {
    const done = await driver.turn(model, { prompt: turns.room.prompt, cwd: project, sessionId: randomUUID() });
    assert.equal(done.status, 0, `${done.stdout}\n${done.stderr}`);
    assert.equal(done.answer, 'The room is read.', done.stdout);
    // The turn's requests: from its first on (a host may compact older ones
    // into a summary that no longer quotes the prompt).
    const all = readFileSync(modelLog, 'utf8').trim().split('\n').map((l) => JSON.stringify(JSON.parse(l).body ?? ''));
    const requests = all.slice(all.findIndex((r) => r.includes(turns.room.prompt)));
    const { rooms } = (await control('/control/state')).chat;
    const messages = rooms[seeded.roomId].history;
    // No page was refused, and every message reached the model once: in the
    // first request that holds it, exactly once (a host may later drop old
    // results from what it sends).
    assert.equal(requests.some((r) => r.includes('native_result_too_large')), false);
    for (const m of messages) {
        const first = requests.find((r) => r.includes(m.messageId));
        assert.ok(first, `message ${m.sequence} never reached the model`);
        assert.equal(first.split(m.messageId).length - 1, 1, `message ${m.sequence}`);
    }
    const reads = (await control('/control/log')).log.filter((e) => e.path === `/v2/chat/rooms/${seeded.roomId}/history`);
    console.log(`connected ${host}: the room's 60 messages in ${requests.length} model requests, ${reads.length} history reads`);
});

// Where the JSON object that starts at text[at] ends (past its closing
// brace), whatever follows it; -1 when it does not end.
function objectEnd(text, at) {
    let depth = 0;
    for (let i = at, inString = false; i < text.length; i += 1) {
        const ch = text[i];
        if (inString) {
            if (ch === '\\') i += 1;
            else if (ch === '"') inString = false;
        } else if (ch === '"') {
            inString = true;
        } else if (ch === '{' || ch === '[') {
            depth += 1;
        } else if (ch === '}' || ch === ']') {
            depth -= 1;
            if (depth === 0) return i + 1;
        }
    }
    return -1;
}

// Every tool answer a request carries that isAnswer takes: the JSON values in
// its strings too, as hosts wrap a result's text ("Output:", glued texts).
function answersIn(value, isAnswer, found = [], depth = 0) {
    if (depth > 12 || value === null) return found;
    if (typeof value === 'string') {
        // Every JSON value in turn: a sentence may quote a call's arguments
        // before the answer's own JSON.
        for (let at = value.indexOf('{'), fails = 0, values = 0; at >= 0 && fails < 8 && values < 16;) {
            const end = objectEnd(value, at);
            let next = at + 1;
            if (end < 0) {
                fails += 1;
            } else {
                try {
                    answersIn(JSON.parse(value.slice(at, end)), isAnswer, found, depth + 1);
                    next = end;
                    values += 1;
                } catch { fails += 1; /* not JSON from here */ }
            }
            at = value.indexOf('{', next);
        }
    } else if (Array.isArray(value)) {
        for (const v of value) answersIn(v, isAnswer, found, depth + 1);
    } else if (typeof value === 'object') {
        if (isAnswer(value)) found.push(value);
        else for (const v of Object.values(value)) answersIn(v, isAnswer, found, depth + 1);
    }
    return found;
}

// A text rebuilt from the windows the model read, in the order it read them
// (each answer once): every window but the last ends in "…".
function rebuilt(answers, textOf) {
    let out = '';
    for (const a of answers) {
        const piece = textOf(a);
        const more = typeof a.nextCall?.arguments?.arguments?.textWindow === 'string';
        out += more && piece.endsWith('…') ? piece.slice(0, -1) : piece;
    }
    return out;
}

// Each answer once, in the order of the requests that first held it.
function distinct(answers) {
    const seen = new Set();
    return answers.filter((a) => {
        const key = JSON.stringify(a);
        if (seen.has(key)) return false;
        seen.add(key);
        return true;
    });
}

test(`${host}: the model reads a message of 16,000 characters and a capsule's method of 12,000 to their end`, async () => {
    const done = await driver.turn(model, { prompt: turns.long.prompt, cwd: project, sessionId: randomUUID() });
    assert.equal(done.status, 0, `${done.stdout}\n${done.stderr}`);
    assert.equal(done.answer, 'Both are read.', done.stdout);
    const bodies = readFileSync(modelLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l).body ?? null);
    const turn = bodies.slice(bodies.findIndex((b) => JSON.stringify(b).includes(turns.long.prompt)));
    if (process.env.NIMBRA_E2E_TURN) writeFileSync(process.env.NIMBRA_E2E_TURN, JSON.stringify(turn));
    const messages = [], capsules = [];
    for (const body of turn) {
        messages.push(...answersIn(body, isMessage));
        capsules.push(...answersIn(body, isCapsule));
    }
    // Copilot CLI hands its model a tool's text in composed form (NFC): each
    // text is judged as the host composes it.
    const same = (got, want, what) => {
        if (got === want || (host === 'github-copilot-cli' && got === want.normalize('NFC'))) return;
        const seen = JSON.stringify(turn.find((b) => JSON.stringify(b).includes(want.slice(0, 3))) ?? turn.at(-1));
        const from = Math.max(0, seen.indexOf(want.slice(0, 3)) - 300);
        console.log(`${host}: what the model was given of ${what}: ${seen.slice(from, from + 900)}`);
        if (process.env.NIMBRA_E2E_DUMP) writeFileSync(process.env.NIMBRA_E2E_DUMP, seen);
        let at = 0;
        while (at < got.length && got[at] === want[at]) at += 1;
        assert.fail(`${host}: ${what} differs from character ${at} of ${want.length} (${got.length} read): ` +
            `${JSON.stringify(got.slice(at, at + 80))} for ${JSON.stringify(want.slice(at, at + 80))}; windows at ` +
            JSON.stringify((what === 'the message' ? messages : capsules).map((a) => a.nextCall ?? null)));
    };
    const messageWindows = distinct(messages), capsuleWindows = distinct(capsules);
    same(rebuilt(messageWindows, (a) => a.messages[0].text), longMessage, 'the message');
    same(rebuilt(capsuleWindows, (a) => a.solutionStrategy), method, 'the method');
    // Every window named its next call through the road it came.
    for (const a of [...messageWindows, ...capsuleWindows])
        if (a.nextCall) assert.equal(a.nextCall.name, 'nimbra_tools_call', JSON.stringify(a.nextCall));
    // The literal model's kept continuation was refused with the call from the start.
    const refusals = turn.map((b) => JSON.stringify(b)).filter((b) => b.includes('native_text_window_mismatch'));
    if (messageWindows.length > 1) assert.ok(refusals.length > 0, `${host}: the kept continuation was not refused`);
    console.log(`connected ${host}: the message in ${messageWindows.length} windows, the method in ${capsuleWindows.length}`);
});

await run();
