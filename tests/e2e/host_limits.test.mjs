// The limits every adapter keeps, checked on the release's shared module
// itself: excerpts cut to 4,000 UTF-16 units without splitting a surrogate
// pair and with the whole length kept, details within 16,384 bytes of UTF-8,
// texts with lone surrogates left out, the adapters' exact arguments, the
// log that rotates past 256 KiB, transcript passes of bounded size, and the
// files planted to hold a hook up (a FIFO, a huge sparse file, another
// person's repository), each read within its bound or refused.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
    appendFileSync, chmodSync, chownSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, truncateSync, utimesSync, writeFileSync,
    mkdirSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';

import { run, test } from './harness.mjs';
import { inlineLimitBytes, sha256 } from '../../release/host-adapters/shared/sha256.cjs';
import {
    adapterArguments, adapterOptions, boundedDetails, contentOf, cutText, dataDirectoryOf, detailsBytes, logFailure,
} from '../../release/host-adapters/shared/channel.cjs';
import { markStalled, stallOf } from '../../release/host-adapters/shared/host-channel.cjs';
import { privateDataDirectory } from '../../release/host-adapters/shared/data-directory.cjs';
import { gitBranch } from '../../release/host-adapters/shared/git-branch.cjs';
import { codexOutcome, newRun } from '../../release/host-adapters/shared/hook.cjs';
import {
    hostTime, passLimitBytes, positionFolder, readLastLines, readNewLines, readPosition, scanLimitBytes, writePosition,
} from '../../release/host-adapters/shared/transcript.cjs';

const root = mkdtempSync(join(tmpdir(), 'nimbra-e2e-limits-'));
process.on('exit', () => rmSync(root, { recursive: true, force: true }));

test('an excerpt keeps 4,000 units, never half a pair, and the whole length', () => {
    const face = '\u{1F600}';
    for (const [text, excerptLength, retained] of [
        ['a'.repeat(4000), 4000, 'full'],
        ['a'.repeat(3999) + face, 3999, 'excerpt'],
        ['a'.repeat(3998) + face + 'b', 4000, 'excerpt'],
        [face.repeat(3000), 4000, 'excerpt'],
    ]) {
        const content = contentOf(text);
        assert.equal(content.excerpt.length, excerptLength);
        assert.equal(content.originalLength, text.length);
        assert.equal(content.retained, retained);
        assert.equal(content.excerpt.isWellFormed(), true);
    }
    assert.equal(cutText('ab', 1), 'a');
});

test('details stay within 16,384 bytes of UTF-8 and drop texts with lone surrogates', () => {
    const wide = '漢'.repeat(20000);
    const deep = {};
    let at = deep;
    for (let i = 0; i < 200; i += 1) at = at.next = { value: i };
    for (const details of [
        { tool: 'Write', input: { content: wide }, response: wide },
        { tool: 'Bash', input: Object.fromEntries(Array.from({ length: 5000 }, (_, i) => [`k${i}`, 'v'.repeat(50)])) },
        { tool: 'Deep', input: deep },
        { tool: 'List', input: Array.from({ length: 10000 }, () => wide.slice(0, 100)) },
    ]) {
        const bounded = boundedDetails(details);
        assert.ok(Buffer.byteLength(JSON.stringify(bounded), 'utf8') <= detailsBytes, details.tool);
        assert.equal(bounded.tool, details.tool);
    }
    const lone = boundedDetails({ tool: 'x', input: { text: 'a\ud800b', ['k\udc00']: 1 } });
    assert.deepEqual(lone, { tool: 'x', input: { text: '' } });
});

