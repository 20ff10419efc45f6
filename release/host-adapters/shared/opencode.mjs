// The OpenCode observer: maps the host's session, message and part events
// onto the work history and, for sessions selected for the archive, hands the
// messages over at the end of each turn. It runs inside the host's process and
// keeps one host-channel connection per process; nothing it does may throw
// into the host.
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
} from './channel.mjs';

const host = 'opencode';
// Kept per session: the parts of a turn wait at most this many messages.
const messagesKept = 200;


const text = textOrNull;

class Observer {
    constructor(target) {
        this.target = target;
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

    session(id) {
        let session = this.sessions.get(id);
        if (!session) {
            session = { begun: false, messages: new Map(), sent: new Set(), changed: new Set(), model: null, directory: null };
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
            session.factsSent = null;
        }
        const facts = { host, platform: process.platform, architecture: process.arch };
        if (session.model) facts.actualModel = session.model;
        const factsText = JSON.stringify(facts);
        if (session.factsSent !== factsText) {
            await this.channel.call('history.observeEnvironment', { nimbraId: this.nimbraId, host, sessionId, facts });
            session.factsSent = factsText;
        }
        return true;
    }

    async observe(sessionId, session, sourceId, kind, source, extra) {
        const observation = { nimbraId: this.nimbraId, host, sessionId, sourceId, kind, source, ...extra };
        const sent = JSON.stringify(observation);
        if (session.sent.has(sent)) return;
        await this.channel.call('history.observe', observation);
        if (session.sent.size >= 4096) session.sent.clear();
        session.sent.add(sent);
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
            return this.enqueue(() => this.begin(id, session));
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
            if (text(info.modelID)) session.model = info.modelID;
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
            return undefined;
        }
        if (type === 'session.idle') {
            const sessionId = text(properties.sessionID);
            if (!sessionId) return undefined;
            return this.enqueue(() => this.idle(sessionId, this.session(sessionId)));
        }
        return undefined;
    }

    keep(session, id, kept) {
        session.messages.delete(id);
        session.messages.set(id, kept);
        session.changed.add(id);
        while (session.messages.size > messagesKept) {
            const oldest = session.messages.keys().next().value;
            session.messages.delete(oldest);
            session.changed.delete(oldest);
        }
    }

    async prompt(sessionId, session, messageId, part) {
        if (typeof part.text !== 'string' || !wellFormed(part.text) || part.synthetic === true) return;
        if (!(await this.begin(sessionId, session))) return;
        await this.observe(sessionId, session, `part:${cutText(part.id, 400)}`, 'message',
            { kind: 'user-statement', messageId: cutText(messageId, 512), partId: cutText(part.id, 512) },
            { content: contentOf(part.text) });
    }

    async tool(sessionId, session, part) {
        if (!(await this.begin(sessionId, session))) return;
        const name = text(part.tool) ?? 'tool';
        const state = part.state;
        const outcome = state.status === 'error' ? 'failure' : 'success';
        const details = { tool: name, outcome, input: state.input ?? null };
        if (outcome === 'failure') details.error = state.error ?? null;
        else details.response = state.output ?? null;
        const callId = text(part.callID) ?? part.id;
        await this.observe(sessionId, session, `tool:${cutText(callId, 400)}`, 'tool',
            { kind: 'tool-report', messageId: cutText(part.messageID, 512), partId: cutText(part.id, 512) },
            { title: cutText(name, titleUnits), details: boundedDetails(details) });
    }

    // The end of a turn: the assistant's text, the session event, and the
    // turn's messages for the archive when the session is selected.
    async idle(sessionId, session) {
        if (!(await this.begin(sessionId, session))) return;
        const changed = [...session.changed].filter((id) => session.messages.has(id));
        session.changed.clear();
        let last = null;
        for (const id of changed) {
            const { info, parts } = session.messages.get(id);
            last = id;
            // A prompt whose part came before its message's role is recorded now.
            if (info?.role === 'user')
                for (const part of parts.values()) if (part.type === 'text') await this.prompt(sessionId, session, id, part);
            if (info?.role !== 'assistant') continue;
            for (const part of parts.values()) {
                if (part.type !== 'text' || typeof part.text !== 'string' || part.text === '' || !wellFormed(part.text)) continue;
                await this.observe(sessionId, session, `part:${cutText(part.id, 400)}`, 'message',
                    { kind: 'model-report', messageId: cutText(id, 512), partId: cutText(part.id, 512) },
                    { content: contentOf(part.text) });
            }
        }
        await this.observe(sessionId, session, stableId('idle', sessionId, last ?? ''), 'session', { kind: 'host-event' }, {
            title: 'Turn ended',
            details: boundedDetails({ event: 'session.idle', ...(session.directory ? { cwd: session.directory } : {}) }),
        });
        const settings = await this.channel.call('archive.settings', {});
        const selected = settings?.settings?.enabled === true &&
            (settings.settings.sessions ?? []).some((s) => s.host === host && s.sessionId === sessionId);
        if (!selected) return;
        for (const id of changed) {
            const { info, parts } = session.messages.get(id) ?? {};
            if (!info) continue;
            const result = await this.channel.call('archive.captureMessage', {
                nimbraId: this.nimbraId, host, sessionId, messageId: cutText(id, 512),
                message: info, parts: [...parts.values()],
            });
            if (result?.captured === false && result.reason !== 'not-selected')
                this.log(`a message was not archived (${result.reason})`);
        }
    }
}

// The hooks an OpenCode plugin answers with, for the plugin options the
// installation wrote ({executable, configPath} or {executable, dataDirectory}).
// Options without an executable and a configuration or data directory
// observe nothing.
export function openCodeHooks(options) {
    const target = adapterOptions(options);
    if (!target) return {};
    let observer = null;
    return {
        event: async ({ event } = {}) => {
            try {
                observer ??= new Observer(target);
                // The host's bus does not wait for the service: the work is
                // queued and done in order.
                observer.handle(event);
            } catch (error) {
                logFailure(dataDirectoryOf(target), host, error.message);
            }
        },
    };
}
