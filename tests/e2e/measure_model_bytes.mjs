// Measures what each host's model reads of ten common tool results of the
// local-only server: the bytes Claude Code and Codex pass on (the structured
// content serialised when there is one; of an error Claude Code passes its text
// items, joined by a line feed) and the bytes OpenCode passes on (its text
// items, here joined by a blank line), marking those that lack what a next
// call needs (the work's id, an error's code).
// Usage: node tests/e2e/measure_model_bytes.mjs <path of nimbra>
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const nimbra = process.argv[2];
const home = mkdtempSync(join('/tmp', 'nimbra-model-bytes-'));
const env = {
    ...process.env, HOME: home, XDG_CACHE_HOME: join(home, '.cache'), XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'), XDG_STATE_HOME: join(home, '.local/state'), XDG_RUNTIME_DIR: join(home, 'run'),
};
const dataDir = join(home, 'data');

function session() {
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
    return { child, request };
}

const bytes = (text) => Buffer.byteLength(text, 'utf8');
const texts = (result) => (result.content ?? []).filter((c) => c.type === 'text').map((c) => c.text);
// Codex and Claude Code: the structured content when there is one, else the content.
const structuredReader = (result) =>
    result.structuredContent !== undefined ? JSON.stringify(result.structuredContent) : JSON.stringify(result.content);
const hosts = {
    // An error's text items joined by a line feed, as Claude Code 2.1.328 hands them to its model.
    'claude-code': (r) => (r.isError ? texts(r).join('\n') : structuredReader(r)),
    codex: structuredReader,
    opencode: (r) => texts(r).join('\n\n'),
};

const init = spawnSync(nimbra, ['init', '--data-dir', dataDir], { env, encoding: 'utf8' });
if (init.status !== 0) throw new Error(init.stderr);
const s = session();
await s.request('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'measure', version: '1' } });
s.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
const call = async (name, args = {}) => (await s.request('tools/call', { name, arguments: args })).result;

const noted = await call('nimbra_local_work_note', {
    host: 'opencode', sessionId: 'ses-1', title: 'Fix the flaky build', text: 'The build fails on the second run.' });
const workId = noted.structuredContent.workId;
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
const rows = [];
for (const [name, args] of calls) {
    const result = await call(name, args);
    const row = { tool: name, error: result.isError === true };
    for (const [host, read] of Object.entries(hosts)) {
        const shown = read(result);
        // Whether the model can read what a next call needs: the work's id, or the error's code.
        const needed = result.isError ? result.structuredContent?.error
            : JSON.stringify(result.structuredContent ?? null).includes(workId) ? workId : null;
        row[host] = `${bytes(shown)}${needed === null || shown.includes(needed) ? '' : ' (without it)'}`;
    }
    rows.push(row);
}
await new Promise((resolve) => {
    s.child.on('close', resolve);
    s.child.stdin.end();
});
spawnSync(nimbra, ['service', 'stop'], { env });
console.log(['tool', ...Object.keys(hosts)].join('\t'));
for (const row of rows) console.log([row.tool + (row.error ? ' (error)' : ''), ...Object.keys(hosts).map((h) => row[h])].join('\t'));
rmSync(home, { recursive: true, force: true });
