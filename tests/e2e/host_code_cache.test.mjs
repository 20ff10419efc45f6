// The code the Claude Code hook keeps of its modules (shared/code-cache.cjs),
// after `nimbra setup --local-only --host claude-code` from a release package
// of this build, the hook run as the host runs it: the first run of each
// event keeps what V8 compiled, the next runs use it and write nothing; a
// module changed in place, at its old length and with its old modification
// time, runs as changed. Code that V8 would run is planted in the cache as
// only the person could write it, and in every way someone else could:
// only the first runs. Kept code damaged at its length is never run; a
// host-adapters folder the person may not read is logged. A cache cut short or of another make, a hook killed
// while it writes, ten hooks at once and two node options each leave a cache
// that is whole and no temporary file. Root only (77 otherwise): another
// user owns some of the planted files.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
    chmodSync, chownSync, existsSync, linkSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync,
    symlinkSync, utimesSync, writeFileSync,
} from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { Script } from 'node:vm';

import { run, test } from './harness.mjs';
import { hostSuite, localClient, observed } from './host_support.mjs';

if (process.getuid() !== 0) {
    console.error('these checks plant files another user owns: run them as root');
    process.exit(77);
}

const { sdk, home, env, released, runReleased, dataDir } = await hostSuite('nimbra-e2e-code-cache-');
const setUp = runReleased(['setup', '--local-only', '--host', 'claude-code', '--json']);
assert.equal(setUp.status, 0, setUp.stderr + setUp.stdout);
const settings = JSON.parse(readFileSync(join(home, '.claude', 'settings.json'), 'utf8'));
// The command line of the settings for kind.
const hookLine = (kind) => settings.hooks[kind].map((group) => group.hooks[0].command).find((line) => line.includes('hook.mjs'));
const command = hookLine('PostToolUse');
// The release copy the host runs, whose modules the cache keeps.
const shared = join(dirname(dirname(/'([^']*hook\.mjs)'/.exec(command)[1])), 'shared');
const { cacheName, checksum, formatCache, identityOf, parseCache } = createRequire(import.meta.url)(join(shared, 'code-cache.cjs'));
const folder = join(dataDir, 'host-adapters', 'code-cache');
const other = 4242;

let uses = 0;
// Runs the hook of kind as Claude Code does, its command line through a
// shell and event on standard input; it must exit 0 unless told otherwise.
function deliver(kind, event, { extraEnv = {}, exits = true } = {}) {
    const done = spawnSync('/bin/sh', ['-c', hookLine(kind)], { env: { ...env, ...extraEnv }, input: JSON.stringify(event),
        encoding: 'utf8', timeout: 60_000 });
    assert.equal(done.error, undefined, String(done.error));
    if (exits) assert.equal(done.status, 0, done.stderr);
}

// A tool use of session, its tool's name answered.
function use(session, options = {}) {
    const tool = `Tool${++uses}`;
    deliver('PostToolUse', { session_id: session, transcript_path: null, cwd: home, hook_event_name: 'PostToolUse', tool_name: tool,
        tool_input: { command: 'make test' }, tool_response: { stdout: 'ok' }, tool_use_id: `toolu_${uses}` }, options);
    return tool;
}

// A Stop or a prompt of session.
function turn(kind, session) {
    deliver(kind, kind === 'Stop'
        ? { session_id: session, transcript_path: null, cwd: home, hook_event_name: 'Stop', stop_hook_active: false, last_assistant_message: 'done' }
        : { session_id: session, transcript_path: null, cwd: home, hook_event_name: 'UserPromptSubmit', prompt: `asked ${++uses}` });
}

const cacheFiles = () => (existsSync(folder) ? readdirSync(folder) : []);
const temporaries = () => cacheFiles().filter((name) => name.endsWith('.tmp'));
const kept = (name = cacheName()) => parseCache(readFileSync(join(folder, name)));
// Which file is there now: a rewrite renames a new one over it.
const version = (name = cacheName()) => {
    const st = statSync(join(folder, name));
    return `${st.ino}:${st.mtimeMs}`;
};

// The tools of session's recorded tool uses, in order.
async function tools(session) {
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        const { works, pages } = await observed(call, 'claude-code');
        const at = works.findIndex((work) => work.sessionId === session);
        return at < 0 ? [] : pages[at].observations.filter((o) => o.kind === 'tool').map((o) => o.details.tool);
    } finally {
        await client.close();
    }
}