test('the adapters accept exactly --executable and --config or --data-dir', () => {
    assert.deepEqual(adapterArguments(['--executable', '/r/nimbra', '--data-dir', '/d']), { executable: '/r/nimbra', dataDirectory: '/d' });
    assert.deepEqual(adapterArguments(['--executable', '/r/nimbra', '--config', '/c.json']), { executable: '/r/nimbra', config: '/c.json' });
    for (const argv of [[], ['--executable', '/r/nimbra'], ['--executable', 'nimbra', '--data-dir', '/d'],
        ['--data-dir', '/d', '--executable', '/r/nimbra'], ['--executable', '/r/nimbra', '--data-dir', 'd'],
        ['--executable', '/r/nimbra', '--data-dir', '/d', '--extra']])
        assert.equal(adapterArguments(argv), null, argv.join(' '));
});

test('plugin options and a connected installation\'s configuration name the data directory', () => {
    const config = join(root, 'nimbra.json');
    writeFileSync(config, JSON.stringify({ dataDirectory: '/home/a/.nimbra', endpoint: 'https://service.example' }));
    assert.equal(dataDirectoryOf(adapterArguments(['--executable', '/r/nimbra', '--config', config])), '/home/a/.nimbra');
    assert.equal(dataDirectoryOf({ executable: '/r/nimbra', config: join(root, 'missing.json') }), null);
    assert.deepEqual(adapterOptions({ backend: 'cpp', configPath: '', dataDirectory: '/d', endpoint: '', executable: '/r/nimbra' }),
        { executable: '/r/nimbra', dataDirectory: '/d' });
    assert.deepEqual(adapterOptions({ configPath: config, dataDirectory: '/d', executable: '/r/nimbra' }),
        { executable: '/r/nimbra', config, dataDirectory: '/d' });
    for (const options of [{}, { executable: '', dataDirectory: '/d' }, { executable: '/r/nimbra' }, { executable: 'nimbra', dataDirectory: '/d' }])
        assert.equal(adapterOptions(options), null, JSON.stringify(options));
});

