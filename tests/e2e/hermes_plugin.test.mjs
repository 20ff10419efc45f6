// The Hermes Agent plugin "nimbra-work" as Hermes runs it: after `nimbra setup --local-only --host
// hermes` in a private home (a release package of the build, private XDG directories and Hermes
// home), the installed plugin directory is imported by Python the way Hermes imports a plugin
// (tests/e2e/hermes_host.py) and fed Hermes's documented hook events (tests/fixtures/hosts/hermes);
// the official MCP client then reads the work history and the archive through the MCP server the
// Hermes configuration names. A paused and a hanging service: every hook returns within Hermes's
// hook timeout, raises nothing, prints nothing, and the failure is in the data directory's log; what a
// hanging service did not take is queued and recorded once each when it answers again, the tool calls
// Hermes runs in parallel included.
// Settings that name a configuration file report over that full profile's host channel. Compaction
// (in place, and by a new session id mid-turn, with Hermes's session store as Hermes leaves it) loses
// and repeats nothing; a HERMES_HOME naming the Hermes root is set up in its active profile.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { eventually, missingComponent, nimbraSuite, run, stopService, test } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { nimbra, sdk, home } = await nimbraSuite('nimbra-e2e-hermes-');
const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
if (spawnSync('python3', ['-c', 'import yaml'], { env: { PATH: '/usr/bin:/bin' } }).status !== 0)
    missingComponent('python3 with PyYAML is not installed (run scripts/install-deps)');

const build = dirname(dirname(dirname(nimbra)));
const release = join(home, 'release');
const packaged = spawnSync('bash', [join(here, '..', '..', 'scripts', 'release-package'), release, '--version', '1.2.3',
                                    '--build', build], { encoding: 'utf8', env: { PATH: '/usr/bin:/bin', HOME: home } });
assert.equal(packaged.status, 0, packaged.stderr);

const user = join(home, 'user');
const hermesHome = join(user, 'hermes');
const env = {
    HOME: user, PATH: '/usr/bin:/bin', LANG: 'C.UTF-8',
    XDG_CONFIG_HOME: join(user, 'xdg/config'), XDG_DATA_HOME: join(user, 'xdg/data'),
    XDG_CACHE_HOME: join(user, 'xdg/cache'), XDG_STATE_HOME: join(user, 'xdg/state'),
    XDG_RUNTIME_DIR: join(user, 'xdg/runtime'), HERMES_HOME: hermesHome,
};
mkdirSync(user);
const data = join(user, '.nimbra');
const log = join(data, 'logs', 'host-adapter.log');
const pluginDir = join(hermesHome, 'plugins', 'nimbra-work');
process.prependListener('exit', () => stopService(join(release, 'nimbra'), env));

const fixture = (name) => JSON.parse(readFileSync(join(here, '..', 'fixtures', 'hosts', 'hermes', '0.21', name), 'utf8'));
const session = fixture('session.json');
const sessionId = session.events[0].kwargs.session_id;
const model = session.events[0].kwargs.model;
const kwargsOf = (hook) => session.events.find((e) => e.hook === hook).kwargs;
const commandOf = (words) => spawnSync(join(release, 'nimbra'), words, { env, encoding: 'utf8', timeout: 240_000 });

// The Hermes configuration as a value (it is YAML).
function hermesConfiguration(path = join(hermesHome, 'config.yaml')) {
    const r = spawnSync('python3', ['-c', 'import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))', path],
                        { env, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout);
}

// The processes still running a host channel for the suite's data directory.
function channels() {
    const found = [];
    for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
        try {
            const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
            if (args.includes('integration-host') && args.includes(data)) found.push(pid);
        } catch { /* gone meanwhile */ }
    }
    return found;
}

// One Hermes process: the plugin directory loaded, the events fired. Every call returned None, raised
// and printed nothing, within Hermes's own hook timeout (30 s); the plugin's connection ends with it.
async function hermes(events, { dir = pluginDir, environment = env } = {}) {
    const r = spawnSync('python3', [join(here, 'hermes_host.py'), dir],
                        { env: environment, input: JSON.stringify(events), encoding: 'utf8', timeout: 120_000 });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
    const report = JSON.parse(r.stdout);
    assert.equal(report.printedAtRegister, '');
    for (const call of report.calls) {
        assert.deepEqual([call.hook, call.raised, call.returned, call.printed], [call.hook, null, null, '']);
        assert.ok(call.seconds < 30, `${call.hook} took ${call.seconds} s`);
    }
    await eventually(async () => channels().length === 0, 'the plugin\'s host channel ended with its Hermes process');
    return report;
}

async function connect() {
    const { mcp_servers: { nimbra: server } } = hermesConfiguration();
    const client = new sdk.Client({ name: 'hermes', version: '0.21.3' }, { capabilities: { elicitation: { form: {} } } });
    client.setRequestHandler(ElicitRequestSchema, async () => ({ action: 'accept', content: { confirm: true } }));
    const transport = new sdk.StdioClientTransport({ command: server.command, args: server.args, env, stderr: 'inherit' });
    await client.connect(transport);
    const call = async (name, args = {}) => {
        const result = await client.callTool({ name, arguments: args });
        assert.notEqual(result.isError, true, `${name}: ${JSON.stringify(result.structuredContent)}`);
        return result.structuredContent;
    };
    return { client, call };
}

