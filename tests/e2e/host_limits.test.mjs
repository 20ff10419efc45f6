// The limits every adapter keeps, checked on the release's shared module
// itself: excerpts cut to 4,000 UTF-16 units without splitting a surrogate
// pair and with the whole length kept, details within 16,384 bytes of UTF-8,
// texts with lone surrogates left out, the adapters' exact arguments, the
// log that rotates past 256 KiB, and transcript passes of bounded size.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { run, test } from './harness.mjs';
import {
    adapterArguments, adapterOptions, boundedDetails, contentOf, cutText, dataDirectoryOf, detailsBytes, logFailure,
} from '../../release/host-adapters/shared/channel.mjs';
import { passLimitBytes, readLastLines, readNewLines } from '../../release/host-adapters/shared/transcript.mjs';

const root = mkdtempSync(join(tmpdir(), 'nimbra-e2e-limits-'));
process.on('exit', () => rmSync(root, { recursive: true, force: true }));

test('an excerpt keeps 4,000 units, never half a pair, and the whole length', () => {
    const face = '\u{1F600}';
    for (const [text, excerptLength, retained] of [
        ['a'.repeat(4000), 4000, 'full'],
        ['a'.repeat(3999) + face, 3999, 'excerpt'],
        ['a'.repeat(3998) + face + 'b', 4000, 'excerpt'],
        [face.repeat(3000), 4000, 'excerpt'],
    ]) {
        const content = contentOf(text);
        assert.equal(content.excerpt.length, excerptLength);
        assert.equal(content.originalLength, text.length);
        assert.equal(content.retained, retained);
        assert.equal(content.excerpt.isWellFormed(), true);
    }
    assert.equal(cutText('ab', 1), 'a');
});

test('details stay within 16,384 bytes of UTF-8 and drop texts with lone surrogates', () => {
    const wide = '漢'.repeat(20000);
    const deep = {};
    let at = deep;
    for (let i = 0; i < 200; i += 1) at = at.next = { value: i };
    for (const details of [
        { tool: 'Write', input: { content: wide }, response: wide },
        { tool: 'Bash', input: Object.fromEntries(Array.from({ length: 5000 }, (_, i) => [`k${i}`, 'v'.repeat(50)])) },
        { tool: 'Deep', input: deep },
        { tool: 'List', input: Array.from({ length: 10000 }, () => wide.slice(0, 100)) },
    ]) {
        const bounded = boundedDetails(details);
        assert.ok(Buffer.byteLength(JSON.stringify(bounded), 'utf8') <= detailsBytes, details.tool);
        assert.equal(bounded.tool, details.tool);
    }
    const lone = boundedDetails({ tool: 'x', input: { text: 'a\ud800b', ['k\udc00']: 1 } });
    assert.deepEqual(lone, { tool: 'x', input: { text: '' } });
});

test('the adapters accept exactly --executable and --config or --data-dir', () => {
    assert.deepEqual(adapterArguments(['--executable', '/r/nimbra', '--data-dir', '/d']), { executable: '/r/nimbra', dataDirectory: '/d' });
    assert.deepEqual(adapterArguments(['--executable', '/r/nimbra', '--config', '/c.json']), { executable: '/r/nimbra', config: '/c.json' });
    for (const argv of [[], ['--executable', '/r/nimbra'], ['--executable', 'nimbra', '--data-dir', '/d'],
        ['--data-dir', '/d', '--executable', '/r/nimbra'], ['--executable', '/r/nimbra', '--data-dir', 'd'],
        ['--executable', '/r/nimbra', '--data-dir', '/d', '--extra']])
        assert.equal(adapterArguments(argv), null, argv.join(' '));
});