// The adapters' modules form no circle: a module required while one that
// requires it is still loading sees that one's exports half made.
test('the shared modules require one another without a circle, the loads on first use included', () => {
    const shared = join(dirname(new URL(import.meta.url).pathname), '..', '..', 'release', 'host-adapters', 'shared');
    const modules = readdirSync(shared).filter((name) => /\.(cjs|mjs)$/.test(name));
    const needs = new Map(modules.map((name) => [name, [...readFileSync(join(shared, name), 'utf8')
        .matchAll(/(?:require\(|from )'\.\/([a-z0-9-]+\.(?:cjs|mjs))'/g)].map((found) => found[1])]));
    assert.ok(needs.get('hook.cjs').includes('hook-stop.cjs') && needs.get('hook-stop.cjs').length > 0, 'the requires are read');
    const circles = new Set();
    const walk = (name, path) => {
        if (path.includes(name)) return circles.add([...path.slice(path.indexOf(name)), name].join(' -> '));
        for (const next of needs.get(name) ?? []) walk(next, [...path, name]);
    };
    for (const name of modules) walk(name, []);
    assert.deepEqual([...circles], []);
});

test('the log moves aside past 256 KiB', () => {
    const data = join(root, 'data');
    mkdirSync(join(data, 'logs'), { recursive: true, mode: 0o700 });
    const log = join(data, 'logs', 'host-adapter.log');
    writeFileSync(log, 'x'.repeat(256 * 1024 + 1));
    logFailure(data, 'claude-code Stop', 'first\nline');
    assert.equal(statSync(`${log}.1`).size, 256 * 1024 + 1);
    assert.match(readFileSync(log, 'utf8'), /^\S+ claude-code Stop first line\n$/);
    assert.equal(statSync(log).mode & 0o777, 0o600);
    // A data directory under a file: the log cannot be written, and nothing throws.
    logFailure(join(log, 'data'), 'x', 'given up');
    // A data directory that does not exist is not made for the log.
    logFailure(join(root, 'gone'), 'x', 'given up');
    assert.equal(existsSync(join(root, 'gone')), false);
});

test('a transcript pass takes complete lines, about a megabyte at a time, and skips what it cannot read', () => {
    const path = join(root, 'transcript.jsonl');
    const line = (n, size) => JSON.stringify({ type: 'assistant', uuid: `m${n}`, text: 'x'.repeat(size) }) + '\n';
    const lines = Array.from({ length: 600 }, (_, n) => line(n, 4000));
    writeFileSync(path, Buffer.concat([
        Buffer.from(lines.join('') + 'not json\n'),
        Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d, 0x0a]), // {"\xff":1}: not UTF-8
        Buffer.from(line(600, 9 * 1024 * 1024) + line(601, 10) + '{"partial":'),
    ]));
    const bytes = readFileSync(path);
    let offset = 0;
    const seen = [];
    let skipped = 0;
    for (let pass = 0; pass < 20; pass += 1) {
        const read = readNewLines(path, offset);
        assert.ok(read.end - read.start <= passLimitBytes + 9 * 1024 * 1024 + 64, `pass ${pass}`);
        seen.push(...read.entries.map((e) => e.value.uuid));
        // Each entry knows where its line ends, so a pass may stop after any of them.
        for (const [i, entry] of read.entries.entries()) {
            assert.ok(entry.end > (i === 0 ? read.start : read.entries[i - 1].end) && entry.end <= read.end);
            assert.equal(bytes[entry.end - 1], 10);
        }
        skipped += read.skipped;
        if (read.end === offset) break;
        offset = read.end;
    }
    assert.deepEqual(seen, [...Array.from({ length: 600 }, (_, n) => `m${n}`), 'm601']);
    assert.equal(skipped, 3);
    assert.equal(offset, statSync(path).size - '{"partial":'.length);
    // The last lines of a stretch leave out the line it begins inside.
    const tail = readLastLines(path, 4096 * 3).map((e) => e.value.uuid);
    assert.deepEqual(tail, ['m601']);
    const before = join(root, 'before.jsonl');
    writeFileSync(before, lines.slice(0, 10).join(''));
    assert.deepEqual(readLastLines(before, 4100 * 2 + 100).map((e) => e.value.uuid), ['m8', 'm9']);
    assert.deepEqual(readLastLines(before, 1 << 20).length, 10);
    // A start past the end (the file was replaced by a shorter one) reads it from its start.
    writeFileSync(path, line(0, 1));
    assert.deepEqual(readNewLines(path, offset).entries.map((e) => e.value.uuid), ['m0']);
});

test('the stall marker holds for 30 seconds from a give-up, and a data directory that does not exist is not made for it', () => {
    const data = join(root, 'stalled');
    mkdirSync(data, { mode: 0o700 });
    assert.deepEqual(stallOf(data), { present: false, until: 0 });
    const before = Date.now();
    markStalled(data);
    const { present, until } = stallOf(data);
    assert.ok(present && until >= before + 30_000 && until <= Date.now() + 30_000, String(until));
    assert.equal(statSync(join(data, 'host-adapters', 'stalled.json')).mode & 0o777, 0o600);
    markStalled(join(root, 'gone'));
    assert.equal(existsSync(join(root, 'gone')), false);
});

// A FIFO made with mkfifo(1): node has no call of its own for it.
function fifo(path) {
    const made = spawnSync('mkfifo', [path]);
    assert.equal(made.status, 0, String(made.stderr));
}

const asRoot = process.getuid() === 0;
// Another person's uid, for the files planted by someone else (only root can
// give a file away; CI runs as root).
const stranger = 54321;

