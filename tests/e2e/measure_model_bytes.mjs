// Measures what each host's model reads of ten common tool results of the
// local-only server and of the pages of a long work (160 observations), as
// each host was measured to hand a result to its model, with the clientInfo
// and capabilities each host's real initialize sends:
// - OpenCode: the text items, joined by a blank line;
// - Claude Code: the structured content serialised; of an error its text
//   items, joined by a line feed;
// - Codex: the structured content serialised, after "Wall time: … Output:";
// - Copilot CLI: the text items glued together (an error's after "MCP server
//   'nimbra': "), a blank line, the structured content serialised;
// - Hermes Agent 0.21.3: json.dumps of {"result": the text items joined by a
//   line feed, "structuredContent": …} (ASCII escapes), of an error
//   {"error": the text items glued together}.
// Each figure is set beside the readable minimum (the result's JSON once) and
// marked where the model could not read what a next call needs (the work's
// id, an error's code) or where the host cuts the result.
// Usage: node tests/e2e/measure_model_bytes.mjs <path of nimbra> [<path of an earlier nimbra>]
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const bytes = (text) => Buffer.byteLength(text, 'utf8');
const texts = (r) => (r.content ?? []).filter((c) => c.type === 'text').map((c) => c.text);
const json = (r) => (r.structuredContent !== undefined ? JSON.stringify(r.structuredContent) : '');
// Python's json.dumps: ", " and ": " separators, every non-ASCII character escaped.
const ascii = (text) => text.replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
const pyDumps = (value) => ascii(JSON.stringify(value, null, 1).replace(/\n */g, ' ').replace(/([[{]) /g, '$1').replace(/ ([\]}])/g, '$1'));

const hosts = {
    opencode: { info: { name: 'opencode', version: '1.19.5' }, capabilities: { roots: {} }, cut: 51200,
        read: (r) => texts(r).join('\n\n') },
    'claude-code': { info: { name: 'claude-code', title: 'Claude Code', version: '2.1.358' },
        capabilities: { roots: { listChanged: true }, elicitation: { form: {}, url: {} } }, cut: 50000,
        read: (r) => (r.isError ? texts(r).join('\n') : json(r) || texts(r).join('\n')) },
    codex: { info: { name: 'codex-mcp-client', title: 'Codex', version: '0.177.3' },
        capabilities: { elicitation: { form: {}, url: {} } }, cut: 12000,
        read: (r) => `Wall time: 0.0050 seconds\nOutput:\n${json(r) || texts(r).join('\n')}` },
    'copilot-cli': { info: { name: 'copilot-cli', version: '1.0.102' }, capabilities: { sampling: {}, elicitation: { form: {}, url: {} } },
        cut: 20480, read: (r) => `${r.isError ? "MCP server 'nimbra': " : ''}${texts(r).join('')}${json(r) ? `\n\n${json(r)}` : ''}` },
    hermes: { info: { name: 'mcp', version: '0.1.0' }, capabilities: { sampling: { tools: {} } }, cut: 50000,
        read: (r) => (r.isError ? pyDumps({ error: texts(r).join('') })
            : r.structuredContent !== undefined && texts(r).length > 0
                ? pyDumps({ result: texts(r).join('\n'), structuredContent: r.structuredContent })
                : pyDumps({ result: r.structuredContent ?? texts(r).join('\n') })) },
};

