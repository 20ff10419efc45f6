// The OpenCode observer: maps the host's session, message and part events
// onto the work history and, for sessions selected for the archive, hands
// each message over as soon as it is complete. It runs inside the host's
// process and keeps one host-channel connection per process; nothing it does
// may throw into the host. The host calls its event hook without waiting and
// may exit as soon as a turn goes idle, so the work of each event is queued
// when the event arrives and the dispose hook, which the host awaits before
// it exits, waits for that queue.
import { isAbsolute } from 'node:path';

import {
    adapterOptions,
    boundedDetails,
    contentOf,
    cutText,
    dataDirectoryOf,
    logFailure,
    sharedChannel,
    stableId,
    textOrNull,
    titleUnits,
    wellFormed,
} from './channel.cjs';
import { gitBranch } from './git-branch.cjs';

const host = 'opencode';
// Kept per session: the parts of a turn wait at most this many messages.
const messagesKept = 200;
// How long the host's dispose waits for the queued work.
const drainBoundMs = 10_000;
// The outcome of a tool use as the host gives it: an error state fails; a
// completed one with the exit status of its command (the shell's
// metadata.exit) succeeds only with 0, and one whose status is no number
// says nothing; any other completed use succeeds.
function toolOutcome(state) {
    if (state.status === 'error') return 'failure';
    const metadata = state.metadata;
    if (metadata === null || typeof metadata !== 'object' || !('exit' in metadata)) return 'success';
    if (!Number.isInteger(metadata.exit)) return null;
    return metadata.exit === 0 ? 'success' : 'failure';
}

// The titles OpenCode gives a session before it has one of its own.
const placeholderTitle = /^(New session|Child session)( - .*)?$/;

const text = textOrNull;

// The fingerprint of a message as it would be archived.
const fingerprint = (info, parts) => JSON.stringify([info, parts]);

class Observer {
    constructor(target, client) {
        this.target = target;
        this.client = client;
        this.dataDirectory = dataDirectoryOf(target);
        this.channel = sharedChannel(target);
        this.queue = Promise.resolve();
        this.nimbraId = null;
        this.sessions = new Map();
    }

    log(message) {
        logFailure(this.dataDirectory, host, message);
    }

    // Runs work after everything queued before it; a failure is logged.
    enqueue(work) {
        this.queue = this.queue.then(work).catch((error) => this.log(error.message));
        return this.queue;
    }

    // Resolves once everything queued so far is done, or after the bound.
    drain() {
        let timer;
        const bound = new Promise((resolve) => { timer = setTimeout(resolve, drainBoundMs); });
        return Promise.race([this.queue, bound]).finally(() => clearTimeout(timer));
    }

    session(id) {
        let session = this.sessions.get(id);
        if (!session) {
            session = {
                begun: false, messages: new Map(), sent: new Set(), archived: new Map(), backfilled: false,
                model: null, modelShown: false, directory: null, version: null, title: null, lastAssistant: null,
            };
            this.sessions.set(id, session);
        }
        return session;
    }

    async identity() {
        if (!this.nimbraId) this.nimbraId = (await this.channel.call('history.identity', {}))?.id ?? null;
        return this.nimbraId;
    }

    async begin(sessionId, session) {
        if (!(await this.identity())) return false;
        if (!session.begun) {
            await this.channel.call('history.beginCapture', { nimbraId: this.nimbraId, host, sessionId });
            session.begun = true;
        }
        return true;
    }

    // The environment facts of the session as far as they are known: the
    // host's version and the model the person's message names (an older
    // host names it only on the answer).
    facts(session) {
        const facts = { host, platform: process.platform, architecture: process.arch };
        if (session.version) facts.hostVersion = session.version;
        if (session.model) facts.selectedModel = session.model;
        return facts;
    }

    async observe(sessionId, session, sourceId, kind, source, extra) {
        const observation = { nimbraId: this.nimbraId, host, sessionId, sourceId, kind, source, ...extra };
        const sent = JSON.stringify(observation);
        if (session.sent.has(sent)) return;
        await this.channel.call('history.observe', observation);
        if (session.sent.size >= 4096) session.sent.clear();
        session.sent.add(sent);
    }

    // The working directory and branch a turn ran in.
    where(session) {
        const out = {};
        if (session.directory) out.cwd = session.directory;
        const branch = session.directory && isAbsolute(session.directory) ? gitBranch(session.directory) : null;
        if (branch) out.gitBranch = branch;
        return out;
    }