// The table of cases the store's and the Hermes plugin's tests read as well:
// a folder above the data directory (its parent, or one further up) that its
// group may write. The hooks cannot ask the system's account lookup: they
// accept exactly what the service accepted once it kept its verdict in the
// data directory, and a group-writable folder without one is refused; a
// verdict made with other account files, for another group or another user,
// or left for others to change, is not taken.
test('a folder above the data directory that its group may write: the hooks take the service\'s kept verdict, as the shared table says', () => {
    const table = JSON.parse(readFileSync(join(import.meta.dirname, '..', 'testdata', 'data-directory', 'group-cases.json'), 'utf8'));
    const identity = (path) => {
        const st = statSync(path, { bigint: true, throwIfNoEntry: false });
        return st === undefined ? '-' : `${st.ino}:${st.size}:${st.mtimeNs}:${st.ctimeNs}`;
    };
    const accounts = `${identity('/etc/passwd')} ${identity('/etc/group')}`;
    const verdictOf = (gid, changes = {}) => JSON.stringify({ version: 1, uid: process.geteuid(), gid, accounts, written: Date.now(), ...changes });
    const accepts = (data) => {
        try {
            return privateDataDirectory(data) === data;
        } catch (error) {
            assert.equal(error.code, 'native_data_directory_not_private', error.message);
            return false;
        }
    };
    let n = 0;
    for (const c of table.cases) {
        for (const above of ['', 'work']) {
            const name = `${c.name} (${above ? 'a folder further up' : 'the parent'})`;
            const folder = join(root, `group-${n += 1}`);
            const data = join(folder, above, '.nimbra');
            mkdirSync(data, { recursive: true, mode: 0o700 });
            chmodSync(folder, Number.parseInt(c.mode, 8));
            const { gid } = statSync(folder);
            const mode = Number.parseInt(c.mode, 8);
            const groupMatters = (mode & 0o1000) === 0 && (mode & 0o002) === 0 && (mode & 0o020) !== 0;
            // As the service leaves the directory: a verdict where it relied on the group.
            const verdict = join(data, '.nimbra-private-group.json');
            if (c.accepted && groupMatters) writeFileSync(verdict, verdictOf(gid), { mode: 0o600 });
            assert.equal(accepts(data), c.accepted, name);
            if (!c.accepted || !groupMatters) continue;
            for (const [why, text, fileMode] of [
                ['no verdict', null],
                ['another group', verdictOf(gid + 1)],
                ['another user', verdictOf(gid, { uid: process.geteuid() + 1 })],
                ['other account files', verdictOf(gid, { accounts: '1:2:3:4 5:6:7:8' })],
                ['older than a day', verdictOf(gid, { written: Date.now() - 24 * 3600 * 1000 - 1000 })],
                ['others may change it', verdictOf(gid), 0o622],
            ]) {
                rmSync(verdict, { force: true });
                if (text !== null) {
                    writeFileSync(verdict, text, { mode: 0o600 });
                    chmodSync(verdict, fileMode ?? 0o600);
                }
                assert.equal(accepts(data), false, `${name}: ${why}`);
            }
        }
    }
});

