// Measures ten hosts reading through the service at once, as hosts do: ten
// official MCP clients, each its own `nimbra native` relay, call
// `nimbra_community_query` in a loop against the double, which holds each
// answer for 70 ms. Beside it, the same request sent straight to the double
// by ten concurrent loops of this process (a fresh TLS connection each, as
// the service makes them), so both latencies come from the same minutes.
// Prints p50/p99 of both and their ratios, and the service's and the relays'
// processor time per call; the bare request's own client CPU is the TLS
// floor a call cannot go below.
// Usage: node tests/e2e/measure_ten_hosts.mjs <path of nimbra> [calls per host]
// (as root: it runs in a network and mount namespace of its own). With
// NIMBRA_MEASURE_PROFILE set it prints the service's process id and waits
// three seconds before measuring, so a profiler can attach.
import { request as httpsRequest } from 'node:https';
import { readFileSync, readdirSync } from 'node:fs';
import { connectedSuite, enterNetworkNamespace, seedSelectedIdentity } from './service_namespace.mjs';

enterNetworkNamespace(import.meta.url);

const callsEach = Number(process.argv[3] ?? 30);
const hosts = 10;
const held = 0.07;
const path = '/v2/community/posts/query';

const { control, started, nimbra, sdk, home, env } = await connectedSuite('nimbra-measure-ten-');
const { configFile } = await seedSelectedIdentity(home, control);
await control('/control/answer', { method: 'POST', path, status: 200, json: { items: [], next: '' } });
await control('/control/fault', { method: 'POST', path, pass: true, delay: held });

const ticks = 100;  // USER_HZ on Linux
function cpuOf(pid) {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) * 1000 / ticks;
}
function processesNamed(word) {
    const out = [];
    for (const entry of readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
            if (args[0] === nimbra && args[1] === word) out.push(Number(entry));
        } catch { /* gone meanwhile */ }
    }
    return out;
}
const percentile = (xs, p) => {
    const sorted = [...xs].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
};

const clients = [];
for (let i = 0; i < hosts; i++) {
    const client = new sdk.Client({ name: `host-${i}`, version: '1.0.0' }, { capabilities: {} });
    await client.connect(new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    clients.push(client);
}
const connected = await clients[0].callTool({ name: 'nimbra_native_connect', arguments: {} });
if (connected.isError) throw new Error(`no session: ${JSON.stringify(connected.structuredContent)}`);
// One call each first, so every relay and its session are warm.
for (const client of clients) {
    const r = await client.callTool({ name: 'nimbra_community_query', arguments: {} });
    if (r.isError) throw new Error(`the query failed: ${JSON.stringify(r.structuredContent)}`);
}

const ca = readFileSync(started.caFile);
function bare() {
    return new Promise((resolve, reject) => {
        const at = process.hrtime.bigint();
        const req = httpsRequest(`https://service.test${path}`, { method: 'POST', ca, agent: false,
            headers: { 'content-type': 'application/json' } }, (res) => {
            res.resume();
            res.on('end', () => resolve(Number(process.hrtime.bigint() - at) / 1e6));
        });
        req.on('error', reject);
        req.end('{"limit":20,"query":""}');
    });
}
async function direct() {
    const times = [];
    const before = process.cpuUsage();
    await Promise.all(Array.from({ length: hosts }, async () => {
        for (let i = 0; i < callsEach; i++) times.push(await bare());
    }));
    const used = process.cpuUsage(before);
    return { times, cpuPerCall: (used.user + used.system) / 1000 / times.length };
}
async function throughHosts() {
    const service = processesNamed('native-service');
    const relays = processesNamed('native');
    const serviceBefore = service.reduce((sum, pid) => sum + cpuOf(pid), 0);
    const relaysBefore = relays.reduce((sum, pid) => sum + cpuOf(pid), 0);
    const times = [];
    await Promise.all(clients.map(async (client) => {
        for (let i = 0; i < callsEach; i++) {
            const at = process.hrtime.bigint();
            const r = await client.callTool({ name: 'nimbra_community_query', arguments: {} });
            if (r.isError) throw new Error(`the query failed: ${JSON.stringify(r.structuredContent)}`);
            times.push(Number(process.hrtime.bigint() - at) / 1e6);
        }
    }));
    const serviceCpu = service.reduce((sum, pid) => sum + cpuOf(pid), 0) - serviceBefore;
    const relayCpu = relays.reduce((sum, pid) => sum + cpuOf(pid), 0) - relaysBefore;
    return { times, servicePerCall: serviceCpu / times.length, relayPerCall: relayCpu / times.length,
        services: service.length, relays: relays.length };
}

if (process.env.NIMBRA_MEASURE_PROFILE) {
    // Lets a profiler attach to the service first.
    console.log(`service ${processesNamed('native-service').join(' ')}`);
    await new Promise((r) => setTimeout(r, 3000));
}
const rounds = [];
for (let round = 0; round < 3; round++) {
    const d = await direct();
    const h = await throughHosts();
    rounds.push({ d, h });
}
const fmt = (x) => x.toFixed(1);
for (const [i, { d, h }] of rounds.entries()) {
    const [dp50, dp99, hp50, hp99] = [percentile(d.times, 0.5), percentile(d.times, 0.99),
        percentile(h.times, 0.5), percentile(h.times, 0.99)];
    console.log(`round ${i + 1}: direct p50 ${fmt(dp50)} ms p99 ${fmt(dp99)} ms; ten hosts p50 ${fmt(hp50)} ms ` +
        `p99 ${fmt(hp99)} ms; ratio p50 ${(hp50 / dp50).toFixed(2)} p99 ${(hp99 / dp99).toFixed(2)}; ` +
        `service CPU ${h.servicePerCall.toFixed(2)} ms/call (${h.services} process), relays ${fmt(h.relayPerCall)} ms/call ` +
        `(${h.relays}), bare request client CPU ${d.cpuPerCall.toFixed(2)} ms`);
}
for (const client of clients) await client.close();
process.exit(0);
