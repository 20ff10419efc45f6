// A scripted model behind an OpenAI-compatible chat-completions endpoint on
// loopback that plays the real-host suite's script (scripted_model.mjs), for
// GitHub Copilot CLI's COPILOT_PROVIDER_BASE_URL: POST <base>/chat/completions
// answers the script's step for the conversation, streamed as the endpoint's
// server-sent events when asked. A request that is not the host's
// conversation (no tools offered, or a prompt the script does not know) gets a
// short text, so the host's side requests never consume a step.
import { chatEvents, messageText } from './scripted_chat_model.mjs';
import { enablesFamily, nimbraToolUse, scriptedStep, sendJSON, startModel, toolNamed } from './scripted_model.mjs';

// The answer ({ text } or { tool: { name, arguments } }) to a chat request.
export function completionsAnswer(script, body) {
    const messages = Array.isArray(body?.messages) ? body.messages : [];
    const offered = (body?.tools ?? []).map((t) => t?.function?.name).filter((n) => typeof n === 'string');
    const prompts = messages.map((m, index) => ({ index, role: m?.role, text: messageText(m) }))
        .filter((m) => m.role === 'user' && m.text !== '');
    // A reply that only enabled a Nimbra family plays no step.
    const enables = (m) => (m?.tool_calls ?? []).length > 0 && m.tool_calls.every((c) => enablesFamily(c.function?.name));
    let after = -1;
    const step = offered.length === 0 ? null
        : scriptedStep(script, prompts, (index) => {
            after = index;
            return messages.slice(index + 1).filter((m) => m?.role === 'assistant' && !enables(m)).length;
        }, messages);
    if (!step) return { text: 'ok' };
    if (step.text !== undefined) return { text: step.text };
    if (step.shell !== undefined)
        return { tool: { name: toolNamed(offered, 'bash'), arguments: { command: step.shell, description: 'Run the command' } } };
    const use = nimbraToolUse(offered, step, messages.slice(after + 1).some((m) => m?.role === 'assistant' && enables(m)));
    return { tool: { name: use.name, arguments: use.input } };
}

// Starts the model for script, logging to logFile (see startModel); its url
// is the base a provider is given, ending in /v1.
export async function startCompletionsModel(script, logFile, { model = 'scripted-model' } = {}) {
    let serial = 0;
    const started = await startModel(logFile, ({ method, path, body }, response) => {
        const route = path.split('?')[0];
        if (method === 'GET' && route.endsWith('/models'))
            return sendJSON(response, 200, { object: 'list', data: [{ id: model, object: 'model', owned_by: 'nimbra-tests' }] });
        if (method !== 'POST' || !route.endsWith('/chat/completions'))
            return sendJSON(response, 404, { error: { type: 'not_found', message: `no ${method} ${route}` } });
        const answer = completionsAnswer(script, body);
        serial += 1;
        if (body?.stream !== true) {
            const message = answer.tool
                ? { role: 'assistant', content: null, tool_calls: [{ id: `call_${serial}`, type: 'function',
                    function: { name: answer.tool.name, arguments: JSON.stringify(answer.tool.arguments) } }] }
                : { role: 'assistant', content: answer.text };
            return sendJSON(response, 200, { id: `chatcmpl-${serial}`, object: 'chat.completion', model,
                choices: [{ index: 0, message, finish_reason: answer.tool ? 'tool_calls' : 'stop' }],
                usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } });
        }
        response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'close' });
        for (const event of chatEvents(answer, model, serial)) response.write(event);
        response.end();
    });
    return { ...started, url: `${started.url}/v1`, model };
}