// The catch-up of a queued Stop's transcript runs apart from the hooks: one
// that cannot reach any service says why in the log, keeps its note for the
// next, and ends by itself.
test('a catch-up that reaches no service logs why, keeps its note and ends by itself', () => {
    const data = join(root, 'catching-up');
    mkdirSync(join(data, 'host-adapters', 'catch-up'), { recursive: true, mode: 0o700 });
    const note = join(data, 'host-adapters', 'catch-up', `${'a'.repeat(64)}.json`);
    writeFileSync(note, JSON.stringify({ version: 1, host: 'claude-code', sessionId: 's', transcript: join(root, 'none.jsonl') }),
        { mode: 0o600 });
    const catchUp = join(dirname(new URL(import.meta.url).pathname), '..', '..', 'release', 'host-adapters', 'shared', 'catch-up.cjs');
    const done = spawnSync(process.execPath, [catchUp, '--executable', join(root, 'no-nimbra'), '--data-dir', data], {
        encoding: 'utf8', timeout: 60_000,
        env: { PATH: '/usr/bin:/bin', HOME: join(root, 'catching-up-home'), XDG_CACHE_HOME: join(root, 'catching-up-cache') },
    });
    assert.deepEqual([done.status, done.stdout, done.stderr], [0, '', '']);
    assert.match(readFileSync(join(data, 'logs', 'host-adapter.log'), 'utf8'),
        /^\S+ catch-up the catch-up of the queued Stops' transcripts failed \(native_host_channel_closed: .*ENOENT.*\): the next hook starts it again\n$/);
    assert.equal(existsSync(note), true);
});

// A service that takes the catch-up's requests and never answers is tried
// again later, said once in the log; the note stays meanwhile.
test('a catch-up whose service does not answer says so once and tries again', async () => {
    const data = join(root, 'catching-up-stalled');
    mkdirSync(join(data, 'host-adapters', 'catch-up'), { recursive: true, mode: 0o700 });
    const note = join(data, 'host-adapters', 'catch-up', `${'b'.repeat(64)}.json`);
    writeFileSync(note, JSON.stringify({ version: 1, host: 'codex', sessionId: 's', transcript: join(root, 'none.jsonl') }),
        { mode: 0o600 });
    // A relay that reads its requests and answers none.
    const silent = join(root, 'silent-nimbra');
    writeFileSync(silent, '#!/bin/sh\nexec cat >/dev/null\n', { mode: 0o700 });
    const catchUp = join(dirname(new URL(import.meta.url).pathname), '..', '..', 'release', 'host-adapters', 'shared', 'catch-up.cjs');
    const child = spawn(process.execPath, [catchUp, '--executable', silent, '--data-dir', data], {
        stdio: 'ignore', env: { PATH: '/usr/bin:/bin', HOME: join(root, 'catching-up-home'), XDG_CACHE_HOME: join(root, 'catching-up-cache') },
    });
    const ended = new Promise((resolve) => child.on('close', resolve));
    const log = join(data, 'logs', 'host-adapter.log');
    try {
        const bound = Date.now() + 60_000;
        while (!(existsSync(log) && readFileSync(log, 'utf8').includes('tried again'))) {
            assert.ok(Date.now() < bound, 'waited a minute for the catch-up to log the stalled service');
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
        assert.equal(child.exitCode, null, 'the catch-up ended instead of trying again');
    } finally {
        child.kill('SIGKILL');
        await ended;
    }
    assert.match(readFileSync(log, 'utf8'),
        /^\S+ catch-up the service did not answer the catch-up of the queued Stops' transcripts: it is tried again\n$/);
    assert.equal(existsSync(note), true);
});

test('a git branch is read only from a small regular HEAD of a repository git would accept', () => {
    const cases = [];
    const repository = (name, head, { headOwner, gitOwner, treeOwner } = {}) => {
        const tree = join(root, 'git', name);
        mkdirSync(join(tree, '.git'), { recursive: true });
        mkdirSync(join(tree, 'src', 'deep'), { recursive: true });
        const path = join(tree, '.git', 'HEAD');
        if (head === 'fifo') fifo(path);
        else if (head === 'sparse') {
            writeFileSync(path, 'ref: refs/heads/planted\n');
            truncateSync(path, 1536 * 1024 * 1024);
        } else writeFileSync(path, head);
        if (headOwner !== undefined) chownSync(path, headOwner, headOwner);
        if (gitOwner !== undefined) chownSync(join(tree, '.git'), gitOwner, gitOwner);
        if (treeOwner !== undefined) chownSync(tree, treeOwner, treeOwner);
        return join(tree, 'src', 'deep');
    };
    cases.push(['a branch, found from a directory below the tree', repository('plain', 'ref: refs/heads/fix-parser\n'), 'fix-parser']);
    cases.push(['a detached HEAD', repository('detached', '0123456789abcdef0123456789abcdef01234567\n'), null]);
    cases.push(['a name with a control character', repository('control', 'ref: refs/heads/a\x1b[31mb\n'), null]);
    cases.push(['a FIFO for HEAD', repository('fifo', 'fifo'), null]);
    cases.push(['a sparse HEAD of 1.5 GiB', repository('sparse', 'sparse'), null]);
    if (asRoot) {
        cases.push(['a HEAD of another person', repository('foreign-head', 'ref: refs/heads/planted\n', { headOwner: stranger }), null]);
        cases.push(['a repository of another person', repository('foreign-git', 'ref: refs/heads/planted\n', { gitOwner: stranger }), null]);
        cases.push(['a tree of another person', repository('foreign-tree', 'ref: refs/heads/planted\n', { treeOwner: stranger }), null]);
    } else {
        console.log('# the cases of another person\'s files need root to give a file away: not run');
    }
    // A .git file names the repository (a linked worktree).
    const linked = join(root, 'git', 'linked');
    mkdirSync(join(linked, 'tree'), { recursive: true });
    mkdirSync(join(linked, 'repository'), { recursive: true });
    writeFileSync(join(linked, 'repository', 'HEAD'), 'ref: refs/heads/worktree-branch\n');
    writeFileSync(join(linked, 'tree', '.git'), 'gitdir: ../repository\n');
    cases.push(['a .git file naming the repository', join(linked, 'tree'), 'worktree-branch']);
    // The first .git found is the repository, whatever it is: the one above it is not read.
    const nested = repository('outer', 'ref: refs/heads/outer\n');
    mkdirSync(join(nested, 'inner', '.git', 'HEAD'), { recursive: true });
    cases.push(['a .git whose HEAD is a directory, inside another repository', join(nested, 'inner'), null]);
    cases.push(['a relative directory', 'src', null]);
    for (const [name, cwd, branch] of cases) assert.equal(gitBranch(cwd), branch, name);
});

test('a transcript that is not a regular file is refused, and one endless line is skipped a bounded stretch at a time', () => {
    const pipe = join(root, 'transcript.fifo');
    fifo(pipe);
    for (const read of [() => readNewLines(pipe, 0), () => readLastLines(pipe, 1 << 20)])
        assert.throws(read, (error) => error.code === 'ENOTREG');

    // 16 GiB without a line feed: each pass looks a bounded stretch further,
    // and the position it gives goes on from there.
    const endless = join(root, 'endless.jsonl');
    writeFileSync(endless, '{"type":"assistant","text":"');
    truncateSync(endless, 16 * 1024 ** 3);
    const first = readNewLines(endless, 0);
    assert.deepEqual([first.entries.length, first.skipping, first.end], [0, true, scanLimitBytes]);
    const second = readNewLines(endless, first.end, { skipping: true });
    assert.deepEqual([second.entries.length, second.skipping, second.end], [0, true, first.end + scanLimitBytes]);
    assert.deepEqual(readLastLines(endless, 1 << 20), []);

    // The same on a file the line ends in: once past it, the next line is read.
    const ending = join(root, 'ending.jsonl');
    writeFileSync(ending, '{"type":"assistant","text":"');
    truncateSync(ending, 3 * scanLimitBytes);
    appendFileSync(ending, '"}\n{"uuid":"after"}\n');
    let read = readNewLines(ending, 0);
    const seen = [];
    let skipped = read.skipped;
    for (let pass = 0; read.skipping && pass < 10; pass += 1) {
        read = readNewLines(ending, read.end, { skipping: true });
        seen.push(...read.entries.map((e) => e.value.uuid));
        skipped += read.skipped;
    }
    assert.deepEqual([seen, skipped, read.skipping, read.end], [['after'], 1, false, statSync(ending).size]);
    // A position inside a line, on a file replaced by a shorter one, reads that from its start.
    writeFileSync(ending, '{"uuid":"new"}\n');
    assert.deepEqual(readNewLines(ending, 1 << 30, { skipping: true }).entries.map((e) => e.value.uuid), ['new']);
});

test('a reading position keeps where a pass stopped inside a line, which answer it has and which it queued, and an older adapter\'s is still read', () => {
    const data = join(root, 'positions');
    mkdirSync(data, { mode: 0o700 });
    const file = join(data, 'host-adapters', 'transcripts', 'k.json');
    writePosition(data, 'k', { seq: 3, offset: 40, last: 'm1', skipping: true, said: 'said:a', early: 'said:b', queued: ['said:c'] });
    assert.deepEqual(readPosition(data, 'k'),
        { seq: 3, offset: 40, last: 'm1', skipping: true, said: 'said:a', early: 'said:b', queued: ['said:c'] });
    writePosition(data, 'k', { seq: 4, offset: 50, last: null });
    assert.deepEqual(readPosition(data, 'k'), { seq: 4, offset: 50, last: null, skipping: false, said: null, early: null, queued: [] });
    // The answers queued from events are kept to the newest 32, each a text.
    const many = Array.from({ length: 40 }, (_, i) => `said:${i}`);
    writePosition(data, 'k', { seq: -1, offset: 0, last: null, queued: many });
    assert.deepEqual(readPosition(data, 'k').queued, many.slice(-32));
    writeFileSync(file, JSON.stringify({ version: 2, seq: 5, offset: 0, last: null, queued: ['said:x', 7, null] }));
    assert.deepEqual(readPosition(data, 'k').queued, ['said:x']);
    // Written before positions knew the newest answer: said is unknown, not none.
    writeFileSync(file, JSON.stringify({ version: 1, seq: 2, offset: 30, last: 'm0' }));
    assert.deepEqual(readPosition(data, 'k'), { seq: 2, offset: 30, last: 'm0', skipping: false, said: undefined, early: null, queued: [] });
    assert.deepEqual(readdirSync(join(data, 'host-adapters', 'transcripts')), ['k.json']);
});

test('the adapters\' digest is node\'s SHA-256 of the same texts and bytes, on either side of its inline limit', () => {
    const texts = ['', 'abc', '\0', '\ud800', 'a\udfffb', '\u{1F600}', 'é€'];
    // Every padding case: lengths around one and two 64-byte blocks, in one- and two-byte characters.
    for (let n = 0; n <= 130; n += 1) texts.push('x'.repeat(n), 'é'.repeat(n));
    for (const size of [inlineLimitBytes - 1, inlineLimitBytes, inlineLimitBytes + 1]) texts.push('q'.repeat(size));
    for (const text of texts) {
        for (const parts of [[text], [text, '\0', text], [Buffer.from(text, 'utf8'), text]]) {
            const ours = sha256();
            const node = createHash('sha256');
            for (const part of parts) {
                ours.update(part);
                node.update(part);
            }
            assert.equal(ours.digest('hex'), node.digest('hex'), `${text.length} units in ${parts.length} parts`);
        }
    }
    assert.deepEqual(sha256().update('abc').digest(), createHash('sha256').update('abc').digest());
});

test('a position write\'s temporary files have names of their own, and the next pass removes one a killed writer left', () => {
    const data = join(root, 'temporaries');
    mkdirSync(data, { mode: 0o700 });
    const names = new Set();
    let directory;
    for (let i = 0; i < 50; i += 1) {
        const folder = positionFolder(data);
        directory = folder.directory;
        assert.equal(dirname(folder.temporary), directory);
        names.add(basename(folder.temporary));
    }
    assert.equal(names.size, 50);
    // Left by a writer killed minutes ago, and one a running writer holds.
    const [left, running] = [...names];
    writeFileSync(join(directory, left), '{"seq"');
    utimesSync(join(directory, left), new Date(Date.now() - 120_000), new Date(Date.now() - 120_000));
    writeFileSync(join(directory, running), '{"seq"');
    positionFolder(data);
    assert.deepEqual(readdirSync(directory), [running]);
});

test('a transcript line\'s time is the host\'s when it is a UTC time, and a Codex outcome is read only from what says it', () => {
    for (const [value, time] of [
        ['2026-12-27T10:00:05.000Z', '2026-12-27T10:00:05.000Z'], ['2026-12-27T10:00Z', '2026-12-27T10:00Z'],
        ['2026-12-27T10:00:05+01:00', undefined], ['2026-02-30T10:00:05Z', undefined], ['2026-12-27T24:00:05Z', undefined],
        ['2026-12-27T10:00:60Z', undefined], [1766829605000, undefined], [null, undefined],
    ])
        assert.equal(hostTime(value), time, String(value));
    for (const [response, outcome] of [
        ['cat: missing.ts: No such file or directory', null], // a shell command's output alone
        [{ exit_code: 2, output: 'x' }, 'failure'], [{ exitCode: 0 }, 'success'], [{ isError: true, content: [] }, 'failure'],
        [{ isError: false, content: [] }, 'success'], [{ error: 'denied' }, 'failure'], [{ error: null, output: 'ok' }, null],
        [{ exit_code: '2' }, null], [[], null], [null, null], [undefined, null],
    ])
        assert.equal(codexOutcome(response), outcome, JSON.stringify(response));
});

// A service of the release before the one whose adapters run (a release
// switch it postponed), as it answers: the identity must be named, the
// cursor keeps no position, and unknown members are refused.
function earlierService(owner) {
    const calls = [];
    const observations = [];
    let seq = 0;
    const refuse = (code) => Promise.reject(Object.assign(new Error(code), { code }));
    const known = (params, names) => Object.keys(params).every((name) => names.includes(name));
    return {
        calls,
        observations,
        call(method, params) {
            calls.push(method);
            switch (method) {
            case 'history.identity': return Promise.resolve({ id: owner });
            case 'archive.settings': return Promise.resolve({ settings: { enabled: false, sessions: [] } });
            case 'archive.transcript.acquire':
            case 'archive.transcript.release':
                if (params.nimbraId !== owner || !known(params, ['nimbraId', 'key'])) return refuse('local_archive_transcript_lock_invalid');
                return Promise.resolve(method.endsWith('acquire') ? { acquired: true } : { released: true });
            case 'history.sourceCursor':
            case 'history.advanceSourceCursor':
                if (params.nimbraId !== owner || !known(params, ['nimbraId', 'host', 'sessionId', 'seq'])) return refuse('invalid_request');
                if (method === 'history.advanceSourceCursor') {
                    if (params.seq !== seq) return refuse('local_work_source_cursor_conflict');
                    seq += 1;
                }
                return Promise.resolve({ nextSeq: seq });
            case 'history.observe':
                observations.push(params.sourceId);
                return Promise.resolve({ recorded: true });
            default: return refuse('invalid_request');
            }
        },
    };
}

test('a Stop against a service of the earlier release names the identity, keeps its position in its file, and records each answer once', async () => {
    const dataDirectory = join(root, 'earlier-data');
    mkdirSync(dataDirectory, { mode: 0o700 });
    const transcript = join(root, 'earlier.jsonl');
    writeFileSync(transcript, readFileSync(join('tests', 'fixtures', 'hosts', 'claude-code', 'transcript.jsonl'), 'utf8'));
    const service = earlierService('XQID1001EARLIER0000000000000000');
    const stop = (said) => newRun('claude-code', dataDirectory, service, {
        session_id: 'earlier', hook_event_name: 'Stop', transcript_path: transcript, cwd: root, last_assistant_message: said,
    }).run();
    await stop('an answer the transcript does not hold yet');
    const first = [...service.observations];
    assert.ok(first.some((id) => id.startsWith('answer:')), first.join(' '));
    assert.ok(first.some((id) => id.startsWith('stop:')), first.join(' '));
    assert.equal(new Set(first).size, first.length, 'nothing twice');
    assert.ok(service.calls.includes('history.identity'));
    assert.ok(service.calls.includes('history.advanceSourceCursor'));
    assert.equal(readdirSync(join(dataDirectory, 'host-adapters', 'transcripts')).filter((n) => n.endsWith('.json')).length, 1);
    // The next Stop reads nothing new: only its own turn's end.
    service.observations.length = 0;
    await stop('an answer the transcript does not hold yet');
    assert.deepEqual(service.observations.filter((id) => !id.startsWith('stop:')), []);
});

await run();
