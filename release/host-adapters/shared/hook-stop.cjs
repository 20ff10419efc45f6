// The Stop of the observation hook (hook.cjs): reads what the transcript
// gained since the last pass (the assistant's answers; the messages of a
// session selected for the archive) under the transcript's lock, and moves
// the session's source cursor with the position the pass ended at. Loaded by
// that event alone.
'use strict';
const { lstatSync, readdirSync, statSync, unlinkSync } = require('node:fs');
const { isAbsolute, join } = require('node:path');

const { boundedDetails, contentOf, cutText, sha256, stableId, textOrNull, wellFormed } = require('./channel.cjs');
const { HookRun } = require('./hook-run.cjs');
const { ownFolder, readSmallJson } = require('./host-channel.cjs');

// The transcript reader, loaded while the service answers the pass's first
// requests.
const transcriptModule = () => require('./transcript.cjs');

// A transcript pass starts no new batch after this long from the run's
// start, so that it ends, its position written, within the run's bound.
const passBoundMs = 2500;
// A Stop of a session selected for the archive waits at most this long (from
// the run's start) for the host to write the turn's last lines.
const answerWaitBoundMs = 3500;
// How often that wait looks at the transcript's size.
const answerPollMs = 25;
// How often a Stop asks again for a transcript another adapter's pass holds.
const lockRetryMs = 50;

const text = textOrNull;

// Whether the file at path grows past size before the time until (a
// millisecond time); false once that time has come, or when it is gone.
async function grownPast(path, size, until) {
    for (;;) {
        try {
            if (statSync(path).size > size) return true;
        } catch {
            return false;
        }
        if (Date.now() >= until) return false;
        await new Promise((resolve) => setTimeout(resolve, Math.min(answerPollMs, Math.max(until - Date.now(), 1))));
    }
}

class StopRun extends HookRun {
    constructor(host, dataDirectory, channel, event) {
        super(host, dataDirectory, channel, event);
        this.passDeadline = Date.now() + passBoundMs;
        // How long a Stop waits for the transcript to hold its answer.
        this.answerDeadline = Date.now() + answerWaitBoundMs;
    }

    run() {
        return this.stop();
    }

    async stop() {
        if (this.channel.queued) return this.queuedStop();
        const transcript = text(this.event.transcript_path);
        const said = this.event.last_assistant_message;
        const answer = typeof said === 'string' && wellFormed(said) && said.trim() !== '' ? said : null;
        if (!transcript || !isAbsolute(transcript)) {
            // No transcript to read: the answer the event carries, under the
            // current identity as the other events are.
            this.where().catch(() => {});
            if (answer) await this.observeAnswer(answer, null);
            return this.turnEnded(null);
        }
        try {
            let pass = await this.transcriptPass(transcript, answer);
            // Another adapter's pass (a stalled session's catch-up, as a rule)
            // holds the transcript for a moment: this one reads on from where
            // that one ends, within the pass's bound.
            while (pass === null && this.heldElsewhere && Date.now() < this.passDeadline) {
                await new Promise((resolve) => setTimeout(resolve, lockRetryMs));
                pass = await this.transcriptPass(transcript, answer);
            }
            if (pass === null && this.heldElsewhere) this.log('the transcript is being read by another adapter: this pass is left to it');
            if (pass?.identity === false) return this.log('no local identity: nothing recorded');
            const last = pass?.last ?? null;
            if (pass?.unread && answer) await this.observeAnswer(answer, last);
            // The turn's end went with the position's write, or is sent
            // behind it and the lock's release (the three answered in order);
            // the position file copies what the service kept meanwhile.
            const done = await Promise.allSettled([pass?.kept, pass?.ended ? null : this.turnEnded(last)]);
            const failed = done.find((outcome) => outcome.status === 'rejected');
            if (failed) throw failed.reason;
        } finally {
            await this.released;
        }
    }

