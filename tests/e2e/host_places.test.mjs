// The rule of every place where Nimbra keeps code, sockets or data, as the
// hooks and the Hermes plugin apply it, on the shared tables the service's own
// tests read: the data directory and the service directory below folders and
// links of others (tests/testdata/data-directory/place-cases.json), and the
// service directory the hooks' direct road finds through the home's locator
// (tests/testdata/service-directory/locator-cases.json). Then another user
// (uid 65534, setpriv) flipping a link of theirs on the way to the person's
// data directory while the person's checks run: never taken. Cases that give
// folders to other users run as root only.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
    chmodSync, chownSync, existsSync, lchownSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { run, test } from './harness.mjs';
import { privateDataDirectory } from '../../release/host-adapters/shared/data-directory.cjs';
import { refuseServicePlace, serviceDirectoryOf } from '../../release/host-adapters/shared/service-socket.cjs';

const here = dirname(fileURLToPath(import.meta.url));
const adapters = join(here, '..', '..', 'release', 'host-adapters');
const tableOf = (name) => JSON.parse(readFileSync(join(here, '..', 'testdata', name), 'utf8')).cases;
const me = process.geteuid();
const other = 65534;
const asRoot = me === 0;
// Like the service's tests, the folders are made in /tmp whatever TMPDIR
// names: a TMPDIR below a folder others may change would fail every place.
const tmp = '/tmp';
const roots = [];
process.on('exit', () => roots.forEach((root) => rmSync(root, { recursive: true, force: true })));

const needsRoot = (layout) => layout.some(([, , owner]) => owner !== 'me' && !(owner === 'root' && asRoot));
const replaced = (text, root) => text.replaceAll('<R>', root);

// A private folder of the test's own with the layout made in it (missing
// parents made as the person's, 0700).
function layOut(layout) {
    const root = mkdtempSync(join(tmp, 'nimbra-place-'));
    roots.push(root);
    for (const [path, kind, owner, mode] of layout) {
        const at = join(root, path);
        const uid = owner === 'me' ? me : owner === 'root' ? 0 : other;
        const gid = uid === other ? other : process.getegid();
        mkdirSync(dirname(at), { recursive: true, mode: 0o700 });
        if (kind === 'dir') {
            mkdirSync(at, { mode: 0o700 });
            chmodSync(at, Number.parseInt(mode, 8));
            chownSync(at, uid, gid);
        } else if (kind.startsWith('file:')) {
            writeFileSync(at, replaced(kind.slice(5), root), { mode: 0o600 });
            chownSync(at, uid, gid);
        } else {
            symlinkSync(kind.slice(5), at);
            lchownSync(at, uid, gid);
        }
    }
    return root;
}

const refusalOf = (check) => {
    try {
        check();
        return null;
    } catch (error) {
        if (!/^native_(data|service)_directory_not_private$/.test(error.code ?? '')) throw error;
        return error.message;
    }
};

test('the data directory and the service directory below folders and links of others, as the shared table of places says', () => {
    const judged = [];
    for (const c of tableOf('data-directory/place-cases.json')) {
        if (needsRoot(c.layout)) continue;
        const root = layOut(c.layout);
        const at = join(root, c.at);
        if (lstatSync(at, { throwIfNoEntry: false }) === undefined) mkdirSync(at, { mode: 0o700 });
        const reason = c.accepted ? null : replaced(c.reason, root).replaceAll('<P>', at).replaceAll('<other>', String(other));
        const expect = (kind, refusal) => {
            if (c.accepted) assert.equal(refusal, null, `${c.name} (${kind})`);
            else assert.ok(refusal?.includes(reason), `${c.name} (${kind}): ${refusal}\nwanted: ${reason}`);
        };
        if (c.places.includes('data')) {
            expect('the hooks\' data directory', refusalOf(() => privateDataDirectory(at)));
            judged.push([c.name, at, reason]);
        }
        if (c.places.includes('service')) expect('the hooks\' service directory', refusalOf(() => refuseServicePlace(at)));
    }
    // The Hermes plugin's check of the same data directories.
    const python = spawnSync('python3', ['-c', `import json, sys
sys.path.insert(0, sys.argv[1])
from hermes import channel
got = []
for name, at, reason in json.load(sys.stdin):
    try:
        channel.private_data_directory(at)
        got.append(None)
    except channel.NotPrivate as error:
        got.append(str(error))
print(json.dumps(got))`, adapters], { input: JSON.stringify(judged), encoding: 'utf8' });
    assert.equal(python.status, 0, python.stderr);
    const got = JSON.parse(python.stdout);
    judged.forEach(([name, , reason], n) => {
        if (reason === null) assert.equal(got[n], null, `${name} (the Hermes plugin)`);
        else assert.ok(got[n]?.includes(reason), `${name} (the Hermes plugin): ${got[n]}\nwanted: ${reason}`);
    });
});

