// The queued road of a hook run's requests (the other is the host channel,
// OnlineDelivery in hook.cjs), loaded only when it is taken: while the service
// does not answer, the run's observations are handed to `nimbra ingress`, which
// redacts it and keeps it in the data directory's ingress queue until the
// service records it; what needs the service's answer is left out.
'use strict';
const { spawn } = require('node:child_process');

const { ChannelError } = require('./host-channel.cjs');

class QueuedDelivery {
    constructor() {
        this.queued = true;
        // The observations in the order the run made them.
        this.observations = [];
        this.environment = new Map();
    }

    call(method, params) {
        const session = JSON.stringify([params?.host, params?.sessionId]);
        switch (method) {
        case 'history.beginCapture':
            return Promise.resolve(null);
        case 'history.observeEnvironment':
            // Travels with the session's next observation, which records it
            // as the environment version in force.
            this.environment.set(session, params.facts);
            return Promise.resolve(null);
        case 'history.observe': {
            const observation = { ...params };
            if (this.environment.has(session)) {
                observation.environment = this.environment.get(session);
                this.environment.delete(session);
            }
            this.observations.push(observation);
            return Promise.resolve({ queued: true });
        }
        default:
            return Promise.reject(new ChannelError('native_host_channel_queued', method));
        }
    }
}

// How long one `nimbra ingress` child may take before it is killed: well
// within the hook's own bound, which the online try used a part of.
const ingressBoundMs = 8000;
// The most bytes and deliveries one child is handed: the command reads at
// most 9 MiB and 512 deliveries.
const listLimitBytes = 8 * 1024 * 1024;
const listLimit = 512;

// Hands deliveries ({deliveryId, observation}, in their order) to `nimbra
// ingress` of the target, as one list per child; resolves to {answers} with
// the queue's answer for each ({deliveryId, queued: true}, or {deliveryId,
// error} for one it refused), or {error, done} with why the rest was not
// queued (done: how many were answered; a list the command failed queued
// none of its deliveries, as it checks them all before it writes; paused:
// the service was stopped by the person). A child is killed once it runs past its bound, and when the hook
// exits first; one that something else killed is started once again, which
// queues nothing twice (a delivery id already queued changes nothing).
async function queueObservations(target, deliveries) {
    const answers = [];
    for (const list of lists(deliveries)) {
        let outcome = await ingress(target, list);
        if (outcome.killed) outcome = await ingress(target, list);
        if (outcome.error) return { error: outcome.error, paused: outcome.paused === true, done: answers.length, answers };
        const got = Array.isArray(outcome.result) ? outcome.result : [];
        if (got.length !== list.length) return { error: 'the answer does not name every delivery', done: answers.length, answers };
        answers.push(...got);
    }
    return { answers };
}

// deliveries cut into lists the command takes, in their order.
function lists(deliveries) {
    const out = [];
    let list = [];
    let size = 2;
    for (const delivery of deliveries) {
        const bytes = Buffer.byteLength(JSON.stringify(delivery), 'utf8') + 1;
        if (list.length > 0 && (size + bytes > listLimitBytes || list.length >= listLimit)) {
            out.push(list);
            list = [];
            size = 2;
        }
        list.push(delivery);
        size += bytes;
    }
    if (list.length > 0) out.push(list);
    return out;
}

// One `nimbra ingress` child for list: {result}, or {error, paused, killed}.
function ingress(target, list) {
    const args = target.config ? ['ingress', '--config', target.config] : ['ingress', '--data-dir', target.dataDirectory];
    return new Promise((resolve) => {
        let out = '';
        let err = '';
        let late = false;
        const child = spawn(target.executable, args, { stdio: ['pipe', 'pipe', 'pipe'] });
        const kill = () => {
            try {
                child.kill('SIGKILL');
            } catch { /* gone */ }
        };
        const timer = setTimeout(() => { late = true; kill(); }, ingressBoundMs);
        process.once('exit', kill);
        child.stdout.setEncoding('utf8');
        child.stdout.on('data', (chunk) => { if (out.length < 1024 * 1024) out += chunk; });
        child.stderr.setEncoding('utf8');
        child.stderr.on('data', (chunk) => { if (err.length < 4096) err += chunk; });
        child.stdin.on('error', () => {});
        child.on('error', (error) => {
            clearTimeout(timer);
            process.removeListener('exit', kill);
            resolve({ error: error.code ?? 'spawn failed' });
        });
        child.on('close', (code, signal) => {
            clearTimeout(timer);
            process.removeListener('exit', kill);
            if (code === 0) {
                try {
                    return resolve({ result: JSON.parse(out) });
                } catch { /* an answer that is not JSON: said below */ }
            }
            if (late) return resolve({ error: `nimbra ingress did not end within ${ingressBoundMs / 1000} s and was killed` });
            if (signal) return resolve({ error: `nimbra ingress was killed (${signal})`, killed: true });
            const why = /"code":"([a-z0-9_]+)"/.exec(err)?.[1] ?? err.trim().split('\n').pop() ?? '';
            resolve({ error: code === 75 ? 'the service is paused (exit 75)' : `exit ${code}${why ? `; ${why}` : ''}`, paused: code === 75 });
        });
        child.stdin.end(JSON.stringify(list));
    });
}

module.exports = {
    QueuedDelivery,
    queueObservations,
};