    // A Stop while the service does not answer: the answers the transcript
    // gained since the last pass and the turn's end are queued, under the
    // ids the pass gives them, so that the pass that reads them later when
    // the service answers again records nothing twice. The position stays
    // where it was (the archive's copy is that later pass's); only an answer
    // taken from the event is noted in it (queued), so that its line, read by
    // a later Stop of either road, is not recorded again. Without a position
    // yet, one that no service cursor matches (seq -1) keeps that note.
    async queuedStop() {
        const transcript = text(this.event.transcript_path);
        const said = this.event.last_assistant_message;
        const answer = typeof said === 'string' && wellFormed(said) && said.trim() !== '' ? said : null;
        if (!transcript || !isAbsolute(transcript)) {
            if (answer) await this.observeAnswer(answer, null);
            return this.turnEnded(null);
        }
        const { hostTime, readNewLines, readPosition, transcriptMessage, writePosition } = transcriptModule();
        const key = sha256().update(`${this.host}\0${transcript}`).digest('hex');
        const position = this.dataDirectory ? readPosition(this.dataDirectory, key) : null;
        let read;
        try {
            read = readNewLines(transcript, position?.offset ?? 0, { skipping: position?.skipping ?? false });
        } catch (error) {
            this.log(`the transcript cannot be read (${error.code ?? error.message})`);
            if (answer) await this.observeAnswer(answer, null);
            return this.turnEnded(null);
        }
        this.noteCatchUp(key, transcript);
        const continued = position !== null && read.start === position.offset;
        let last = continued ? position.last : null;
        const early = continued ? position.early : null;
        const saids = new Set(continued && position.said ? [position.said] : []);
        const queued = position?.queued ?? [];
        for (const entry of read.entries) {
            const message = transcriptMessage(this.host, entry);
            if (!message) continue;
            last = message.id;
            if (message.role !== 'assistant' || message.text === '' || !wellFormed(message.text)) continue;
            const saying = stableId('said', message.text.trim());
            saids.add(saying);
            if (saying === early || queued.includes(saying)) continue;
            const occurredAt = hostTime(entry.value.timestamp);
            await this.call('history.observe', this.observation(
                `answer:${cutText(message.id, 400)}`, 'message',
                { kind: 'model-report', messageId: cutText(message.id, 512) },
                { content: contentOf(message.text), ...(occurredAt ? { occurredAt } : {}) }));
        }
        const answered = answer === null ? null : stableId('said', answer.trim());
        if (answered !== null && !saids.has(answered) && answered !== early && !queued.includes(answered)) {
            await this.observeAnswer(answer, last);
            if (this.dataDirectory) {
                try {
                    const kept = position ?? { seq: -1, offset: 0, last: null, skipping: false, said: null, early: null };
                    writePosition(this.dataDirectory, key, { ...kept, queued: [...queued, answered] });
                } catch (error) {
                    this.log(`the transcript position cannot be written (${error.code ?? error.message})`);
                }
            }
        }
        return this.turnEnded(last);
    }

    // Notes that the transcript at path has a pass to catch up once the
    // service answers again (catchUpStalled): the archive's copy of the turns
    // queued meanwhile, which the session itself may never make (its last
    // turn has no later Stop).
    noteCatchUp(key, path) {
        if (!this.dataDirectory) return;
        try {
            transcriptModule().writeState(this.dataDirectory, ['host-adapters', 'catch-up'], `${key}.json`,
                { version: 1, host: this.host, sessionId: this.sessionId, transcript: path, cwd: text(this.event.cwd) });
            this.notedCatchUp = true;
        } catch (error) {
            this.log(`the transcript's later pass cannot be noted (${error.code ?? error.message})`);
        }
    }

    // The catch-up pass of a noted transcript: what it gained since the last
    // pass, read and archived as a Stop's pass does, without a turn's end
    // (the queued Stops recorded theirs). True once nothing is left for it to
    // do; false when another adapter holds the transcript (the note stays).
    async catchUp() {
        this.catchingUp = true;
        try {
            const pass = await this.transcriptPass(text(this.event.transcript_path), null);
            if (pass === null && this.heldElsewhere) this.log('the transcript is being read by another adapter: its catch-up is left to the next');
            if (pass === null) return false;
            await pass.kept;
            return true;
        } finally {
            await this.released;
        }
    }

    // The answer a Stop event carries, under an id of its own.
    observeAnswer(answer, last) {
        return this.call('history.observe', this.answerObservation(answer, last));
    }

    answerObservation(answer, last) {
        const sourceId = stableId('answer', this.sessionId, text(this.event.turn_id) ?? last ?? '', answer);
        return this.observation(sourceId, 'message', { kind: 'model-report' }, { content: contentOf(answer) });
    }

    async turnEnded(last) {
        await this.call('history.observe', await this.turnEnd(last));
    }

