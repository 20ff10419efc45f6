// One event of the observation hook of Claude Code and Codex: the
// observations a prompt or a tool use makes, sent over whichever road the
// run takes (hook.cjs: the host channel, or the ingress queue). A Stop's
// run (hook-stop.cjs) is this with the transcript's pass.
'use strict';
const { isAbsolute } = require('node:path');

const { boundedDetails, contentOf, cutText, logFailure, sha256, stableId, textOrNull, titleUnits, wellFormed } = require('./channel.cjs');

// The transcript reader, loaded by the events that read a transcript.
const transcriptModule = () => require('./transcript.cjs');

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
    // is '' when there is none. late: the answers of the turn before, in
    // their order ({id, text, end, timestamp}: what follows its prompt, whose
    // words are prompt).
    previousMessage() {
        this.previous ??= this.readPrevious();
        return this.previous;
    }

    async readPrevious() {
        const path = text(this.event.transcript_path);
        const out = { anchor: '', model: null, late: [] };
        if (!path || !isAbsolute(path)) return out;
        const { readLastLines, transcriptMessage } = transcriptModule();
        try {
            let anchored = false;
            // The turn before begins with its prompt, a user message of
            // words (a tool's result is a user message without them): its
            // answers are those after it.
            let inTurn = true;
            let modelled = false;
            for (const entry of readLastLines(path, tailLimitBytes).reverse()) {
                const message = transcriptMessage(this.host, entry);
                if (!message) continue;
                if (!anchored) {
                    out.anchor = message.id;
                    anchored = true;
                }
                if (inTurn && message.role === 'user' && message.text !== '') {
                    inTurn = false;
                    out.prompt = message.text;
                }
                if (message.role !== 'assistant') continue;
                if (inTurn && message.text !== '' && wellFormed(message.text))
                    out.late.unshift({ id: message.id, text: message.text, end: entry.end, timestamp: entry.value.timestamp });
                if (!modelled) {
                    out.model = message.model ?? null;
                    modelled = true;
                }
                if (!inTurn) break;
            }
        } catch { /* no transcript yet */ }
        return out;
    }

    // The answers of the turn before that no Stop's pass has recorded (its
    // Stop was lost, dropped or is yet to come): past the position the last
    // pass kept, and neither taken from a Stop's event nor noted by a queued
    // one. Recorded before this prompt, under the ids a pass gives them, so
    // that they are read in their own turn and a later pass records nothing
    // twice.
    lateAnswers(previous) {
        // A transcript that holds this prompt already: what follows it is its own turn.
        if (previous.late.length === 0 || previous.prompt === this.event.prompt) return [];
        const { hostTime, readPosition } = transcriptModule();
        const path = text(this.event.transcript_path);
        const key = sha256().update(`${this.host}\0${path}`).digest('hex');
        const position = this.dataDirectory ? readPosition(this.dataDirectory, key) : null;
        const out = [];
        for (const answer of previous.late) {
            if (position && answer.end <= position.offset) continue;
            const saying = stableId('said', answer.text.trim());
            if (position && (saying === position.early || position.queued.includes(saying))) continue;
            const occurredAt = hostTime(answer.timestamp);
            out.push(this.observation(`answer:${cutText(answer.id, 400)}`, 'message',
                { kind: 'model-report', messageId: cutText(answer.id, 512) },
                { content: contentOf(answer.text), ...(occurredAt ? { occurredAt } : {}) }));
        }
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
        const late = previous ? this.lateAnswers(previous) : [];
        // The environment travels with the prompt, which records it as the
        // version in force: one write of the service fewer than on its own.
        await Promise.all([
            begun,
            ...late.map((answer) => this.call('history.observe', answer)),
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

module.exports = { codexOutcome, HookRun };