    // One event of the host's bus: {type, properties}.
    handle(event) {
        const type = event?.type;
        const properties = event?.properties ?? {};
        if (type === 'session.created' || type === 'session.updated') {
            const info = properties.info;
            const id = text(info?.id);
            if (!id) return undefined;
            const session = this.session(id);
            if (text(info.directory)) session.directory = info.directory;
            if (text(info.version)) session.version = info.version;
            const title = text(info.title);
            return this.enqueue(async () => {
                if (!(await this.begin(id, session))) return;
                if (title && !placeholderTitle.test(title)) await this.title(id, session, title);
            });
        }
        if (type === 'message.updated') {
            const info = properties.info;
            const sessionId = text(info?.sessionID);
            const id = text(info?.id);
            if (!sessionId || !id) return undefined;
            const session = this.session(sessionId);
            const kept = session.messages.get(id) ?? { info, parts: new Map() };
            kept.info = info;
            this.keep(session, id, kept);
            // The model of the turn: the person's message names it; an older
            // host names it only on the assistant's message.
            const model = info.role === 'user' ? text(info.model?.modelID) : session.model ? null : text(info.modelID);
            if (model) session.model = model;
            if (info.role === 'user')
                return this.enqueue(async () => {
                    for (const part of kept.parts.values()) if (part.type === 'text') await this.prompt(sessionId, session, id, part);
                });
            if (info.role === 'assistant' && info.time?.completed !== undefined && info.time?.completed !== null) {
                session.lastAssistant = id;
                return this.enqueue(() => this.completed(sessionId, session, id));
            }
            return undefined;
        }
        if (type === 'message.part.updated') {
            const part = properties.part;
            const sessionId = text(part?.sessionID);
            const messageId = text(part?.messageID);
            const id = text(part?.id);
            if (!sessionId || !messageId || !id) return undefined;
            const session = this.session(sessionId);
            const kept = session.messages.get(messageId) ?? { info: null, parts: new Map() };
            kept.parts.set(id, part);
            this.keep(session, messageId, kept);
            if (part.type === 'tool' && (part.state?.status === 'completed' || part.state?.status === 'error'))
                return this.enqueue(() => this.tool(sessionId, session, part));
            if (part.type === 'text' && kept.info?.role === 'user')
                return this.enqueue(() => this.prompt(sessionId, session, messageId, part));
            if (part.type === 'text' && kept.info?.role === 'assistant' && part.time?.end !== undefined)
                return this.enqueue(() => this.answer(sessionId, session, messageId, part));
            return undefined;
        }
        if (type === 'session.idle') {
            const sessionId = text(properties.sessionID);
            if (!sessionId) return undefined;
            const session = this.session(sessionId);
            return this.enqueue(() => this.idle(sessionId, session));
        }
        return undefined;
    }

    keep(session, id, kept) {
        session.messages.delete(id);
        session.messages.set(id, kept);
        while (session.messages.size > messagesKept) session.messages.delete(session.messages.keys().next().value);
    }

    // The host's own title of the session: it titles the work.
    async title(sessionId, session, title) {
        if (session.title === title) return;
        await this.observe(sessionId, session, `session-title:${cutText(sessionId, 400)}`, 'session', { kind: 'host-event' }, {
            title: cutText(title, titleUnits),
            details: boundedDetails({ event: 'session-title' }),
        });
        session.title = title;
    }

    async prompt(sessionId, session, messageId, part) {
        if (typeof part.text !== 'string' || !wellFormed(part.text) || part.synthetic === true) return;
        if (!(await this.begin(sessionId, session))) return;
        await this.observe(sessionId, session, `part:${cutText(part.id, 400)}`, 'message',
            { kind: 'user-statement', messageId: cutText(messageId, 512), partId: cutText(part.id, 512) },
            { content: contentOf(part.text), details: boundedDetails({ event: 'message.part.updated', ...this.where(session) }),
                environment: this.facts(session) });
        session.modelShown = session.model !== null;
    }

    async answer(sessionId, session, messageId, part) {
        if (typeof part.text !== 'string' || part.text === '' || !wellFormed(part.text)) return;
        if (!(await this.begin(sessionId, session))) return;
        await this.observe(sessionId, session, `part:${cutText(part.id, 400)}`, 'message',
            { kind: 'model-report', messageId: cutText(messageId, 512), partId: cutText(part.id, 512) },
            { content: contentOf(part.text) });
    }

    async tool(sessionId, session, part) {
        if (!(await this.begin(sessionId, session))) return;
        const name = text(part.tool) ?? 'tool';
        const state = part.state;
        const outcome = toolOutcome(state);
        const details = { tool: name, ...(outcome ? { outcome } : {}), input: state.input ?? null };
        if (state.status === 'error') details.error = state.error ?? null;
        else details.response = state.output ?? null;
        // Keyed by the part: a provider that numbers its calls per response
        // gives two uses of one session the same call id.
        const source = { kind: 'tool-report', messageId: cutText(part.messageID, 512), partId: cutText(part.id, 512) };
        const callId = text(part.callID);
        if (callId) source.eventId = cutText(callId, 512);
        await this.observe(sessionId, session, `tool:${cutText(part.id, 400)}`, 'tool', source,
            { title: cutText(name, titleUnits), details: boundedDetails(details) });
    }

