// A scripted model of the OpenAI Responses API on loopback, for a Codex
// [model_providers.*] entry with base_url (wire_api "responses"): POST
// <base>/responses answers the script's step for the conversation as
// server-sent events. A request that is not the host's conversation (no tools
// offered, or a prompt the script does not know) gets a short text, so the
// host's side requests never consume a step.
//
// Run alone: node scripted_responses_model.mjs <script.json> <log.jsonl>
// prints {"url": ...} and serves until it is ended.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

import { enablesFamily, nimbraToolUse, scriptedStep, sendEvents, sendJSON, startModel, toolNamed } from './scripted_model.mjs';

const textOf = (content) => typeof content === 'string' ? content
    : Array.isArray(content) ? content.filter((p) => typeof p?.text === 'string').map((p) => p.text).join('\n') : '';
const isReply = (item) => item?.type === 'function_call' || item?.type === 'custom_tool_call' ||
    item?.type === 'local_shell_call' || (item?.type === 'message' && item.role === 'assistant');

// The host's shell tool, and its arguments for command.
function shellCall(offered, command) {
    if (offered.includes('exec_command')) return { name: 'exec_command', arguments: { cmd: command } };
    if (offered.includes('shell_command')) return { name: 'shell_command', arguments: { command } };
    return { name: toolNamed(offered, 'shell'), arguments: { command: ['bash', '-lc', command] } };
}

// A tool offered inside a namespace (how Codex offers an MCP server's
// tools): { namespace, name }, or null.
function namespaced(tools, wanted) {
    for (const group of tools ?? [])
        if (group?.type === 'namespace' && (group.tools ?? []).some((t) => t?.name === wanted))
            return { namespace: group.name, name: wanted };
    return null;
}

// The output item of the reply to a Responses request.
export function responsesItem(script, body) {
    const input = Array.isArray(body?.input) ? body.input : [];
    const offered = (body?.tools ?? []).map((t) => t.name).filter((n) => typeof n === 'string');
    const prompts = input.map((item, index) => ({ index, role: item?.role, type: item?.type, text: textOf(item?.content) }))
        .filter((m) => m.type === 'message' && m.role === 'user' && m.text !== '');
    // A use that enabled a Nimbra family plays no step.
    const enabling = (item) => item?.type === 'function_call' && enablesFamily(item.name);
    let after = -1;
    const step = offered.length === 0 ? null
        : scriptedStep(script, prompts, (index) => {
            after = index;
            return input.slice(index + 1).filter((item) => isReply(item) && !enabling(item)).length;
        }, input);
    const message = (text) => ({ type: 'message', id: `msg_${randomUUID().replaceAll('-', '')}`, role: 'assistant',
        status: 'completed', content: [{ type: 'output_text', text, annotations: [] }] });
    if (!step) return message('ok');
    if (step.text !== undefined) return message(step.text);
    let call;
    if (step.shell !== undefined) {
        call = shellCall(offered, step.shell);
    } else {
        const inside = (body.tools ?? []).filter((g) => g?.type === 'namespace').flatMap((g) => (g.tools ?? []).map((t) => t?.name));
        const use = nimbraToolUse([...offered, ...inside.filter((n) => typeof n === 'string')], step,
            input.slice(after + 1).some(enabling));
        call = { ...namespaced(body.tools, use.name) ?? { name: use.name }, arguments: use.input };
    }
    return { type: 'function_call', id: `fc_${randomUUID().replaceAll('-', '')}`, call_id: `call_${randomUUID().replaceAll('-', '')}`,
        ...call, arguments: JSON.stringify(call.arguments), status: 'completed' };
}

// Starts the model for script, logging to logFile (see startModel).
export function startResponsesModel(script, logFile) {
    return startModel(logFile, ({ method, path, body }, response) => {
        const route = path.split('?')[0];
        if (method === 'GET' && route.endsWith('/models')) return sendJSON(response, 200, { object: 'list', data: [], models: [] });
        if (method !== 'POST' || !route.endsWith('/responses'))
            return sendJSON(response, 404, { error: { type: 'not_found', message: `no ${method} ${route}` } });
        const item = responsesItem(script, body);
        const id = `resp_${randomUUID().replaceAll('-', '')}`;
        const usage = { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 5,
            output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15 };
        const events = [['response.created', { type: 'response.created', response: { id, status: 'in_progress', output: [] } }],
            ['response.output_item.added', { type: 'response.output_item.added', output_index: 0, item }]];
        if (item.type === 'message')
            events.push(['response.output_text.delta', { type: 'response.output_text.delta', item_id: item.id, output_index: 0,
                content_index: 0, delta: item.content[0].text }]);
        events.push(['response.output_item.done', { type: 'response.output_item.done', output_index: 0, item }],
            ['response.completed', { type: 'response.completed', response: { id, status: 'completed', output: [item], usage } }]);
        return sendEvents(response, events);
    });
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
    const model = await startResponsesModel(JSON.parse(readFileSync(process.argv[2], 'utf8')), process.argv[3]);
    console.log(JSON.stringify({ url: model.url }));
}
