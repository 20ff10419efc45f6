// The catch-up of the transcripts whose Stops were queued while the service
// did not answer (the notes of hook-stop.cjs), run apart from every hook: a
// detached node process on this file, with the hook's own arguments, that a
// hook starts (startCatchUp) when it queued such a Stop or when it reached
// the service while notes are left. It waits until the stall marker no
// longer holds hooks off the service, has the ingress queue drained, makes
// the passes (catchUpStalled) and removes the marker once no note is left;
// a service that still does not answer is tried again a stall's skip later.
// So a stalled session's last turn is archived without another hook, and no
// hook the person waits on makes a pass of another session. Its failures
// go to the adapters' log; the whole run is bounded.
'use strict';
const {
    closeSync, constants, fsyncSync, linkSync, lstatSync, openSync, readdirSync, readFileSync, renameSync, unlinkSync, writeSync,
} = require('node:fs');
const { join } = require('node:path');

const { checkedArguments } = require('./data-directory.cjs');
const {
    clearStalled, HostChannel, logFailure, ownFolder, privateFiles, readSmallJson, stallOf, stallSkipMs,
} = require('./host-channel.cjs');

// The whole run: a long stall's tries and the passes.
const runBoundMs = 10 * 60_000;
// How often the marker is read again while it holds.
const markerPollMs = 250;
// How long the passes may take once the service answers.
const passesBoundMs = 20_000;
// The pause before the passes start again when a note is left (another
// adapter held its transcript, or more were left than one round takes).
const againMs = 1000;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One round: the queue drained, then the passes. 'done' when no note is
// left, 'left' when some is, 'stalled' when the service did not answer in
// time; throws when the channel failed otherwise.
async function catchUpRound(target, dataDirectory) {
    const channel = new HostChannel(target, { restart: false, direct: true });
    try {
        // What the stalled hooks queued is recorded first.
        await channel.call('history.drainIngress', {});
        const { catchUpStalled } = require('./hook-stop.cjs');
        const done = await within(catchUpStalled(dataDirectory, channel), passesBoundMs);
        if (channel.timedOut) return 'stalled';
        if (channel.missedAnswer) throw new Error(`the service closed the connection (${channel.endedBecause ?? 'closed'})`);
        return done ? 'done' : 'left';
    } catch (error) {
        if (channel.timedOut) return 'stalled';
        throw error;
    } finally {
        channel.leave();
    }
}

const noteFolder = (dataDirectory) => join(dataDirectory, 'host-adapters', 'catch-up');
const runningFile = (dataDirectory) => join(dataDirectory, 'host-adapters', 'catching-up.json');

// Whether a note is left for a catch-up pass.
function notesLeft(dataDirectory) {
    const st = lstatSync(noteFolder(dataDirectory), { throwIfNoEntry: false });
    if (st === undefined || !ownFolder(st)) return false;
    return readdirSync(noteFolder(dataDirectory)).some((name) => /^[0-9a-f]{64}\.json$/.test(name));
}

// The start time of process pid (its 22nd field in /proc/<pid>/stat, clock
// ticks after boot), which tells it from a later process given the same pid;
// null when it cannot be read.
function startTimeOf(pid) {
    try {
        const text = readFileSync(`/proc/${pid}/stat`, 'latin1');
        return text.slice(text.lastIndexOf(')') + 2).split(' ')[19] ?? null;
    } catch {
        return null;
    }
}

// Whether the marker at path names a catch-up that runs, within its bound:
// its pid, and the start time noted with it (a pid given to another process
// since is not a catch-up that runs).
function markerHolds(path) {
    if (lstatSync(path, { throwIfNoEntry: false }) === undefined) return false;
    try {
        const { pid, start, until } = readSmallJson(path, 256);
        if (!Number.isSafeInteger(pid) || !Number.isSafeInteger(until) || until < Date.now()) return false;
        if (typeof start === 'string') return startTimeOf(pid) === start;
        process.kill(pid, 0);
        return true;
    } catch {
        return false;
    }
}

// Whether a catch-up started within its bound still runs.
const catchUpRunning = (dataDirectory) => markerHolds(runningFile(dataDirectory));

// Links a file holding text whole into place at path (folder's), so that no
// reader sees it half written: false when a file is there already.
function linkIntoPlace(folder, path, text) {
    const temporary = join(folder, `.nimbra-${require('node:crypto').randomBytes(8).toString('hex')}.tmp`);
    const { O_CREAT, O_EXCL, O_NOFOLLOW, O_WRONLY } = constants;
    const fd = openSync(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0o600);
    try {
        try {
            writeSync(fd, text);
            fsyncSync(fd);
        } finally {
            closeSync(fd);
        }
        linkSync(temporary, path);
        return true;
    } catch (error) {
        if (error.code === 'EEXIST') return false;
        throw error;
    } finally {
        unlinkSync(temporary);
    }
}