test('plugin options and a connected installation\'s configuration name the data directory', () => {
    const config = join(root, 'nimbra.json');
    writeFileSync(config, JSON.stringify({ dataDirectory: '/home/a/.nimbra', endpoint: 'https://service.example' }));
    assert.equal(dataDirectoryOf(adapterArguments(['--executable', '/r/nimbra', '--config', config])), '/home/a/.nimbra');
    assert.equal(dataDirectoryOf({ executable: '/r/nimbra', config: join(root, 'missing.json') }), null);
    assert.deepEqual(adapterOptions({ backend: 'cpp', configPath: '', dataDirectory: '/d', endpoint: '', executable: '/r/nimbra' }),
        { executable: '/r/nimbra', dataDirectory: '/d' });
    assert.deepEqual(adapterOptions({ configPath: config, dataDirectory: '/d', executable: '/r/nimbra' }),
        { executable: '/r/nimbra', config, dataDirectory: '/d' });
    for (const options of [{}, { executable: '', dataDirectory: '/d' }, { executable: '/r/nimbra' }, { executable: 'nimbra', dataDirectory: '/d' }])
        assert.equal(adapterOptions(options), null, JSON.stringify(options));
});

test('the log moves aside past 256 KiB', () => {
    const data = join(root, 'data');
    mkdirSync(join(data, 'logs'), { recursive: true });
    const log = join(data, 'logs', 'host-adapter.log');
    writeFileSync(log, 'x'.repeat(256 * 1024 + 1));
    logFailure(data, 'claude-code Stop', 'first\nline');
    assert.equal(statSync(`${log}.1`).size, 256 * 1024 + 1);
    assert.match(readFileSync(log, 'utf8'), /^\S+ claude-code Stop first line\n$/);
    assert.equal(statSync(log).mode & 0o777, 0o600);
    // A data directory under a file: the log cannot be written, and nothing throws.
    logFailure(join(log, 'data'), 'x', 'given up');
    // A data directory that does not exist is not made for the log.
    logFailure(join(root, 'gone'), 'x', 'given up');
    assert.equal(existsSync(join(root, 'gone')), false);
});

test('a transcript pass takes complete lines, about a megabyte at a time, and skips what it cannot read', () => {
    const path = join(root, 'transcript.jsonl');
    const line = (n, size) => JSON.stringify({ type: 'assistant', uuid: `m${n}`, text: 'x'.repeat(size) }) + '\n';
    const lines = Array.from({ length: 600 }, (_, n) => line(n, 4000));
    writeFileSync(path, Buffer.concat([
        Buffer.from(lines.join('') + 'not json\n'),
        Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d, 0x0a]), // {"\xff":1}: not UTF-8
        Buffer.from(line(600, 9 * 1024 * 1024) + line(601, 10) + '{"partial":'),
    ]));
    const bytes = readFileSync(path);
    let offset = 0;
    const seen = [];
    let skipped = 0;
    for (let pass = 0; pass < 20; pass += 1) {
        const read = readNewLines(path, offset);
        assert.ok(read.end - read.start <= passLimitBytes + 9 * 1024 * 1024 + 64, `pass ${pass}`);
        seen.push(...read.entries.map((e) => e.value.uuid));
        // Each entry knows where its line ends, so a pass may stop after any of them.
        for (const [i, entry] of read.entries.entries()) {
            assert.ok(entry.end > (i === 0 ? read.start : read.entries[i - 1].end) && entry.end <= read.end);
            assert.equal(bytes[entry.end - 1], 10);
        }
        skipped += read.skipped;
        if (read.end === offset) break;
        offset = read.end;
    }
    assert.deepEqual(seen, [...Array.from({ length: 600 }, (_, n) => `m${n}`), 'm601']);
    assert.equal(skipped, 3);
    assert.equal(offset, statSync(path).size - '{"partial":'.length);
    // The last lines of a stretch leave out the line it begins inside.
    const tail = readLastLines(path, 4096 * 3).map((e) => e.value.uuid);
    assert.deepEqual(tail, ['m601']);
    const before = join(root, 'before.jsonl');
    writeFileSync(before, lines.slice(0, 10).join(''));
    assert.deepEqual(readLastLines(before, 4100 * 2 + 100).map((e) => e.value.uuid), ['m8', 'm9']);
    assert.deepEqual(readLastLines(before, 1 << 20).length, 10);
    // A start past the end (the file was replaced by a shorter one) reads it from its start.
    writeFileSync(path, line(0, 1));
    assert.deepEqual(readNewLines(path, offset).entries.map((e) => e.value.uuid), ['m0']);
});

await run();