test('the hooks find the service directory as the relay does, as the shared table of locators says', () => {
    for (const c of tableOf('service-directory/locator-cases.json')) {
        if (needsRoot(c.layout)) continue;
        const root = layOut(c.layout);
        const env = { HOME: join(root, 'home'), ...(c.cache === null ? {} : { XDG_CACHE_HOME: replaced(c.cache, root) }) };
        assert.equal(serviceDirectoryOf(env), c.directory === null ? null : replaced(c.directory, root), c.name);
    }
});

// A home its group may write: only the account lookup tells whether the
// group is the person's own, which the hooks cannot ask. Without the
// service's verdict the direct road leaves the service directory to the relay;
// with it, the hooks follow the locator as the relay does.
test('a home its group may write: the hooks follow the locator by the service\'s verdict, else leave it to the relay', () => {
    const root = layOut([['home', 'dir', 'me', '0775'], ['home/.cache/nimbra/native-service', 'dir', 'me', '0700'],
        ['home/.cache/nimbra/native-service/service-directory', 'file:<R>/home/.cache/nimbra/native-service\n', 'me']]);
    const env = { HOME: join(root, 'home') };
    const { gid } = lstatSync(join(root, 'home'));
    assert.equal(serviceDirectoryOf(env), null, 'no verdict');
    assert.equal(serviceDirectoryOf(env, () => gid), join(root, 'home', '.cache', 'nimbra', 'native-service'));
    assert.equal(serviceDirectoryOf(env, () => gid + 1), null, 'a verdict on another group: the home\'s own cache fails the rule');
});

// Another user who owns a link on the way flips it between the person's
// folder and one of their own, as fast as they can: the person's check never
// takes the data directory, whichever way the link points at that moment.
test('a link another user flips on the way to the data directory is never taken', async () => {
    if (!asRoot || spawnSync('setpriv', ['--version']).status !== 0) return console.log('  (needs root and setpriv: skipped)');
    const root = mkdtempSync(join(tmp, 'nimbra-flip-'));
    roots.push(root);
    chmodSync(root, 0o755);
    const shared = join(root, 'tmp');
    mkdirSync(shared);
    chmodSync(shared, 0o1777);
    mkdirSync(join(root, 'home', 'data'), { recursive: true, mode: 0o700 });
    mkdirSync(join(root, 'theirs', 'data'), { recursive: true, mode: 0o755 });
    chownSync(join(root, 'theirs'), other, other);
    chownSync(join(root, 'theirs', 'data'), other, other);
    const link = join(shared, 'link');
    const count = join(shared, 'flips');
    // The other user's flipper: the link made again each way, and the count
    // of flips written after each.
    const flipper = spawn('setpriv', [`--reuid=${other}`, `--regid=${other}`, '--clear-groups', process.execPath, '-e', `
const { renameSync, symlinkSync, writeFileSync } = require('node:fs');
for (let n = 1; ; n += 1) {
    symlinkSync(n % 2 ? ${JSON.stringify(join(root, 'home'))} : ${JSON.stringify(join(root, 'theirs'))}, ${JSON.stringify(link)} + '.new');
    renameSync(${JSON.stringify(link)} + '.new', ${JSON.stringify(link)});
    if (n % 50 === 0) writeFileSync(${JSON.stringify(count)}, String(n));
}`], { stdio: 'ignore', detached: true, env: { PATH: process.env.PATH, HOME: join(root, 'theirs') } });
    try {
        const flips = () => Number(existsSync(count) ? readFileSync(count, 'utf8') || 0 : 0);
        let checks = 0;
        // From its first making on the link is always there (each flip is a
        // rename over it), so every check meets it.
        while (!existsSync(link)) await new Promise((resolve) => setTimeout(resolve, 10));
        while (flips() < 2000) {
            const refusal = refusalOf(() => assert.equal(privateDataDirectory(join(link, 'data')), null));
            assert.match(refusal ?? '', /belongs to user 65534/);
            checks += 1;
            if (checks % 200 === 0) await new Promise((resolve) => setImmediate(resolve));
        }
    } finally {
        process.kill(-flipper.pid, 'SIGKILL');
        await new Promise((resolve) => (flipper.exitCode !== null || flipper.signalCode !== null ? resolve() : flipper.once('exit', resolve)));
    }
});

await run();
