// A scripted model behind an OpenAI-compatible chat-completions endpoint on
// loopback, for the real hosts that reach a custom provider through one
// (OpenCode's `@ai-sdk/openai-compatible`). Every answer streams as the
// endpoint's server-sent events. The script is a function of the request
// that answers either { text } or { tool: { name, arguments, id } } (id: the
// call's id, as a provider that numbers the calls of each response gives it;
// by default one of its own per answer); every request is kept, in order,
// for the test to read.
import { createServer } from 'node:http';

function chunk(id, model, delta, finish = null) {
    return `data: ${JSON.stringify({
        id, object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000), model,
        choices: [{ index: 0, delta, finish_reason: finish }],
    })}\n\n`;
}

// The events of one answer: a text in a few pieces, or one tool call whose
// arguments arrive in two pieces, then the usage and the end.
function events(answer, model, serial) {
    const id = `chatcmpl-${serial}`;
    const out = [chunk(id, model, { role: 'assistant', content: '' })];
    if (answer.tool) {
        const args = JSON.stringify(answer.tool.arguments ?? {});
        const half = Math.floor(args.length / 2);
        out.push(chunk(id, model, { tool_calls: [{ index: 0, id: answer.tool.id ?? `call_${serial}`, type: 'function',
            function: { name: answer.tool.name, arguments: args.slice(0, half) } }] }));
        out.push(chunk(id, model, { tool_calls: [{ index: 0, function: { arguments: args.slice(half) } }] }));
        out.push(chunk(id, model, {}, 'tool_calls'));
    } else {
        const text = String(answer.text ?? '');
        for (let at = 0; at < text.length; at += 16) out.push(chunk(id, model, { content: text.slice(at, at + 16) }));
        out.push(chunk(id, model, {}, 'stop'));
    }
    out.push(`data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000), model,
        choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } })}\n\n`);
    out.push('data: [DONE]\n\n');
    return out;
}

// Starts the model on 127.0.0.1 at a free port; resolves to { url (the base
// URL a provider is given, ending in /v1), requests, close() }.
export async function startScriptedChatModel(script, { model = 'scripted-model' } = {}) {
    const requests = [];
    let serial = 0;
    const server = createServer((req, res) => {
        const parts = [];
        req.on('data', (part) => parts.push(part));
        req.on('end', () => {
            if (req.method === 'GET' && req.url.endsWith('/models')) {
                res.writeHead(200, { 'content-type': 'application/json' });
                res.end(JSON.stringify({ object: 'list', data: [{ id: model, object: 'model', owned_by: 'nimbra-tests' }] }));
                return;
            }
            if (req.method !== 'POST' || !req.url.endsWith('/chat/completions')) {
                res.writeHead(404).end();
                return;
            }
            let body;
            try {
                body = JSON.parse(Buffer.concat(parts).toString('utf8'));
            } catch {
                res.writeHead(400).end();
                return;
            }
            requests.push(body);
            let answer;
            try {
                answer = script(body, requests.length - 1);
            } catch (error) {
                answer = { text: `script failed: ${error.message}` };
            }
            serial += 1;
            if (body.stream === false) {
                res.writeHead(200, { 'content-type': 'application/json' });
                const message = answer.tool
                    ? { role: 'assistant', content: null, tool_calls: [{ id: answer.tool.id ?? `call_${serial}`, type: 'function',
                        function: { name: answer.tool.name, arguments: JSON.stringify(answer.tool.arguments ?? {}) } }] }
                    : { role: 'assistant', content: String(answer.text ?? '') };
                res.end(JSON.stringify({ id: `chatcmpl-${serial}`, object: 'chat.completion', model,
                    choices: [{ index: 0, message, finish_reason: answer.tool ? 'tool_calls' : 'stop' }],
                    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } }));
                return;
            }
            res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
            for (const event of events(answer, model, serial)) res.write(event);
            res.end();
        });
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', resolve);
    });
    const { port } = server.address();
    return {
        url: `http://127.0.0.1:${port}/v1`,
        model,
        requests,
        close: () => new Promise((resolve) => {
            server.closeAllConnections?.();
            server.close(() => resolve());
        }),
    };
}

// The text of a chat message's content, whether a text or a list of parts.
export function messageText(message) {
    const content = message?.content;
    if (typeof content === 'string') return content;
    if (Array.isArray(content)) return content.map((part) => (typeof part?.text === 'string' ? part.text : '')).join('');
    return '';
}
