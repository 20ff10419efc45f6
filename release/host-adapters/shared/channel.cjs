// What the adapters share beside the host channel itself and their own
// failure log under the data directory (host-channel.cjs, re-exported here):
// their arguments and options, and the size limits an observation keeps.
'use strict';
const { isAbsolute } = require('node:path');

const { adapterArguments, callBoundMs, ChannelError, dataDirectoryOf, HostChannel, logFailure } = require('./host-channel.cjs');

// A plugin's target, as adapterArguments makes it of a hook's arguments,
// from its options ({executable, configPath} or {executable, dataDirectory});
// an empty text counts as absent.
function adapterOptions(options) {
    const text = (value) => (typeof value === 'string' && value !== '' ? value : null);
    const executable = text(options?.executable);
    const config = text(options?.configPath);
    const dataDirectory = text(options?.dataDirectory);
    if (!executable || !isAbsolute(executable)) return null;
    if (config && isAbsolute(config)) return { executable, config, dataDirectory: dataDirectory ?? undefined };
    if (dataDirectory && isAbsolute(dataDirectory)) return { executable, dataDirectory };
    return null;
}

// ---- Limits of what an observation carries.

const excerptUnits = 4000;
const detailsBytes = 16384;
const titleUnits = 180;

// text cut to at most units UTF-16 code units, never between the two halves
// of a surrogate pair.
function cutText(text, units) {
    if (text.length <= units) return text;
    let end = units;
    const last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end -= 1;
    return text.slice(0, end);
}

// A text without lone surrogates, which the service refuses; such a text
// from the host is not sent at all.
function wellFormed(text) {
    return typeof text === 'string' && text.isWellFormed();
}

// A text worth sending: a non-empty string without lone surrogates, else null.
function textOrNull(value) {
    return typeof value === 'string' && value !== '' && wellFormed(value) ? value : null;
}

// The one host-channel connection of this process for a target: the plugins
// keep it for the host process's life, and the child must not keep the host
// alive when the process ends without telling its plugins.
const sharedChannels = new Map();
function sharedChannel(target) {
    const key = JSON.stringify(target);
    let channel = sharedChannels.get(key);
    if (!channel) {
        channel = new HostChannel(target);
        sharedChannels.set(key, channel);
        process.once('exit', () => channel.stop());
    }
    return channel;
}

// The content member of a text observation: the excerpt and, always, the
// length of the whole text in UTF-16 code units.
function contentOf(text) {
    const excerpt = cutText(text, excerptUnits);
    return {
        excerpt,
        originalLength: text.length,
        retained: excerpt.length === text.length ? 'full' : 'excerpt',
        availableFromHost: true,
    };
}

// A copy of value that keeps at most depth levels, items entries per list
// or object and strings of at most units code units; lone surrogates are
// dropped with the text that holds them.
function bounded(value, depth, items, units) {
    if (typeof value === 'string') return wellFormed(value) ? cutText(value, units) : '';
    if (typeof value === 'number') return Number.isFinite(value) ? value : null;
    if (value === null || typeof value === 'boolean') return value;
    if (depth === 0) return Array.isArray(value) ? '[\u2026]' : typeof value === 'object' ? '{\u2026}' : null;
    if (Array.isArray(value)) return value.slice(0, items).map((item) => bounded(item, depth - 1, items, units));
    if (typeof value === 'object') {
        const out = {};
        for (const key of Object.keys(value).slice(0, items)) {
            if (!wellFormed(key)) continue;
            out[cutText(key, 200)] = bounded(value[key], depth - 1, items, units);
        }
        return out;
    }
    return null;
}

// details bounded to detailsBytes of UTF-8: the members are shortened step by
// step until the encoding fits; what never fits keeps only its plain members.
function boundedDetails(details) {
    for (const [depth, items, units] of [[6, 50, 2000], [4, 20, 500], [3, 10, 120], [2, 5, 60]]) {
        const candidate = bounded(details, depth, items, units);
        if (Buffer.byteLength(JSON.stringify(candidate), 'utf8') <= detailsBytes) return candidate;
    }
    const plain = {};
    for (const [key, value] of Object.entries(details))
        if (typeof value !== 'object' || value === null) plain[key] = bounded(value, 0, 0, 200);
    plain.truncated = true;
    return plain;
}

// A SHA-256 hash object (sha256.cjs, loaded on first use): a hook whose
// event needs no digest (a tool use with its own id) never loads it.
let digests = null;
function sha256() {
    digests ??= require('./sha256.cjs');
    return digests.sha256();
}

// A stable identifier of the given parts, short enough for every id field.
function stableId(prefix, ...parts) {
    const hash = sha256();
    for (const part of parts) hash.update(typeof part === 'string' ? part : JSON.stringify(part ?? null)).update('\0');
    return `${prefix}:${hash.digest('hex').slice(0, 40)}`;
}

module.exports = {
    adapterOptions,
    logFailure,
    excerptUnits,
    detailsBytes,
    titleUnits,
    cutText,
    wellFormed,
    textOrNull,
    sharedChannel,
    contentOf,
    boundedDetails,
    sha256,
    stableId,
    adapterArguments,
    callBoundMs,
    ChannelError,
    dataDirectoryOf,
    HostChannel,
};
