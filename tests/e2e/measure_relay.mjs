// Measures the relay as a host sees it: cold start of `nimbra integration-mcp`
// to the initialize answer (service running, and not yet running), a trivial
// tool call's round trip, and the resident memory of the relay and the service.
// Usage: node tests/e2e/measure_relay.mjs <path of nimbra>
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const nimbra = process.argv[2];
const home = mkdtempSync(join(tmpdir(), 'nimbra-measure-'));
const env = { ...process.env, HOME: home, XDG_CACHE_HOME: join(home, '.cache') };
const dataDir = join(home, 'data');

function session() {
    const child = spawn(nimbra, ['integration-mcp', '--data-dir', dataDir], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const waiting = new Map();
    createInterface({ input: child.stdout }).on('line', (line) => {
        const message = JSON.parse(line);
        waiting.get(message.id)?.(message);
    });
    let next = 1;
    const request = (method, params) =>
        new Promise((resolve) => {
            const id = next++;
            waiting.set(id, resolve);
            child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
        });
    return { child, request };
}

const init = { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'measure', version: '1' } };

async function coldInitialize() {
    const started = process.hrtime.bigint();
    const s = session();
    await s.request('initialize', init);
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    return { s, ms };
}

function rssKiB(pid) {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
}

const first = await coldInitialize();
console.log(`initialize, service not running: ${first.ms.toFixed(1)} ms`);
first.s.child.stdin.end();
const warm = [];
for (let i = 0; i < 10; i++) {
    const { s, ms } = await coldInitialize();
    warm.push(ms);
    if (i < 9) s.child.stdin.end();
    else {
        s.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
        const calls = [];
        for (let k = 0; k < 200; k++) {
            const t = process.hrtime.bigint();
            await s.request('tools/call', { name: 'nimbra_local_archive_settings', arguments: {} });
            calls.push(Number(process.hrtime.bigint() - t) / 1e3);
        }
        calls.sort((a, b) => a - b);
        console.log(`tool call round trip through the relay: median ${calls[100].toFixed(0)} µs, p90 ${calls[180].toFixed(0)} µs`);
        const status = JSON.parse(spawnSync(nimbra, ['service', 'status'], { env, encoding: 'utf8' }).stdout);
        console.log(`peak resident memory: relay ${(rssKiB(s.child.pid) / 1024).toFixed(1)} MiB, service ${(rssKiB(status.service.pid) / 1024).toFixed(1)} MiB`);
        s.child.stdin.end();
    }
}
warm.sort((a, b) => a - b);
console.log(`initialize, service running: median ${warm[5].toFixed(1)} ms (min ${warm[0].toFixed(1)}, max ${warm[9].toFixed(1)})`);
spawnSync(nimbra, ['service', 'stop'], { env });
rmSync(home, { recursive: true, force: true, maxRetries: 10 });
