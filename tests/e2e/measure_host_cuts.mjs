// Measures, in the real hosts, the largest MCP tool result each host hands its
// model whole, and what the model reads past it (the result cut, with what
// marker, or moved to a file, with what preview). Each probe is one headless
// turn of the host, in a network namespace with loopback only and a home of
// its own, against the project's scripted model: the model calls the one tool
// of a tiny stdio MCP server this script writes, and the model's request log
// shows what the host sent it as the tool's result.
//
// The result is a text of a given number of code points of one kind (ascii,
// chinese or emoji), in lines of --line code points (the line feed counted),
// in one of two forms: `structured` (one text item with the lines, and
// structuredContent {"lines": [...]} under a declared outputSchema, the form
// Nimbra's tools answer) or `text` (the text item alone).
//
// Usage (as root, for the namespace):
//   node tests/e2e/measure_host_cuts.mjs [options]
//     --hosts DIR      tests/hosts (default) or tests/hosts-newest; may repeat
//     --host NAME      claude-code|codex|opencode|github-copilot-cli; may repeat (default: every host in DIR)
//     --kind KIND      ascii|chinese|emoji; may repeat (default: all three)
//     --form FORM      structured|text; may repeat (default: both)
//     --size N[,N...]  probe these sizes (code points) only, printing what the model read, instead of bisecting
//     --from N --to M  the bisection's first bracket in code points (default: from the host's known limit)
//     --line N         code points a line, its line feed included (default 100)
//     --count-tokens quarter|fixed  what the Messages model's count_tokens answers Claude Code:
//                      the request's JSON length / 4, rounded up (default), or 10
//     --past TEXT      bisect instead for the first size whose read holds TEXT (a second
//                      limit past the first, such as Claude Code's "exceeds maximum allowed tokens")
//     --max-chars N    the tool's _meta "anthropic/maxResultSizeChars" (what Claude Code reads of a tool)
//     --env NAME=VALUE a variable of the host's environment (such as MAX_MCP_OUTPUT_TOKENS); may repeat
//     --jobs N         probes at once (default 6)
//     --json FILE      also write every probe's findings to FILE (NAME-0.json, NAME-1.json… a hosts directory)
// Prints a table: host, version, kind, form, the largest size read whole (of
// the text and of the structured content's JSON, in UTF-8 bytes, UTF-16 units
// and code points), the first size not read whole, and what the model read then.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { isAbsolute, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { enterNetworkNamespace, must } from './service_namespace.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const sourceRoot = resolve(here, '..', '..');

function options(argv) {
    const o = { hosts: [], host: [], kind: [], form: [], size: null, from: null, to: null, line: 100, countTokens: 'quarter',
        jobs: 6, json: null, past: null, env: {}, maxChars: null };
    for (let i = 0; i < argv.length; i += 1) {
        const name = argv[i].replace(/^--/, '');
        const value = argv[i + 1];
        i += 1;
        if (value === undefined) throw new Error(`--${name} needs a value`);
        if (['hosts', 'host', 'kind', 'form'].includes(name)) o[name].push(value);
        else if (name === 'size') o.size = value.split(',').map(Number);
        else if (['from', 'to', 'line', 'jobs'].includes(name)) o[name] = Number(value);
        else if (name === 'max-chars') o.maxChars = Number(value);
        else if (name === 'count-tokens') o.countTokens = value;
        else if (name === 'json') o.json = resolve(value);
        else if (name === 'past') o.past = value;
        else if (name === 'env') o.env[value.split('=')[0]] = value.slice(value.indexOf('=') + 1);
        else throw new Error(`unknown option --${name}`);
    }
    if (o.hosts.length === 0) o.hosts.push('tests/hosts');
    o.hosts = o.hosts.map((d) => (isAbsolute(d) ? d : resolve(sourceRoot, d)));
    if (o.kind.length === 0) o.kind.push('ascii', 'chinese', 'emoji');
    if (o.form.length === 0) o.form.push('structured', 'text');
    return o;
}