async function withClient(body) {
    const { client, call } = await connect();
    try {
        return await body(call);
    } finally {
        await client.close();
    }
}

// The session's work as the host's model reads it, every page of it.
async function work(call, session) {
    const list = await call('nimbra_local_work_list', { host: 'hermes' });
    const item = list.items.find((w) => w.sessionId === session);
    if (!item) return null;
    const page = await call('nimbra_local_work_get', { workId: item.workId });
    for (let next = page; next.nextAfter !== null;) {
        next = await call('nimbra_local_work_get', { workId: item.workId, afterSequence: next.nextAfter });
        page.observations.push(...next.observations);
    }
    return page;
}

// A post_llm_call of a session with this conversation.
const turn = (id, history, extra = {}) => ({
    hook: 'post_llm_call',
    kwargs: { ...kwargsOf('post_llm_call'), session_id: id, task_id: id, turn_id: `turn-${history.length}`,
              conversation_history: history, ...extra },
});
const prompt = (id, text, extra = {}) => ({
    hook: 'pre_llm_call',
    kwargs: { ...kwargsOf('pre_llm_call'), session_id: id, task_id: id, turn_id: `p-${text.length}`, user_message: text,
              ...extra },
});

test('set-up installs the plugin and enables it in the Hermes configuration', async () => {
    const r = commandOf(['setup', '--local-only', '--host', 'hermes', '--json']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(JSON.parse(r.stdout).pluginConfigured, true);
    const configuration = hermesConfiguration();
    assert.deepEqual(configuration.plugins.enabled, ['nimbra-work']);
    const { settings } = configuration.plugins.entries['nimbra-work'];
    assert.equal(settings.data_directory, data);
    assert.ok(statSync(settings.executable).isFile());
    assert.match(readFileSync(join(pluginDir, 'plugin.yaml'), 'utf8'), /^name: nimbra-work$/m);
    // The service the hooks talk to runs from here on, as a host's MCP session starts it.
    await withClient(async (call) => assert.deepEqual((await call('nimbra_local_work_list')).items, []));
});

test('a turn is recorded in order: prompt, a failing and a working tool, the answer and its end', async () => {
    const report = await hermes(session.events);
    assert.deepEqual(report.registered, ['on_session_end', 'on_session_finalize', 'on_session_start', 'post_llm_call',
                                         'post_tool_call', 'pre_llm_call']);
    assert.equal(report.calls.length, session.events.length);
    await withClient(async (call) => {
        const page = await work(call, sessionId);
        assert.ok(page, 'the session is in the work history');
        const shown = page.observations.map((o) => [o.kind, o.source.kind, o.details.event, o.details.tool ?? null]);
        assert.deepEqual(shown, [
            ['message', 'user-statement', 'user-prompt', null],
            ['tool', 'tool-report', 'tool-call', 'read_file'],
            ['tool', 'tool-report', 'tool-call', 'terminal'],
            ['message', 'model-report', 'assistant-response', null],
            ['session', 'host-event', 'turn-end', null],
        ]);
        const [asked, failedTool, pushed, answered, ended] = page.observations;
        const userMessage = kwargsOf('pre_llm_call').user_message;
        assert.deepEqual(asked.content, { excerpt: userMessage, originalLength: userMessage.length, retained: 'full',
                                          availableFromHost: true });
        assert.equal(failedTool.details.outcome, 'failed');
        assert.equal(failedTool.details.error, 'File not found: tests/fixtures/parser_cases.txt');
        assert.equal(pushed.details.outcome, 'succeeded');
        assert.match(pushed.details.input, /x-access-token:\[excluded credential\]@github\.com/);
        assert.deepEqual(pushed.exclusions, [{ path: '$.details.input', kind: 'credential' }]);
        assert.equal(answered.content.excerpt, kwargsOf('post_llm_call').assistant_response);
        assert.deepEqual(ended.details, { event: 'turn-end', completed: true, interrupted: false, failed: false,
                                          reason: 'final_response' });
        assert.equal(JSON.stringify(page).includes('ghp_'), false);
        assert.equal(page.work.title, 'The parser test fails since yesterday. Find out why, fix it and push the branch');
        assert.equal(page.environments.length, 1);
        assert.equal(page.environments[0].facts.host, 'hermes');
        assert.equal(page.environments[0].facts.selectedModel, model);
    });
});

test('the same events delivered again record nothing twice', async () => {
    const before = await withClient((call) => work(call, sessionId));
    await hermes([...session.events, ...session.events]);
    await hermes(session.events);
    await withClient(async (call) => {
        const after = await work(call, sessionId);
        assert.deepEqual(after.observations.map((o) => [o.id, o.revision]), before.observations.map((o) => [o.id, o.revision]));
        assert.equal(after.environments.length, 1);
        assert.equal(after.work.lastSequence, before.work.lastSequence);
    });
});

test('the exit shapes without turn ids, added fields and long texts', async () => {
    const id = 'hermes-long';
    const cut = 'a'.repeat(3999) + '😀b'; // 4002 code units: the pair straddles the limit
    const whole = 'a'.repeat(3998) + '😀'; // exactly 4000
    const exit = fixture('cli-exit.json').events.map((e) => ({ hook: e.hook, kwargs: { ...e.kwargs, session_id: id } }));
    await hermes([
        { hook: 'on_session_start', kwargs: { session_id: id, model, platform: 'cli', added_in_a_later_release: 1 } },
        prompt(id, cut, { turn_id: undefined }),
        prompt(id, whole),
        { hook: 'post_tool_call', kwargs: { ...kwargsOf('post_tool_call'), session_id: id, tool_call_id: 'big',
                                           args: { deep: JSON.parse('['.repeat(200) + ']'.repeat(200)) },
                                           result: JSON.stringify({ output: 'x'.repeat(200_000) }) } },
        ...exit,
    ]);
    await withClient(async (call) => {
        const page = await work(call, id);
        const [first, second, tool, end, finalized] = page.observations;
        assert.deepEqual([first.content.excerpt.length, first.content.originalLength, first.content.retained],
                         [3999, 4002, 'excerpt']);
        assert.equal(first.content.excerpt, 'a'.repeat(3999));
        assert.deepEqual([second.content.excerpt, second.content.retained], [whole, 'full']);
        assert.equal(tool.details.tool, 'read_file');
        assert.ok(tool.details.input.includes('…'));
        assert.ok(Buffer.byteLength(JSON.stringify(tool.details)) <= 16_384);
        assert.deepEqual(end.details, { event: 'turn-end', completed: false, interrupted: true });
        assert.deepEqual(finalized.details, { event: 'session-end', reason: 'exit' });
    });
});

// Six tool calls the model made in parallel, as Hermes fires their post_tool_call from threads of their own.
const parallelTools = (id, turnId) => Array.from({ length: 6 }, (_, i) => ({ hook: 'post_tool_call', kwargs: {
    ...kwargsOf('post_tool_call'), session_id: id, task_id: id, turn_id: turnId, tool_call_id: `call_p${i}`,
    tool_name: `tool_${i}` } }));

// Waits until the session's work holds a prompt, the six parallel calls and the answer, then checks
// that each is there once, in the order the hooks were called (the parallel calls among themselves
// have none). Queued observations reach the work when the service replays its queue.
async function recordedInTurnOrder(call, id, tools) {
    let page = null;
    await eventually(async () => (page = await work(call, id))?.observations.length >= tools.length + 2,
                     `the prompt, the ${tools.length} parallel calls and the answer of ${id} recorded`, 120_000);
    assert.deepEqual(page.observations.map((o) => o.details.event),
                     ['user-prompt', ...tools.map(() => 'tool-call'), 'assistant-response']);
    assert.deepEqual(page.observations.slice(1, -1).map((o) => o.details.tool).sort(), tools.map((t) => t.kwargs.tool_name));
}

test('tool calls the model made in parallel are each recorded once, within their turn', async () => {
    const id = 'hermes-parallel';
    const tools = parallelTools(id, 'turn-parallel');
    const events = [prompt(id, 'Look at all six.', { turn_id: 'turn-parallel' }), { together: tools }, { together: tools },
                    turn(id, [], { turn_id: 'turn-parallel' })];
    await hermes(events);
    await withClient((call) => recordedInTurnOrder(call, id, tools));
}, { limitSeconds: 300 });

test('a call id that repeats in a later turn is a tool use of its own', async () => {
    // Hermes gives the same call the same id where the provider names none (call_<12 hex digits>).
    const id = 'hermes-repeated-call';
    const run = (turn, output) => [prompt(id, `Run the tests (${turn}).`, { turn_id: turn }),
        { hook: 'post_tool_call', kwargs: { ...kwargsOf('post_tool_call'), session_id: id, task_id: id, turn_id: turn,
                                           api_request_id: 'req_0001', tool_name: 'terminal', tool_call_id: 'call_5f1a2b3c4d5e',
                                           args: { command: 'pytest -q' }, result: JSON.stringify({ output }) } }];
    await hermes([...run('turn-a', '1 failed'), ...run('turn-b', 'all passed')]);
    await hermes(run('turn-b', 'all passed'));
    await withClient(async (call) => {
        const page = await work(call, id);
        const tools = page.observations.filter((o) => o.kind === 'tool');
        assert.deepEqual(tools.map((o) => [o.details.result, o.revision, o.source.eventId]),
                         [['{"output":"1 failed"}', 0, 'call_5f1a2b3c4d5e'], ['{"output":"all passed"}', 0, 'call_5f1a2b3c4d5e']]);
    });
});

test('the archive keeps a selected session\'s messages once each, and nothing of other sessions', async () => {
    const history = kwargsOf('post_llm_call').conversation_history;
    await hermes([turn('hermes-unselected', history)]);
    await withClient(async (call) => {
        assert.deepEqual((await call('nimbra_local_archive_list')).items, []);
        const configured = await call('nimbra_local_archive_configure',
                                      { enabled: true, sessions: [{ host: 'hermes', sessionId: sessionId }] });
        assert.equal(configured.settings.enabled, true);
    });
    await hermes([turn(sessionId, history.slice(0, 4))]);
    const later = [...history, { role: 'user', content: 'Thanks. Also delete the old branch.' },
                   { role: 'assistant', content: 'Deleted fix-parser-old.' }];
    await hermes([turn(sessionId, later), turn(sessionId, later)]);
    await withClient(async (call) => {
        const { items } = await call('nimbra_local_archive_list');
        assert.deepEqual(items.map((i) => [i.host, i.sessionId, i.messageCount]), [['hermes', sessionId, later.length]]);
        const page = await call('nimbra_local_archive_export', { archiveSessionId: items[0].archiveSessionId });
        assert.deepEqual(page.messages.map((m) => m.sequence), later.map((_, i) => i + 1));
        assert.deepEqual(page.messages.map((m) => [m.message.role, m.message.text]), later.map((m) => [m.role, m.content]));
        assert.deepEqual(page.messages[3].message.toolCalls.map((c) => c.name), ['terminal']);
        assert.match(page.messages[3].message.toolCalls[0].arguments, /\[excluded credential\]/);
        assert.equal(page.messages[2].message.toolCallId, 'call_01');
        assert.equal(JSON.stringify(page).includes('ghp_'), false);
    });
});

// The archive's copy of a conversation, in the archive's order.
async function archived(call, id) {
    const { items } = await call('nimbra_local_archive_list');
    const item = items.find((i) => i.host === 'hermes' && i.sessionId === id);
    if (!item) return [];
    const page = await call('nimbra_local_archive_export', { archiveSessionId: item.archiveSessionId });
    const sequences = page.messages.map((m) => m.sequence);
    assert.deepEqual(sequences, [...sequences].sort((a, b) => a - b));
    return page.messages.map((m) => [m.message.role, m.message.text]);
}

async function selectForArchive(...ids) {
    await withClient(async (call) => {
        const { settings } = await call('nimbra_local_archive_configure', { enabled: true, sessions: [
            ...(await call('nimbra_local_archive_list')).items.map((i) => ({ host: i.host, sessionId: i.sessionId })),
            ...ids.map((sessionId) => ({ host: 'hermes', sessionId }))] });
        assert.equal(settings.enabled, true);
    });
}

test('in-place compaction: every message is archived once, whatever the conversation lost meanwhile', async () => {
    // Without Hermes's message ids each turn runs in a Hermes process of its own; with them, all in one.
    for (const [name, id, perTurn] of [['compaction.json', 'hermes-compacted', true],
                                       ['compaction-uid.json', 'hermes-compacted-uid', false]]) {
        const events = fixture(name).events.map((e) => ({ hook: e.hook, kwargs: { ...e.kwargs, session_id: id } }));
        await selectForArchive(id);
        if (perTurn) {
            for (let i = 0; i < events.length; i += 3) await hermes(events.slice(i, i + 3));
        } else {
            await hermes(events);
        }
        const turns = events.filter((e) => e.hook === 'post_llm_call');
        const last = turns.at(-1).kwargs.conversation_history;
        const summary = last.find((m) => m.content.startsWith('[CONTEXT COMPACTION]'));
        // Every question and answer once, in the order they were said, the summary where it came in.
        const said = turns.flatMap((t) => [['user', t.kwargs.user_message], ['assistant', t.kwargs.assistant_response]]);
        const expected = [...said.slice(0, 10), ['user', summary.content], ...said.slice(10)];
        if (!perTurn) {
            // Rewritten in place under its own id: the archive holds it as Hermes holds it now.
            const rewritten = last.find((m) => m.message_uid === turns[4].kwargs.conversation_history[8].message_uid);
            expected[8] = ['user', rewritten.content];
        }
        await withClient(async (call) => {
            assert.deepEqual(await archived(call, id), expected, name);
            const page = await work(call, id);
            assert.equal(page.observations.filter((o) => o.details.event === 'user-prompt').length, 8, name);
        });
        if (!perTurn) continue;
        // A message that can never be sent (a lone surrogate) is refused and logged; the next one is archived.
        const broken = [...last, { role: 'user', content: 'broken \ud800 text' }, { role: 'assistant', content: 'After it.' }];
        await hermes([{ hook: 'post_llm_call', kwargs: { ...turns.at(-1).kwargs, turn_id: 'broken',
                                                        assistant_response: '', conversation_history: broken } }]);
        await withClient(async (call) => assert.deepEqual(await archived(call, id), [...expected, ['assistant', 'After it.']]));
        assert.match(readFileSync(log, 'utf8'), / nimbra-work post_llm_call host_text_invalid\n/);
    }
});

test('a session id that compression changes mid-turn: the turn stays in its work, by Hermes\'s own link', async () => {
    const rotation = fixture('rotation.json');
    const [old, rotated, delegated] = rotation.state.sessions.map((row) => row.id);
    // Hermes's session store as Hermes leaves it after the compression (the members the plugin reads).
    const created = spawnSync('python3', ['-c', `import json, sqlite3, sys
rows = json.load(sys.stdin)
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT NOT NULL, parent_session_id TEXT, started_at REAL NOT NULL, ended_at REAL, end_reason TEXT)")
db.executemany("INSERT INTO sessions VALUES (:id, :source, :parent_session_id, :started_at, :ended_at, :end_reason)", rows)
db.commit()`, join(hermesHome, 'state.db')], { env, input: JSON.stringify(rotation.state.sessions), encoding: 'utf8' });
    assert.equal(created.status, 0, created.stderr);
    await selectForArchive(old);
    await hermes(rotation.events);
    // Two compressions in a row lead back to the first session; a store whose links loop (no Hermes
    // writes one) is followed a bounded number of times.
    const ended = { source: 'cli', started_at: 1, ended_at: 2, end_reason: 'compression' };
    const extra = [{ id: 'hermes-chain-a', parent_session_id: null, ...ended },
                   { id: 'hermes-chain-b', parent_session_id: 'hermes-chain-a', ...ended },
                   { id: 'hermes-chain-c', parent_session_id: 'hermes-chain-b', ...ended, ended_at: null, end_reason: null },
                   { id: 'hermes-loop-x', parent_session_id: 'hermes-loop-y', ...ended },
                   { id: 'hermes-loop-y', parent_session_id: 'hermes-loop-x', ...ended }];
    const added = spawnSync('python3', ['-c', `import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executemany("INSERT INTO sessions VALUES (:id, :source, :parent_session_id, :started_at, :ended_at, :end_reason)", json.load(sys.stdin))
db.commit()`, join(hermesHome, 'state.db')], { env, input: JSON.stringify(extra), encoding: 'utf8' });
    assert.equal(added.status, 0, added.stderr);
    await hermes([prompt('hermes-chain-c', 'After two compressions.'), prompt('hermes-loop-x', 'In a loop.')]);
    await withClient(async (call) => {
        const page = await work(call, old);
        assert.deepEqual(page.observations.map((o) => [o.details.event, o.details.tool ?? null]), [
            ['user-prompt', null], ['tool-call', 'search_files'], ['tool-call', 'patch'], ['tool-call', 'terminal'],
            ['assistant-response', null], ['turn-end', null]]);
        assert.equal(page.work.title, rotation.events[1].kwargs.user_message);
        assert.equal(await work(call, rotated), null, 'no second work for the continued session');
        // A delegated task's session is its parent's child, not its continuation: a work of its own.
        const child = await work(call, delegated);
        assert.deepEqual(child.observations.map((o) => o.details.event), ['user-prompt']);
        assert.deepEqual((await work(call, 'hermes-chain-a')).observations.map((o) => o.content.excerpt),
                         ['After two compressions.']);
        assert.equal(await work(call, 'hermes-chain-c'), null);
        assert.deepEqual((await work(call, 'hermes-loop-x')).observations.map((o) => o.content.excerpt), ['In a loop.']);
        const answer = rotation.events.find((e) => e.hook === 'post_llm_call').kwargs;
        assert.deepEqual(await archived(call, old), answer.conversation_history.map((m) => [m.role, m.content]));
    });
});

test('children that Hermes does not count as continuations are work of their own, by Hermes\'s own rule', async () => {
    const lineage = fixture('lineage.json');
    // Hermes's session store with model_config, as Hermes 0.21 keeps it (a store of the earlier test,
    // made without that column, gains it as Hermes's own schema catch-up adds columns).
    const stored = spawnSync('python3', ['-c', `import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, source TEXT NOT NULL, parent_session_id TEXT, started_at REAL NOT NULL, ended_at REAL, end_reason TEXT)")
if "model_config" not in {row[1] for row in db.execute("PRAGMA table_info(sessions)")}:
    db.execute("ALTER TABLE sessions ADD COLUMN model_config TEXT")
db.executemany("INSERT INTO sessions (id, source, parent_session_id, model_config, started_at, ended_at, end_reason) VALUES (:id, :source, :parent_session_id, :model_config, :started_at, :ended_at, :end_reason)", json.load(sys.stdin))
db.commit()`, join(hermesHome, 'state.db')], { env, input: JSON.stringify(lineage.state.sessions), encoding: 'utf8' });
    assert.equal(stored.status, 0, stored.stderr);
    const [grandparent, parent] = lineage.state.sessions.map((row) => row.id);
    const children = [...lineage.continues, ...lineage.forks];
    await hermes([prompt(parent, 'The delegated task.'), ...children.map((id) => prompt(id, `In ${id}.`))]);
    await withClient(async (call) => {
        const excerpts = async (id) => (await work(call, id))?.observations.map((o) => o.content.excerpt) ?? null;
        assert.deepEqual(await excerpts(parent), ['The delegated task.', ...lineage.continues.map((id) => `In ${id}.`)]);
        assert.equal(await excerpts(grandparent), null, 'a subagent delegated from a compressed session is not its continuation');
        for (const id of lineage.continues) assert.equal(await work(call, id), null);
        for (const id of lineage.forks) assert.deepEqual(await excerpts(id), [`In ${id}.`], id);
    });
});

test('a paused service: the hooks give up at once, log why, and record again once it runs', async () => {
    mkdirSync(dirname(log), { recursive: true });
    writeFileSync(log, 'x'.repeat(300 * 1024));
    assert.equal(commandOf(['service', 'stop']).status, 0);
    const id = 'hermes-paused';
    const events = [prompt(id, 'While the service is paused.')];
    await hermes(events);
    assert.equal(statSync(`${log}.1`).size, 300 * 1024);
    assert.match(readFileSync(log, 'utf8'), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z nimbra-work pre_llm_call native_service_paused\n/);
    assert.equal(statSync(log).mode & 0o777, 0o600);
    assert.equal(commandOf(['service', 'start']).status, 0);
    await hermes(events);
    await withClient(async (call) => assert.equal((await work(call, id)).observations.length, 1));
});

test('a hanging service: hooks give up within their bound, the next ones skip the channel, and all is recorded once it answers', async () => {
    const status = JSON.parse(commandOf(['service', 'status', '--json']).stdout);
    const pid = status.service.pid;
    assert.ok(Number.isInteger(pid), JSON.stringify(status));
    const id = 'hermes-hang';
    const tools = parallelTools(id, 'turn-hang');
    process.kill(pid, 'SIGSTOP');
    try {
        const report = await hermes([prompt(id, 'The service does not answer.', { turn_id: 'turn-hang' }), { together: tools },
                                     turn(id, [], { turn_id: 'turn-hang' })]);
        assert.equal(report.calls.length, 8);
    } finally {
        process.kill(pid, 'SIGCONT');
    }
    const written = readFileSync(log, 'utf8');
    assert.match(written, / nimbra-work pre_llm_call host_channel_timeout\n/);
    assert.match(written, / nimbra-work post_llm_call host_channel_suspended\n/);
    // What the service did not take was queued, and the service records it once it answers again.
    await withClient((call) => recordedInTurnOrder(call, id, tools));
}, { limitSeconds: 300 });

// The processes still running `nimbra ingress` for the suite's data directory.
function ingresses() {
    const found = [];
    for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
        try {
            const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
            if (args.includes('ingress') && args.includes(data)) found.push(pid);
        } catch { /* gone meanwhile */ }
    }
    return found;
}

