// The DeepSeek Harness observer: reads the session log events the host
// broadcasts to its plugins ('session/event' with the session and one
// {type, seq, time, data} event) and records the person's messages, the tool
// results, the assistant's messages and the end of each turn; at the end of a
// turn the turn's messages of a session selected for the archive are handed
// over. One host-channel connection per host process; nothing it does may
// throw into the host.
import {
    adapterOptions,
    boundedDetails,
    contentOf,
    cutText,
    dataDirectoryOf,
    logFailure,
    sharedChannel,
    textOrNull,
    titleUnits,
    wellFormed,
} from './channel.cjs';

const host = 'deepseek-harness';
const pendingCalls = 500;


const text = textOrNull;

// The text parts of a message's content (a text or a list of parts).
function textOf(content) {
    if (typeof content === 'string') return content;
    if (!Array.isArray(content)) return '';
    return content.filter((part) => part?.type === 'text' && typeof part.text === 'string').map((part) => part.text).join('\n');
}

export class DeepSeekObserver {
    constructor(target) {
        this.target = target;
        this.dataDirectory = dataDirectoryOf(target);
        this.channel = sharedChannel(target);
        this.queue = Promise.resolve();
        this.sessions = new Map();
    }

    log(message) {
        logFailure(this.dataDirectory, host, message);
    }

    enqueue(work) {
        this.queue = this.queue.then(work).catch((error) => this.log(error.message));
        return this.queue;
    }

    session(id, cwd) {
        let session = this.sessions.get(id);
        if (!session) {
            session = { begun: false, calls: new Map(), turn: [], cwd: null };
            this.sessions.set(id, session);
        }
        if (cwd) session.cwd = cwd;
        return session;
    }

    async begin(sessionId, session) {
        if (session.begun) return;
        await this.channel.call('history.beginCapture', { host, sessionId });
        await this.channel.call('history.observeEnvironment', {
            host, sessionId, facts: { host, platform: process.platform, architecture: process.arch },
        });
        session.begun = true;
    }

    observe(sessionId, sourceId, kind, source, extra) {
        return this.channel.call('history.observe', { host, sessionId, sourceId, kind, source, ...extra });
    }

    // One broadcast of the host: the session and its new log event.
    handle(hostSession, event) {
        const sessionId = text(hostSession?.id) ?? text(hostSession?.header?.id);
        if (!sessionId || !event || typeof event.type !== 'string') return undefined;
        const session = this.session(sessionId, text(hostSession?.header?.cwd));
        const data = event.data ?? {};
        const seq = Number.isSafeInteger(event.seq) ? event.seq : null;
        switch (event.type) {
        case 'user/message': {
            if (data.source?.kind !== undefined && data.source.kind !== 'user') return undefined;
            const id = text(data.id) ?? (seq === null ? null : `seq-${seq}`);
            const said = textOf(data.content);
            if (!id || said === '' || !wellFormed(said)) return undefined;
            session.turn.push({ id, message: data, time: event.time });
            return this.enqueue(async () => {
                await this.begin(sessionId, session);
                await this.observe(sessionId, `message:${cutText(id, 400)}`, 'message',
                    { kind: 'user-statement', messageId: cutText(id, 512) }, { content: contentOf(said) });
            });
        }
        case 'assistant/message': {
            const message = data.message ?? {};
            const id = text(message.id) ?? (seq === null ? null : `seq-${seq}`);
            if (!id) return undefined;
            session.turn.push({ id, message, time: event.time });
            const said = textOf(message.content);
            if (said === '' || !wellFormed(said)) return undefined;
            return this.enqueue(async () => {
                await this.begin(sessionId, session);
                await this.observe(sessionId, `message:${cutText(id, 400)}`, 'message',
                    { kind: 'model-report', messageId: cutText(id, 512) }, { content: contentOf(said) });
            });
        }
        case 'tool/call': {
            const callId = text(data.callId);
            if (callId) session.calls.set(callId, { name: text(data.name) ?? 'tool', arguments: data.arguments });
            while (session.calls.size > pendingCalls) session.calls.delete(session.calls.keys().next().value);
            return undefined;
        }
        case 'tool/result': {
            const message = data.message ?? {};
            const callId = text(message.callId) ?? text(message.toolCallId) ?? text(data.callId);
            if (!callId) return undefined;
            const call = session.calls.get(callId) ?? { name: text(message.name) ?? 'tool', arguments: null };
            session.calls.delete(callId);
            const failed = message.isError === true || data.error !== undefined;
            const details = { tool: call.name, outcome: failed ? 'failure' : 'success', input: call.arguments ?? null };
            if (failed) details.error = data.error ?? textOf(message.content);
            else details.response = textOf(message.content);
            return this.enqueue(async () => {
                await this.begin(sessionId, session);
                await this.observe(sessionId, `tool:${cutText(callId, 400)}`, 'tool',
                    { kind: 'tool-report', eventId: cutText(callId, 512) },
                    { title: cutText(call.name, titleUnits), details: boundedDetails(details) });
            });
        }
        case 'turn/end': {
            const turn = Number.isSafeInteger(data.turn) ? data.turn : seq;
            const messages = session.turn.splice(0);
            return this.enqueue(async () => {
                await this.begin(sessionId, session);
                await this.observe(sessionId, `turn:${turn}`, 'session', { kind: 'host-event' }, {
                    title: 'Turn ended',
                    details: boundedDetails({
                        event: 'turn/end', turn, reason: text(data.reason?.kind) ?? null,
                        ...(session.cwd ? { cwd: session.cwd } : {}),
                    }),
                });
                await this.archive(sessionId, messages);
            });
        }
        default:
            return undefined;
        }
    }

    async archive(sessionId, messages) {
        if (messages.length === 0) return;
        const settings = await this.channel.call('archive.settings', {});
        const selected = settings?.settings?.enabled === true &&
            (settings.settings.sessions ?? []).some((s) => s.host === host && s.sessionId === sessionId);
        if (!selected) return;
        for (const { id, message, time } of messages) {
            const result = await this.channel.call('archive.captureMessage', {
                host, sessionId, messageId: cutText(id, 512),
                message: Number.isSafeInteger(time) ? { ...message, timestamp: time } : message,
            });
            if (result?.captured === false && result.reason !== 'not-selected')
                this.log(`a message was not archived (${result.reason})`);
        }
    }
}

// Mounts the observer on the host's context for the adapter's config
// ({executable, configPath} or {executable, dataDirectory}); a config without
// them observes nothing.
export function observeDeepSeekHarness(ctx, config) {
    const target = adapterOptions(config);
    if (!target || typeof ctx?.on !== 'function') return null;
    const observer = new DeepSeekObserver(target);
    ctx.on('session/event', (session, event) => {
        try {
            observer.handle(session, event);
        } catch (error) {
            observer.log(error.message);
        }
    });
    return observer;
}
