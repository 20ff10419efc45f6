// What the scripted models share: a script of turns, each found by a text
// its prompt holds, whose steps (a shell command, a tool call, an answer) the
// model plays one per request; a loopback HTTP server that logs every request
// it receives as one JSON line; and the step a conversation has reached, read
// from the conversation itself, so that a retried request gets the same step.
import { appendFileSync } from 'node:fs';
import { createServer } from 'node:http';

// A script: [{ prompt: 'text the prompt holds', steps: [step, ...] }], where a
// step is { shell: 'command' }, { tool: 'name the host's tool ends with', input }
// or { text: 'answer' }, or a function of the conversation (the request's
// messages) and the number of replies so far that answers one of those, for a
// step that depends on what a tool returned. The last step of a turn is its
// answer; a function last plays every further step.
//
// The step of a conversation whose user texts are prompts (oldest first) and
// which holds `replies` model replies after the last prompt that one of the
// script's turns matches. A conversation the script does not know gets null.
export function scriptedStep(script, prompts, repliesAfter, conversation = null) {
    for (let at = prompts.length - 1; at >= 0; at -= 1) {
        const turn = script.find((t) => prompts[at].text.includes(t.prompt));
        if (!turn) continue;
        const replies = repliesAfter(prompts[at].index);
        const step = turn.steps[Math.min(replies, turn.steps.length - 1)];
        return typeof step === 'function' ? step(conversation, replies) : step;
    }
    return null;
}

// The last value of a result member a conversation holds (a number or null),
// in whatever form its host passed the tool's results on (as JSON, or as
// JSON inside a text); undefined when it holds none.
export function lastMember(conversation, member) {
    const text = JSON.stringify(conversation ?? null);
    let last;
    for (const m of text.matchAll(new RegExp(`\\\\*"${member}\\\\*":(null|-?\\d+)`, 'g'))) last = m[1] === 'null' ? null : Number(m[1]);
    return last;
}

// The name among a request's tools that step.tool names: the exact name, or
// the one whose name ends with `__` and it, or with `-` and it (how hosts
// name an MCP server's tools: `mcp__nimbra__x`, Copilot CLI's `nimbra-x`).
// Throws when the request offers no such tool: the host did not load the
// server, which is what the test is to find.
export function toolNamed(offered, wanted) {
    const name = offered.find((n) => n === wanted) ?? offered.find((n) => n.endsWith(`__${wanted}`)) ??
        offered.find((n) => n.endsWith(`-${wanted}`));
    if (!name) throw new Error(`the host offers no tool named ${wanted} (it offers ${offered.join(', ')})`);
    return name;
}

// Starts the model on 127.0.0.1 at a free port. handle(request, body, reply)
// answers one request; every request is appended to logFile as
// {method, path, body} (body parsed when it is JSON). A handler that throws
// answers 400 with the reason, which the host reports without retrying. Answers
// { port, url, requests(), close() }.
export async function startModel(logFile, handle) {
    const log = [];
    const server = createServer((request, response) => {
        const chunks = [];
        request.on('data', (chunk) => chunks.push(chunk));
        request.on('end', () => {
            const raw = Buffer.concat(chunks).toString('utf8');
            let body = raw;
            try {
                body = raw === '' ? null : JSON.parse(raw);
            } catch { /* kept as text */ }
            const entry = { method: request.method, path: request.url, body };
            log.push(entry);
            appendFileSync(logFile, JSON.stringify(entry) + '\n');
            try {
                handle(entry, response);
            } catch (error) {
                response.writeHead(400, { 'content-type': 'application/json' });
                response.end(JSON.stringify({ error: { type: 'invalid_request_error', message: error.message } }));
            }
        });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    return {
        port,
        url: `http://127.0.0.1:${port}`,
        requests: () => log.slice(),
        close: () => new Promise((resolve) => {
            server.closeAllConnections();
            server.close(resolve);
        }),
    };
}

// Writes events to an open response as server-sent events.
export function sendEvents(response, events) {
    response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'close' });
    for (const [name, data] of events) response.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
    response.end();
}

export function sendJSON(response, status, value) {
    response.writeHead(status, { 'content-type': 'application/json' });
    response.end(JSON.stringify(value));
}

// The discovery tools of a Nimbra session that lists a start set.
const enableTool = 'nimbra_tools_enable';
const throughTool = 'nimbra_tools_call';

// The tool use that plays step (a { tool, input } step) against the tools a
// request offers: the tool itself when offered; else, in a session that lists
// Nimbra's start set, its family enabled first (once per turn: enabledBefore
// says whether this turn did), then the tool called through when the host
// still does not offer it. Answers { name, input, discovery } where discovery
// marks the enabling use, which plays no step of the script. A step with
// `through` set calls its tool through even when the host offers it.
export function nimbraToolUse(offered, step, enabledBefore) {
    const named = (wanted) => offered.find((n) => n === wanted) ??
        offered.find((n) => n.endsWith(`__${wanted}`) || n.endsWith(`_${wanted}`) || n.endsWith(`-${wanted}`));
    const direct = step.through ? undefined : named(step.tool);
    if (direct) return { name: direct, input: step.input ?? {}, discovery: false };
    const enable = named(enableTool);
    const through = named(throughTool);
    if (!enable || !through) return { name: toolNamed(offered, step.tool), input: step.input ?? {}, discovery: false };
    if (!enabledBefore) return { name: enable, input: { families: [step.tool.split('_')[1]] }, discovery: true };
    return { name: through, input: { name: step.tool, arguments: step.input ?? {} }, discovery: false };
}

// Whether a tool use (by the name the host gave it) enabled a Nimbra family.
export const enablesFamily = (name) => typeof name === 'string' && name.endsWith(enableTool);

// The bytes of the tools a model request offers whose names hold "nimbra",
// each as the request writes it (its JSON), and their count; those it marks
// `defer_loading` (the model reads them only once a tool search names them)
// are counted apart, under deferred.
export function nimbraToolBytes(body) {
    const tools = Array.isArray(body?.tools) ? body.tools : [];
    const nameOf = (t) => t?.name ?? t?.function?.name ?? '';
    let bytes = 0;
    let count = 0;
    let deferred = 0;
    for (const tool of tools) {
        // Codex groups an MCP server's tools in a namespace.
        const inner = tool?.type === 'namespace' && Array.isArray(tool.tools) ? tool.tools : [tool];
        for (const t of inner) {
            if (!/nimbra/.test(tool?.type === 'namespace' ? `${tool.name}${nameOf(t)}` : nameOf(t))) continue;
            if (t?.defer_loading === true) {
                deferred += 1;
                continue;
            }
            bytes += Buffer.byteLength(JSON.stringify(t), 'utf8');
            count += 1;
        }
    }
    return { bytes, count, deferred };
}
