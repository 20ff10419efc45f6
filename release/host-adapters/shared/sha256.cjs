// SHA-256 as node's createHash('sha256') computes it (strings taken as
// UTF-8, as hash.update takes them), for the hook's few short digests: node's
// crypto module takes 2 to 4 ms to load, a tenth of what a hook may cost. A
// digest of more than inlineLimitBytes is left to node's crypto: in a process
// that has just started, this code runs interpreted, and from a few KiB on it
// takes longer than node's crypto takes to load.
'use strict';

const inlineLimitBytes = 2048;

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
const K = new Int32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

// The digest of bytes (a Uint8Array), 32 bytes.
function digestOf(bytes) {
    const length = bytes.length;
    // The message, the 0x80 byte, zeros and the 64-bit length in bits: a whole number of 64-byte blocks.
    const blocks = ((length + 8) >>> 6) + 1;
    const padded = new Uint8Array(blocks * 64);
    padded.set(bytes);
    padded[length] = 0x80;
    const bits = length * 8;
    for (let i = 1, rest = bits; i <= 8; i += 1, rest = Math.floor(rest / 256)) padded[padded.length - i] = rest % 256;
    const w = new Int32Array(64);
    const h = new Int32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    for (let at = 0; at < padded.length; at += 64) {
        for (let i = 0; i < 16; i += 1) {
            const j = at + i * 4;
            w[i] = (padded[j] << 24) | (padded[j + 1] << 16) | (padded[j + 2] << 8) | padded[j + 3];
        }
        for (let i = 16; i < 64; i += 1) {
            const x = w[i - 15], y = w[i - 2];
            const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
            const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
            w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
        }
        let a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (let i = 0; i < 64; i += 1) {
            const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
            const t1 = (k + S1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
            const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
            const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
            k = g;
            g = f;
            f = e;
            e = (d + t1) | 0;
            d = c;
            c = b;
            b = a;
            a = (t1 + t2) | 0;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += k;
    }
    const out = Buffer.allocUnsafe(32);
    for (let i = 0; i < 8; i += 1) out.writeInt32BE(h[i], i * 4);
    return out;
}

// A hash object of the shape createHash gives: update(string or bytes) any
// number of times, then digest() (bytes) or digest('hex').
class Sha256 {
    constructor() {
        this.parts = [];
        this.size = 0;
    }

    update(data) {
        const bytes = typeof data === 'string' ? Buffer.from(data, 'utf8') : data;
        this.parts.push(bytes);
        this.size += bytes.length;
        return this;
    }

    digest(encoding) {
        const bytes = this.parts.length === 1 ? this.parts[0] : Buffer.concat(this.parts, this.size);
        const digest = this.size <= inlineLimitBytes
            ? digestOf(bytes)
            : require('node:crypto').createHash('sha256').update(bytes).digest();
        return encoding === undefined ? digest : digest.toString(encoding);
    }
}

const sha256 = () => new Sha256();

module.exports = { sha256, inlineLimitBytes };