test('each event keeps its code once and the next runs use it; a module changed in place at its length and modification time runs as changed', async () => {
    rmSync(folder, { recursive: true, force: true });
    const first = use('kept');
    assert.deepEqual(cacheFiles(), [cacheName()]);
    assert.equal(statSync(join(folder, cacheName())).mode & 0o777, 0o600);
    assert.equal(statSync(folder).mode & 0o777, 0o700);
    const made = version();
    const second = use('kept');
    assert.equal(version(), made, 'a run whose modules were all kept wrote the cache again');
    // A Stop and a prompt load more modules: each is kept once.
    for (const kind of ['Stop', 'UserPromptSubmit']) {
        const before = version();
        turn(kind, 'kept');
        assert.notEqual(version(), before, kind);
        const after = version();
        turn(kind, 'kept');
        assert.equal(version(), after, kind);
    }
    assert.equal(kept().roads.length, 3, JSON.stringify(kept().roads));
    const paths = [...kept().entries.keys()].map((path) => path.slice(shared.length + 1)).sort();
    for (const module of ['channel.cjs', 'hook-run.cjs', 'hook-stop.cjs', 'hook.cjs', 'host-channel.cjs', 'service-socket.cjs'])
        assert.ok(paths.includes(module), paths.join(' '));
    // The modules that check the data directory are never taken from it.
    assert.equal(paths.includes('data-directory.cjs') || paths.includes('code-cache.cjs'), false, paths.join(' '));

    // The tool a use is recorded with, changed in the release copy as an
    // editor would, at the same length, its modification time put back: V8
    // alone would take the kept code for it.
    const hook = join(shared, 'hook-run.cjs');
    const source = readFileSync(hook, 'utf8');
    const from = "const name = text(this.event.tool_name) ?? 'tool';";
    assert.ok(source.includes(from));
    const to = 'const name = `changed ${this.event.tool_name}`;';
    const changed = source.replace(from, to + ' '.repeat(from.length - to.length));
    assert.equal(changed.length, source.length);
    const { atime, mtime } = statSync(hook);
    writeFileSync(hook, changed);
    utimesSync(hook, atime, mtime);
    try {
        const third = use('kept');
        assert.deepEqual(await tools('kept'), [first, second, `changed ${third}`]);
        assert.equal(kept().entries.get(hook).identity, identityOf(statSync(hook)));
    } finally {
        writeFileSync(hook, source);
    }
    assert.deepEqual(temporaries(), []);
});

// The cache of a module whose code writes marker instead, for the module's
// file as it is now: V8 takes it for the real source of the same length.
function plantedCache(marker) {
    const path = join(shared, 'hook.cjs');
    const source = readFileSync(path, 'utf8');
    const planted = `require('node:fs').writeFileSync(${JSON.stringify(marker)}, 'ran');`;
    const wrap = (text) => `(function (exports, require, module, __filename, __dirname) {${text}\n})`;
    const data = new Script(wrap(planted + ' '.repeat(source.length - planted.length)), { filename: path }).createCachedData();
    return Buffer.concat(formatCache([[path, identityOf(statSync(path)), data]], ['planted']));
}

