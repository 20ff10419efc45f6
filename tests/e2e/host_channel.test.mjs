// Host adapters as they use the built `nimbra`: the trusted host channel of
// `nimbra integration-host` (framing, transcript locks between two processes,
// a reset stopped and resumed), `nimbra ingress` replayed by the service's
// drain task, and finished-conversation notices on a full profile's MCP
// session with the official client. The suite's private service is stopped
// at the end.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { existsSync, mkdirSync, rmSync, rmdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { eventually, nimbraSuite, run, test } from './harness.mjs';

const { nimbra, sdk, home, env, runNimbra } = await nimbraSuite('nimbra-e2e-host-');
const dataDir = join(home, 'data');
const failed = (code) => new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ERROR nimbra command failed code=${code}\\n$`);

// One `nimbra integration-host` process, spoken to line by line.
class HostChannel {
    constructor() {
        this.child = spawn(nimbra, ['integration-host', '--data-dir', dataDir], { env, stdio: ['pipe', 'pipe', 'inherit'] });
        this.lines = [];
        this.waiters = [];
        this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
        createInterface({ input: this.child.stdout }).on('line', (line) => {
            this.lines.push(line);
            this.waiters.splice(0).forEach((wake) => wake());
        });
    }

    send(text) {
        this.child.stdin.write(text);
    }

    async reply() {
        while (this.lines.length === 0) await new Promise((resolve) => this.waiters.push(resolve));
        return this.lines.shift();
    }

    async call(method, params) {
        this.send(JSON.stringify({ id: 'r', method, params }) + '\n');
        const reply = JSON.parse(await this.reply());
        return reply.error ? reply.error.code : reply.result;
    }

    async end() {
        this.child.stdin.end();
        return this.exited;
    }
}

function observation(sourceId, excerpt, extra = {}) {
    return {
        host: 'codex',
        sessionId: 's1',
        sourceId,
        kind: 'message',
        source: { kind: 'host-event' },
        content: { excerpt, retained: 'excerpt', availableFromHost: true },
        ...extra,
    };
}

function ingress(deliveryId, observed) {
    return runNimbra(['ingress', '--data-dir', dataDir], JSON.stringify({ deliveryId, observation: observed }));
}

test('the host channel frames every line and answers in order', async () => {
    const host = new HostChannel();
    try {
        host.send(
            [
                '{"id":"1","method":"history.identity","params":{}}',
                '',
                '{"id":"2","method":"History.identity","params":{}}',
                '{"id":"3","method":"history.identity","params":{},"jsonrpc":"2.0"}',
                `{"id":"${'x'.repeat(257)}","method":"history.identity","params":{}}`,
                `{"id":"${'y'.repeat(256)}","method":"history.identity","params":{}}\r`,
                '{"id":"6","method":"history.identity","params":null}',
                '{"id":"7","method":"native.preparationStatus","params":{}}',
            ].join('\n'),
        );
        assert.equal(await host.reply(), '{"id":"1","result":null}');
        assert.equal(await host.reply(), '{"error":{"code":"native_host_request_invalid"},"id":""}');
        assert.equal(await host.reply(), '{"error":{"code":"native_host_method_unknown"},"id":"2"}');
        assert.equal(await host.reply(), '{"error":{"code":"invalid_request"},"id":"3"}');
        assert.equal(await host.reply(), '{"error":{"code":"native_host_request_invalid"},"id":""}');
        assert.equal(await host.reply(), `{"id":"${'y'.repeat(256)}","result":null}`);
        assert.equal(await host.reply(), '{"error":{"code":"native_host_params_invalid"},"id":"6"}');
        // The last line without its line feed is answered once the input ends.
        const ended = host.end();
        assert.equal(await host.reply(), '{"id":"7","result":{"deferred":false}}');
        assert.equal(await ended, 0);
    } finally {
        host.child.kill();
    }
});

test('ingress queues one observation per delivery id, or a run\'s list of them, and the service records it; one it never can leaves a gap', async () => {
    const init = runNimbra(['init', '--data-dir', dataDir]);
    assert.equal(init.status, 0, init.stderr);
    const host = new HostChannel();
    try {
        // A source whose revision 0 is stored with other content: its delivery
        // can never be recorded and must not hold up the one behind it.
        const stored = await host.call('history.observe', observation('taken', 'first', { revision: 0 }));
        assert.equal(stored.duplicate, false);

        for (let i = 0; i < 2; i++) {
            const queued = ingress('d-bad', observation('taken', 'second', { revision: 0 }));
            assert.equal(queued.status, 0, queued.stderr);
            assert.equal(queued.stdout, '{"deliveryId":"d-bad","queued":true}\n');
            assert.equal(queued.stderr, '');
        }
        const good = ingress('d-good', observation('fresh', 'hello'));
        assert.equal(good.stdout, '{"deliveryId":"d-good","queued":true}\n');
        const conflict = ingress('d-good', observation('fresh', 'changed'));
        assert.equal(conflict.status, 1);
        assert.equal(conflict.stdout, '');
        assert.match(conflict.stderr, failed('local_work_ingress_conflict'));
        const tooLarge = ingress('d-big', observation('big', 'x', { details: { d: 'x'.repeat(16_400) } }));
        assert.equal(tooLarge.status, 1);
        assert.match(tooLarge.stderr, failed('local_work_observation_too_large'));
        const unknown = ingress('d-odd', { ...observation('odd', 'x'), bogus: 1 });
        assert.match(unknown.stderr, failed('local_work_input_invalid'));
        // A run's observations as one list: one answer each, in order; the
        // same list again queues nothing twice.
        const list = JSON.stringify([{ deliveryId: 'd-run-1', observation: observation('run-1', 'one') },
            { deliveryId: 'd-run-2', observation: observation('run-2', 'two') }]);
        for (let i = 0; i < 2; i++) {
            const run = runNimbra(['ingress', '--data-dir', dataDir], list);
            assert.equal(run.status, 0, run.stderr);
            assert.equal(run.stdout, '[{"deliveryId":"d-run-1","queued":true},{"deliveryId":"d-run-2","queued":true}]\n');
        }

        // The drain task runs every 5 seconds for a data directory the service serves.
        let work;
        await eventually(
            async () => {
                work = await host.call('history.get', { host: 'codex', sessionId: 's1' });
                return work?.observations?.some((o) => o.sourceId === 'run-2') ?? false;
            },
            'the queued observations in the work history',
        );
        // The delivery that could never be recorded is cancelled and leaves a
        // gap in its session's work, where it would have been.
        assert.deepEqual(
            work.observations.map((o) => (o.kind === 'gap' ? `gap:${o.details.reason}:${o.details.lostSourceId}` : o.sourceId)),
            ['taken', 'gap:not-recordable:taken', 'fresh', 'run-1', 'run-2'],
        );
        // The status names the queue's loss and when it was recorded.
        const status = runNimbra(['status', '--data-dir', dataDir]);
        assert.equal(status.status, 0, status.stderr);
        const gap = work.observations.find((o) => o.kind === 'gap');
        assert.deepEqual(JSON.parse(status.stdout).ingressLosses, { count: 1, last: gap.observedAt });
        assert.deepEqual(await host.call('history.drainIngress', {}), { delivered: 0, last: null });
        const again = ingress('d-good', observation('fresh', 'hello'));
        assert.equal(again.stdout, '{"deliveryId":"d-good","queued":true}\n');
        assert.deepEqual(await host.call('history.drainIngress', {}), { delivered: 0, last: null });
    } finally {
        await host.end();
    }
});

test('a transcript lock is held by one connection until it releases it or ends', async () => {
    const key = 'ab'.repeat(32);
    const first = new HostChannel();
    const second = new HostChannel();
    try {
        const { id } = await first.call('history.identity', {});
        assert.deepEqual(await first.call('archive.transcript.acquire', { nimbraId: id, key: key.toUpperCase() }), {
            acquired: true,
        });
        assert.deepEqual(await second.call('archive.transcript.acquire', { nimbraId: id, key }), { acquired: false });
        assert.equal(await first.end(), 0);
        assert.deepEqual(await second.call('archive.transcript.acquire', { nimbraId: id, key }), { acquired: true });
        assert.deepEqual(await second.call('archive.transcript.release', { nimbraId: id, key }), { released: true });
        assert.deepEqual(await second.call('archive.transcript.release', { nimbraId: id, key }), { released: false });
    } finally {
        first.child.kill();
        await second.end();
    }
});

test('a reset stopped by a directory resumes from its journal', async () => {
    const host = new HostChannel();
    try {
        rmSync(join(dataDir, 'nimbra-id.json'));
        mkdirSync(join(dataDir, 'nimbra-id.json'));
        assert.equal(await host.call('local.resetIntegration', {}), 'local_reset_target_invalid');
        assert.equal(await host.call('history.identity', {}), 'local_work_identity_recovery_required');
        rmdirSync(join(dataDir, 'nimbra-id.json'));
        const report = await host.call('local.resetIntegration', {});
        assert.equal(report.dataDir, dataDir);
        assert.equal(report.removedFiles.length, 10);
        assert.equal(await host.call('history.identity', {}), null);
        // Without an identity the work history reads as empty; its file stays.
        assert.deepEqual(await host.call('history.list', {}), { items: [], nextAfter: null, nimbraId: null });
        assert.ok(existsSync(join(dataDir, 'work-history', 'history.sqlite')));
    } finally {
        await host.end();
    }
});

test('a full profile passes finished conversations on and answers problems with diagnostics', async () => {
    const fullDir = join(home, 'full');
    mkdirSync(fullDir, { mode: 0o700 });
    const id = 'XQID10000000000000000000000000000';
    writeFileSync(join(fullDir, 'nimbra-id.json'), JSON.stringify({ id }));
    const configFile = join(home, 'nimbra.json');
    const publicKeyPem = generateKeyPairSync('ed25519').publicKey.export({ type: 'spki', format: 'pem' });
    writeFileSync(
        configFile,
        JSON.stringify({
            version: 2,
            endpoint: 'https://service.test',
            website: 'https://www.service.test',
            dataDirectory: fullDir,
            trustedKeys: { k1: { kid: 'k1', publicKeyPem, notBefore: 0, notAfter: 4102444800, revoked: false } },
        }),
    );
    const client = new sdk.Client({ name: 'nimbra-e2e', version: '1.0.0' }, { capabilities: {} });
    const diagnostics = [];
    client.fallbackNotificationHandler = async (notification) => {
        if (notification.method === 'notifications/nimbra/host-diagnostic') diagnostics.push(notification.params.code);
    };
    const transport = new sdk.StdioClientTransport({ command: nimbra, args: ['native', '--config', configFile], env, stderr: 'ignore' });
    await client.connect(transport);
    try {
        const notify = (params) => client.notification({ method: 'notifications/nimbra/host-session-complete', params });
        const expect = async (code) => {
            await eventually(async () => diagnostics.length > 0, `the diagnostic ${code}`);
            assert.equal(diagnostics.shift(), code);
        };
        await notify({ nimbraId: 'XQID1SOMEONEELSE', host: 'codex', sessionId: 's1' });
        await expect('native_connection_selection_changed');
        const base = JSON.stringify({ nimbraId: id, host: 'codex', sessionId: '' });
        await notify({ nimbraId: id, host: 'codex', sessionId: 's'.repeat(2049 - base.length) });
        await expect('native_host_request_invalid');
        // A finished session gets a pass of its own: this profile has no
        // connection, so the pass pauses without a diagnostic, and the next
        // diagnostic is the refusal of the over-long session id after it.
        await notify({ nimbraId: id, host: 'codex', sessionId: 's1' });
        await notify({ nimbraId: id, host: 'codex', sessionId: 's'.repeat(513) });
        await expect('native_host_request_invalid');
        // The session goes on.
        const { tools } = await client.listTools();
        assert.ok(tools.length > 0);
        assert.deepEqual(diagnostics, []);
    } finally {
        await client.close();
    }
});

await run();
