// The observation hooks of Claude Code on a data directory whose disk is
// full: the suite runs itself again inside a mount namespace of its own (as
// root), where the data directory is a small tmpfs. What a hook cannot keep
// then is noted, counted in ingressLosses and marked by a gap once the disk
// takes writes again; nothing is recorded twice and no temporary is left.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { eventually, missingComponent } from './harness.mjs';

if (!process.env.NIMBRA_MOUNT_NAMESPACE) {
    if (process.getuid?.() !== 0) missingComponent('the mount namespace needs root');
    const probe = spawnSync('unshare', ['-m', '--propagation', 'private', 'true'], { encoding: 'utf8' });
    if (probe.error || probe.status !== 0) missingComponent(`cannot create a mount namespace (${probe.error?.message ?? probe.stderr.trim()})`);
    const inner = spawnSync('unshare', ['-m', '--propagation', 'private', '--', process.execPath, fileURLToPath(import.meta.url),
        ...process.argv.slice(2)], { stdio: 'inherit', env: { ...process.env, NIMBRA_MOUNT_NAMESPACE: '1' } });
    process.exit(inner.status ?? 1);
}

const { run, test } = await import('./harness.mjs');
const { hostSuite, localClient, observed } = await import('./host_support.mjs');
const { sdk, home, env, released, runReleased, dataDir } = await hostSuite('nimbra-e2e-full-disk-');
const project = join(home, 'project');
mkdirSync(project, { recursive: true });

function must(command, args) {
    const done = spawnSync(command, args, { encoding: 'utf8' });
    assert.equal(done.status, 0, `${command} ${args.join(' ')}: ${done.stderr}`);
}

// The data directory: 3 MiB of memory, only this namespace sees it.
mkdirSync(dataDir, { mode: 0o700 });
must('mount', ['-t', 'tmpfs', '-o', 'size=3m,mode=0700', 'nimbra-full-disk', dataDir]);
// Before the suite's own end removes the home: the service stopped, the
// mount gone.
process.prependListener('exit', () => {
    runReleased(['service', 'stop']);
    spawnSync('umount', ['-l', dataDir]);
});

const hookFile = join(home, '.claude', 'settings.json');
function deliver(event) {
    const groups = JSON.parse(readFileSync(hookFile, 'utf8')).hooks[event.hook_event_name];
    const [ours] = groups.map((group) => group.hooks[0]).filter((entry) => entry.command.includes('hook.mjs'));
    const done = spawnSync('/bin/sh', ['-c', ours.command], { env, input: JSON.stringify(event), encoding: 'utf8', timeout: 60_000, cwd: project });
    assert.equal(done.error, undefined, String(done.error));
    assert.deepEqual([done.status, done.stdout], [0, ''], done.stderr);
}

const spoolFolder = join(dataDir, 'host-adapters', 'ingress-spool');
const spoolNames = () => (existsSync(spoolFolder) ? readdirSync(spoolFolder) : []);


// Fills the disk to its last byte: a write of one byte more fails.
function fill(path) {
    const fd = openSync(path, 'w');
    try {
        for (const size of [65536, 4096, 1]) {
            const chunk = Buffer.alloc(size, 'x');
            try {
                for (;;) writeSync(fd, chunk);
            } catch (error) {
                if (error.code !== 'ENOSPC') throw error;
            }
        }
    } finally {
        closeSync(fd);
    }
}

test('a full data disk: the events the hooks cannot keep are counted and marked by gaps once it takes writes again, none recorded', async () => {
    const done = runReleased(['setup', '--local-only', '--host', 'claude-code', '--json']);
    assert.equal(done.status, 0, done.stderr + done.stdout);
    const event = { session_id: 'full-disk', transcript_path: null, cwd: project };
    deliver({ ...event, session_id: 'before-full', hook_event_name: 'UserPromptSubmit', prompt: 'before the disk filled' });
    // The hooks take the service to be stalled, so that what they deliver
    // goes to the spool at once.
    writeFileSync(join(dataDir, 'host-adapters', 'stalled.json'), JSON.stringify({ version: 1, until: Date.now() + 20_000 }));
    const filler = join(dataDir, 'filler');
    fill(filler);
    deliver({ ...event, hook_event_name: 'UserPromptSubmit', prompt: 'said on a full disk' });
    deliver({ ...event, hook_event_name: 'PostToolUse', tool_name: 'Bash', tool_use_id: 'use-full', tool_input: { command: 'make' },
        tool_response: { stdout: 'ok' } });
    deliver({ ...event, hook_event_name: 'Stop', last_assistant_message: 'answered on a full disk' });
    const notes = spoolNames();
    assert.equal(notes.filter((name) => name.startsWith('lost-')).length, 3, notes.join(' '));
    assert.deepEqual(notes.filter((name) => !name.startsWith('lost-')), [], notes.join(' '));
    // The service's drain meets the full disk too and keeps the notes; with
    // room again, the next round counts them.
    rmSync(filler);
    await eventually(() => spoolNames().length === 0, 'the notes taken', 60_000);
    const status = JSON.parse(runReleased(['status', '--json']).stdout);
    assert.equal(status.ingressLosses?.count, 4, JSON.stringify(status));
    writeFileSync(join(dataDir, 'host-adapters', 'stalled.json'), JSON.stringify({ version: 1, until: Date.now() - 1 }));
    deliver({ ...event, hook_event_name: 'UserPromptSubmit', prompt: 'said with room again' });
    const { client, call } = await localClient(sdk, released, env, dataDir);
    try {
        const { works, pages } = await observed(call, 'claude-code');
        const page = pages[works.findIndex((work) => work.sessionId === 'full-disk')];
        assert.deepEqual(page.observations.map((o) => `${o.kind} ${o.details?.reason ?? o.content?.excerpt}`),
            ['gap not-kept', 'gap not-kept', 'gap not-kept', 'gap not-kept', 'message said with room again']);
        assert.equal(JSON.stringify(pages).includes('said on a full disk'), false);
    } finally {
        await client.close();
    }
});

await run();