    // An assistant message is complete: its text, the end of the turn when it
    // asks for no more tools, and the archive.
    async completed(sessionId, session, id) {
        if (!(await this.begin(sessionId, session))) return;
        const kept = session.messages.get(id);
        if (!kept) return;
        if (session.model && !session.modelShown) {
            await this.channel.call('history.observeEnvironment', { nimbraId: this.nimbraId, host, sessionId, facts: this.facts(session) });
            session.modelShown = true;
        }
        for (const part of kept.parts.values()) if (part.type === 'text') await this.answer(sessionId, session, id, part);
        const finish = kept.info?.finish;
        if (typeof finish === 'string' && finish !== 'tool-calls') await this.turnEnded(sessionId, session, id);
        await this.archive(sessionId, session);
    }

    async turnEnded(sessionId, session, lastAssistant) {
        await this.observe(sessionId, session, stableId('idle', sessionId, lastAssistant ?? ''), 'session', { kind: 'host-event' }, {
            title: 'Turn ended',
            details: boundedDetails({ event: 'session.idle', ...(session.directory ? { cwd: session.directory } : {}) }),
        });
    }

    // The end of a turn: whatever came without a completed message is
    // recorded now, the session event, and the archive.
    async idle(sessionId, session) {
        if (!(await this.begin(sessionId, session))) return;
        for (const [id, { info, parts }] of session.messages) {
            if (info?.role === 'user')
                for (const part of parts.values()) if (part.type === 'text') await this.prompt(sessionId, session, id, part);
            if (info?.role === 'assistant') {
                session.lastAssistant ??= id;
                for (const part of parts.values()) if (part.type === 'text') await this.answer(sessionId, session, id, part);
            }
        }
        await this.turnEnded(sessionId, session, session.lastAssistant);
        await this.archive(sessionId, session);
    }

    // The messages of a selected session that the archive does not hold as
    // they are now. The first time in this process the host is asked for the
    // whole session, so that turns of other processes (or a session selected
    // after it began) are archived too.
    async archive(sessionId, session) {
        const settings = await this.channel.call('archive.settings', {});
        const selected = settings?.settings?.enabled === true &&
            (settings.settings.sessions ?? []).some((s) => s.host === host && s.sessionId === sessionId);
        if (!selected) return;
        const messages = new Map();
        if (!session.backfilled) {
            for (const { info, parts } of await this.hostMessages(sessionId)) {
                const id = text(info?.id);
                if (id) messages.set(id, { info, parts: Array.isArray(parts) ? parts : [] });
            }
            session.backfilled = true;
        }
        for (const [id, kept] of session.messages) if (kept.info) messages.set(id, { info: kept.info, parts: [...kept.parts.values()] });
        for (const [id, { info, parts }] of messages) {
            // An assistant message still being written is archived when it completes.
            if (info.role === 'assistant' && (info.time?.completed === undefined || info.time?.completed === null)) continue;
            const print = fingerprint(info, parts);
            if (session.archived.get(id) === print) continue;
            const result = await this.channel.call('archive.captureMessage', {
                nimbraId: this.nimbraId, host, sessionId, messageId: cutText(id, 512), message: info, parts,
            });
            if (result?.captured === false && result.reason !== 'not-selected')
                this.log(`a message was not archived (${result.reason})`);
            session.archived.set(id, print);
        }
    }

    // Every message of the session as the host keeps it: [{info, parts}].
    async hostMessages(sessionId) {
        try {
            const answer = await this.client?.session?.messages?.({ path: { id: sessionId } });
            return Array.isArray(answer?.data) ? answer.data : [];
        } catch (error) {
            this.log(`the session's messages could not be read (${error.message})`);
            return [];
        }
    }
}

// The hooks an OpenCode plugin answers with, for the plugin options the
// installation wrote ({executable, configPath} or {executable, dataDirectory})
// and the host's plugin input (its client reads a session's messages).
// Options without an executable and a configuration or data directory
// observe nothing.
export function openCodeHooks(options, input = {}) {
    const target = adapterOptions(options);
    if (!target) return {};
    let observer = null;
    return {
        event: async ({ event } = {}) => {
            try {
                observer ??= new Observer(target, input?.client);
                // The host's bus does not wait for the service: the work is
                // queued and done in order.
                observer.handle(event);
            } catch (error) {
                logFailure(dataDirectoryOf(target), host, error.message);
            }
        },
        // The host awaits this before it exits.
        dispose: async () => {
            try {
                await observer?.drain();
            } catch (error) {
                logFailure(dataDirectoryOf(target), host, error.message);
            }
        },
    };
}
