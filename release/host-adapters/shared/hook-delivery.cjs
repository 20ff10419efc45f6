// The queued road of a hook run's requests (the other is the host channel,
// OnlineDelivery in hook.cjs), loaded only when it is taken: while the service
// does not answer, each observation is handed to `nimbra ingress`, which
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

// Hands one observation to `nimbra ingress` of the target; resolves to
// {result} with its answer, or {error} with why it was not queued (paused:
// the service was stopped by the person).
function queueObservation(target, deliveryId, observation) {
    const args = target.config ? ['ingress', '--config', target.config] : ['ingress', '--data-dir', target.dataDirectory];
    return new Promise((resolve) => {
        let out = '';
        let err = '';
        const child = spawn(target.executable, args, { stdio: ['pipe', 'pipe', 'pipe'] });
        child.stdout.setEncoding('utf8');
        child.stdout.on('data', (chunk) => { if (out.length < 65536) out += chunk; });
        child.stderr.setEncoding('utf8');
        child.stderr.on('data', (chunk) => { if (err.length < 4096) err += chunk; });
        child.stdin.on('error', () => {});
        child.on('error', (error) => resolve({ error: error.code ?? 'spawn failed' }));
        child.on('close', (code) => {
            if (code === 0) {
                try {
                    return resolve({ result: JSON.parse(out) });
                } catch { /* an answer that is not JSON: said below */ }
            }
            const why = /"code":"([a-z0-9_]+)"/.exec(err)?.[1] ?? err.trim().split('\n').pop() ?? '';
            resolve({ error: code === 75 ? 'the service is paused (exit 75)' : `exit ${code}${why ? `; ${why}` : ''}`, paused: code === 75 });
        });
        child.stdin.end(JSON.stringify({ deliveryId, observation }));
    });
}

module.exports = {
    QueuedDelivery,
    queueObservation,
};
