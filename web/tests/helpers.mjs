// What the web tests share: where the builds are, the module, and a deterministic generator.
import { spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const BUILD = resolve(process.env.QUINDLE_BUILD ?? join(ROOT, 'build'));
export const WEB = join(BUILD, 'web');
export const HOST = join(BUILD, 'web-host');
export const CLI = join(BUILD, 'bin/quindle');
export const SEEDED = join(BUILD, 'lib/libquindle-seeded.so');

// The staged JavaScript (build/web), as a page or a worklet loads it.
export const api = () => import(pathToFileURL(join(WEB, 'quindle.mjs')).href);
export const wav = () => import(pathToFileURL(join(WEB, 'wav.mjs')).href);
export const wasmUrl = () => pathToFileURL(join(WEB, 'quindle.wasm'));

// mulberry32: a small generator whose sequence is fixed for a seed, so every run draws the same
// cases.
export function generator(seed) {
    let a = seed >>> 0;
    const next = () => {
        a = (a + 0x6d2b79f5) >>> 0;
        let t = a;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    return {
        next,
        int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)), // [lo, hi]
        pick: (list) => list[Math.floor(next() * list.length)],
        chance: (p) => next() < p,
        u32: () => Math.floor(next() * 4294967296) >>> 0,
    };
}

// python3 -m http.server on a free port of 127.0.0.1, serving build/web, for the browsers.
export function serve() {
    return new Promise((resolve, reject) => {
        const server = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', WEB], { stdio: ['ignore', 'pipe', 'pipe'] });
        let text = '';
        server.stdout.on('data', (d) => {
            text += d;
            const m = /port (\d+)/.exec(text);
            if (m) resolve({ server, url: `http://127.0.0.1:${m[1]}/` });
        });
        server.on('exit', (code) => reject(new Error(`http.server exited (${code}): ${text}`)));
    });
}

// A stereo signal something like a voice: partials at 150, 450 and 2300 Hz left, 160 Hz right,
// under a 3.3 Hz syllable envelope.
export function voice(frames, rate) {
    const s = new Float32Array(2 * frames);
    for (let k = 0; k < frames; ++k) {
        const t = k / rate;
        const env = 0.55 + 0.45 * Math.sin(2 * Math.PI * 3.3 * t);
        s[2 * k] = env * (0.5 * Math.sin(2 * Math.PI * 150 * t) + 0.2 * Math.sin(2 * Math.PI * 450 * t) + 0.1 * Math.sin(2 * Math.PI * 2300 * t));
        s[2 * k + 1] = env * 0.5 * Math.sin(2 * Math.PI * 160 * t + 0.5);
    }
    return s;
}

// The page's AudioWorklet in an OfflineAudioContext at the loaded file's rate, one second of it,
// against render() with the same options: its 128-frame quanta give what render() gives, since
// the output does not depend on the block size. The source of an expression, for a browser to
// evaluate in the page; it gives { differ, frames, error }.
export function workletAgainstRender(opts) {
    return `(async () => {
    const { samples, rate } = window.playground.input;
    const frames = rate; // one second
    const ctx = new OfflineAudioContext(2, frames, rate);
    await ctx.audioWorklet.addModule('worklet.mjs');
    const opts = ${JSON.stringify(opts)};
    const node = new AudioWorkletNode(ctx, 'quindle', { outputChannelCount: [2],
        processorOptions: { module: window.quindle.module, ...opts } });
    let error = null;
    node.onprocessorerror = (e) => (error = String(e.message ?? e.type));
    const buffer = ctx.createBuffer(2, frames, rate);
    for (let c = 0; c < 2; ++c) buffer.getChannelData(c).set(samples.filter((_, k) => k % 2 === c).subarray(0, frames));
    const src = ctx.createBufferSource();
    src.buffer = buffer;
    src.connect(node).connect(ctx.destination);
    src.start();
    const out = await ctx.startRendering();
    const want = window.quindle.render(samples.subarray(0, 2 * frames), rate, opts);
    let differ = 0;
    for (let k = 0; k < frames; ++k)
        for (let c = 0; c < 2; ++c) differ += out.getChannelData(c)[k] !== want[2 * k + c] ? 1 : 0;
    return { differ, frames, error };
})()`;
}
