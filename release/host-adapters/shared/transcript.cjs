// Incremental reading of a host's JSON-lines transcript. The session's source
// cursor counts the reading passes that moved on; the service keeps, with the
// cursor and in the same write, where the pass of that number ended, so the
// next pass reads only what was appended since. A small position file in the
// data directory holds the same, for the queued road (which cannot ask the
// service) and from older adapters. A position that does not belong to the
// cursor, or a file that shrank, is read from its start again: captures and
// observations are recognised when they come twice.
'use strict';
const {
    closeSync, constants, fsyncSync, fstatSync, lstatSync, openSync, readFileSync, readSync, readdirSync, renameSync, unlinkSync, writeSync,
} = require('node:fs');
const { join } = require('node:path');

const { stableId, textOrNull, wellFormed } = require('./channel.cjs');
const { privateFiles } = require('./host-channel.cjs');

// The largest line handed over: the host channel takes lines of 9 MiB, and
// the archive keeps bodies of at most 8 MiB.
const lineLimitBytes = 8 * 1024 * 1024;
const decoder = new TextDecoder('utf-8', { fatal: true });

function positionFile(dataDirectory, key) {
    return join(dataDirectory, 'host-adapters', 'transcripts', `${key}.json`);
}

// The position remembered for key in its file: {seq, offset, last, skipping,
// said, early, queued}, where last is the id of the last message read (or
// null), skipping says offset lies inside a line too long to keep (see
// readNewLines), said is a digest of the newest answer read (undefined in a
// position an older adapter wrote) and early one of an answer recorded from
// the host's event whose line was not read yet (each null when none), and
// queued the digests of answers a Stop queued from its event while the
// service did not answer, whose lines no pass has read since (kept whatever
// the cursor, at most 32); null when there is none.
function readPosition(dataDirectory, key) {
    try {
        return positionOf(JSON.parse(readFileSync(positionFile(dataDirectory, key), 'utf8')));
    } catch { /* none or unreadable: read from the start */ }
    return null;
}

// A position as readPosition gives it, from the members of a file or of the
// service's answer (history.sourceCursor); null when it is none.
function positionOf(value) {
    if (!Number.isSafeInteger(value?.seq) || !Number.isSafeInteger(value?.offset) || value.offset < 0) return null;
    return {
        seq: value.seq,
        offset: value.offset,
        last: typeof value.last === 'string' ? value.last : null,
        skipping: value.skipping === true,
        // A position of an older adapter does not know the newest answer.
        said: value.version >= 2 ? (typeof value.said === 'string' ? value.said : null) : undefined,
        early: typeof value.early === 'string' ? value.early : null,
        queued: Array.isArray(value.queued) ? value.queued.filter((d) => typeof d === 'string').slice(-32) : [],
    };
}

// The bounds the service keeps a position's members in: a message id, a digest.
const lastUnits = 4096;
const digestUnits = 128;
const bounded = (value, units) =>
    typeof value === 'string' && value !== '' && value.length <= units && wellFormed(value) ? value : null;

// The position of the transcript key as the service keeps it with the cursor
// (history.advanceSourceCursor, history.keepSourcePosition): a member out of
// the service's bounds (a note or an id read from an old file, say) is left
// out. The cursor's number is the service's.
function positionParams(key, position) {
    const { offset, last = null, skipping = false, said = null, early = null, queued = [] } = position;
    return {
        key, version: 2, offset, last: bounded(last, lastUnits), skipping: skipping === true,
        said: bounded(said, digestUnits), early: bounded(early, digestUnits),
        queued: queued.filter((d) => bounded(d, digestUnits) !== null).slice(-32),
    };
}

// Writes the position to its file: durably (the queued road, whose file is
// the only record of it), or, for the copy of what the service keeps, without
// waiting for the disk (durable false): a copy lost in a crash only makes
// the queued road read more of the transcript again. folder: what
// positionFolder gave, when the folder was made and checked already.
function writePosition(dataDirectory, key, position, { durable = true, folder = null } = {}) {
    const { seq, offset, last = null, skipping = false, said = null, early = null, queued = [] } = position;
    const value = { version: 2, seq, offset, last };
    if (skipping) value.skipping = true;
    if (said) value.said = said;
    if (early) value.early = early;
    if (queued.length > 0) value.queued = queued.slice(-32);
    const { directory, temporary } = folder ?? positionFolder(dataDirectory);
    writeStateIn(directory, `${key}.json`, value, { durable, temporary });
}

// The folder of the position files, made and checked (see writeState), and
// the name of the temporary file a write there is to use: {directory,
// temporary}, so that a write can follow without doing either again. The
// temporary files a killed writer left there are removed: ours by their
// name, older than any hook runs.
function positionFolder(dataDirectory) {
    const directory = stateFolder(dataDirectory, ['host-adapters', 'transcripts']);
    removeLeftTemporaries(directory);
    return { directory, temporary: temporaryIn(directory) };
}

const temporaryName = /^\.nimbra-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.tmp$/;
// Longer than a hook may run (20 seconds), so that no running write loses its file.
const leftAfterMs = 60_000;

