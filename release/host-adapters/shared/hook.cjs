// The observation hook of Claude Code and Codex: reads the host's event from
// standard input, records it in the work history over the host channel and,
// at a Stop, reads what the transcript gained since the last pass (the
// assistant's answers; the messages of a session selected for the archive).
// It prints nothing and always exits 0. A service that does not answer
// within a few seconds is left alone: the run's observations are queued in
// the data directory's ingress queue for the service to record once it
// answers again (hook-delivery.cjs).
'use strict';
const { statSync } = require('node:fs');
const { isAbsolute } = require('node:path');

const {
    boundedDetails,
    callBoundMs,
    contentOf,
    cutText,
    logFailure,
    sha256,
    stableId,
    textOrNull,
    titleUnits,
    wellFormed,
} = require('./channel.cjs');
const { clearStalled, markStalled, readStandardInput, startHookChannel } = require('./host-channel.cjs');

// The queued road, loaded when the service does not answer.
const deliveryModule = () => require('./hook-delivery.cjs');

// The road of a run's requests while the service answers: the host channel,
// with the ingress queue drained first after a stall, so that what the
// stalled hooks queued is recorded before this run's own observations.
class OnlineDelivery {
    // drainFirst: the stall marker was found, so hooks may have queued.
    constructor(channel, { drainFirst = false } = {}) {
        this.channel = channel;
        this.drainFirst = drainFirst;
        this.queued = false;
        this.drainFailure = null;
    }

    call(method, params) {
        if (this.drainFirst) {
            // Sent first: the service answers in order, so the drain is done
            // before this run's requests are handled.
            this.drainFirst = false;
            this.channel.call('history.drainIngress', {}).catch((error) => { this.drainFailure = error; });
        }
        return this.channel.call(method, params);
    }
}

// The transcript reader, loaded by the events that read a transcript.
const transcriptModule = () => require('./transcript.cjs');

// The run over the channel, whatever the service does; then its observations
// are queued instead.
const runBoundMs = callBoundMs + 1000;
// The whole hook, queuing included: well within the hosts' own 30 seconds.
const hookBoundMs = 20_000;
const passBoundMs = 2500;
// A Stop of a session selected for the archive waits at most this long (from
// the run's start) for the host to write the turn's last lines.
const answerWaitBoundMs = 3500;
// How often that wait looks at the transcript's size.
const answerPollMs = 25;
// How far back from a transcript's end a prompt looks for the last answer.
const tailLimitBytes = 1024 * 1024;

const text = textOrNull;

// The git branch reader, loaded by the events that name the directory.
const gitBranchModule = () => require('./git-branch.cjs');

// The host's own time of a transcript line (its "timestamp"), when it is a
// UTC time the service accepts; else undefined.
const timePattern = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?Z$/;
function hostTime(value) {
    const match = typeof value === 'string' ? timePattern.exec(value) : null;
    if (!match) return undefined;
    const [year, month, day, hours, minutes, seconds = 0] = match.slice(1).map((part) => (part === undefined ? 0 : Number(part)));
    const time = new Date(Date.UTC(year, month - 1, day, hours, minutes, seconds));
    const real = time.getUTCFullYear() === year && time.getUTCMonth() === month - 1 && time.getUTCDate() === day &&
        time.getUTCHours() === hours && time.getUTCMinutes() === minutes && time.getUTCSeconds() === seconds;
    return real ? value : undefined;
}

// What a Codex tool's response says of its outcome: an exit code, or an
// error (an MCP result's isError, an error member); an MCP tool's result
// without isError is a success, as MCP defines a result. null when
// it says neither (a shell command's response is its output alone).
function codexOutcome(response, tool = '') {
    if (response === null || typeof response !== 'object' || Array.isArray(response)) return null;
    for (const key of ['exit_code', 'exitCode'])
        if (Number.isInteger(response[key])) return response[key] === 0 ? 'success' : 'failure';
    if (typeof response.isError === 'boolean') return response.isError ? 'failure' : 'success';
    if (response.error !== undefined && response.error !== null && response.error !== false) return 'failure';
    if (tool.startsWith('mcp__') && Array.isArray(response.content)) return 'success';
    return null;
}

