// What the suites that reach the service double at a public address share.
// Such a suite runs itself again inside a new network and mount namespace (as
// root), where loopback carries public-looking addresses, /etc/hosts names
// them and the system's CA directory holds only the double's test CA. Nothing
// of it is visible outside the namespace.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { missingComponent, nimbraSuite, testTempDir, wholeToolTable } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// Outside the namespace: runs the suite at scriptURL again inside a new one,
// with the same arguments, and exits with its status (missingComponent when
// none can be made). Inside: returns at once.
export function enterNetworkNamespace(scriptURL) {
    if (process.env.NIMBRA_NETWORK_NAMESPACE) return;
    if (process.getuid?.() !== 0) missingComponent('the network namespace needs root');
    const probe = spawnSync('unshare', ['-n', '-m', '--propagation', 'private', 'true'], { encoding: 'utf8' });
    if (probe.error || probe.status !== 0)
        missingComponent(`cannot create a network and mount namespace (${probe.error?.message ?? probe.stderr.trim()})`);
    const inner = spawnSync('unshare', ['-n', '-m', '--propagation', 'private', '--', process.execPath,
        fileURLToPath(scriptURL), ...process.argv.slice(2)],
        { stdio: 'inherit', env: { ...process.env, NIMBRA_NETWORK_NAMESPACE: '1' } });
    process.exit(inner.status ?? 1);
}

export function must(command, args) {
    const r = spawnSync(command, args, { encoding: 'utf8' });
    assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stderr}`);
}

// Inside the namespace: loopback up carrying every address of `addresses`, the
// double (state in `dir`) listening on the first of them at port 443 for
// `names`, /etc/hosts made of `hosts` ("address name..." lines) as the only
// source of names and the CA directory of the double's CA alone. The double stops when this process
// exits. Answers the double's start line, its control address and a control
// call (a GET without a body, else a POST of the body as JSON).
export async function startServiceDouble({ dir, addresses, names, hosts }) {
    must('ip', ['link', 'set', 'lo', 'up']);
    for (const address of addresses) must('ip', ['addr', 'add', `${address}/32`, 'dev', 'lo']);
    mkdirSync(dir, { recursive: true });
    const double = spawn('python3', [join(here, '..', 'servicedouble', 'service_double.py'), '--dir', dir,
        '--bind', addresses[0], '--port', '443', ...names.flatMap((name) => ['--host', name])],
        { stdio: ['pipe', 'pipe', 'inherit'], env: { PATH: '/usr/bin:/bin', HOME: dir } });
    process.on('exit', () => double.kill('SIGTERM'));
    const started = JSON.parse(await new Promise((resolve, reject) => {
        createInterface({ input: double.stdout }).once('line', resolve);
        double.once('exit', () => reject(new Error('the service double did not start')));
    }));

    const hostsFile = join(dir, 'hosts');
    writeFileSync(hostsFile, ['127.0.0.1 localhost', ...hosts, ''].join('\n'));
    must('mount', ['--bind', hostsFile, '/etc/hosts']);
    // Names come from that file alone: one it does not list does not exist,
    // as a resolver would answer, instead of a DNS server being out of reach.
    const nsswitch = join(dir, 'nsswitch.conf');
    writeFileSync(nsswitch, 'hosts: files\n');
    must('mount', ['--bind', nsswitch, '/etc/nsswitch.conf']);
    const certs = join(dir, 'certs');
    mkdirSync(certs);
    writeFileSync(join(certs, 'ca-certificates.crt'), readFileSync(started.caFile));
    must('mount', ['--bind', certs, '/etc/ssl/certs']);

    const controlURL = `http://127.0.0.1:${started.controlPort}`;
    async function control(path, body) {
        const r = await fetch(controlURL + path, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
        return r.json();
    }
    return { started, controlURL, control };
}

// Inside a connected suite's namespace: the A2A peer double (state in `dir`)
// listening on `address` at port 443 for `names`, with /etc/hosts made of
// `hosts` and the CA bundle holding the service double's CA (`started`) and
// the peer's. The peer stops when this process exits. Answers its start line
// and a control call (a GET without a body, else a POST of the body as JSON).
export async function startPeerDouble({ dir, started, address, names, hosts }) {
    mkdirSync(dir, { recursive: true });
    const peerProcess = spawn('python3', [join(here, '..', 'servicedouble', 'a2a_peer_double.py'), '--dir', dir,
        '--bind', address, '--port', '443', ...names.flatMap((name) => ['--host', name])],
        { stdio: ['pipe', 'pipe', 'inherit'], env: { PATH: '/usr/bin:/bin', HOME: dir } });
    process.on('exit', () => peerProcess.kill('SIGTERM'));
    const peer = JSON.parse(await new Promise((resolve, reject) => {
        createInterface({ input: peerProcess.stdout }).once('line', resolve);
        peerProcess.once('exit', () => reject(new Error('the peer double did not start')));
    }));
    // The suite's hosts file and CA bundle are bind mounts of its own files.
    writeFileSync('/etc/hosts', ['127.0.0.1 localhost', ...hosts, ''].join('\n'));
    writeFileSync('/etc/ssl/certs/ca-certificates.crt',
        Buffer.concat([readFileSync(started.caFile), readFileSync(peer.caFile)]));
    const peerControl = async (path, body) => (await fetch(`http://127.0.0.1:${peer.controlPort}${path}`,
        body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) })).json();
    return { peer, peerControl };
}

