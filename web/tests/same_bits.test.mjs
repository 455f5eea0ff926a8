// Random settings rendered natively (the built libquindle-seeded.so, through render-cases) and
// under node (quindle.wasm) give the same samples, bit for bit. The cases come from a fixed
// generator: rates (odd, fractional and refused ones too), max_block and block sizes, all 29
// parameters (out of range, infinite and NaN too, and bad indices), changes between blocks,
// seeds, and signals with NaN, infinities, subnormals and huge values. A NaN sample matches any
// NaN (see isNaN32).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HOST, SEEDED, api, generator, wasmUrl } from './helpers.mjs';

const CASES = 240;

const f32 = new Float32Array(1);
const u32 = new Uint32Array(f32.buffer);
const fromBits = (b) => ((u32[0] = b), f32[0]);
const bitsOf = (f) => ((f32[0] = f), u32[0]);
// WebAssembly leaves the sign and payload of a NaN result open (V8 gives 0xffc00000 where x86
// keeps an operand's payload), so a NaN equals any NaN; every other sample equals bit for bit.
const isNaN32 = (b) => (b & 0x7fffffff) > 0x7f800000;

function makeCase(g, n, params) {
    const rate = g.chance(0.6)
        ? g.pick([8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000])
        : g.pick([1001, 1000.5, 12345.678, 999, 0, NaN, -48000, 384000, 1536000, 7777.25, g.int(1001, 200000)]);
    const maxBlock = g.chance(0.7) ? 512 : g.pick([0, -7, 1, 64, 4096, g.int(1, 3000)]);
    const block = g.pick([1, 3, 64, 128, 333, 512, 1024, 4096, g.int(1, 2000)]);
    const frames = g.chance(0.1) ? g.int(0, 40) : g.int(500, g.chance(0.2) ? 60000 : 12000);
    const value = (p) => {
        const span = p.max - p.min;
        const r = g.next();
        if (r < 0.6) return p.min + g.next() * span;
        if (r < 0.7) return g.pick([p.min, p.max, p.default]);
        if (r < 0.8) return g.pick([p.min - 1 - g.next() * span, p.max + 1 + g.next() * span, -1e30, 1e30]);
        if (r < 0.85) return g.pick([Infinity, -Infinity, -0]);
        if (r < 0.9) return NaN;
        return fromBits(g.u32()); // any bit pattern
    };
    const sets = [];
    for (const p of params) if (g.chance(0.7)) sets.push([0, p.index, value(p)]);
    if (g.chance(0.2)) sets.push([0, g.pick([-1, 29, 1000, -2147483648]), 1]);
    // Changes between blocks: a few values at a later frame.
    for (let k = g.chance(0.3) ? g.int(1, 4) : 0; k > 0; --k)
        sets.push([g.int(1, Math.max(1, frames)), g.int(0, 28), value(params[g.int(0, 28)])]);
    sets.sort((a, b) => a[0] - b[0]);
    const seeded = g.chance(0.6);
    const seed = seeded ? (g.chance(0.1) ? 0n : (BigInt(g.u32()) << 32n) | BigInt(g.u32())) : 0n;

    const signal = new Float32Array(2 * frames);
    const kind = g.pick(['voice', 'noise', 'silence', 'loud', 'tones']);
    const f1 = 80 + g.next() * 400;
    const sr = rate > 1000 ? rate : 48000;
    for (let k = 0; k < frames; ++k) {
        const t = k / sr;
        let l = 0;
        let r = 0;
        if (kind === 'voice') {
            const env = 0.5 + 0.5 * Math.sin(2 * Math.PI * 3 * t);
            l = env * (0.6 * Math.sin(2 * Math.PI * f1 * t) + 0.2 * Math.sin(2 * Math.PI * 3.1 * f1 * t));
            r = env * 0.5 * Math.sin(2 * Math.PI * f1 * 1.01 * t + 0.4);
        } else if (kind === 'noise') {
            l = 2 * g.next() - 1;
            r = 2 * g.next() - 1;
        } else if (kind === 'loud') {
            l = 8 * Math.sin(2 * Math.PI * f1 * t);
            r = -l;
        } else if (kind === 'tones') {
            l = Math.sin(2 * Math.PI * 1000 * t);
            r = Math.sin(2 * Math.PI * 3000 * t);
        }
        signal[2 * k] = l;
        signal[2 * k + 1] = r;
    }
    // Sprinkles: subnormals, huge values, and (in some cases) NaN and infinities.
    // Huge values overflow the filters and, like NaN and infinities, poison the rest of the
    // clip, so only a few cases get them.
    const specials = [fromBits(1), fromBits(0x807fffff), fromBits(0x00400000), 1e-40, -0, 1.5, -3.9];
    if (g.chance(0.08)) specials.push(3e38, -1e20);
    if (g.chance(0.08)) specials.push(NaN, Infinity, -Infinity, fromBits(0x7fa00001), fromBits(0xffc12345));
    for (let k = frames > 0 && g.chance(0.5) ? g.int(1, 20) : 0; k > 0; --k)
        signal[g.int(0, 2 * frames - 1)] = g.pick(specials);
    if (kind === 'silence' && frames > 0 && g.chance(0.5)) signal.fill(fromBits(g.int(1, 0x7fffff)));
    return { n, rate, maxBlock, block, frames, sets, seeded, seed, signal };
}