// What a host's transcript line is, read the way each host writes its file.
// Claude Code: {type: "user"|"assistant", uuid, message: {role, content}}.
// Codex: {type: "response_item", payload: {type: "message", role, content}}.
function transcriptMessage(host, entry) {
    const { value, text: line } = entry;
    if (host === 'codex') {
        const payload = value.payload;
        if (value.type !== 'response_item' || payload?.type !== 'message') return null;
        if (payload.role !== 'user' && payload.role !== 'assistant') return null;
        const id = typeof payload.id === 'string' && payload.id !== '' ? payload.id : stableId('line', line);
        return { id, role: payload.role, text: joinedText(payload.content), message: value };
    }
    if (value.type !== 'user' && value.type !== 'assistant') return null;
    const role = value.message?.role ?? value.type;
    const id = typeof value.uuid === 'string' && value.uuid !== '' ? value.uuid : stableId('line', line);
    // The model the host asked for, as its hook events name it.
    const model = text(value.requestedModel);
    return { id, role, text: joinedText(value.message?.content), message: value, ...(model ? { model } : {}) };
}

function joinedText(content) {
    if (typeof content === 'string') return content;
    if (!Array.isArray(content)) return '';
    return content
        .filter((part) => part && typeof part.text === 'string' && ['text', 'output_text', 'input_text'].includes(part.type))
        .map((part) => part.text)
        .join('\n');
}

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

class HookRun {
    constructor(host, dataDirectory, channel, event) {
        this.host = host;
        this.dataDirectory = dataDirectory;
        this.event = event;
        this.sessionId = text(event.session_id);
        this.channel = channel;
        this.nimbraId = null;
        // A transcript pass starts no new batch after this time, so that it
        // ends, its position written, within the run's bound.
        this.passDeadline = Date.now() + passBoundMs;
        // How long a Stop waits for the transcript to hold its answer.
        this.answerDeadline = Date.now() + answerWaitBoundMs;
    }

    log(message) {
        logFailure(this.dataDirectory, `${this.host} ${this.event.hook_event_name ?? '?'}`, message);
    }

    call(method, params) {
        return this.channel.call(method, params);
    }

    // An observation of this session; with the model the event names, it
    // carries the environment it was made in.
    observation(sourceId, kind, source, extra = {}) {
        const observation = { host: this.host, sessionId: this.sessionId, sourceId, kind, source, ...extra };
        if (this.nimbraId) observation.nimbraId = this.nimbraId;
        const model = text(this.event.model);
        if (model && !observation.environment) observation.environment = this.facts(model);
        return observation;
    }

    // The environment facts of the session: the host, the machine and the
    // model (null when the host has not named one).
    facts(model) {
        const facts = { host: this.host, platform: process.platform, architecture: process.arch };
        if (model) facts.selectedModel = model;
        return facts;
    }

    // The transcript's last assistant message: {id, model}, the id being what
    // a prompt comes after (the same prompt in a later turn comes after
    // another answer; the same event delivered again comes after the same
    // one, as the answer to this prompt is written only after its hook ran)
    // and the model the one before it ran with. id is '' when there is none.
    async previousAnswer() {
        const path = text(this.event.transcript_path);
        if (!path || !isAbsolute(path)) return { id: '', model: null };
        const { readLastLines } = transcriptModule();
        try {
            for (const entry of readLastLines(path, tailLimitBytes).reverse()) {
                const message = transcriptMessage(this.host, entry);
                if (message?.role === 'assistant') return { id: message.id, model: message.model ?? null };
            }
        } catch { /* no transcript yet */ }
        return { id: '', model: null };
    }

    // Worked out once a run: a Stop starts it while the service answers.
    where() {
        this.place ??= this.findWhere();
        return this.place;
    }