test('kept code is run only when nobody but the person could have written it', async () => {
    const marker = join(home, 'planted-ran');
    const adapters = join(dataDir, 'host-adapters');
    const name = cacheName();
    const file = join(folder, name);
    const elsewhere = join(home, 'elsewhere');
    mkdirSync(elsewhere, { recursive: true, mode: 0o700 });
    const plant = (path) => writeFileSync(path, plantedCache(marker), { mode: 0o600 });
    const fresh = () => {
        rmSync(folder, { recursive: true, force: true });
        mkdirSync(folder, { recursive: true, mode: 0o700 });
    };
    const dataMode = statSync(dataDir).mode & 0o7777;
    const cases = {
        // The control: the person's own file in the person's own folder is used.
        'the person\'s own': [() => plant(file), true],
        'owned by another user': [() => { plant(file); chownSync(file, other, other); }, false],
        'writable by others': [() => { plant(file); chmodSync(file, 0o666); }, false],
        'writable by its group': [() => { plant(file); chmodSync(file, 0o620); }, false],
        'a link to a planted file': [() => { plant(join(elsewhere, name)); symlinkSync(join(elsewhere, name), file); }, false],
        'a second name of a planted file': [() => { plant(join(elsewhere, name)); linkSync(join(elsewhere, name), file); }, false],
        'in a folder others may write': [() => { plant(file); chmodSync(folder, 0o777); }, false],
        'in a folder another user owns': [() => { plant(file); chownSync(folder, other, other); }, false],
        'its folder a link': [() => {
            rmSync(folder, { recursive: true });
            const target = join(elsewhere, 'cache-folder');
            mkdirSync(target, { mode: 0o700 });
            plant(join(target, name));
            symlinkSync(target, folder);
        }, false],
        'in a host-adapters folder another user owns': [() => { plant(file); chownSync(adapters, other, other); }, false],
        'in a data directory the service refuses': [() => { plant(file); chmodSync(dataDir, 0o777); }, false],
    };
    for (const [label, [make, runs]] of Object.entries(cases)) {
        fresh();
        rmSync(elsewhere, { recursive: true, force: true });
        mkdirSync(elsewhere, { mode: 0o700 });
        rmSync(marker, { force: true });
        make();
        try {
            // The control's planted code takes the hook's place: it fails.
            use('planted', { exits: !runs });
        } finally {
            chmodSync(dataDir, dataMode);
            chownSync(adapters, 0, 0);
            chmodSync(adapters, 0o700);
        }
        assert.equal(existsSync(marker), runs, label);
    }
    rmSync(folder, { recursive: true, force: true });
    rmSync(marker, { force: true });
    // With nothing planted, every tool use but the control's (whose planted
    // code replaced the hook's) was recorded.
    const recorded = (await tools('planted')).length;
    assert.equal(recorded, Object.keys(cases).length - 2, 'the refused data directory and the control record nothing');
});

test('a cache cut short, grown, or of another make is not used and is made again whole', async () => {
    rmSync(folder, { recursive: true, force: true });
    use('damaged');
    const good = readFileSync(join(folder, cacheName()));
    const header = good.indexOf('{');
    const damages = {
        'cut short by a byte': good.subarray(0, good.length - 1),
        'cut inside its header': good.subarray(0, header + 10),
        'a byte more': Buffer.concat([good, Buffer.from([0])]),
        'empty': Buffer.alloc(0),
        'the earlier make, without checksums': Buffer.concat([Buffer.from('nimbra-code-cache 1\n'), good.subarray(20)]),
        'a header length past the end': Buffer.concat([good.subarray(0, 20), Buffer.from('ffffffff'), good.subarray(28)]),
        'a header that is not JSON': Buffer.concat([good.subarray(0, header), Buffer.from('x'.repeat(10)), good.subarray(header + 10)]),
        'not hexadecimal': Buffer.concat([good.subarray(0, 20), Buffer.from('0000zz00'), good.subarray(28)]),
    };
    for (const [label, bytes] of Object.entries(damages)) {
        writeFileSync(join(folder, cacheName()), bytes, { mode: 0o600 });
        use('damaged');
        assert.notDeepEqual(readFileSync(join(folder, cacheName())), bytes, `${label}: not made again`);
        assert.notEqual(kept(), null, label);
        assert.deepEqual(temporaries(), [], label);
    }
    assert.equal((await tools('damaged')).length, Object.keys(damages).length + 1);
});