function writeCases(cases) {
    const size = 8 + cases.reduce((s, c) => s + 36 + 12 * c.sets.length + 8 * c.frames, 0);
    const b = new DataView(new ArrayBuffer(size));
    let at = 0;
    const put = (fn, v, n) => (b[fn](at, v, true), (at += n));
    'QWC1'.split('').forEach((ch) => b.setUint8(at++, ch.charCodeAt(0)));
    put('setUint32', cases.length, 4);
    for (const c of cases) {
        put('setFloat64', c.rate, 8);
        put('setInt32', c.maxBlock, 4);
        put('setInt32', c.block, 4);
        put('setUint32', c.seeded ? 1 : 0, 4);
        put('setBigUint64', c.seed, 8);
        put('setUint32', c.sets.length, 4);
        for (const [frame, index, value] of c.sets) {
            put('setUint32', frame, 4);
            put('setInt32', index, 4);
            put('setUint32', bitsOf(value), 4); // the exact bits, NaN payloads included
        }
        put('setUint32', c.frames, 4);
        for (const s of c.signal) put('setUint32', bitsOf(s), 4);
    }
    return new Uint8Array(b.buffer);
}

// The case through quindle.wasm, as render-cases drives the native library.
function renderWasm(q, c) {
    const ok = q.init(c.rate, c.maxBlock);
    const buf = q.alloc(Math.max(1, c.frames));
    const view = buf.view(); // after init: the memory may have grown
    view.set(c.signal);
    let next = 0;
    for (let done = 0; ; done += c.block) {
        for (; next < c.sets.length && c.sets[next][0] <= done; ++next) q.setParam(c.sets[next][1], c.sets[next][2]);
        if (done === 0 && c.seeded) q.exports.tesk_mod_set_seed(c.seed);
        if (done >= c.frames) break;
        q.exports.tesk_mod_process(buf.at + 8 * done, Math.min(c.block, c.frames - done));
    }
    const out = new Uint32Array(c.frames * 2);
    out.set(new Uint32Array(view.buffer, view.byteOffset, 2 * c.frames));
    q.free(buf);
    q.shutdown();
    return { ok, out };
}

function describe(c) {
    const sets = c.sets.map(([f, i, v]) => `${f}:${i}=${Number.isNaN(v) ? `NaN(0x${bitsOf(v).toString(16)})` : v}`);
    return `case ${c.n}: rate ${c.rate}, max_block ${c.maxBlock}, block ${c.block}, frames ${c.frames}, ` +
        `seed ${c.seeded ? c.seed : 'none'}, sets [${sets.join(' ')}]`;
}

test(`${CASES} random settings give the same samples natively and in WebAssembly`, { timeout: 300000 }, async (t) => {
    const { Quindle, PARAMETERS } = await api();
    const q = await Quindle.load(wasmUrl());
    const g = generator(20261225);
    const cases = Array.from({ length: CASES }, (_, n) => makeCase(g, n, PARAMETERS));
    const dir = mkdtempSync(join(tmpdir(), 'quindle-web-'));
    try {
        writeFileSync(join(dir, 'cases'), writeCases(cases));
        execFileSync(join(HOST, 'render-cases'), [SEEDED, join(dir, 'cases'), join(dir, 'out')]);
        const native = readFileSync(join(dir, 'out'));
        const nat = new DataView(native.buffer, native.byteOffset, native.byteLength);
        let at = 0;
        const failures = [];
        let poisoned = 0;
        for (const c of cases) {
            const okNative = nat.getInt32(at, true);
            const want = new Uint32Array(native.buffer.slice(native.byteOffset + at + 4, native.byteOffset + at + 4 + 8 * c.frames));
            at += 4 + 8 * c.frames;
            const got = renderWasm(q, c);
            if (c.frames > 0 && isNaN32(want[want.length - 1])) ++poisoned;
            if (got.ok !== okNative) {
                failures.push(`${describe(c)}\n  init returned ${got.ok} in wasm, ${okNative} natively`);
                continue;
            }
            const k = want.findIndex((w, i) => w !== got.out[i] && !(isNaN32(w) && isNaN32(got.out[i])));
            if (k >= 0)
                failures.push(`${describe(c)}\n  first difference at frame ${k >> 1} channel ${k & 1}: ` +
                    `native ${fromBits(want[k])} (0x${want[k].toString(16)}), wasm ${fromBits(got.out[k])} (0x${got.out[k].toString(16)})`);
        }
        t.diagnostic(`${poisoned} of ${CASES} cases end in NaN (a poisoned state)`);
        // Most cases must compare numbers, not a state poisoned into NaN.
        assert.ok(poisoned < CASES / 4, `${poisoned} of ${CASES} cases end in NaN`);
        assert.equal(at, native.byteLength, 'render-cases wrote more or less than the cases hold');
        assert.ok(failures.length === 0, `${failures.length} of ${CASES} cases differ:\n${failures.join('\n')}`);
    } finally {
        rmSync(dir, { recursive: true, force: true });
    }
});