    async findWhere() {
        const cwd = text(this.event.cwd);
        const out = {};
        if (!cwd) return out;
        out.cwd = cwd;
        if (!isAbsolute(cwd)) return out;
        const { gitBranch } = gitBranchModule();
        const branch = gitBranch(cwd);
        if (branch) out.gitBranch = branch;
        return out;
    }

    // Only a Stop needs the identity (its transcript lock and cursor are the
    // identity's); the other events leave it to the service, which records
    // under the current one. The requests of one event go out together.
    async run() {
        switch (this.event.hook_event_name) {
        case 'UserPromptSubmit': return this.prompt();
        case 'PostToolUse': return this.tool(false);
        case 'PostToolUseFailure': return this.tool(true);
        case 'Stop': return this.stop();
        default: return undefined;
        }
    }

    async prompt() {
        const prompt = typeof this.event.prompt === 'string' && wellFormed(this.event.prompt) ? this.event.prompt : null;
        if (prompt === null) return this.log('a prompt without its text: not recorded');
        const session = { host: this.host, sessionId: this.sessionId };
        // Sent before the rest is worked out, so that the service writes it meanwhile.
        const begun = this.call('history.beginCapture', session);
        begun.catch(() => {});
        const turn = text(this.event.turn_id);
        // A host that names no model with the prompt (Claude Code names it
        // with the turn's later events) ran the turn before with the model
        // its transcript names.
        const previous = turn ? null : await this.previousAnswer();
        const sourceId = stableId('prompt', this.sessionId, turn ?? `after:${previous.id}`, prompt);
        const where = await this.where();
        // The environment travels with the prompt, which records it as the
        // version in force: one write of the service fewer than on its own.
        await Promise.all([
            begun,
            this.call('history.observe', this.observation(sourceId, 'message', { kind: 'user-statement' }, {
                content: contentOf(prompt),
                details: boundedDetails({ event: 'UserPromptSubmit', ...(turn ? { turnId: turn } : {}), ...where }),
                environment: this.facts(text(this.event.model) ?? previous?.model ?? null),
            })),
        ]);
    }