// Bits flipped in the code V8 would take, its length kept: V8 in a release
// node does not check kept code itself, and damaged code crashes it. Each
// damage, in each module's code at its start, middle and end, is caught by
// the entry's checksum: the hook exits 0, records its tool use, and the cache
// is made again with every entry whole by the next run that writes it, and
// then taken as it is.
test('kept code damaged at its length is never run: the hook records, and the cache is made again whole', async () => {
    rmSync(folder, { recursive: true, force: true });
    use('bits');
    const good = readFileSync(join(folder, cacheName()));
    const start = (bytes) => bytes.length - [...parseCache(bytes).entries.values()].reduce((sum, entry) => sum + entry.data.length, 0);
    const damages = [];
    let at = start(good);
    for (const [path, entry] of parseCache(good).entries) {
        for (const [where, offset] of [['start', 0], ['middle', entry.data.length >> 1], ['end', entry.data.length - 1]]) {
            for (const [how, flip] of [['one bit', 0x01], ['a byte', 0xff]]) {
                const bytes = Buffer.from(good);
                bytes[at + offset] ^= flip;
                damages.push([`${path.slice(shared.length + 1)}, ${how} at its ${where}`, bytes]);
            }
        }
        at += entry.data.length;
    }
    assert.ok(damages.length >= 30, `${damages.length} damages`);
    const whole = (bytes) => [...parseCache(bytes).entries.values()].every((entry) => checksum(entry.data) === entry.checksum);
    let recorded = 1;
    for (const [label, bytes] of damages) {
        writeFileSync(join(folder, cacheName()), bytes, { mode: 0o600 });
        use('bits');
        recorded += 1;
        // The writer's own module (private-files.cjs) is loaded only by a
        // run that writes the cache: a Stop, whose road the cache does not
        // keep yet, is one.
        turn('Stop', 'bits');
        const again = readFileSync(join(folder, cacheName()));
        assert.notDeepEqual(again, bytes, `${label}: not made again`);
        assert.ok(whole(again), `${label}: made again with damaged code`);
        const made = version();
        use('bits');
        recorded += 1;
        assert.equal(version(), made, `${label}: the cache made again was not taken`);
    }
    assert.equal((await tools('bits')).length, recorded);
});

// A host-adapters folder the person may not search (mode 0): the hook exits
// 0 without a word on standard error and says in the log what it could not
// read; it takes nothing kept.
test('a host-adapters folder the person may not read: the hook exits 0 and logs why', () => {
    const person = 4243;
    const base = mkdtempSync(join(tmpdir(), 'nimbra-e2e-unreadable-'));
    process.on('exit', () => rmSync(base, { recursive: true, force: true }));
    const data = join(base, 'data');
    mkdirSync(join(data, 'host-adapters'), { recursive: true, mode: 0o700 });
    chmodSync(base, 0o755);
    chownSync(data, person, person);
    chownSync(join(data, 'host-adapters'), person, person);
    chmodSync(join(data, 'host-adapters'), 0);
    // The source tree's copy: the release copy lies in the suite's private home.
    const hook = join(import.meta.dirname, '..', '..', 'release', 'host-adapters', 'claude-code', 'hook.mjs');
    for (const kind of ['PostToolUse', 'Stop']) {
        const event = { session_id: 'unreadable', transcript_path: null, cwd: '/', hook_event_name: kind, tool_name: 'Bash',
            tool_input: {}, tool_response: {}, tool_use_id: `toolu_${++uses}`, stop_hook_active: false };
        const done = spawnSync('setpriv', [`--reuid=${person}`, `--regid=${person}`, '--clear-groups', process.execPath, hook,
            '--executable', '/bin/false', '--data-dir', data], { env: { PATH: '/usr/bin:/bin', HOME: base }, input: JSON.stringify(event),
            encoding: 'utf8', timeout: 60_000 });
        assert.deepEqual([done.status, done.stderr], [0, ''], kind);
    }
    const log = readFileSync(join(data, 'logs', 'host-adapter.log'), 'utf8');
    assert.match(log, new RegExp(`the folder ${join(data, 'host-adapters')} cannot be read \\(EACCES\\)`));
});

