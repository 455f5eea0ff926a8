// Quindle.render gives what `quindle render` writes, bit for bit: stereo and mono files, a
// preset (its host settings left out, as the browser leaves them out), parameters and a seed;
// and the API's errors name what is wrong.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CLI, ROOT, api, generator, wasmUrl, wav } from './helpers.mjs';

function voice(frames, channels, rate, seed) {
    const g = generator(seed);
    const s = new Float32Array(frames * channels);
    for (let k = 0; k < frames; ++k)
        for (let c = 0; c < channels; ++c)
            s[k * channels + c] = (0.5 + 0.4 * Math.sin(2 * Math.PI * 2.7 * k / rate)) *
                Math.sin(2 * Math.PI * (140 + 13 * c) * k / rate + c) * 0.6 + 0.01 * (g.next() - 0.5);
    return s;
}

const bitsEqual = (a, b) => a.length === b.length &&
    Buffer.compare(Buffer.from(a.buffer, a.byteOffset, a.byteLength), Buffer.from(b.buffer, b.byteOffset, b.byteLength)) === 0;

test('render equals quindle render, stereo and mono', async (t) => {
    const { Quindle } = await api();
    const { encodeWav, decodeWav } = await wav();
    const q = await Quindle.load(wasmUrl());
    const dir = mkdtempSync(join(tmpdir(), 'quindle-render-'));
    try {
        // The telephone preset without its medium (@medium-rate, @codec): the effect alone.
        const preset = readFileSync(join(ROOT, 'presets/telephone.preset'), 'utf8').split('\n').filter((l) => !l.startsWith('@')).join('\n');
        writeFileSync(join(dir, 'telephone.preset'), preset);
        const runs = [
            { channels: 2, rate: 48000, frames: 150000, opts: { preset: 'telephone', params: { 'Input Drive': 2.5, 'pop-rate': 9 }, seed: 7 },
              args: ['--preset', join(dir, 'telephone.preset'), '-p', 'Input Drive=2.5', '-p', 'pop-rate=9', '--seed', '7'] },
            { channels: 1, rate: 16000, frames: 50001, opts: { params: { 'Clock Jitter': 0.9, 'Sample Hold': 3, 12: 30 }, seed: '18446744073709551615' },
              args: ['-p', 'Clock Jitter=0.9', '-p', 'Sample Hold=3', '-p', '12=30', '--seed', '18446744073709551615'] },
            { channels: 2, rate: 44100, frames: 30000, opts: {}, args: [] },
        ];
        for (const [k, r] of runs.entries()) {
            await t.test(`${r.channels === 1 ? 'mono' : 'stereo'} at ${r.rate} Hz ${JSON.stringify(r.opts)}`, () => {
                const input = voice(r.frames, r.channels, r.rate, k + 1);
                writeFileSync(join(dir, 'in.wav'), encodeWav(input, r.channels, r.rate));
                execFileSync(CLI, ['-q', 'render', join(dir, 'in.wav'), join(dir, 'out.wav'), '-f', '--format', 'float', ...r.args]);
                const want = decodeWav(readFileSync(join(dir, 'out.wav')));
                assert.equal(want.channels, r.channels);
                const got = q.render(input, r.rate, { ...r.opts, channels: r.channels });
                assert.ok(bitsEqual(got, want.samples), 'the samples differ from quindle render');
                assert.ok(!bitsEqual(got, input), 'the effect did something');
                // Blocks of any length give the same samples.
                assert.ok(bitsEqual(q.render(input, r.rate, { ...r.opts, channels: r.channels, block: 77 }), got), 'block 77 differs');
            });
        }
    } finally {
        rmSync(dir, { recursive: true, force: true });
    }
});

test('render refuses what the CLI refuses, naming it', async () => {
    const { Quindle } = await api();
    const q = await Quindle.load(wasmUrl().pathname); // a plain path works under node too
    await assert.rejects(Quindle.load('/nowhere/quindle.wasm'), /ENOENT/);
    const x = new Float32Array(64);
    assert.throws(() => q.render(x, 48000, { params: { 'Input Drve': 1 } }), /unknown parameter "Input Drve"/);
    assert.throws(() => q.render(x, 48000, { params: { 29: 1 } }), /no parameter has index 29/);
    assert.throws(() => q.render(x, 48000, { params: { Mix: NaN } }), /Mix: NaN is not a number/);
    assert.throws(() => q.render(x, 48000, { seed: -1 }), /a seed is a whole number from 0 to 18446744073709551615/);
    assert.throws(() => q.render(x, 48000, { seed: 2n ** 64n }), /a seed is a whole number/);
    assert.throws(() => q.render(x, 1000, {}), /more than 1000 Hz/);
    assert.throws(() => q.render(x, 48000, { preset: 'nope' }), /unknown preset "nope"/);
    assert.throws(() => q.render(new Float32Array(3), 48000), /come in pairs/);
    assert.throws(() => q.render([0, 0], 48000), /Float32Array/);
    assert.throws(() => q.render(x, 48000, { params: { 'high-cutoff': 3000, 5: 3400 } }), /High Cutoff is set twice in params \("5" and "high-cutoff"\)/);
    assert.equal(q.render(new Float32Array(0), 48000).length, 0);
    // Out-of-range values are clamped by the module, as -p clamps them.
    assert.ok(bitsEqual(q.render(x.fill(0.3), 48000, { params: { Mix: 7 } }), q.render(x.fill(0.3), 48000, { params: { Mix: 1 } })));
});