// Notes this process as the catch-up of dataDirectory, created exclusively:
// false when another catch-up runs (or took the note first). A note left by
// a catch-up that is gone is moved aside and removed, unless it turns out to
// be a fresh one another process put there meanwhile, which is put back.
function claimRunning(dataDirectory) {
    const { privateFolder } = privateFiles();
    const folder = privateFolder(dataDirectory, 'host-adapters');
    if (folder === null) return false;
    const text = JSON.stringify({ pid: process.pid, start: startTimeOf(process.pid), until: Date.now() + runBoundMs }) + '\n';
    for (let tries = 0; tries < 3; tries += 1) {
        if (linkIntoPlace(folder, runningFile(dataDirectory), text)) return true;
        if (catchUpRunning(dataDirectory)) return false;
        const aside = join(folder, `.nimbra-${require('node:crypto').randomBytes(8).toString('hex')}.tmp`);
        try {
            renameSync(runningFile(dataDirectory), aside);
        } catch {
            continue;
        }
        const fresh = markerHolds(aside);
        if (fresh) {
            try {
                linkSync(aside, runningFile(dataDirectory));
            } catch { /* another took the place: it runs */ }
        }
        unlinkSync(aside);
        if (fresh) return false;
    }
    return false;
}

// Starts the catch-up of target's data directory unless one runs already;
// best effort, like the log. The child is detached and holds none of the
// hook's standard streams: the host does not wait for it. It notes itself
// (claimRunning) and ends at once when another took the note first, so two
// hooks never run two.
function startCatchUp(target, dataDirectory) {
    try {
        if (catchUpRunning(dataDirectory)) return;
        const { spawn } = require('node:child_process');
        const args = [__filename, '--executable', target.executable,
            ...(target.config ? ['--config', target.config] : ['--data-dir', target.dataDirectory])];
        const child = spawn(process.execPath, args, { detached: true, stdio: 'ignore' });
        child.on('error', () => {});
        child.unref();
    } catch (error) {
        logFailure(dataDirectory, 'catch-up', `the catch-up of the queued Stops' transcripts could not start (${error.code ?? error.message})`);
    }
}

// promise, or false once ms passed.
function within(promise, ms) {
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(false), ms); });
    return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The catch-up run of this process's arguments.
async function main(argv) {
    const { target, dataDirectory, refused } = checkedArguments(argv);
    if (!target || refused) process.exit(0);
    const log = (message) => logFailure(dataDirectory, 'catch-up', message);
    try {
        if (!claimRunning(dataDirectory)) process.exit(0);
    } catch (error) {
        log(`the catch-up of the queued Stops' transcripts could not start (${error.code ?? error.message})`);
        process.exit(0);
    }
    const deadline = setTimeout(() => {
        log('the catch-up of the queued Stops\' transcripts ran out of time: the next hook starts it again');
        process.exit(0);
    }, runBoundMs);
    try {
        for (let stalled = false; ;) {
            // Hooks are held off the service for a while: so is this.
            while (stallOf(dataDirectory).until) await pause(markerPollMs);
            // Made meanwhile by another: the next hook, which has the queue
            // drained before its own requests, removes the marker.
            if (!notesLeft(dataDirectory)) break;
            const outcome = await catchUpRound(target, dataDirectory);
            if (outcome === 'done') {
                clearStalled(dataDirectory);
                break;
            }
            if (outcome === 'stalled' && !stalled) log('the service did not answer the catch-up of the queued Stops\' transcripts: it is tried again');
            stalled = outcome === 'stalled';
            await pause(stalled ? stallSkipMs : againMs);
        }
    } catch (error) {
        log(`the catch-up of the queued Stops' transcripts failed (${error.message}): the next hook starts it again`);
    } finally {
        clearTimeout(deadline);
        try {
            const noted = readSmallJson(runningFile(dataDirectory), 256);
            if (noted.pid === process.pid && noted.start === startTimeOf(process.pid)) unlinkSync(runningFile(dataDirectory));
        } catch { /* not there */ }
    }
    process.exit(0);
}

if (require.main === module) main(process.argv.slice(2));

module.exports = { catchUpRunning, notesLeft, startCatchUp, startTimeOf };