    // The observation of the turn's end after the message last.
    async turnEnd(last) {
        const turn = text(this.event.turn_id);
        const sourceId = stableId('stop', this.sessionId, turn ?? last ?? '');
        return this.observation(sourceId, 'session', { kind: 'host-event' }, {
            title: 'Turn ended',
            details: boundedDetails({ event: 'Stop', ...(turn ? { turnId: turn } : {}), ...(await this.where()) }),
        });
    }

    // Reads the transcript's new lines under its lock and moves the source
    // cursor, keeping the position with it; answers {last, kept, ended} with
    // the id of the last message read (or null) and, when the position
    // changed, the promise of its write (the service's, then the file's copy),
    // which records the turn's end as well (ended), {last: null,
    // unread: true} when the transcript cannot be read, {identity: false}
    // when there is no local identity, or null when another adapter holds it.
    // answer is the one the Stop event carries: the host may write its line
    // only after the hook started. For a session selected for the archive the
    // pass waits, bounded, until the transcript holds it, so that the turn's
    // messages are archived now (a session's last turn has no later pass);
    // otherwise, or when the wait runs out, it is recorded from the event, and
    // its line, read by a later pass, is not recorded a second time (the
    // position keeps it).
    async transcriptPass(path, answer) {
        // The settings, the lock and the cursor with the position the service
        // keeps go out together, before the identity is known: the lock's
        // answer names the identity it is held for, and the service answers
        // in order, so the cursor is read under the lock (and left unused
        // without it). The settings go first, while node's digest loads.
        const settings = this.call('archive.settings', {});
        settings.catch(() => {});
        const key = sha256().update(`${this.host}\0${path}`).digest('hex');
        const session = { host: this.host, sessionId: this.sessionId };
        const locking = this.call('archive.transcript.acquire', { key });
        let reads = Promise.all([settings, this.call('history.sourceCursor', { ...session, seq: 0, key })]);
        reads.catch(() => {});
        // What the pass reads locally is loaded while the service answers.
        const { readNewLines, readPosition, positionFolder, positionOf, positionParams, writePosition } = transcriptModule();
        this.where().catch(() => {});
        // A service of an earlier release (a release switch the running
        // service postponed) wants the identity named and keeps no position:
        // the pass then names it, and keeps the position in its file alone.
        let earlier = false;
        let locked;
        try {
            locked = await locking;
        } catch (error) {
            if (error.code === 'local_work_identity_required') return { identity: false };
            if (error.code !== 'local_archive_transcript_lock_invalid') throw error;
            earlier = true;
            const identity = await this.call('history.identity', {});
            if (!identity?.id) return { identity: false };
            locked = await this.call('archive.transcript.acquire', { nimbraId: identity.id, key });
            if (locked) locked.nimbraId = identity.id;
            reads = Promise.all([settings, this.call('history.sourceCursor', { nimbraId: identity.id, ...session, seq: 0 })]);
            reads.catch(() => {});
        }
        this.heldElsewhere = !locked?.acquired;
        if (this.heldElsewhere) return null;
        this.nimbraId = locked.nimbraId;
        const cursorKey = { nimbraId: this.nimbraId, ...session };
        let kept;
        // The turn's end went with the position's write.
        let ended = false;
        try {
            const [archive, found] = await reads;
            if (!earlier && found.nimbraId !== this.nimbraId) {
                this.log('the local identity changed during the transcript pass: it is left to the next one');
                return null;
            }
            const cursor = found.nextSeq;
            const selected = archive?.settings?.enabled === true &&
                (archive.settings.sessions ?? []).some((s) => s.host === this.host && s.sessionId === this.sessionId);
            // The service's position when it has one for the cursor, else the
            // file's (an older adapter's). The notes of answers the queued
            // road took from events are in the file, whatever the cursor; a
            // file older than the service's position (left by a pass stopped
            // after the service kept its own) has nothing the service lacks.
            const served = found.position ? positionOf(found.position) : null;
            const file = this.dataDirectory ? readPosition(this.dataDirectory, key) : null;
            const position = served?.seq === cursor ? served : file?.seq === cursor ? file : null;
            const fileNotes = file && !(served && file.seq >= 0 && file.seq < served.seq) ? file.queued : [];
            const from = position ? position.offset : 0;
            let read;
            try {
                read = readNewLines(path, from, { skipping: position?.skipping ?? false });
            } catch (error) {
                this.log(`the transcript cannot be read (${error.code ?? error.message})`);
                return { last: null, unread: true };
            }
            const start = read.start;
            // A pass that finds nothing new ends the turn the last one read.
            // said: the newest answer read from the transcript; early: one
            // recorded from an event whose line was not read yet.
            const continued = start === from && position;
            const state = {
                last: continued ? position.last : null,
                said: continued ? position.said : null,
                early: continued ? position.early : null,
                // Answers a stalled Stop queued from its event: kept whatever
                // the cursor, until their lines are read.
                queued: new Set([...new Set([...(served?.queued ?? []), ...fileNotes])].slice(-32)),
            };
            const queuedBefore = state.queued.size;
            const answered = answer === null ? null : stableId('said', answer.trim());
            let end = from;
            let skipping = position?.skipping ?? false;
            for (;;) {
                if (read.skipped > 0) this.log(`${read.skipped} transcript lines are not JSON objects in UTF-8: left out`);
                if (read.skipping) this.log('a transcript line longer than 8 MiB: the next pass goes on skipping it');
                const cut = await this.takeLines(read.entries, selected, state);
                if (cut !== null) {
                    end = cut;
                    skipping = false;
                    break;
                }
                end = read.end;
                skipping = read.skipping;
                if (!selected || answered === null || state.said === answered || skipping) break;
                if (!(await grownPast(path, end, this.answerDeadline))) break;
                try {
                    read = readNewLines(path, end);
                } catch (error) {
                    this.log(`the transcript cannot be read on (${error.code ?? error.message})`);
                    break;
                }
                // A file that shrank meanwhile is the next pass's.
                if (read.start !== end) break;
            }
            if (selected && answered !== null && state.said !== answered && !skipping)
                this.log('the transcript does not hold the answer of the turn yet: its messages are archived by the next pass');
            // Not known to a position an older adapter wrote (said undefined):
            // its pass may have read the answer, which is then left to it.
            // Otherwise recorded with the position that notes it, in one write.
            let noted = null;
            if (answered !== null && state.said !== undefined && answered !== state.said && answered !== state.early &&
                !state.queued.has(answered)) {
                noted = this.answerObservation(answer, state.last);
                state.early = answered;
            }
            const { last, said, early } = state;
            const queued = [...state.queued];
            const moved = end > start || start !== from;
            if (moved || noted || said !== (position?.said ?? null) || early !== (position?.early ?? null) ||
                queued.length !== queuedBefore) {
                // One write of the service keeps the position with the
                // cursor; a pass that read nothing keeps the cursor's number:
                // only the answer it recorded is new.
                const next = { offset: end, last, skipping, said, early, queued };
                if (earlier) {
                    // The answer, the cursor, then the position's file, durably.
                    if (noted) await this.call('history.observe', noted);
                    const seq = moved ? (await this.call('history.advanceSourceCursor', { ...cursorKey, seq: cursor })).nextSeq : cursor;
                    if (this.dataDirectory) writePosition(this.dataDirectory, key, { ...next, seq });
                    return { last };
                }
                // The answer taken from the event and the turn's end go in
                // the same write.
                const params = {
                    ...cursorKey, seq: cursor, position: positionParams(key, next),
                    observations: [...(noted ? [noted] : []), ...(this.catchingUp ? [] : [await this.turnEnd(last)])],
                };
                ended = true;
                const storing = this.call(moved ? 'history.advanceSourceCursor' : 'history.keepSourcePosition', params);
                // The copy's folder is made and checked while the service
                // writes (once the lock's release and the turn's end went
                // out), the copy written once the service has kept the position.
                let folder;
                const copyFailed = (error) =>
                    this.log(`the transcript position's copy cannot be written (${error.code ?? error.message})`);
                const prepare = () => {
                    if (folder !== undefined) return;
                    folder = null;
                    try {
                        folder = this.dataDirectory ? positionFolder(this.dataDirectory) : null;
                    } catch (error) {
                        copyFailed(error);
                    }
                };
                setImmediate(prepare);
                kept = storing.then(({ nextSeq: seq }) => {
                    prepare();
                    try {
                        if (folder) writePosition(this.dataDirectory, key, { ...next, seq }, { durable: false, folder });
                    } catch (error) {
                        copyFailed(error);
                    }
                });
                kept.catch(() => {});
            }
            return { last, kept, ended };
        } finally {
            // Not waited for here: it goes out right behind the position's
            // write, the turn's end behind it, and the Stop waits for all.
            this.released = this.call('archive.transcript.release', { nimbraId: this.nimbraId, key }).catch(() => {});
        }
    }