// The text of count code points of kind, in lines of line code points (the
// line feed counted), its last line without one. Each kind's characters are
// of one width: ASCII letters (1 byte, 1 UTF-16 unit), CJK ideographs (3
// bytes, 1 unit), emoji of the Emoticons block (4 bytes, 2 units).
function resultText(kind, count, line) {
    const at = (i) => (kind === 'ascii' ? String.fromCodePoint(0x61 + (i % 26))
        : kind === 'chinese' ? String.fromCodePoint(0x4e00 + ((i * 37) % 0x5000))
            : String.fromCodePoint(0x1f600 + (i % 80)));
    const out = [];
    for (let i = 0; i < count; i += 1) out.push((i + 1) % line === 0 && i + 1 < count ? '\n' : at(i));
    return out.join('');
}

// The tiny MCP server, newline-delimited JSON-RPC on stdio: one tool, `give`,
// whose result is the text of its arguments on the command line.
const serverSource = `
import { createInterface } from 'node:readline';
${resultText.toString()}
const [kind, count, line, form, maxChars] = process.argv.slice(2);
const text = resultText(kind, Number(count), Number(line));
const send = (message) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\\n');
const tool = { name: 'give', description: 'Gives the measured result.', inputSchema: { type: 'object', properties: {} } };
if (maxChars) tool._meta = { 'anthropic/maxResultSizeChars': Number(maxChars) };
if (form === 'structured')
    tool.outputSchema = { type: 'object', properties: { lines: { type: 'array', items: { type: 'string' } } }, required: ['lines'] };
createInterface({ input: process.stdin }).on('line', (raw) => {
    let m;
    try { m = JSON.parse(raw); } catch { return; }
    if (m.id === undefined) return;
    if (m.method === 'initialize')
        return send({ id: m.id, result: { protocolVersion: m.params?.protocolVersion ?? '2025-06-18',
            capabilities: { tools: {} }, serverInfo: { name: 'cuts', version: '1.0.0' } } });
    if (m.method === 'tools/list') return send({ id: m.id, result: { tools: [tool] } });
    if (m.method === 'tools/call') {
        const result = { content: [{ type: 'text', text }] };
        if (form === 'structured') result.structuredContent = { lines: text.split('\\n') };
        return send({ id: m.id, result });
    }
    if (m.method === 'ping') return send({ id: m.id, result: {} });
    send({ id: m.id, error: { code: -32601, message: 'no such method' } });
});
`;

const measures = (s) => ({ bytes: Buffer.byteLength(s, 'utf8'), utf16: s.length, codePoints: [...s].length });
const kindBytes = { ascii: 1, chinese: 3, emoji: 4 };

// ----- one probe -----

const prompt = 'Give the measured result once';
const script = [{ prompt, steps: [{ tool: 'give', input: {} }, { text: 'The result is read.' }] }];

// The tool result the host sent its model, as a text, from the first request
// that holds it: a Messages tool_result, a Responses function_call_output or
// a chat `tool` message. Several parts are joined by a line feed and counted.
function toolResultOf(entries) {
    for (const { body } of entries) {
        if (!body || typeof body !== 'object') continue;
        for (const m of body.messages ?? []) {
            if (m?.role === 'tool') return parts(m.content);
            if (Array.isArray(m?.content))
                for (const b of m.content) if (b?.type === 'tool_result') return parts(b.content);
        }
        for (const item of body.input ?? [])
            if (item?.type === 'function_call_output' || item?.type === 'custom_tool_call_output') return parts(item.output);
    }
    return null;
}
function parts(content) {
    if (typeof content === 'string') return { text: content, parts: 1 };
    if (Array.isArray(content)) {
        const texts = content.map((p) => (typeof p?.text === 'string' ? p.text : JSON.stringify(p)));
        return { text: texts.join('\n'), parts: texts.length };
    }
    return { text: JSON.stringify(content), parts: 1 };
}

// What of want (the text, or the structured content's JSON) seen holds:
// whole, or the code points of its head (and of its tail) kept, around what
// stands in for the rest.
function holding(seen, want) {
    if (seen.includes(want)) return { whole: true, start: seen.indexOf(want) };
    const head = want.slice(0, 24);
    const start = seen.indexOf(head);
    if (start < 0) return null;
    let n = 0;
    while (start + n < seen.length && n < want.length && seen[start + n] === want[n]) n += 1;
    // A cut inside a surrogate pair keeps no half of it.
    if (n > 0 && /[\ud800-\udbff]/.test(want[n - 1])) n -= 1;
    const kept = want.slice(0, n);
    let tail = 0;
    const end = seen.length;
    while (tail < want.length - n && tail < end - start - n && seen[end - 1 - tail] === want[want.length - 1 - tail]) tail += 1;
    const tailEnd = tail >= 24 ? end - tail : end;
    return { whole: false, start, head: measures(kept), tail: tail >= 24 ? measures(want.slice(want.length - tail)) : null,
        between: seen.slice(start + n, tailEnd) };
}