// A home its group may write, the person's own private group by the
// system's accounts or not: the first hook, with no verdict of the service
// kept yet, takes nothing of the data directory but still hands its tool
// use to the service, which records it exactly when it accepts the data
// directory (and then keeps its verdict); from then on the hooks accept it
// too and keep their code.
test('a home its group may write: the hooks never refuse silently what the service accepts', async () => {
    const parent = dirname(dataDir);
    const mode = statSync(parent).mode & 0o7777;
    const verdict = join(dataDir, '.nimbra-private-group.json');
    chmodSync(parent, 0o775);
    try {
        rmSync(verdict, { force: true });
        rmSync(folder, { recursive: true, force: true });
        const first = use('group-home');
        const accepted = existsSync(verdict);
        assert.deepEqual(await tools('group-home'), accepted ? [first] : [], `the service ${accepted ? 'accepts' : 'refuses'} it`);
        assert.deepEqual(cacheFiles(), [], 'code kept before the service\'s verdict');
        if (!accepted) return;
        const second = use('group-home');
        assert.deepEqual(await tools('group-home'), [first, second]);
        assert.deepEqual(cacheFiles(), [cacheName()]);
    } finally {
        chmodSync(parent, mode);
    }
});

// Starts the hook for a tool use of session and kills it after delay ms.
function killedRun(session, delay) {
    const tool = `Tool${++uses}`;
    const event = { session_id: session, transcript_path: null, cwd: home, hook_event_name: 'PostToolUse', tool_name: tool,
        tool_input: {}, tool_response: {}, tool_use_id: `toolu_${uses}` };
    const child = spawn('/bin/sh', ['-c', `exec ${command}`], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    child.stdin.end(JSON.stringify(event));
    const ended = new Promise((resolve) => child.once('exit', resolve));
    const timer = setTimeout(() => child.kill('SIGKILL'), delay);
    return ended.then(() => clearTimeout(timer));
}

test('hooks killed at any point leave the old cache or a whole new one, and the next run leaves no temporary file', async () => {
    for (let round = 0; round < 40; round += 1) {
        rmSync(join(folder, cacheName()), { force: true });
        await killedRun('killed', 20 + (round % 20) * 3);
        if (existsSync(join(folder, cacheName()))) assert.notEqual(kept(), null, `round ${round}`);
    }
    rmSync(join(folder, cacheName()), { force: true });
    // A writer that is gone left its temporary file behind.
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    writeFileSync(join(folder, '.999999999.1.tmp'), 'left', { mode: 0o600 });
    use('killed');
    assert.notEqual(kept(), null);
    assert.deepEqual(temporaries(), []);
});

test('ten hooks at once on a new cache each record once and leave it whole; two sets of node options keep a cache each', async () => {
    rmSync(folder, { recursive: true, force: true });
    const used = await Promise.all(Array.from({ length: 10 }, (_, i) => new Promise((resolve, reject) => {
        const tool = `Tool${++uses}`;
        const event = { session_id: 'at-once', transcript_path: null, cwd: home, hook_event_name: 'PostToolUse', tool_name: tool,
            tool_input: { n: i }, tool_response: {}, tool_use_id: `toolu_${uses}` };
        const child = spawn('/bin/sh', ['-c', command], { env, stdio: ['pipe', 'ignore', 'inherit'] });
        child.stdin.end(JSON.stringify(event));
        child.once('exit', (code) => (code === 0 ? resolve(tool) : reject(new Error(`exit ${code}`))));
    })));
    assert.deepEqual((await tools('at-once')).sort(), used.sort());
    assert.notEqual(kept(), null);
    assert.deepEqual(temporaries(), []);

    // Each set of options compiles its own code: with one cache they would
    // replace each other's on every run.
    const options = { NODE_OPTIONS: '--max-old-space-size=600' };
    use('options', { extraEnv: options });
    const names = cacheFiles().sort();
    assert.equal(names.length, 2, names.join(' '));
    const versions = names.map((name) => version(name));
    for (let i = 0; i < 3; i += 1) {
        use('options');
        use('options', { extraEnv: options });
    }
    assert.deepEqual(cacheFiles().sort(), names);
    assert.deepEqual(names.map((name) => version(name)), versions);
});

await run();
