// The adapters' own writers (the failure log, the stall marker, the reading
// positions, the OpenCode and DeepSeek Harness plugins' log, and the Hermes
// plugin's log) against a data directory that
// another user controls: made again by uid 4242 in a world-writable folder,
// with its files as links to the person's own, or the person's directory
// with a link or a second name planted in it. The person is root in one round
// and uid 4243 in the other; each writer runs as the person (setpriv), the
// Claude Code and Codex hooks as their hosts start them. Nothing outside the
// data directory may change, nothing is written into one the service would
// refuse, and a private one is written as before. The folder that holds the
// data directory, by a table of modes, owners and groups: every writer and
// the service (argv[2], the nimbra executable) refuse the same ones with the
// same words. Root only (77 otherwise).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
    chmodSync, chownSync, existsSync, linkSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync,
    symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { run, test } from './harness.mjs';

if (process.getuid() !== 0) {
    console.error('these checks change users: run them as root');
    process.exit(77);
}
for (const tool of ['setpriv', '/usr/bin/python3']) {
    if (spawnSync(tool, ['--version']).status !== 0) {
        console.error(`${tool} is not installed`);
        process.exit(77);
    }
}

const adapters = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'release', 'host-adapters');
const nimbra = process.argv[2];
const other = 4242;
const root = mkdtempSync(join(tmpdir(), 'nimbra-writers-'));
chmodSync(root, 0o755);
process.on('exit', () => rmSync(root, { recursive: true, force: true }));