function removeLeftTemporaries(directory) {
    for (const name of readdirSync(directory)) {
        if (!temporaryName.test(name)) continue;
        const path = join(directory, name);
        try {
            const stat = lstatSync(path);
            if (stat.isFile() && Date.now() - stat.mtimeMs > leftAfterMs) unlinkSync(path);
        } catch { /* gone meanwhile */ }
    }
}

// A temporary file's name of our own in directory, shaped as a random UUID.
// It is created exclusively in a private folder, so it needs to be unique
// rather than unguessable: Math.random spares the hook node's crypto module
// (milliseconds to load).
function temporaryIn(directory) {
    const hex = Array.from({ length: 32 }, () => Math.floor(Math.random() * 16).toString(16)).join('');
    const id = `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
    return join(directory, `.nimbra-${id}.tmp`);
}

// Writes value as the JSON file name in the folders below the data directory
// durably: a temporary file of our own (created exclusively, never through a
// link), fsync, rename, fsync of the folder. The folders are made and checked
// as private-files.cjs does; a data directory that does not exist is not made.
// With durable false neither fsync is made.
// The temporary files a killed writer left in the folder are removed first.
function writeState(dataDirectory, folders, name, value, { durable = true } = {}) {
    const directory = stateFolder(dataDirectory, folders);
    removeLeftTemporaries(directory);
    writeStateIn(directory, name, value, { durable });
}

function stateFolder(dataDirectory, folders) {
    const directory = privateFiles().privateFolder(dataDirectory, ...folders);
    if (directory === null) throw new Error('the data directory does not exist');
    return directory;
}

// A write that fails (a full disk) removes its temporary file; one killed
// leaves it to removeLeftTemporaries.
function writeStateIn(directory, name, value, { durable, temporary = temporaryIn(directory) }) {
    const fd = openSync(temporary, 'wx', 0o600);
    try {
        try {
            const bytes = Buffer.from(JSON.stringify(value) + '\n', 'utf8');
            for (let at = 0; at < bytes.length;) at += writeSync(fd, bytes, at);
            if (durable) fsyncSync(fd);
        } finally {
            closeSync(fd);
        }
        renameSync(temporary, join(directory, name));
    } catch (error) {
        try {
            unlinkSync(temporary);
        } catch { /* already gone */ }
        throw error;
    }
    if (!durable) return;
    const dir = openSync(directory, 'r');
    try {
        fsyncSync(dir);
    } finally {
        closeSync(dir);
    }
}

// How much of a transcript one pass reads: what is beyond is left for the
// next pass, so that a long backlog is worked off within each hook's time.
const passLimitBytes = 1024 * 1024;
// How far one pass looks for the end of a line too long to keep; a pass that
// does not find it remembers where it stopped and the next one goes on.
const scanLimitBytes = 32 * 1024 * 1024;

// The transcript opened for reading without waiting on it (a FIFO or a
// device would hold the hook): {fd, size}. Anything but a regular file is
// refused with code ENOTREG.
function openTranscript(path) {
    const fd = openSync(path, constants.O_RDONLY | constants.O_NONBLOCK);
    try {
        const stat = fstatSync(fd);
        if (!stat.isFile()) throw Object.assign(new Error(`${path} is not a regular file`), { code: 'ENOTREG' });
        return { fd, size: stat.size };
    } catch (error) {
        closeSync(fd);
        throw error;
    }
}

// The complete lines of path from offset on, at most about passLimitBytes of
// them (always at least one line when one is complete): {entries, start, end,
// skipped, skipping}, where entries are {value, text, end} (end: the offset
// after the line) of the lines that are valid UTF-8 JSON objects, end is the
// offset after the last line taken and skipped counts the lines left out (not
// JSON objects, not UTF-8, or longer than 8 MiB). A last line without its line
// feed is left for the next pass. A line longer than 8 MiB is skipped to its
// line feed, looking at most scanLimitBytes far: skipping says the pass
// stopped inside such a line, and the next pass, given skipping, goes on
// from end to its line feed. A start past the file's end reads the whole file.
function readNewLines(path, offset, { limit = passLimitBytes, skipping = false } = {}) {
    const { fd, size } = openTranscript(path);
    try {
        const start = offset <= size ? offset : 0;
        if (start !== offset) skipping = false;
        const entries = [];
        let skipped = 0;
        let at = start;
        let scanned = 0;
        // Reads [from, from + length) of the file.
        const read = (from, length) => {
            const bytes = Buffer.allocUnsafe(length);
            let done = 0;
            while (done < length) {
                const n = readSync(fd, bytes, done, length - done, from + done);
                if (n === 0) break;
                done += n;
            }
            return bytes.subarray(0, done);
        };
        // Moves at past the line feed of the line it is inside; false when
        // the scan's bound or the file's end came first (at is where it stopped).
        const skipLine = () => {
            while (at < size && scanned < scanLimitBytes) {
                const chunk = read(at, Math.min(size - at, passLimitBytes, scanLimitBytes - scanned));
                if (chunk.length === 0) return false;
                scanned += chunk.length;
                const newline = chunk.indexOf(10);
                if (newline >= 0) {
                    at += newline + 1;
                    return true;
                }
                at += chunk.length;
            }
            return false;
        };
        const result = (inside) => ({ entries, start, end: at, skipped, skipping: inside });
        if (skipping) {
            if (!skipLine()) return result(true);
            skipped += 1;
        }
        while (at < size && at - start < limit) {
            const chunk = read(at, Math.min(size - at, limit));
            let end = chunk.lastIndexOf(10);
            let bytes = chunk;
            if (end < 0) {
                // One line longer than the chunk: read it whole up to the
                // line limit; past it, skip it to its line feed.
                bytes = read(at, Math.min(size - at, lineLimitBytes + 1));
                end = bytes.indexOf(10);
                if (end < 0) {
                    if (bytes.length <= lineLimitBytes) break;
                    at += bytes.length;
                    scanned += bytes.length;
                    if (!skipLine()) return result(true);
                    skipped += 1;
                    continue;
                }
            }
            let from = 0;
            for (let newline = bytes.indexOf(10); newline >= 0 && newline <= end; newline = bytes.indexOf(10, from)) {
                const line = bytes.subarray(from, newline);
                from = newline + 1;
                if (line.length === 0 || (line.length === 1 && line[0] === 13)) continue;
                if (line.length > lineLimitBytes) {
                    skipped += 1;
                    continue;
                }
                try {
                    const text = decoder.decode(line).replace(/\r$/, '');
                    const value = JSON.parse(text);
                    if (value !== null && typeof value === 'object' && !Array.isArray(value))
                        entries.push({ value, text, end: at + from });
                    else skipped += 1;
                } catch {
                    skipped += 1;
                }
            }
            at += end + 1;
        }
        return result(false);
    } finally {
        closeSync(fd);
    }
}

// The complete lines of the last limit bytes of path, as readNewLines gives
// them (the line the stretch begins inside is left out).
function readLastLines(path, limit) {
    const { fd, size } = openTranscript(path);
    let start = 0;
    try {
        if (size > limit) {
            const bytes = Buffer.allocUnsafe(limit);
            const n = readSync(fd, bytes, 0, limit, size - limit);
            const newline = bytes.subarray(0, n).indexOf(10);
            if (newline < 0) return [];
            start = size - limit + newline + 1;
        }
    } finally {
        closeSync(fd);
    }
    return readNewLines(path, start, { limit }).entries;
}

// The host's own time of a transcript line (its "timestamp"), when it is a
// UTC time the service accepts; else undefined.
const timePattern = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?Z$/;
function hostTime(value) {
    const match = typeof value === 'string' ? timePattern.exec(value) : null;
    if (!match) return undefined;
    const [year, month, day, hours, minutes, seconds = 0] = match.slice(1).map((part) => (part === undefined ? 0 : Number(part)));
    const time = new Date(Date.UTC(year, month - 1, day, hours, minutes, seconds));
    const real = time.getUTCFullYear() === year && time.getUTCMonth() === month - 1 && time.getUTCDate() === day &&
        time.getUTCHours() === hours && time.getUTCMinutes() === minutes && time.getUTCSeconds() === seconds;
    return real ? value : undefined;
}

// What a host's transcript line is, read the way each host writes its file.
// Claude Code: {type: "user"|"assistant", uuid, message: {role, content}}.
// Codex: {type: "response_item", payload: {type: "message", role, content}}.
function transcriptMessage(host, entry) {
    const { value, text: line } = entry;
    if (host === 'codex') {
        const payload = value.payload;
        if (value.type !== 'response_item' || payload?.type !== 'message') return null;
        if (payload.role !== 'user' && payload.role !== 'assistant') return null;
        const id = typeof payload.id === 'string' && payload.id !== '' ? payload.id : stableId('line', line);
        return { id, role: payload.role, text: joinedText(payload.content), message: value };
    }
    if (value.type !== 'user' && value.type !== 'assistant') return null;
    const role = value.message?.role ?? value.type;
    const id = typeof value.uuid === 'string' && value.uuid !== '' ? value.uuid : stableId('line', line);
    // The model the host asked for, as its hook events name it.
    const model = textOrNull(value.requestedModel);
    return { id, role, text: joinedText(value.message?.content), message: value, ...(model ? { model } : {}) };
}

function joinedText(content) {
    if (typeof content === 'string') return content;
    if (!Array.isArray(content)) return '';
    return content
        .filter((part) => part && typeof part.text === 'string' && ['text', 'output_text', 'input_text'].includes(part.type))
        .map((part) => part.text)
        .join('\n');
}

module.exports = {
    hostTime,
    transcriptMessage,
    readPosition,
    positionOf,
    positionParams,
    positionFolder,
    writePosition,
    removeLeftTemporaries,
    temporaryIn,
    writeState,
    passLimitBytes,
    scanLimitBytes,
    readNewLines,
    readLastLines,
};