function session(nimbra, env, dataDir) {
    const child = spawn(nimbra, ['integration-mcp', '--data-dir', dataDir], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const waiting = new Map();
    createInterface({ input: child.stdout }).on('line', (line) => {
        const message = JSON.parse(line);
        waiting.get(message.id)?.(message);
    });
    let next = 1;
    const request = (method, params) => new Promise((resolve) => {
        const id = next++;
        waiting.set(id, resolve);
        child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
    const call = async (name, args = {}) => (await request('tools/call', { name, arguments: args })).result;
    const close = () => new Promise((resolve) => {
        child.on('close', resolve);
        child.stdin.end();
    });
    return { request, call, close, child };
}

async function open(nimbra, env, dataDir, host) {
    const s = session(nimbra, env, dataDir);
    await s.request('initialize', { protocolVersion: '2025-11-25', capabilities: host?.capabilities ?? {},
        clientInfo: host?.info ?? { name: 'measure', version: '1' } });
    s.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
    return s;
}

// One host of one build, in a data directory of its own seeded alike: the ten
// results and the long work's pages.
async function measureHost(nimbra, host, name) {
    const home = mkdtempSync(join(tmpdir(), 'nimbra-model-bytes-'));
    const env = { ...process.env, HOME: home, XDG_CACHE_HOME: join(home, '.cache'), XDG_DATA_HOME: join(home, '.local/share'),
        XDG_CONFIG_HOME: join(home, '.config'), XDG_STATE_HOME: join(home, '.local/state'), XDG_RUNTIME_DIR: join(home, 'run') };
    const dataDir = join(home, 'data');
    try {
        const init = spawnSync(nimbra, ['init', '--data-dir', dataDir], { env, encoding: 'utf8' });
        if (init.status !== 0) throw new Error(init.stderr);
        const seed = await open(nimbra, env, dataDir, null);
        const noted = await seed.call('nimbra_local_work_note', {
            host: 'opencode', sessionId: 'ses-1', title: 'Fix the flaky build', text: 'The build fails on the second run.' });
        const workId = noted.structuredContent.workId;
        const filler = '解析器的第二次运行失败，缓存目录里留下了旧的索引文件；clean the cache and retry the parser build. ';
        let longWork = null;
        for (let i = 0; i < 160; i += 1) {
            const r = await seed.call('nimbra_local_work_note', { host: 'nimbra-e2e', sessionId: 'long-work', text: `Step ${i}: ${filler.repeat(4)}` });
            longWork ??= r.structuredContent.workId;
        }
        await seed.close();
        const calls = [
            ['nimbra_local_work_note', { host: 'opencode', sessionId: 'ses-1', text: 'Retried with a clean cache.' }],
            ['nimbra_local_work_list', {}],
            ['nimbra_local_work_get', { workId }],
            ['nimbra_local_work_pending', { workId }],
            ['nimbra_local_archive_settings', {}],
            ['nimbra_local_archive_list', {}],
            ['nimbra_local_upload_privacy_get', {}],
            ['nimbra_command', { command: 'status' }],
            ['nimbra_local_work_get', { workId: '00000000-0000-4000-8000-000000000000' }],
            ['nimbra_local_work_list', { limit: 'many' }],
        ];
        const s = await open(nimbra, env, dataDir, host);
        const rows = [];
        const count = (text, what) => text.split(what).length - 1;
        for (const [tool, args] of calls) {
            const r = await s.call(tool, args);
            const needed = r.isError ? r.structuredContent?.error : json(r).includes(workId) ? workId : null;
            const shown = host.read(r);
            rows.push({ tool: tool + (r.isError ? ' (error)' : ''), bytes: bytes(shown), minimum: bytes(json(r)),
                missing: needed !== null && !shown.includes(needed),
                twice: needed !== null && count(shown, needed) > Math.max(1, count(json(r), needed)) });
        }
        // The long work read to its end at the default limit.
        const pages = [];
        for (let after = 0; after !== null;) {
            const r = await s.call('nimbra_local_work_get', { workId: longWork, afterSequence: after });
            const shown = host.read(r);
            pages.push({ bytes: bytes(shown), minimum: bytes(json(r)), held: r.structuredContent.observations.length,
                // Claude Code and Hermes count UTF-16 units, the others UTF-8 bytes.
                cut: (name === 'hermes' || name === 'claude-code' ? shown.length : bytes(shown)) > host.cut });
            after = r.structuredContent.nextAfter;
        }
        await s.close();
        spawnSync(nimbra, ['service', 'stop'], { env });
        return { rows, pages };
    } finally {
        rmSync(home, { recursive: true, force: true });
    }
}

async function measure(nimbra) {
    const out = {};
    for (const [name, host] of Object.entries(hosts)) out[name] = await measureHost(nimbra, host, name);
    return out;
}

const builds = [['after', process.argv[2]]];
if (process.argv[3]) builds.unshift(['before', process.argv[3]]);
const results = {};
for (const [label, nimbra] of builds) results[label] = await measure(nimbra);
const mark = (row) => `${row.bytes}${row.missing ? ' (without it)' : ''}${row.twice ? ' (twice)' : ''}`;
for (const [label, byHost] of Object.entries(results)) {
    console.log(`\n${label}: bytes each model reads (readable minimum: the JSON once)`);
    console.log(['tool', 'minimum', ...Object.keys(byHost)].join('\t'));
    const rows = Object.values(byHost)[0].rows;
    rows.forEach((row, i) => console.log([row.tool, row.minimum, ...Object.values(byHost).map((h) => mark(h.rows[i]))].join('\t')));
    console.log(`${label}: the long work (160 observations) read at the default limit`);
    for (const [name, { pages }] of Object.entries(byHost)) {
        const total = pages.reduce((a, p) => a + p.bytes, 0);
        const minimum = pages.reduce((a, p) => a + p.minimum, 0);
        console.log(`${name}\t${pages.length} pages, held ${pages.map((p) => p.held).join('/')}; largest ${Math.max(...pages.map((p) => p.bytes))} bytes; ` +
            `total ${total} (minimum ${minimum}); cut by the host: ${pages.filter((p) => p.cut).length}`);
    }
}