test('a store held locked: the queue\'s child that cannot write is killed at its bound and tried again', async () => {
    // Another process holds the data directory's write lock (the coordination database's exclusive
    // transaction): the service cannot record and `nimbra ingress` cannot queue until it lets go.
    const holder = spawn('python3', ['-c', `import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN EXCLUSIVE")
print("held", flush=True)
sys.stdin.read()
db.execute("ROLLBACK")`, join(data, '.nimbra-coordination.sqlite')], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const held = await new Promise((resolve) => holder.stdout.once('data', (chunk) => resolve(String(chunk))));
    assert.equal(held.trim(), 'held');
    const id = 'hermes-locked';
    const events = [prompt(id, 'While another process holds the store.')];
    const before = readFileSync(log, 'utf8').length;
    const logged = () => readFileSync(log, 'utf8').slice(before);
    const host = spawn('python3', [join(here, 'hermes_host.py'), pluginDir], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    host.stdout.on('data', (chunk) => { out += chunk; });
    host.stderr.on('data', (chunk) => { err += chunk; });
    const ended = new Promise((resolve) => host.on('close', resolve));
    host.stdin.end(JSON.stringify(events));
    try {
        await eventually(async () => / nimbra-work pre_llm_call host_ingress_timeout\n/.test(logged()),
                         'the first ingress child killed at its bound', 100_000);
    } finally {
        holder.stdin.end();
    }
    assert.equal(await ended, 0, err);
    assert.equal(err, '');
    const [call] = JSON.parse(out).calls;
    assert.deepEqual([call.hook, call.raised, call.returned, call.printed], ['pre_llm_call', null, null, '']);
    assert.ok(call.seconds < 30, `the hook took ${call.seconds} s`);
    assert.deepEqual([...channels(), ...ingresses()], [], 'no child of the plugin outlives Hermes');
    assert.match(logged(), / nimbra-work pre_llm_call host_channel_timeout\n/);
    assert.doesNotMatch(logged(), / host_observation_lost\n/);
    await withClient(async (call) => {
        let page = null;
        await eventually(async () => (page = await work(call, id)) !== null, 'the queued prompt recorded', 100_000);
        assert.deepEqual(page.observations.map((o) => o.content.excerpt), ['While another process holds the store.']);
    });
}, { limitSeconds: 300 });

// The table of cases the store's and the hooks' tests read as well: a folder
// above the data directory (its parent, or one further up) that its group
// may write, with the system's account lookup and listing set by the case
// in place of the system's own. The plugin asks them as the service does and
// accepts exactly what the service accepts.
test('a folder above the data directory that its group may write: the plugin accepts what the service does, as the shared table says', () => {
    const table = join(here, '..', 'testdata', 'data-directory', 'group-cases.json');
    const judged = spawnSync('python3', ['-c', `import grp, json, os, pwd, sys
sys.path.insert(0, sys.argv[1])
from hermes import channel
table, root = json.load(open(sys.argv[2])), sys.argv[3]
me = os.geteuid()
class Fake:
    def __init__(self, case, gid):
        self.case, self.g = case, gid
    def gid(self, name):
        return self.g if name == "G" else self.g + 1
    def user(self, name, uid, group):
        return pwd.struct_passwd((name, "x", uid, self.gid(group), "", "/", "/bin/sh"))
    def getpwuid(self, uid):
        if uid != me or self.case["lookup"] is None:
            raise KeyError(uid)
        return self.user(self.case["lookup"][0], me, self.case["lookup"][1])
    def getpwall(self):
        if self.case["users"] is None:
            raise OSError("the users cannot all be read")
        return [self.user(name, me if who == "me" else me + 1, group) for name, who, group in self.case["users"]]
    def entries(self):
        return [grp.struct_group(("g", "x", self.gid(g), members)) for g, members in self.case["groups"]]
    def getgrgid(self, gid):
        found = [entry for entry in self.entries() if entry.gr_gid == gid]
        if not found:
            raise KeyError(gid)
        return found[0]
    def getgrall(self):
        return self.entries()
got = []
for n, case in enumerate(table["cases"]):
    for above in ("", "work"):
        folder = os.path.join(root, "group-%d-%s" % (n, above or "parent"))
        data = os.path.join(folder, above, ".nimbra")
        os.makedirs(data, 0o700)
        os.chmod(folder, int(case["mode"], 8))
        fake = Fake(case, os.stat(folder).st_gid)
        channel.pwd, channel.grp = fake, fake
        try:
            got.append([case["name"], above, channel.private_data_directory(data) == data])
        except channel.NotPrivate:
            got.append([case["name"], above, False])
print(json.dumps(got))`, join(release, 'host-adapters'), table, home], { encoding: 'utf8' });
    assert.equal(judged.status, 0, judged.stderr);
    const cases = JSON.parse(readFileSync(table, 'utf8')).cases;
    const got = JSON.parse(judged.stdout);
    assert.equal(got.length, cases.length * 2);
    for (const [name, above, accepted] of got)
        assert.equal(accepted, cases.find((c) => c.name === name).accepted, `${name}${above ? ' (a folder further up)' : ''}`);
});

// The delivery thread on its own: what a report queues goes to one `nimbra ingress` child as one
// list (a stand-in for the command that counts its lists and answers each delivery), and the outbox
// of reports waiting behind a thread that cannot deliver holds at most its limit, the oldest given
// up and logged.
test('a report\'s observations go to the queue in one child, and the outbox is bounded', () => {
    const lists = join(home, 'ingress-lists');
    const r = spawnSync('python3', ['-c', `import json, sys, threading, time
sys.path.insert(0, sys.argv[1])
from hermes.delivery import OUTBOX_LIMIT, Deliverer, Ingress, Report

class Log:
    def __init__(self):
        self.lines = []

    def write(self, hook, code):
        self.lines.append([hook, code])

log = Log()
command = ["python3", "-c", "import json, sys; items = json.load(sys.stdin); open(sys.argv[1], 'a').write('%d ' % len(items)); "
           "print(json.dumps([{'deliveryId': i['deliveryId'], 'queued': True} for i in items]))", sys.argv[2]]
observations = [{"host": "hermes", "sessionId": "s", "sourceId": "o%d" % i, "kind": "message"} for i in range(3)]
queued = Deliverer(None, None, log).queue_all(Ingress(command), "post_llm_call", observations)

hold = threading.Event()
deliverer = Deliverer(lambda report, deadline: hold.wait(), lambda report: None, log)
reports = [Report("pre_llm_call", "s", "", []) for _ in range(OUTBOX_LIMIT + 3)]
deliverer.submit(reports[0], time.monotonic())
end = time.monotonic() + 10
while not deliverer.busy and time.monotonic() < end:
    time.sleep(0.001)
for report in reports[1:]:
    deliverer.submit(report, time.monotonic())
given_up = [i for i, report in enumerate(reports) if report.done.is_set()]
hold.set()
print(json.dumps({"queued": queued, "lists": open(sys.argv[2]).read().split(), "givenUp": given_up,
                  "log": log.lines, "flushed": deliverer.flush(10), "limit": OUTBOX_LIMIT}))
`, join(here, '..', '..', 'release', 'host-adapters'), lists], { encoding: 'utf8', timeout: 60_000, env });
    assert.equal(r.status, 0, r.stderr);
    const got = JSON.parse(r.stdout);
    assert.deepEqual([got.queued, got.lists], [3, ['3']]);
    assert.deepEqual(got.givenUp, [1, 2]);
    assert.deepEqual(got.log, [['pre_llm_call', 'host_outbox_full'], ['pre_llm_call', 'host_outbox_full']]);
    assert.equal(got.flushed, true);
});

test('without its settings the plugin registers nothing; a missing executable is only logged', async () => {
    const elsewhere = join(home, 'elsewhere');
    cpSync(pluginDir, join(elsewhere, 'plugins', 'nimbra-work'), { recursive: true });
    const bare = await hermes([prompt('hermes-bare', 'hello')], { dir: join(elsewhere, 'plugins', 'nimbra-work'),
                                                                  environment: { ...env, HERMES_HOME: elsewhere } });
    assert.deepEqual(bare.registered, []);
    writeFileSync(join(elsewhere, 'config.yaml'), JSON.stringify({
        plugins: { enabled: ['nimbra-work'],
                   entries: { 'nimbra-work': { settings: { executable: join(home, 'absent', 'nimbra'), data_directory: data } } } },
    }));
    const missing = await hermes([prompt('hermes-bare', 'hello')], { dir: join(elsewhere, 'plugins', 'nimbra-work') });
    assert.equal(missing.calls.length, 1);
    assert.match(readFileSync(log, 'utf8'), / nimbra-work pre_llm_call host_executable_unavailable\n/);
    assert.equal(existsSync(join(elsewhere, 'plugins', 'nimbra-work', 'logs')), false);
});

test('with a configuration file the plugin reports over the full profile\'s host channel', async () => {
    const dir = join(user, 'configured');
    mkdirSync(dir, { mode: 0o700 });
    assert.equal(commandOf(['init', '--data-dir', dir]).status, 0);
    const configFile = join(user, 'nimbra.json');
    const publicKeyPem = generateKeyPairSync('ed25519').publicKey.export({ type: 'spki', format: 'pem' });
    writeFileSync(configFile, JSON.stringify({ version: 2, endpoint: 'https://service.test', website: 'https://www.service.test',
        dataDirectory: dir, trustedKeys: { k1: { kid: 'k1', publicKeyPem, notBefore: 0, notAfter: 4102444800, revoked: false } } }));
    const { executable } = hermesConfiguration().plugins.entries['nimbra-work'].settings;
    const configured = join(home, 'configured-hermes');
    cpSync(join(release, 'host-adapters', 'hermes'), join(configured, 'plugins', 'nimbra-work'), { recursive: true });
    writeFileSync(join(configured, 'config.yaml'), JSON.stringify({
        plugins: { enabled: ['nimbra-work'], entries: { 'nimbra-work': { settings: { executable, config: configFile } } } } }));
    const id = 'hermes-configured';
    const report = await hermes([prompt(id, 'Over the full profile.'), { hook: 'on_session_finalize', kwargs: { session_id: id } }],
                                { dir: join(configured, 'plugins', 'nimbra-work') });
    assert.equal(report.registered.length, 6);
    const read = spawnSync(executable, ['host', '--config', configFile], { env, encoding: 'utf8', timeout: 120_000,
        input: JSON.stringify({ id: '1', method: 'history.get', params: { host: 'hermes', sessionId: id } }) + '\n' });
    assert.equal(read.status, 0, read.stderr);
    const { result } = JSON.parse(read.stdout);
    assert.deepEqual(result.observations.map((o) => [o.kind, o.content?.excerpt ?? o.details.event]),
                     [['message', 'Over the full profile.'], ['session', 'session-end']]);
    assert.equal(existsSync(join(dir, 'logs')), false);
});

test('HERMES_HOME naming the Hermes root: set-up writes the config.yaml of the active profile, which records', async () => {
    // Hermes's own systemd and Docker examples point HERMES_HOME at the root; Hermes follows active_profile.
    const root = join(user, 'hermes-root');
    const profile = join(root, 'profiles', 'work');
    mkdirSync(profile, { recursive: true });
    writeFileSync(join(root, 'active_profile'), 'work\n');
    writeFileSync(join(root, 'config.yaml'), 'model: root-model\n');
    const rooted = { ...env, HERMES_HOME: root };
    const r = spawnSync(join(release, 'nimbra'), ['setup', '--local-only', '--host', 'hermes', '--json'],
                        { env: rooted, encoding: 'utf8', timeout: 240_000 });
    assert.equal(r.status, 0, r.stderr);
    const receipt = JSON.parse(r.stdout);
    assert.equal(receipt.hostConfigPath, join(profile, 'config.yaml'));
    assert.equal(readFileSync(join(root, 'config.yaml'), 'utf8'), 'model: root-model\n');
    const configuration = hermesConfiguration(join(profile, 'config.yaml'));
    assert.deepEqual(configuration.plugins.enabled, ['nimbra-work']);
    assert.deepEqual(configuration.mcp_servers.nimbra.args, ['integration-mcp', '--data-dir', data]);
    // Hermes runs the profile with HERMES_HOME set to it and loads the profile's plugins.
    const id = 'hermes-profile';
    await hermes([prompt(id, 'From the work profile.')], { dir: join(profile, 'plugins', 'nimbra-work'),
                                                         environment: { ...env, HERMES_HOME: profile } });
    await withClient(async (call) => {
        const page = await work(call, id);
        assert.deepEqual(page.observations.map((o) => o.content.excerpt), ['From the work profile.']);
    });
    const removed = spawnSync(join(release, 'nimbra'), ['uninstall', '--host', 'hermes', '--json'],
                              { env: rooted, encoding: 'utf8', timeout: 240_000 });
    assert.equal(removed.status, 0, removed.stderr);
    assert.equal(existsSync(join(profile, 'plugins', 'nimbra-work')), false);
    assert.deepEqual(hermesConfiguration(join(profile, 'config.yaml')).plugins.enabled, []);
});

test('uninstall removes the plugin Python has compiled, and keeps the data', async () => {
    const compiled = readdirSync(join(pluginDir, '__pycache__')).map((name) => name.split('.')[0]).sort();
    assert.deepEqual([...new Set(compiled)], ['__init__', 'channel', 'delivery', 'lineage', 'texts']);
    const r = commandOf(['uninstall', '--host', 'hermes', '--json']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(existsSync(pluginDir), false);
    assert.equal(hermesConfiguration().plugins.enabled.includes('nimbra-work'), false);
    assert.ok(existsSync(join(data, 'work-history', 'history.sqlite')));
});

await run();