    async tool(failed) {
        const name = text(this.event.tool_name) ?? 'tool';
        const useId = text(this.event.tool_use_id);
        const error = this.event.error;
        // Claude Code tells a failed use by its event; Codex only in the
        // response, when that holds an exit code or an error: otherwise the
        // outcome is left out rather than guessed.
        let outcome = failed || (error !== undefined && error !== null) ? 'failure' : 'success';
        if (outcome === 'success' && this.host === 'codex') outcome = codexOutcome(this.event.tool_response, name);
        const details = { tool: name, ...(outcome ? { outcome } : {}), input: this.event.tool_input ?? null };
        if (failed || (error !== undefined && error !== null)) details.error = error ?? null;
        if (this.event.tool_response !== undefined) details.response = this.event.tool_response;
        if (this.event.is_interrupt === true) details.interrupted = true;
        const sourceId = useId ? `tool:${cutText(useId, 400)}` : stableId('tool', this.sessionId, name, this.event.tool_input, outcome);
        const source = { kind: 'tool-report' };
        if (useId) source.eventId = cutText(useId, 512);
        await this.call('history.observe', this.observation(sourceId, 'tool', source, {
            title: cutText(name, titleUnits),
            details: boundedDetails(details),
        }));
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
            const pass = await this.transcriptPass(transcript, answer);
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
        const { readNewLines, readPosition, writePosition } = transcriptModule();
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
        if (!locked?.acquired) {
            this.log('the transcript is being read by another adapter: this pass is left to it');
            return null;
        }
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
                    observations: [...(noted ? [noted] : []), await this.turnEnd(last)],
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

// Runs the hook of host over the channel started for it (see
// startHookChannel); never rejects and never prints. Once the last answer it
// waits for is in, it closes the channel's input and exits without waiting
// for the child, which ends on that. A service that did not answer in time
// is marked as stalled, and the hooks of the next 30 seconds do not wait on
// it: their observations, and those of the run that met the stall, are
// queued for it. A service the person stopped (paused) takes nothing: the
// event is dropped and the log says why.
async function runHook(host, { target, channel, dataDirectory, stall, input: reading } = startHookChannel()) {
    let run = null;
    const deadline = setTimeout(() => {
        logFailure(dataDirectory, `${host} ${run?.event?.hook_event_name ?? '?'}`, 'the hook ran out of time: the event was given up');
        channel?.stop();
        process.exit(0);
    }, hookBoundMs);
    try {
        if (!target) throw new Error('the hook was started with other arguments than --executable and --config or --data-dir');
        const input = await (reading ?? readStandardInput());
        let event;
        try {
            event = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(input));
        } catch {
            throw new Error('the hook input is not JSON in UTF-8');
        }
        if (event === null || typeof event !== 'object' || Array.isArray(event)) throw new Error('the hook input is not an object');
        run = new HookRun(host, dataDirectory, null, event);
        if (!run.sessionId) throw new Error('the event names no session');
        let why = null;
        if (stall?.until) {
            why = `the service stopped answering lately (hooks do not wait on it until ${new Date(stall.until).toISOString()})`;
        } else {
            const delivery = new OnlineDelivery(channel, { drainFirst: stall?.present === true });
            run.channel = delivery;
            if (await withinBound(run.run(), runBoundMs) === 'late' || channel.timedOut) {
                why = 'the service did not answer in time';
                channel.stop();
                if (dataDirectory) markStalled(dataDirectory);
            } else {
                if (delivery.drainFailure) run.log(`the queued observations were not recorded yet (${delivery.drainFailure.message})`);
                if (stall?.present && dataDirectory) clearStalled(dataDirectory);
            }
        }
        if (why) await queueRun(run, target, why);
    } catch (error) {
        if (channel?.timedOut && run?.sessionId) {
            channel.stop();
            if (dataDirectory) markStalled(dataDirectory);
            try {
                await queueRun(run, target, 'the service did not answer in time');
            } catch (failure) {
                logFailure(dataDirectory, `${host} ${run.event.hook_event_name ?? '?'}`, failure.message);
            }
        } else {
            logFailure(dataDirectory, `${host} ${run?.event?.hook_event_name ?? '?'}`, error.message);
        }
    } finally {
        channel?.leave();
        clearTimeout(deadline);
    }
    process.exit(0);
}

// 'done' once promise resolves, 'late' when it has not within ms; its
// rejection passes through.
async function withinBound(promise, ms) {
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), ms); });
    promise.catch(() => {});
    try {
        return await Promise.race([promise.then(() => 'done'), late]);
    } finally {
        clearTimeout(timer);
    }
}

// Runs the event again on the queued road and hands its observations to the
// ingress queue, one after another in their order, each under a delivery id
// of its content: an observation the service took before it stalled is
// recognised when the queue is replayed. Every event queued, or not, is logged.
async function queueRun(online, target, why) {
    const { QueuedDelivery, queueObservation } = deliveryModule();
    const queued = new HookRun(online.host, online.dataDirectory, new QueuedDelivery(), online.event);
    await queued.run();
    const observations = queued.channel.observations;
    let done = 0;
    for (const observation of observations) {
        const answer = await queueObservation(target, stableId('delivery', observation), observation);
        if (answer.error) {
            const fate = answer.paused ? 'dropped' : 'lost';
            queued.log(`${why}, and ${observations.length - done} observations could not be queued (${answer.error}): ${fate}`);
            return;
        }
        for (const id of answer.result?.dropped ?? []) queued.log(`the ingress queue is full: its oldest delivery ${id} was dropped`);
        done += 1;
    }
    if (done > 0) queued.log(`${why}: ${done} observations are queued for it`);
}

module.exports = {
    hostTime,
    codexOutcome,
    runHook,
    HookRun,
};