const short = (s, n = 240) => (s.length <= n ? s : `${s.slice(0, n / 2)} … ${s.slice(-n / 2)}`);

// Runs one turn of host with a result of count code points; answers what the
// model read.
async function probe(ctx, { host, kind, form, count }) {
    const { hostDrivers, line, countTokens } = ctx;
    const home = mkdtempSync(join(tmpdir(), `nimbra-cuts-${host}-`));
    try {
        const env = { PATH: '/usr/bin:/bin', HOME: home, USER: 'root', LANG: 'C.UTF-8', TERM: 'dumb',
            XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local', 'share'),
            XDG_STATE_HOME: join(home, '.local', 'state'), XDG_CACHE_HOME: join(home, '.cache'), XDG_RUNTIME_DIR: join(home, 'run'), ...ctx.env };
        for (const dir of [env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_STATE_HOME, env.XDG_CACHE_HOME, env.XDG_RUNTIME_DIR])
            mkdirSync(dir, { recursive: true, mode: 0o700 });
        const project = join(home, 'project');
        mkdirSync(project);
        const server = join(home, 'cuts-server.mjs');
        writeFileSync(server, serverSource);
        const launch = { command: process.execPath, args: [server, kind, String(count), String(line), form,
            ...(ctx.maxChars ? [String(ctx.maxChars)] : [])] };
        const driver = hostDrivers[host]({ home, env });
        const log = join(home, 'model.jsonl');
        writeFileSync(log, '');
        const model = host === 'claude-code'
            ? await driver.startModel(script, log, { countTokens })
            : await driver.startModel(script, log);
        try {
            driver.prepare(model);
            configureServer(host, home, env, launch);
            driver.afterSetup?.();
            // A file the model is told of is read while the host runs, as a
            // host may remove it when it ends (Copilot CLI does).
            const named = new Map();
            const keep = () => {
                for (const path of readFileSync(log, 'utf8').match(/\/[^\s"'`<>()\]\\]+/g) ?? []) {
                    const clean = path.replace(/[.,:;]+$/, '');
                    if (named.has(clean) || !clean.startsWith(home) || !existsSync(clean) || !statSync(clean).isFile()) continue;
                    named.set(clean, readFileSync(clean, 'utf8'));
                }
            };
            const watching = setInterval(keep, 50);
            let done;
            try {
                done = await driver.turn(model, { prompt, cwd: project, sessionId: crypto.randomUUID() });
            } finally {
                clearInterval(watching);
            }
            keep();
            const entries = readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
            const got = toolResultOf(entries);
            const text = resultText(kind, count, line);
            const json = JSON.stringify({ lines: text.split('\n') });
            const finding = { host, kind, form, count, text: measures(text), json: form === 'structured' ? measures(json) : null,
                status: done.status, answer: done.answer };
            const counted = entries.filter((e) => e.path?.includes('count_tokens'));
            finding.countTokens = counted.length;
            if (counted.length > 0) finding.countTokensBody = short(JSON.stringify(counted[0].body), 600);
            if (!got) {
                finding.seen = null;
                finding.failure = short(`${done.stdout}\n${done.stderr}`, 600);
                return finding;
            }
            finding.seen = { ...measures(got.text), parts: got.parts };
            finding.read = got.text;
            finding.ofText = holding(got.text, text);
            finding.ofJson = form === 'structured' ? holding(got.text, json) : null;
            finding.whole = Boolean(finding.ofText?.whole || finding.ofJson?.whole);
            // The files the result names, as they were while the host ran.
            finding.files = [];
            for (const [path, held] of named) {
                if (!got.text.includes(path)) continue;
                finding.files.push({ path: path.slice(home.length).replace(/^\//, '~/'), ...measures(held),
                    holdsText: held.includes(text), holdsJson: held.includes(json) });
            }
            finding.around = { before: short(got.text.slice(0, Math.max(finding.ofText?.start ?? 0, finding.ofJson?.start ?? 0)), 300),
                cut: finding.whole ? '' : short((finding.ofJson ?? finding.ofText)?.between ?? got.text, 400) };
            return finding;
        } finally {
            await model.close();
        }
    } finally {
        endLeftovers(home);
        rmSync(home, { recursive: true, force: true, maxRetries: 10 });
    }
}

// Whatever still runs from the probe's home (its MCP server, a host's helper)
// is ended, by its id.
function endLeftovers(home) {
    for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
        let line = '';
        let exe = '';
        try {
            line = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
            exe = readlinkSync(`/proc/${pid}/exe`);
        } catch { continue; }
        if (!line.includes(home) && !exe.startsWith(home)) continue;
        try { process.kill(Number(pid), 'SIGKILL'); } catch { /* ended meanwhile */ }
    }
}

// The server's entry where each host reads its user's servers, named nimbra
// as the drivers allow its tools.
function configureServer(host, home, env, { command, args }) {
    if (host === 'claude-code') {
        const file = join(home, '.claude.json');
        const state = existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {};
        state.mcpServers = { nimbra: { type: 'stdio', command, args, env: {} } };
        writeFileSync(file, JSON.stringify(state, null, 2));
    } else if (host === 'codex') {
        const file = join(home, '.codex', 'config.toml');
        writeFileSync(file, `${readFileSync(file, 'utf8')}\n[mcp_servers.nimbra]\ncommand = ${JSON.stringify(command)}\n` +
            `args = ${JSON.stringify(args)}\n`);
    } else if (host === 'github-copilot-cli') {
        writeFileSync(join(home, '.copilot', 'mcp-config.json'),
            JSON.stringify({ mcpServers: { nimbra: { type: 'stdio', command, args, env: {}, tools: ['*'] } } }, null, 2));
    } else if (host === 'opencode') {
        const dir = join(env.XDG_CONFIG_HOME, 'opencode');
        mkdirSync(dir, { recursive: true });
        writeFileSync(join(dir, 'opencode.json'), JSON.stringify({ $schema: 'https://opencode.ai/config.json',
            mcp: { nimbra: { type: 'local', command: [command, ...args], environment: {}, enabled: true } } }, null, 2));
    }
}

// ----- bisection -----

// Where each host was seen to stop, in UTF-8 bytes: the first bracket.
const knownBytes = { 'claude-code': 100_000, codex: 12_000, opencode: 51_200, 'github-copilot-cli': 20_480 };
const largest = 1_200_000;

// The largest count of combo below the first that is not `whole` (by
// default: read whole; with past, not holding that text).
async function bisect(ctx, combo, bracket) {
    const seen = new Map();
    const at = async (count) => {
        if (!seen.has(count)) {
            const f = await probe(ctx, { ...combo, count });
            if (!f.seen) throw new Error(`${combo.host} ${combo.kind} ${combo.form} ${count}: no tool result reached the model: ${f.failure}`);
            if (ctx.past) f.whole = !f.read.includes(ctx.past);
            delete f.read;
            seen.set(count, f);
            ctx.report(f);
        }
        return seen.get(count);
    };
    let lo = bracket.from ?? Math.floor(knownBytes[combo.host] * 0.8 / kindBytes[combo.kind]);
    let hi = bracket.to ?? Math.ceil(knownBytes[combo.host] * 1.25 / kindBytes[combo.kind]);
    while (!(await at(lo)).whole) {
        hi = lo;
        lo = Math.floor(lo / 2);
        if (lo < 16) return { combo, whole: null, cut: seen.get(hi) };
    }
    while ((await at(hi)).whole) {
        lo = hi;
        hi = hi * 2;
        if (hi * kindBytes[combo.kind] > largest) return { combo, whole: seen.get(lo), cut: null };
    }
    while (hi - lo > 1) {
        const mid = Math.floor((lo + hi) / 2);
        if ((await at(mid)).whole) lo = mid;
        else hi = mid;
    }
    return { combo, whole: seen.get(lo), cut: seen.get(hi) };
}

async function pool(jobs, tasks) {
    const out = [];
    let next = 0;
    await Promise.all(Array.from({ length: Math.min(jobs, tasks.length) }, async () => {
        while (next < tasks.length) {
            const i = next++;
            try {
                out[i] = await tasks[i]();
            } catch (error) {
                out[i] = { error: error.message };
            }
        }
    }));
    return out;
}

const sizes = (m) => (m ? `${m.bytes} B / ${m.utf16} u16 / ${m.codePoints} cp` : '-');
function describe(f) {
    if (!f) return '-';
    if (!f.seen) return `no result: ${f.failure}`;
    if (f.whole) return `whole (read ${sizes(f.seen)})`;
    const of = f.ofJson?.head ? 'JSON' : 'text';
    const h = f.ofJson ?? f.ofText;
    const bits = [`read ${sizes(f.seen)}`];
    if (h) bits.push(`kept head of the ${of}: ${sizes(h.head)}${h.tail ? `, tail ${sizes(h.tail)}` : ''}`);
    if (f.around.before) bits.push(`before it: ${JSON.stringify(f.around.before)}`);
    bits.push(`then: ${JSON.stringify(f.around.cut)}`);
    for (const file of f.files) bits.push(`file ${file.path} (${sizes(file)}; holds the text: ${file.holdsText}, the JSON: ${file.holdsJson})`);
    return bits.join('; ');
}

async function main(o) {
    process.env.NIMBRA_E2E_HOSTS = o.hosts[0];
    const support = await import('./real_host_support.mjs');
    const names = o.host.length > 0 ? o.host
        : Object.keys(support.hostDrivers).filter((h) => existsSync(join(support.hostBin, support.hostCommands[h])));
    const version = (h) => {
        const pkg = { 'claude-code': '@anthropic-ai/claude-code', codex: '@openai/codex', opencode: 'opencode-ai',
            'github-copilot-cli': '@github/copilot' }[h];
        return JSON.parse(readFileSync(join(support.hostModules, pkg, 'package.json'), 'utf8')).version;
    };
    const countTokens = o.countTokens === 'fixed' ? () => 10 : (body) => Math.ceil(JSON.stringify(body).length / 4);
    const all = [];
    const ctx = { hostDrivers: support.hostDrivers, line: o.line, countTokens, past: o.past, env: o.env, maxChars: o.maxChars,
        report: (f) => {
            all.push(f);
            console.error(`${f.host} ${f.kind} ${f.form} ${f.count}: ${f.whole ? 'whole' : 'not whole'} (${f.seen ? sizes(f.seen) : f.failure?.slice(0, 200)})`);
        } };
    const combos = names.flatMap((host) => o.kind.flatMap((kind) => o.form.map((form) => ({ host, kind, form }))));
    if (o.size) {
        const done = await pool(o.jobs, combos.flatMap((c) => o.size.map((count) => () => probe(ctx, { ...c, count }))));
        for (const f of done) {
            delete f.read;
            all.push(f);
            if (f.error) { console.log(f.error); continue; }
            console.log(`${f.host} ${version(f.host)} ${f.kind} ${f.form} ${f.count} cp (text ${sizes(f.text)}` +
                `${f.json ? `, JSON ${sizes(f.json)}` : ''}; count_tokens asked ${f.countTokens}×): ${describe(f)}`);
        }
    } else {
        const results = await pool(o.jobs, combos.map((c) => () => bisect(ctx, c, { from: o.from, to: o.to })));
        console.log(['host', 'version', 'kind', 'form', 'largest whole: text', 'its JSON', 'first not whole: text', 'its JSON', 'the model read'].join('\t'));
        for (const r of results) {
            if (r.error) { console.log(r.error); continue; }
            const { host, kind, form } = r.combo;
            console.log([host, version(host), kind, form, sizes(r.whole?.text), sizes(r.whole?.json), sizes(r.cut?.text), sizes(r.cut?.json),
                describe(r.cut)].join('\t'));
        }
    }
    if (o.json) writeFileSync(o.json, JSON.stringify(all, null, 1));
}

const o = options(process.argv.slice(2));
if (o.hosts.length > 1) {
    // One run of this script a hosts directory, each in a namespace of its own.
    const args = process.argv.slice(2);
    const without = [];
    for (let i = 0; i < args.length; i += 1) {
        if (args[i] === '--hosts' || args[i] === '--json') { i += 1; continue; }
        without.push(args[i]);
    }
    for (const [n, dir] of o.hosts.entries()) {
        const extra = o.json ? ['--json', o.json.replace(/(\.json)?$/, `-${n}.json`)] : [];
        await new Promise((done) => spawn(process.execPath, [fileURLToPath(import.meta.url), '--hosts', dir, ...without, ...extra],
            { stdio: 'inherit' }).on('close', done));
    }
} else {
    enterNetworkNamespace(import.meta.url);
    must('ip', ['link', 'set', 'lo', 'up']);
    await main(o);
}