// Inside the namespace, what the connected suites share: the double (its
// state in a temporary directory removed on exit) at a public-looking address
// for service.test and officialHost, and the suite of the built nimbra named
// from prefix, whose PATH is only the empty bin directory of its home: with no
// service manager or browser, the native service starts as a detached child
// in this namespace. Answers the double's start line, control address and
// control call with what the harness's nimbraSuite answers.
export async function connectedSuite(prefix, officialHost = 'api.nimbra.example') {
    const address = '11.22.33.44';
    const work = testTempDir(prefix);
    process.on('exit', () => rmSync(work, { recursive: true, force: true, maxRetries: 10 }));
    const double = await startServiceDouble({ dir: work, addresses: [address],
        names: ['service.test', officialHost], hosts: [`${address} service.test ${officialHost}`] });
    assert.equal(double.started.endpoint, 'https://service.test');
    const suite = await nimbraSuite(prefix);
    mkdirSync(join(suite.home, 'bin'));
    suite.env.PATH = join(suite.home, 'bin');
    return { ...double, ...suite };
}

// home/nimbra.json: the configuration of dataDir for https://service.test,
// trusting the double's keys. Answers its path.
export function writeConfiguration(home, dataDir, keys) {
    const configFile = join(home, 'nimbra.json');
    writeFileSync(configFile, JSON.stringify({
        version: 2,
        endpoint: 'https://service.test',
        website: 'https://www.service.test',
        dataDirectory: dataDir,
        trustedKeys: Object.fromEntries(Object.entries(keys).map(([kid, k]) => [kid, { ...k, revoked: false }])),
    }));
    return configFile;
}

// A data directory under home holding the genesis device of a fresh identity
// the double made, selected and allowed ("binding", "history") for
// https://service.test, and a configuration file for it that trusts the
// double's keys.
export async function seedSelectedIdentity(home, control) {
    const dataDir = join(home, 'data');
    mkdirSync(dataDir, { mode: 0o700 });
    const recordPath = (key) => join(dataDir, 'native-v2', 'records',
        createHash('sha256').update(key).digest('hex') + '.json');
    function writeRecord(key, value) {
        mkdirSync(join(dataDir, 'native-v2', 'records'), { recursive: true, mode: 0o700 });
        writeFileSync(recordPath(key), JSON.stringify(value), { mode: 0o600 });
    }
    const made = await control('/control/identity', {});
    const subject = made.subjectId;
    const deviceId = randomUUID();
    const installationId = randomUUID();
    await control('/control/chain', { subjectId: subject, genesisProof: made.genesisProof,
        privateKeyPem: made.privateKeyPem, deviceId, scopes: ['*', 'manage-identity'] });
    writeFileSync(join(dataDir, 'nimbra-id-private-key.pem'), made.privateKeyPem);
    chmodSync(join(dataDir, 'nimbra-id-private-key.pem'), 0o600);
    writeFileSync(join(dataDir, 'nimbra-id.json'), JSON.stringify({ id: subject }));
    writeRecord(`device:${subject}:${deviceId}`, { deviceId, nativeDeviceKey: randomUUID(),
        publicKeyPem: made.genesisProof.publicKeyPem, nativeGenesis: true });
    writeRecord('native-selection:https://service.test', {
        version: 1, revision: 1,
        active: { subjectId: subject, deviceId, installationId, genesisProof: made.genesisProof },
        permission: { enabled: true, subjectId: subject, deviceId, scopes: ['binding', 'history'] },
    });
    const keys = (await control('/control/keys')).keys;
    const configFile = writeConfiguration(home, dataDir, keys);
    return { dataDir, recordPath, writeRecord, made, subject, deviceId, installationId, keys, configFile };
}

// An official client (form elicitation) of the suite's nimbra whose person
// answers every question with person.answer ("accept", "decline" or "cancel")
// and keeps the questions in person.asked; call answers a tool's error flag and
// structured content.
export async function connectAsPerson({ sdk, command, configFile, env }) {
    const { ElicitRequestSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' },
        { capabilities: { ...wholeToolTable, elicitation: {} } });
    const person = { answer: 'accept', asked: [] };
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        person.asked.push(request.params.message);
        return person.answer === 'accept' ? { action: 'accept', content: { confirm: true } } : { action: person.answer };
    });
    await client.connect(new sdk.StdioClientTransport({ command, args: ['native', '--config', configFile], env,
        stderr: 'inherit' }));
    const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        return { error: result.isError === true, value: result.structuredContent };
    };
    return { client, person, call };
}

// The tools whose names start with prefix: count of them, listed in name order,
// each exactly as its snapshot.
export async function assertFamilyMatchesSnapshots(client, prefix, count) {
    const { tools } = await client.listTools();
    const family = tools.filter((t) => t.name.startsWith(prefix));
    assert.equal(family.length, count);
    const names = family.map((t) => t.name);
    assert.deepEqual(names, [...names].sort());
    for (const tool of family) {
        const snapshot = JSON.parse(readFileSync(join(here, '..', 'toolsnaps', `${tool.name}.json`), 'utf8'));
        assert.deepEqual(tool, snapshot, tool.name);
    }
}