// Runs argv as uid (its own group, no others) with a home of its own.
function as(uid, argv, input) {
    const home = join(root, `home-${uid}`);
    if (!existsSync(home)) {
        mkdirSync(home, { mode: 0o700 });
        chownSync(home, uid, uid);
    }
    const env = { PATH: '/usr/bin:/bin', HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'),
        XDG_DATA_HOME: join(home, '.local', 'share'), XDG_STATE_HOME: join(home, '.local', 'state'), XDG_RUNTIME_DIR: home, TMPDIR: home };
    const done = spawnSync('setpriv', [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', ...argv],
        { env, input, encoding: 'utf8', timeout: 60_000 });
    assert.equal(done.error, undefined, String(done.error));
    return done;
}

// Every writer of the adapters once, on data directory data, as uid.
const writersScript = `
import { logFailure } from '${adapters}/shared/channel.cjs';
import { clearStalled, markStalled } from '${adapters}/shared/host-channel.cjs';
import { writePosition } from '${adapters}/shared/transcript.cjs';
const data = process.argv[1];
logFailure(data, 'claude-code Stop', 'a line for the log');
markStalled(data);
clearStalled(data);
markStalled(data);
try { writePosition(data, 'k', { seq: 1, offset: 2, last: null }); } catch (error) { console.log('position:', error.code ?? error.message); }
// The plugins of OpenCode and DeepSeek Harness, whose channel fails at once.
const { openCodeHooks } = await import('${adapters}/shared/opencode.mjs');
const hooks = openCodeHooks({ executable: '/bin/false', dataDirectory: data });
await hooks.event({ event: { type: 'session.created', properties: { info: { id: 'ses_1', directory: '/' } } } });
await hooks.dispose();
const { DeepSeekObserver } = await import('${adapters}/shared/deepseek.mjs');
const observer = new DeepSeekObserver({ executable: '/bin/false', dataDirectory: data });
await observer.enqueue(() => observer.begin('s', observer.session('s')));
process.exit(0);
`;
const pythonScript = `
import sys
sys.path.insert(0, ${JSON.stringify(adapters)})
from hermes.channel import Log
Log(sys.argv[1], "hermes").write("post_llm_call", "native_host_channel_closed")
`;
function writeAll(uid, data) {
    const node = as(uid, ['/usr/bin/node', '--input-type=module', '-e', writersScript, data]);
    assert.equal(node.status, 0, node.stderr);
    const python = as(uid, ['/usr/bin/python3', '-c', pythonScript, data]);
    assert.equal(python.status, 0, python.stderr);
    const event = JSON.stringify({ session_id: 's', hook_event_name: 'UserPromptSubmit', prompt: 'hi', cwd: '/' });
    for (const host of ['claude-code', 'codex']) {
        const hook = as(uid, ['/usr/bin/node', join(adapters, host, 'hook.mjs'), '--executable', '/bin/false', '--data-dir', data], event);
        assert.equal(hook.status, 0, hook.stderr);
        assert.equal(hook.stdout, '');
    }
    return node.stdout;
}

// What a folder holds, each file with its mode and content.
function snapshot(folder) {
    const out = {};
    for (const name of readdirSync(folder, { recursive: true }).sort()) {
        const path = join(folder, name);
        const st = lstatSync(path);
        out[name] = `${st.uid} ${(st.mode & 0o7777).toString(8)} ${st.isFile() ? readFileSync(path, 'utf8') : st.isSymbolicLink() ? 'link' : 'dir'}`;
    }
    return out;
}

for (const person of [0, 4243]) {
    const base = join(root, `person-${person}`);
    mkdirSync(base, { mode: 0o755 });
    chownSync(base, person, person);
    // The person's own files that another user would like changed.
    const victim = join(base, 'victim');
    mkdirSync(victim, { mode: 0o700 });
    writeFileSync(join(victim, 'secret'), 'root only\n', { mode: 0o644 });
    writeFileSync(join(victim, 'authorized_keys'), 'ssh-ed25519 AAAA person\n', { mode: 0o600 });
    for (const name of ['', 'secret', 'authorized_keys']) chownSync(join(victim, name), person, person);
    // A world-writable folder such as /tmp.
    const shared = join(base, 'shared');
    mkdirSync(shared);
    chmodSync(shared, 0o1777);

    test(`person ${person}: a data directory another user made again, with links to the person's files, is not written`, () => {
        const data = join(shared, 'made-by-other');
        const made = as(other, ['/bin/sh', '-c', `set -e; mkdir -m 755 "$1" "$1/logs" "$1/host-adapters";
            ln -s "$2/secret" "$1/logs/host-adapter.log"; ln -s "$2/authorized_keys" "$1/host-adapters/stalled.json";
            ln -s "$2" "$1/host-adapters/transcripts"`, 'sh', data, victim]);
        assert.equal(made.status, 0, made.stderr);
        const before = [snapshot(victim), snapshot(data)];
        assert.match(writeAll(person, data), /position: native_data_directory_not_private/);
        assert.deepEqual([snapshot(victim), snapshot(data)], before);
    });

    test(`person ${person}: the person's own data directory that others may write, or with a link or a second name planted in it, is not written through`, () => {
        // Each planting, and whether the whole directory is refused (else
        // only the planted names are left alone, and the rest is written).
        const cases = {
            // Writable by everyone: another user may have placed anything in it.
            open: (data) => {
                chmodSync(data, 0o777);
                symlinkSync(join(victim, 'secret'), join(data, 'logs', 'host-adapter.log'));
            },
            // Private, but its folders are links.
            linkedFolders: (data) => {
                rmSync(join(data, 'logs'), { recursive: true });
                rmSync(join(data, 'host-adapters'), { recursive: true });
                symlinkSync(victim, join(data, 'logs'));
                symlinkSync(victim, join(data, 'host-adapters'));
            },
            // Private, but its files are links or second names of the person's files.
            linkedFiles: (data) => {
                symlinkSync(join(victim, 'secret'), join(data, 'logs', 'host-adapter.log'));
                linkSync(join(victim, 'authorized_keys'), join(data, 'host-adapters', 'stalled.json'));
            },
            // An identity file that another user may change.
            identity: (data) => {
                writeFileSync(join(data, 'nimbra-id.json'), '{}', { mode: 0o666 });
                chmodSync(join(data, 'nimbra-id.json'), 0o666);
            },
        };
        const refused = new Set(['open', 'identity']);
        for (const [name, plant] of Object.entries(cases)) {
            const data = join(base, `own-${name}`);
            mkdirSync(join(data, 'logs'), { recursive: true, mode: 0o700 });
            mkdirSync(join(data, 'host-adapters'), { mode: 0o700 });
            plant(data);
            spawnSync('chown', ['-hR', `${person}:${person}`, data]);
            for (const file of ['secret', 'authorized_keys']) chownSync(join(victim, file), person, person);
            const before = [snapshot(victim), snapshot(data)];
            writeAll(person, data);
            assert.deepEqual(snapshot(victim), before[0], name);
            if (refused.has(name)) assert.deepEqual(snapshot(data), before[1], name);
            const planted = { linkedFolders: ['logs', 'host-adapters'], linkedFiles: ['logs/host-adapter.log'] }[name] ?? [];
            for (const file of planted) assert.equal(snapshot(data)[file], before[1][file], `${name}: ${file}`);
        }
    });

    test(`person ${person}: a private data directory gets the log, the marker and the position, each the person's own with mode 0600`, () => {
        const data = join(base, 'private');
        mkdirSync(data, { mode: 0o700 });
        chownSync(data, person, person);
        assert.equal(writeAll(person, data), '');
        const log = readFileSync(join(data, 'logs', 'host-adapter.log'), 'utf8').trim().split('\n');
        assert.deepEqual(log.map((line) => line.split(' ')[1]), ['claude-code', 'opencode', 'deepseek-harness', 'hermes', 'claude-code', 'codex']);
        const files = ['logs/host-adapter.log', 'host-adapters/stalled.json', 'host-adapters/transcripts/k.json'];
        for (const file of files) {
            const st = statSync(join(data, file));
            assert.deepEqual([st.uid, st.mode & 0o777], [person, 0o600], file);
        }
        for (const folder of ['logs', 'host-adapters', 'host-adapters/transcripts']) {
            const st = lstatSync(join(data, folder));
            assert.deepEqual([st.isDirectory(), st.uid, st.mode & 0o777], [true, person, 0o700], folder);
        }
        // A log that is there already keeps its mode: it is not this run's to change.
        chmodSync(join(data, 'logs', 'host-adapter.log'), 0o640);
        writeAll(person, data);
        assert.equal(statSync(join(data, 'logs', 'host-adapter.log')).mode & 0o777, 0o640);
    });
}

// An account of the system whose primary group is its own private group:
// the group's entry lists no other member and no other user has it as their
// primary group (daemon or bin on most systems). Read, never changed.
function privateGroupAccount() {
    const lines = (file) => readFileSync(file, 'utf8').split('\n').filter((line) => line && !line.startsWith('#')).map((line) => line.split(':'));
    const users = lines('/etc/passwd').filter((f) => f.length >= 7);
    const groups = lines('/etc/group').filter((f) => f.length === 4);
    for (const [name, , uid, gid] of users) {
        if (uid === '0' || users.filter((f) => f[3] === gid).length !== 1) continue;
        const group = groups.filter((f) => f[2] === gid);
        if (group.length === 1 && group[0][3].split(',').every((member) => member === '' || member === name)) return Number(uid);
    }
    return null;
}

// The reason each side gives for data directory data, as person: the
// service's (nimbra init, which makes the identity in an accepted one, and
// keeps its verdict on a folder above it that the person's own group may
// write), then the hooks' shared check, which takes that verdict, and the
// Hermes plugin's; '' when accepted.
function reasons(person, data) {
    const service = as(person, [nimbra, 'init', '--data-dir', data]);
    const refused = /code=(\w+) error="(.*)"\n?$/.exec(service.stderr);
    const node = as(person, ['/usr/bin/node', '-e', `try { require('${adapters}/shared/private-files.cjs').privateDataDirectory(process.argv[1]); }
        catch (error) { process.stdout.write(error.message); }`, data]);
    assert.equal(node.status, 0, node.stderr);
    const python = as(person, ['/usr/bin/python3', '-c', `import sys
sys.path.insert(0, ${JSON.stringify(adapters)})
from hermes.channel import NotPrivate, private_data_directory
try:
    private_data_directory(sys.argv[1])
except NotPrivate as error:
    sys.stdout.write(str(error))`, data]);
    assert.equal(python.status, 0, python.stderr);
    return { node: node.stdout, python: python.stdout, service: service.status === 0 ? '' : refused ? `${refused[1]}: ${refused[2]}` : service.stderr };
}

test('the folder that holds the data directory: every writer and the service refuse the same ones, with the same words', () => {
    const own = privateGroupAccount();
    const person = 4243;
    const shared = 4244;  // a group another user may belong to: no account names it
    const table = [
        // [name, who runs, the folder's mode, owner, group, refused (its words' start), through a link]
        ['anyone may write', person, 0o777, person, person, 'where other users may put another directory in its place (mode 0777, no sticky bit)'],
        ['a shared group may write', person, 0o770, person, shared, 'where other users may put another directory in its place (mode 0770, no sticky bit)'],
        ['the group of an account-less person may write', person, 0o775, person, person, 'where other users may put'],
        ['anyone may write, sticky', person, 0o1777, person, shared, ''],
        ['another user\'s', person, 0o755, other, other, `which belongs to user ${other}, who may put another directory in its place`],
        ['root\'s', person, 0o755, 0, 0, ''],
        ['anyone may write, reached through a link in a private folder', person, 0o777, person, person, 'where other users may put', 'link'],
        ['private, reached through a link in a folder anyone may write', person, 0o755, person, person, 'where other users may put', 'linkInOpen'],
        ['anyone may write, a folder further up', person, 0o777, person, person, 'where other users may put', 'deeper'],
        ['another user\'s, a folder further up', person, 0o755, other, other, `which belongs to user ${other}, who may put`, 'deeper'],
        ...own === null ? [] : [
            ['the private group of the person may write', own, 0o775, own, own, ''],
            ['the private group of the person and others may write', own, 0o777, own, own, 'where other users may put'],
            ['a shared group may write, the person\'s own being private', own, 0o775, own, shared, 'where other users may put'],
        ],
    ];
    if (own === null) console.log('# no account with a private group here: those rows are left out');
    const parents = join(root, 'parents');
    mkdirSync(parents, { mode: 0o755 });
    table.forEach(([name, who, mode, owner, group, refused, through], n) => {
        const parent = join(parents, String(n));
        const data = through === 'deeper' ? join(parent, 'home', 'data') : join(parent, 'data');
        mkdirSync(data, { recursive: true, mode: 0o700 });
        chownSync(data, who, who);
        if (through === 'deeper') chownSync(dirname(data), who, who);
        chmodSync(parent, mode);
        chownSync(parent, owner, group);
        // The configured path, and the folder whose words the refusal names.
        let configured = data;
        let named = [data, parent];
        if (through === 'link' || through === 'linkInOpen') {
            const folder = join(parents, `${n}-links`);
            mkdirSync(folder, { mode: through === 'link' ? 0o700 : 0o777 });
            chownSync(folder, who, who);
            chmodSync(folder, through === 'link' ? 0o700 : 0o777);
            configured = join(folder, 'data');
            symlinkSync(data, configured);
            if (through === 'linkInOpen') named = [configured, folder];
        }
        const words = refused && `native_data_directory_not_private: the data directory ${named[0]} lies in ${named[1]}, ${refused}`;
        const got = reasons(who, configured);
        for (const side of ['node', 'python', 'service']) assert.ok(refused ? got[side].startsWith(words) : got[side] === '', `${name}, ${side}: ${got[side]}`);
        assert.equal(got.node, got.python, name);
        assert.equal(got.node, got.service, name);
        // The writers write nothing into a refused one, and their own files into another.
        const before = snapshot(data);
        const out = writeAll(who, configured);
        if (refused) {
            assert.match(out, /position: native_data_directory_not_private/, name);
            assert.deepEqual(snapshot(data), before, name);
        } else {
            assert.equal(out, '', name);
            assert.equal(readFileSync(join(data, 'logs', 'host-adapter.log'), 'utf8').trim().split('\n').length, 6, name);
        }
    });
});

await run();
