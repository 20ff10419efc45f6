// The queued road of a hook run's requests (the other is the host channel,
// OnlineDelivery in hook.cjs), loaded only when it is taken: while the service
// does not answer, the run's observations are written by the hook itself into
// the ingress spool of the data directory (host-adapters/ingress-spool), apart
// from the store and every lock of it, and the service moves them into the
// work history's ingress queue, redacted there, once it answers again; what
// needs the service's answer is left out.
'use strict';
const { closeSync, fsyncSync, openSync } = require('node:fs');
const { join } = require('node:path');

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

// The spool's folders below the data directory.
const spoolFolders = ['host-adapters', 'ingress-spool'];
// The most bytes and deliveries one spool item holds: the service reads at
// most 9 MiB and 512 deliveries of one.
const listLimitBytes = 8 * 1024 * 1024;
const listLimit = 512;
// The longest loss note's name (a file name's limit is 255 bytes).
const noteNameLimit = 240;

// A spool item's name: the time and its place in the run, so that the items
// sort in the order they were made, and a random part, so that two hooks of
// the same millisecond never meet.
function itemName(now, index, kind) {
    const random = Array.from({ length: 16 }, () => Math.floor(Math.random() * 16).toString(16)).join('');
    return `${kind}-${String(now).padStart(13, '0')}-${String(index).padStart(3, '0')}-${random}`;
}

// Writes deliveries ({deliveryId, observation}, in their order) into the
// spool of dataDirectory, each list as one item: a temporary file of our own,
// fsync, rename, fsync of the folder (transcript.cjs writeState). Resolves to
// {spooled} (how many are kept), or {error, spooled, noted} when the rest
// could not be written (a full disk): noted says a loss note, an empty file
// whose name carries the session and the number lost, was left for the
// service to count and mark as a gap once it can write again.
function spoolObservations(dataDirectory, deliveries) {
    const { writeState } = require('./transcript.cjs');
    const now = Date.now();
    let spooled = 0;
    let index = 0;
    for (const list of lists(deliveries)) {
        try {
            writeState(dataDirectory, spoolFolders, `${itemName(now, index++, 'item')}.json`, list);
        } catch (error) {
            const lost = deliveries.length - spooled;
            return { error: error.code ?? error.message, spooled, noted: noteLoss(dataDirectory, now, deliveries[spooled].observation, lost) };
        }
        spooled += list.length;
    }
    return { spooled };
}

// Leaves the note of count observations of observation's session that could
// not be kept: an empty file, which a full disk still takes where it takes
// no content. True when it is there.
function noteLoss(dataDirectory, now, observation, count) {
    try {
        const { privateFolder } = require('./private-files.cjs');
        const folder = privateFolder(dataDirectory, ...spoolFolders);
        if (folder === null) return false;
        const session = Buffer.from(JSON.stringify([String(observation?.host ?? ''), String(observation?.sessionId ?? '')])).toString('base64url');
        let name = `${itemName(now, 0, 'lost')}-${count}`;
        if (name.length + 1 + session.length <= noteNameLimit) name += `-${session}`;
        closeSync(openSync(join(folder, name), 'wx', 0o600));
        try {
            const dir = openSync(folder, 'r');
            try {
                fsyncSync(dir);
            } finally {
                closeSync(dir);
            }
        } catch { /* the note is there; its durability is best effort */ }
        return true;
    } catch {
        return false;
    }
}

// deliveries cut into lists the service takes, in their order.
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

module.exports = {
    QueuedDelivery,
    spoolObservations,
};
