// A scripted model of the Anthropic Messages API on loopback, for Claude
// Code's ANTHROPIC_BASE_URL: POST /v1/messages answers the script's step for
// the conversation (streamed as server-sent events when asked), and
// count_tokens a fixed count, or the one the caller computes. A request from
// the host that is not its conversation (no tools offered, or a prompt the
// script does not know) gets a short text, so the host's side requests never
// consume a step.
//
// Run alone: node scripted_messages_model.mjs <script.json> <log.jsonl>
// prints {"url": ...} and serves until it is ended.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

import { enablesFamily, nimbraToolUse, scriptedStep, sendEvents, sendJSON, startModel, toolNamed } from './scripted_model.mjs';

const textOf = (content) => typeof content === 'string' ? content
    : Array.isArray(content) ? content.filter((b) => b?.type === 'text').map((b) => b.text).join('\n') : '';

// A reply that only searched the host's tools or enabled a Nimbra family
// plays no step.
const isToolSearch = (message) => Array.isArray(message.content) && message.content.length > 0 &&
    message.content.every((b) => b?.type === 'tool_use' && (b.name === 'ToolSearch' || enablesFamily(b.name)));
const enabledFamily = (message) => Array.isArray(message.content) &&
    message.content.some((b) => b?.type === 'tool_use' && enablesFamily(b.name));

// The full name of a tool the request lists as deferred (its name in a text),
// ending with `__` and tool; null when it lists none.
function deferredName(body, tool) {
    const match = new RegExp(`\\bmcp__[A-Za-z0-9_-]+?__${tool}\\b`).exec(JSON.stringify(body));
    return match ? match[0] : null;
}

// The content blocks and stop reason of the reply to a Messages request.
export function messagesReply(script, body) {
    const messages = Array.isArray(body?.messages) ? body.messages : [];
    const offered = (body?.tools ?? []).map((t) => t.name);
    const prompts = messages.map((m, index) => ({ index, role: m.role, text: textOf(m.content) }))
        .filter((m) => m.role === 'user' && m.text !== '');
    let after = -1;
    const step = offered.length === 0 ? null
        : scriptedStep(script, prompts, (index) => {
            after = index;
            return messages.slice(index + 1).filter((m) => m.role === 'assistant' && !isToolSearch(m)).length;
        }, messages);
    if (!step) return { content: [{ type: 'text', text: 'ok' }], stopReason: 'end_turn' };
    // A step with hold (a function answering a promise) is answered once that
    // promise resolves: the host waits on its model meanwhile.
    const held = step.hold ? { hold: step.hold } : {};
    if (step.text !== undefined) return { content: [{ type: 'text', text: step.text }], stopReason: 'end_turn', ...held };
    const use = (name, input) => ({ content: [{ type: 'tool_use', id: `toolu_${randomUUID().replaceAll('-', '')}`, name, input }],
        stopReason: 'tool_use', ...held });
    if (step.shell !== undefined) return use(toolNamed(offered, 'Bash'), { command: step.shell, description: 'Run the command' });
    const deferred = deferredName(body, step.tool);
    if (deferred && !offered.includes(deferred) && offered.includes('ToolSearch'))
        return use('ToolSearch', { query: `select:${deferred}`, max_results: 1 });
    const chosen = nimbraToolUse(offered, step, messages.slice(after + 1).some((m) => m.role === 'assistant' && enabledFamily(m)));
    return use(chosen.name, chosen.input);
}

function streamed(model, { content, stopReason }) {
    const id = `msg_${randomUUID().replaceAll('-', '')}`;
    const events = [['message_start', { type: 'message_start', message: {
        id, type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null,
        usage: { input_tokens: 10, output_tokens: 1 } } }]];
    content.forEach((block, index) => {
        if (block.type === 'text') {
            events.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }]);
            events.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: block.text } }]);
        } else {
            events.push(['content_block_start', { type: 'content_block_start', index,
                content_block: { type: 'tool_use', id: block.id, name: block.name, input: {} } }]);
            events.push(['content_block_delta', { type: 'content_block_delta', index,
                delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } }]);
        }
        events.push(['content_block_stop', { type: 'content_block_stop', index }]);
    });
    events.push(['message_delta', { type: 'message_delta', delta: { stop_reason: stopReason, stop_sequence: null },
        usage: { output_tokens: 5 } }]);
    events.push(['message_stop', { type: 'message_stop' }]);
    return { id, events };
}

// Starts the model for script, logging to logFile (see startModel).
// count_tokens answers countTokens(body), by default 10.
export function startMessagesModel(script, logFile, { countTokens = () => 10 } = {}) {
    return startModel(logFile, ({ method, path, body }, response) => {
        const route = path.split('?')[0];
        if (method === 'POST' && route.endsWith('/messages/count_tokens'))
            return sendJSON(response, 200, { input_tokens: countTokens(body) });
        if (method !== 'POST' || !route.endsWith('/messages'))
            return sendJSON(response, 404, { type: 'error', error: { type: 'not_found_error', message: `no ${method} ${route}` } });
        const model = body?.model ?? 'scripted';
        const reply = messagesReply(script, body);
        const send = () => {
            // A held answer the host stopped waiting for goes nowhere.
            if (response.destroyed || response.socket?.destroyed) return;
            const { id, events } = streamed(model, reply);
            if (body?.stream === true) return sendEvents(response, events);
            return sendJSON(response, 200, { id, type: 'message', role: 'assistant', model, content: reply.content,
                stop_reason: reply.stopReason, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 5 } });
        };
        if (!reply.hold) return send();
        Promise.resolve(reply.hold()).then(send).catch(() => response.destroy());
    });
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
    const model = await startMessagesModel(JSON.parse(readFileSync(process.argv[2], 'utf8')), process.argv[3]);
    console.log(JSON.stringify({ url: model.url }));
}
