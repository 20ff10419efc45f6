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
const { lstatSync, readdirSync, unlinkSync } = require('node:fs');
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

// Whether a catch-up started within its bound still runs (its pid and end
// time noted by the hook that started it).
function catchUpRunning(dataDirectory) {
    if (lstatSync(runningFile(dataDirectory), { throwIfNoEntry: false }) === undefined) return false;
    try {
        const { pid, until } = readSmallJson(runningFile(dataDirectory), 256);
        if (!Number.isSafeInteger(pid) || !Number.isSafeInteger(until) || until < Date.now()) return false;
        process.kill(pid, 0);
        return true;
    } catch {
        return false;
    }
}

// Starts the catch-up of target's data directory unless one runs already;
// best effort, like the log. The child is detached and holds none of the
// hook's standard streams: the host does not wait for it.
function startCatchUp(target, dataDirectory) {
    try {
        if (catchUpRunning(dataDirectory)) return;
        const { spawn } = require('node:child_process');
        const args = [__filename, '--executable', target.executable,
            ...(target.config ? ['--config', target.config] : ['--data-dir', target.dataDirectory])];
        const child = spawn(process.execPath, args, { detached: true, stdio: 'ignore' });
        child.on('error', () => {});
        child.unref();
        if (!Number.isSafeInteger(child.pid)) return;
        const { privateFolder, writePrivateFile } = privateFiles();
        if (privateFolder(dataDirectory, 'host-adapters') === null) return;
        writePrivateFile(runningFile(dataDirectory), JSON.stringify({ pid: child.pid, until: Date.now() + runBoundMs }) + '\n');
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
    // What a killed note's write left there goes first.
    try {
        const st = lstatSync(noteFolder(dataDirectory), { throwIfNoEntry: false });
        if (st !== undefined && ownFolder(st)) require('./transcript.cjs').removeLeftTemporaries(noteFolder(dataDirectory));
    } catch { /* best effort: the next note's write tries again */ }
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
            if (readSmallJson(runningFile(dataDirectory), 256).pid === process.pid) unlinkSync(runningFile(dataDirectory));
        } catch { /* not there */ }
    }
    process.exit(0);
}

if (require.main === module) main(process.argv.slice(2));

module.exports = { notesLeft, startCatchUp };
