// Incremental reading of a host's JSON-lines transcript. The session's source
// cursor counts the reading passes that moved on; a small position file in
// the data directory remembers where the pass of that number ended, so the
// next pass reads only what was appended since. A position that does not
// belong to the cursor, or a file that shrank, is read from its start again:
// captures and observations are recognised when they come twice.
import { randomUUID } from 'node:crypto';
import { closeSync, fsyncSync, mkdirSync, openSync, readFileSync, readSync, renameSync, fstatSync, unlinkSync, writeSync } from 'node:fs';
import { join } from 'node:path';

// The largest line handed over: the host channel takes lines of 9 MiB, and
// the archive keeps bodies of at most 8 MiB.
const lineLimitBytes = 8 * 1024 * 1024;
const decoder = new TextDecoder('utf-8', { fatal: true });

function positionFile(dataDirectory, key) {
    return join(dataDirectory, 'host-adapters', 'transcripts', `${key}.json`);
}

// The position remembered for key: {seq, offset, last}, where last is the id
// of the last message read (or null); null when there is none.
export function readPosition(dataDirectory, key) {
    try {
        const value = JSON.parse(readFileSync(positionFile(dataDirectory, key), 'utf8'));
        if (Number.isSafeInteger(value?.seq) && Number.isSafeInteger(value?.offset) && value.offset >= 0)
            return { seq: value.seq, offset: value.offset, last: typeof value.last === 'string' ? value.last : null };
    } catch { /* none or unreadable: read from the start */ }
    return null;
}

// Writes the position durably.
export function writePosition(dataDirectory, key, position) {
    const { seq, offset, last = null } = position;
    writeState(join(dataDirectory, 'host-adapters', 'transcripts'), `${key}.json`, { version: 1, seq, offset, last });
}

// Writes value as the JSON file name of directory durably: a temporary file
// of our own, fsync, rename, fsync of the directory.
export function writeState(directory, name, value) {
    mkdirSync(directory, { recursive: true, mode: 0o700 });
    const temporary = join(directory, `.nimbra-${randomUUID()}.tmp`);
    const fd = openSync(temporary, 'wx', 0o600);
    try {
        writeSync(fd, JSON.stringify(value) + '\n');
        fsyncSync(fd);
    } finally {
        closeSync(fd);
    }
    try {
        renameSync(temporary, join(directory, name));
    } catch (error) {
        try {
            unlinkSync(temporary);
        } catch { /* already gone */ }
        throw error;
    }
    const dir = openSync(directory, 'r');
    try {
        fsyncSync(dir);
    } finally {
        closeSync(dir);
    }
}

// How much of a transcript one pass reads: what is beyond is left for the
// next pass, so that a long backlog is worked off within each hook's time.
export const passLimitBytes = 1024 * 1024;

// The complete lines of path from offset on, at most about passLimitBytes of
// them (always at least one line when one is complete): {entries, start, end,
// skipped}, where entries are {value, text, end} (end: the offset after the
// line) of the lines that are valid UTF-8
// JSON objects, end is the offset after the last line taken and skipped counts
// the lines left out (not JSON objects, not UTF-8, or longer than 8 MiB). A
// last line without its line feed is left for the next pass. A start past the
// file's end reads the whole file.
export function readNewLines(path, offset, limit = passLimitBytes) {
    const fd = openSync(path, 'r');
    try {
        const size = fstatSync(fd).size;
        const start = offset <= size ? offset : 0;
        const entries = [];
        let skipped = 0;
        let at = start;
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
        while (at < size && at - start < limit) {
            const chunk = read(at, Math.min(size - at, limit));
            let end = chunk.lastIndexOf(10);
            let bytes = chunk;
            if (end < 0) {
                // One line longer than the chunk: read it whole up to the
                // line limit, or skip it to its line feed.
                bytes = read(at, Math.min(size - at, lineLimitBytes + 1));
                end = bytes.indexOf(10);
                if (end < 0) {
                    let next = at + bytes.length;
                    for (; next < size; next += passLimitBytes) {
                        const newline = read(next, Math.min(size - next, passLimitBytes)).indexOf(10);
                        if (newline >= 0) {
                            next += newline;
                            break;
                        }
                    }
                    if (next >= size) break;
                    skipped += 1;
                    at = next + 1;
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
        return { entries, start, end: at, skipped };
    } finally {
        closeSync(fd);
    }
}

// The complete lines of the last limit bytes of path, as readNewLines gives
// them (the line the stretch begins inside is left out).
export function readLastLines(path, limit) {
    const fd = openSync(path, 'r');
    let start = 0;
    try {
        const size = fstatSync(fd).size;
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
    return readNewLines(path, start, limit).entries;
}
