// The observation hook of Claude Code and Codex: reads the host's event from
// standard input and records it in the work history over the host channel.
// A Stop's transcript pass (the assistant's answers; the messages of a
// session selected for the archive) is hook-stop.cjs, loaded by that event
// alone. It prints nothing and always exits 0. A service that does not
// answer within a few seconds is left alone: the run's observations are
// queued in the data directory's ingress queue for the service to record
// once it answers again (hook-delivery.cjs).
'use strict';
const { isAbsolute } = require('node:path');

const {
    boundedDetails,
    callBoundMs,
    contentOf,
    cutText,
    logFailure,
    stableId,
    textOrNull,
    titleUnits,
    wellFormed,
} = require('./channel.cjs');
const { clearStalled, markStalled, startHookChannel } = require('./host-channel.cjs');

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

// The Stop's transcript pass, loaded by that event alone.
const stopModule = () => require('./hook-stop.cjs');

// The run over the channel, whatever the service does; then its observations
// are queued instead.
const runBoundMs = callBoundMs + 1000;
// How far back from a transcript's end a prompt looks for the last answer.
const tailLimitBytes = 1024 * 1024;

const text = textOrNull;

// The git branch reader, loaded by the events that name the directory.
const gitBranchModule = () => require('./git-branch.cjs');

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

class HookRun {
    constructor(host, dataDirectory, channel, event) {
        this.host = host;
        this.dataDirectory = dataDirectory;
        this.event = event;
        this.sessionId = text(event.session_id);
        this.channel = channel;
        this.nimbraId = null;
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

    // What a prompt comes after, from the transcript's tail: {anchor, model},
    // anchor being the id of the transcript's last message, whichever its
    // role, and model the one the last answer ran with (null when none). Two
    // prompts the person sent come after different messages, whatever their
    // words: the first one's own line, or the line that tells its turn was
    // interrupted, lies between them. The same event run again (the queued
    // road) comes after the same one, as it is worked out once a run. anchor
    // is '' when there is none.
    previousMessage() {
        this.previous ??= this.readPrevious();
        return this.previous;
    }

    async readPrevious() {
        const path = text(this.event.transcript_path);
        const out = { anchor: '', model: null };
        if (!path || !isAbsolute(path)) return out;
        const { readLastLines, transcriptMessage } = transcriptModule();
        try {
            let anchored = false;
            for (const entry of readLastLines(path, tailLimitBytes).reverse()) {
                const message = transcriptMessage(this.host, entry);
                if (!message) continue;
                if (!anchored) {
                    out.anchor = message.id;
                    anchored = true;
                }
                if (message.role === 'assistant') {
                    out.model = message.model ?? null;
                    break;
                }
            }
        } catch { /* no transcript yet */ }
        return out;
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
        const previous = turn ? null : await this.previousMessage();
        const sourceId = stableId('prompt', this.sessionId, turn ?? `after:${previous.anchor}`, prompt);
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
}

// The run of event: a Stop's is a StopRun (hook-stop.cjs), which reads the
// transcript; the other events' need only this file.
function newRun(host, dataDirectory, channel, event) {
    const Run = event?.hook_event_name === 'Stop' ? stopModule().StopRun : HookRun;
    return new Run(host, dataDirectory, channel, event);
}

// Runs the hook of host over the channel started for it (see
// startHookChannel); never rejects and never prints. Once the last answer it
// waits for is in, it closes the channel's input and exits without waiting
// for the child, which ends on that. A service that did not answer in time
// is marked as stalled, and the hooks of the next 30 seconds do not wait on
// it: their observations, and those of the run that met the stall, are
// queued for it. A service the person stopped (paused) takes nothing: the
// event is dropped and the log says why.
async function runHook(host, started = startHookChannel(host)) {
    const { target, channel, stall, input: reading } = started;
    // A data directory the service would refuse gets nothing, not even the log.
    const dataDirectory = started.refused ? null : started.dataDirectory;
    let run = null;
    // The bound armed when the channel started, over the whole run.
    started.expire = () => {
        logFailure(dataDirectory, `${host} ${run?.event?.hook_event_name ?? '?'}`, 'the hook ran out of time: the event was given up');
        channel?.stop();
        process.exit(0);
    };
    try {
        if (!target) throw new Error('the hook was started with other arguments than --executable and --config or --data-dir');
        const input = await reading;
        let event;
        try {
            event = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(input));
        } catch {
            throw new Error('the hook input is not JSON in UTF-8');
        }
        if (event === null || typeof event !== 'object' || Array.isArray(event)) throw new Error('the hook input is not an object');
        run = newRun(host, dataDirectory, null, event);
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
                // After a stall: the transcripts whose Stops were queued are
                // caught up (the archive's copy of their turns), whichever
                // session this hook is of; the marker goes once none is left.
                if (stall?.present && dataDirectory && await caughtUp(dataDirectory, delivery)) clearStalled(dataDirectory);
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
        clearTimeout(started.deadline);
    }
    process.exit(0);
}

// Whether every transcript noted by a queued Stop was caught up, within the
// run's bound.
async function caughtUp(dataDirectory, delivery) {
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(false), runBoundMs); });
    try {
        return await Promise.race([stopModule().catchUpStalled(dataDirectory, delivery).catch(() => false), late]);
    } finally {
        clearTimeout(timer);
    }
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
// ingress queue in one call, in their order, each under a delivery id of its
// content: an observation the service took before it stalled is recognised
// when the queue is replayed. Every event queued, or not, is logged.
async function queueRun(online, target, why) {
    const { QueuedDelivery, queueObservations } = deliveryModule();
    const queued = newRun(online.host, online.dataDirectory, new QueuedDelivery(), online.event);
    queued.previous = online.previous;
    await queued.run();
    const observations = queued.channel.observations;
    if (observations.length === 0) return;
    const outcome = await queueObservations(target, observations.map((observation) => ({ deliveryId: stableId('delivery', observation), observation })));
    for (const answer of outcome.answers)
        for (const id of answer?.dropped ?? []) queued.log(`the ingress queue is full: its oldest delivery ${id} was cancelled and left a gap in its work`);
    if (outcome.error) {
        const fate = outcome.paused ? 'dropped' : 'lost';
        queued.log(`${why}, and ${observations.length - outcome.done} observations could not be queued (${outcome.error}): ${fate}`);
        return;
    }
    queued.log(`${why}: ${observations.length} observations are queued for it`);
}

module.exports = {
    codexOutcome,
    runHook,
    newRun,
    HookRun,
};
