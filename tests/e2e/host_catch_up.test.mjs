// The catch-up's note that it runs (host-adapters/catching-up.json): created
// exclusively by the catch-up itself, so that of two started at once one runs
// and the other ends at once; and naming its process by pid and start time,
// so that a pid given to another process since holds no catch-up off.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { run, test } from './harness.mjs';
import { catchUpRunning, startTimeOf } from '../../release/host-adapters/shared/catch-up.cjs';

const catchUp = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'release', 'host-adapters', 'shared', 'catch-up.cjs');
const root = mkdtempSync(join('/tmp', 'nimbra-catch-up-'));
process.on('exit', () => rmSync(root, { recursive: true, force: true }));
const env = {
    PATH: '/usr/bin:/bin', HOME: join(root, 'home'), XDG_CACHE_HOME: join(root, 'cache'), XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data-home'), XDG_STATE_HOME: join(root, 'state'), XDG_RUNTIME_DIR: join(root, 'run'), TMPDIR: root,
};

// A data directory with one note left for a catch-up.
function dataWithNote(name) {
    const data = join(root, name);
    mkdirSync(join(data, 'host-adapters', 'catch-up'), { recursive: true, mode: 0o700 });
    writeFileSync(join(data, 'host-adapters', 'catch-up', `${'c'.repeat(64)}.json`),
        JSON.stringify({ version: 1, host: 'codex', sessionId: 's', transcript: join(root, 'none.jsonl') }), { mode: 0o600 });
    return data;
}
const marker = (data) => join(data, 'host-adapters', 'catching-up.json');
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('two catch-ups started at once: one runs and notes itself, the other ends at once', async () => {
    const data = dataWithNote('twice');
    // A relay that reads its requests and answers none: the one that runs
    // keeps trying.
    const silent = join(root, 'silent-nimbra');
    writeFileSync(silent, '#!/bin/sh\nexec cat >/dev/null\n', { mode: 0o700 });
    const children = [0, 1].map(() => spawn(process.execPath, [catchUp, '--executable', silent, '--data-dir', data], { stdio: 'ignore', env }));
    const ended = children.map((child) => new Promise((resolve) => child.on('close', (code) => resolve(code))));
    try {
        const gone = () => children.filter((child) => child.exitCode !== null);
        while (gone().length === 0) await pause(20);
        assert.equal(await ended[children.indexOf(gone()[0])], 0);
        const running = children.find((child) => child.exitCode === null);
        assert.ok(running, 'both ended');
        while (!existsSync(marker(data))) await pause(20);
        const noted = JSON.parse(readFileSync(marker(data), 'utf8'));
        assert.equal(noted.pid, running.pid);
        assert.equal(noted.start, startTimeOf(running.pid));
        assert.equal(catchUpRunning(data), true);
        assert.deepEqual(readdirSync(join(data, 'host-adapters')).filter((name) => name.endsWith('.tmp')), []);
    } finally {
        children.forEach((child) => child.exitCode === null && child.kill('SIGKILL'));
        await Promise.all(ended);
    }
});

test('a note naming a pid another process was given since holds no catch-up off', () => {
    const data = dataWithNote('reused');
    // This test's own process, alive, noted with another start time: the pid
    // of a catch-up that ended, given to this process.
    const reused = JSON.stringify({ pid: process.pid, start: 'another', until: Date.now() + 600_000 });
    writeFileSync(marker(data), reused + '\n', { mode: 0o600 });
    assert.equal(catchUpRunning(data), false);
    writeFileSync(marker(data), JSON.stringify({ pid: process.pid, start: startTimeOf(process.pid), until: Date.now() + 600_000 }), { mode: 0o600 });
    assert.equal(catchUpRunning(data), true, 'the process itself, with its start time');
    writeFileSync(marker(data), reused + '\n', { mode: 0o600 });
    // It runs (no service answers: it says so in the log) and removes its note.
    const done = spawnSync(process.execPath, [catchUp, '--executable', join(root, 'no-nimbra'), '--data-dir', data],
        { encoding: 'utf8', timeout: 60_000, env });
    assert.deepEqual([done.status, done.stdout, done.stderr], [0, '', '']);
    assert.match(readFileSync(join(data, 'logs', 'host-adapter.log'), 'utf8'), /catch-up the catch-up of the queued Stops' transcripts failed/);
    assert.equal(existsSync(marker(data)), false);
    assert.deepEqual(readdirSync(join(data, 'host-adapters')).filter((name) => name.endsWith('.tmp')), []);
});

await run();
