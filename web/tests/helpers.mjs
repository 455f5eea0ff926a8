// What the web tests share: where the builds are, the module, and a deterministic generator.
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