    // Records the messages of entries (lines read from the transcript) and
    // archives them when the session is selected, updating state {last,
    // said, early, queued} (see transcriptPass). The calls go out in batches, each
    // batch together (the service answers in order); past the pass's time the
    // rest is left for the next pass, so a slow service still moves the
    // position on: answers the offset after the last line taken then, else null.
    async takeLines(entries, selected, state) {
        const { hostTime, transcriptMessage } = transcriptModule();
        const batch = 20;
        let sent = [];
        for (let at = 0; at < entries.length; at += 1) {
            const message = transcriptMessage(this.host, entries[at]);
            if (!message) continue;
            if (sent.length >= batch) {
                await Promise.all(sent);
                sent = [];
                if (Date.now() > this.passDeadline) {
                    this.log('the transcript pass ran out of time: the rest is left for the next one');
                    return entries[at - 1].end;
                }
            }
            state.last = message.id;
            if (selected) sent.push(this.capture(message));
            if (message.role !== 'assistant' || message.text === '' || !wellFormed(message.text)) continue;
            const saying = stableId('said', message.text.trim());
            const recorded = saying === state.early;
            state.said = saying;
            if (recorded) {
                state.early = null;
                continue;
            }
            if (state.queued.delete(saying)) continue;
            const occurredAt = hostTime(entries[at].value.timestamp);
            sent.push(this.call('history.observe', this.observation(
                `answer:${cutText(message.id, 400)}`, 'message',
                { kind: 'model-report', messageId: cutText(message.id, 512) },
                { content: contentOf(message.text), ...(occurredAt ? { occurredAt } : {}) })));
        }
        await Promise.all(sent);
        return null;
    }

