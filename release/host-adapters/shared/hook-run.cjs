// One event of the observation hook of Claude Code and Codex: the
// observations a prompt or a tool use makes, sent over whichever road the
// run takes (hook.cjs: the host channel, or the ingress queue). A Stop's
// run (hook-stop.cjs) is this with the transcript's pass.
'use strict';
const { isAbsolute } = require('node:path');

const { boundedDetails, contentOf, cutText, logFailure, stableId, textOrNull, titleUnits, wellFormed } = require('./channel.cjs');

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

module.exports = { codexOutcome, HookRun };