    async capture(message) {
        try {
            const result = await this.call('archive.captureMessage', {
                nimbraId: this.nimbraId, host: this.host, sessionId: this.sessionId,
                messageId: cutText(message.id, 512), message: message.message,
            });
            if (result?.captured === false && result.reason !== 'not-selected')
                this.log(`a transcript message was not archived (${result.reason})`);
        } catch (error) {
            this.log(`a transcript message was not archived (${error.message})`);
        }
    }
}

// How many noted transcripts one catch-up makes passes of at most, and for
// how long it starts new ones: the rest is left to the next.
const catchUpLimit = 8;
const catchUpBoundMs = 3000;
const noteLimitBytes = 16 * 1024;

// The catch-up passes of the transcripts whose Stops were queued while the
// service did not answer (noteCatchUp), run by the catch-up process
// (catch-up.cjs) once the service answers, over its channel, behind the
// queue's drain: each note is removed once its pass is done. Resolves to
// true when no note is left.
async function catchUpStalled(dataDirectory, channel) {
    const folder = join(dataDirectory, 'host-adapters', 'catch-up');
    const st = lstatSync(folder, { throwIfNoEntry: false });
    if (st === undefined) return true;
    if (!ownFolder(st)) return true;
    const names = readdirSync(folder).filter((name) => /^[0-9a-f]{64}\.json$/.test(name));
    const started = Date.now();
    let left = names.length;
    for (const name of names.slice(0, catchUpLimit)) {
        if (Date.now() - started > catchUpBoundMs) break;
        const path = join(folder, name);
        let note;
        try {
            note = readSmallJson(path, noteLimitBytes);
        } catch {
            note = null;
        }
        const usable = note && ['claude-code', 'codex'].includes(note.host) && text(note.sessionId) &&
            typeof note.transcript === 'string' && isAbsolute(note.transcript);
        let done = !usable;
        if (usable) {
            const event = { hook_event_name: 'Stop', session_id: note.sessionId, transcript_path: note.transcript,
                ...(text(note.cwd) ? { cwd: note.cwd } : {}) };
            const run = new StopRun(note.host, dataDirectory, channel, event);
            try {
                done = await run.catchUp();
            } catch (error) {
                // Not tried again: a pass that fails on every try must not
                // keep every later hook on this road.
                run.log(`the transcript's later pass failed (${error.code ?? error.message}): its session's next Stop reads it`);
                done = true;
            }
        }
        if (!done) continue;
        try {
            unlinkSync(path);
        } catch { /* removed meanwhile */ }
        left -= 1;
    }
    return left === 0;
}

module.exports = { StopRun, catchUpStalled };
