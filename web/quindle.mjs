// Quindle in JavaScript: quindle.wasm (the module, built from the same sources as
// libquindle-seeded.so) behind a small API that renders as `quindle render` does.
//
//   const q = await Quindle.load(new URL('./quindle.wasm', import.meta.url));
//   const out = q.render(stereo, 48000, { preset: 'telephone', params: { 'Input Drive': 2 }, seed: 7 });
//
// One loaded Quindle is one instance of the effect (the module keeps its state in its own
// memory); load again for another. parameters.mjs and presets.mjs are written by the build
// (web/tools/stage.mjs) from common/parameters.tsv, the built module and presets/.
import { PARAMETERS } from './parameters.mjs';
import { PRESETS } from './presets.mjs';
import { parsePreset, findParam, PresetError } from './preset.mjs';

export { PARAMETERS, PRESETS, parsePreset, PresetError };

// The largest block every Quindle host announces to tesk_mod_init: it sizes the delay line,
// whose length enters the output, so the same value gives the same samples as the CLI.
export const REFERENCE_MAX_BLOCK = 512;
// Frames copied into the module's memory at a time; they are processed in `block`-frame calls.
const CHUNK_FRAMES = 65536;
const SEED_MAX = (1n << 64n) - 1n;

const compiled = new Map(); // url -> Promise<WebAssembly.Module>

// The records' text fields are ASCII; an AudioWorkletGlobalScope has no TextDecoder.
const ascii = (bytes) => String.fromCharCode(...bytes);

async function bytesOf(source) {
    let url;
    if (source instanceof URL) url = source;
    else if (globalThis.location || /^[a-z][a-z0-9+.-]*:/i.test(source)) url = new URL(source, globalThis.location?.href);
    else url = (await import('node:url')).pathToFileURL(source); // a path, under node
    if (url.protocol === 'file:') {
        const { readFile } = await import('node:fs/promises');
        return readFile(url);
    }
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${url}: cannot load the module (HTTP ${response.status})`);
    return response.arrayBuffer();
}

// A seed as the CLI takes it: a whole number from 0 to 2^64 - 1 (0 keeps the fixed sequence).
export function checkSeed(seed) {
    let s;
    if (typeof seed === 'bigint') s = seed;
    else if (typeof seed === 'number' && Number.isSafeInteger(seed)) s = BigInt(seed);
    else if (typeof seed === 'string' && /^\s*[0-9]+\s*$/.test(seed)) s = BigInt(seed.trim());
    if (s === undefined || s < 0n || s > SEED_MAX)
        throw new RangeError(`seed ${JSON.stringify(String(seed))}: a seed is a whole number from 0 ` +
                             `to ${SEED_MAX} (0 is the fixed sequence)`);
    return s;
}

export class Quindle {
    // Loads quindle.wasm from a URL (http(s):, or file: under node), its bytes, or a compiled
    // WebAssembly.Module, and checks it against the parameter table it was built with.
    static async load(source = new URL('./quindle.wasm', import.meta.url)) {
        let module = source;
        if (!(source instanceof WebAssembly.Module)) {
            if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) {
                module = await WebAssembly.compile(source);
            } else {
                const key = String(source);
                if (!compiled.has(key)) compiled.set(key, bytesOf(source).then((b) => WebAssembly.compile(b)));
                module = await compiled.get(key);
            }
        }
        return new Quindle(new WebAssembly.Instance(module, {}), module);
    }

    // Synchronous, from a compiled module (an AudioWorkletProcessor gets one this way).
    static fromModule(module) {
        return new Quindle(new WebAssembly.Instance(module, {}), module);
    }

    constructor(instance, module) {
        this.module = module;
        this.exports = instance.exports;
        this.exports._initialize?.(); // the C library's start-up, once per instance
        this.parameters = PARAMETERS;
        this.presets = Object.keys(PRESETS);
        this.#check();
    }

    #check() {
        const e = this.exports;
        const count = e.tesk_mod_get_param_count();
        if (count !== PARAMETERS.length)
            throw new Error(`quindle.wasm has ${count} parameters, the table ${PARAMETERS.length}`);
        const at = e.quindle_alloc(12); // 96 bytes: one 44-byte record
        try {
            for (const p of PARAMETERS) {
                e.tesk_mod_get_param_info(p.index, at);
                const info = this.#paramInfo(at);
                if (info.name !== p.name || info.min !== p.min || info.max !== p.max || info.def !== p.default)
                    throw new Error(`quindle.wasm does not match its parameter table at ${p.index} ` +
                                    `(${info.name}): rebuild with make web`);
            }
        } finally {
            e.quindle_free(at);
        }
    }

    #paramInfo(at) {
        const bytes = new Uint8Array(this.exports.memory.buffer, at, 44);
        const end = bytes.indexOf(0);
        const name = ascii(bytes.subarray(0, end < 0 || end > 32 ? 32 : end));
        const f = new Float32Array(this.exports.memory.buffer, at + 32, 3);
        return { name, min: f[0], max: f[1], def: f[2] };
    }

    // The information record: {name, author, version, abi}.
    info() {
        const e = this.exports;
        const at = e.quindle_alloc(19); // 152 bytes: one 148-byte record
        try {
            e.tesk_mod_get_info(at);
            const b = new Uint8Array(e.memory.buffer, at, 148);
            const field = (from, size) => {
                const f = b.subarray(from, from + size);
                const end = f.indexOf(0);
                return ascii(end < 0 ? f : f.subarray(0, end));
            };
            return { name: field(0, 64), author: field(64, 64), version: field(128, 16),
                     abi: new DataView(e.memory.buffer).getInt32(at + 144, true) };
        } finally {
            e.quindle_free(at);
        }
    }

    // The eight entry points and the seed, as a C host calls them.
    init(sampleRate, maxBlock = REFERENCE_MAX_BLOCK) { return this.exports.tesk_mod_init(sampleRate, maxBlock); }
    shutdown() { this.exports.tesk_mod_shutdown(); }
    setParam(index, value) { this.exports.tesk_mod_set_param(index, value); }
    getParam(index) { return this.exports.tesk_mod_get_param(index); }
    setSeed(seed) { this.exports.tesk_mod_set_seed(checkSeed(seed)); }
    // Processes frames in place: `frames` is a Float32Array view of the module's memory from
    // alloc(); `count` frames from its start.
    process(frames, count = frames.length >> 1) { this.exports.tesk_mod_process(frames.byteOffset, count); }
    // A zeroed buffer of `frames` stereo frames in the module's memory, or null. Its view goes
    // stale when the memory grows (tesk_mod_init allocates): call view() again after an init.
    alloc(frames) {
        const at = this.exports.quindle_alloc(frames);
        return at ? { at, frames, view: () => new Float32Array(this.exports.memory.buffer, at, 2 * frames) } : null;
    }
    free(block) { if (block) this.exports.quindle_free(block.at); }

    // The index of a parameter by name as -p and presets take it (any case; space, "-", "_" or
    // nothing between the words) or by index; throws for an unknown one.
    paramIndex(name) {
        if (typeof name === 'number' || /^[0-9]+$/.test(name)) {
            const i = Number(name);
            if (!Number.isInteger(i) || i < 0 || i >= PARAMETERS.length)
                throw new RangeError(`no parameter has index ${name} (indices run from 0 to ${PARAMETERS.length - 1})`);
            return i;
        }
        const i = findParam(PARAMETERS, name);
        if (i < 0) throw new RangeError(`unknown parameter ${JSON.stringify(name)}`);
        return i;
    }

    // A preset by name (one of this.presets), or parsed preset text (parsePreset) as is.
    preset(preset) {
        if (typeof preset !== 'string') return preset;
        if (!(preset in PRESETS))
            throw new RangeError(`unknown preset ${JSON.stringify(preset)}; known: ${this.presets.join(', ')}`);
        return parsePreset(PRESETS[preset], `presets/${preset}.preset`, PARAMETERS);
    }

    // The settings of a render in the order the CLI applies them: the preset's values in file
    // order, then `params` ({name or index: value}); a value outside its range is clamped by
    // the module, NaN or a non-number is refused.
    settings({ preset, params = {} } = {}) {
        const out = [];
        if (preset) for (const v of this.preset(preset).values) out.push([v.index, v.value]);
        // An object's keys come in no order the caller chose (indices first), so a parameter
        // named twice, by two spellings or a name and its index, is an error, not a silent pick.
        const named = new Map();
        for (const [name, value] of Object.entries(params)) {
            if (typeof value !== 'number' || Number.isNaN(value))
                throw new TypeError(`${name}: ${typeof value === 'string' ? JSON.stringify(value) : String(value)} is not a number`);
            const index = this.paramIndex(name);
            if (named.has(index))
                throw new RangeError(`${PARAMETERS[index].name} is set twice in params ("${named.get(index)}" and "${name}")`);
            named.set(index, name);
            out.push([index, value]);
        }
        return out;
    }

    // Renders a whole clip from a fresh state, as `quindle render` does: init at the rate with
    // REFERENCE_MAX_BLOCK, the settings, the seed, then `block`-frame calls. `input` is
    // interleaved stereo, or mono with {channels: 1} (it goes through both channels and comes
    // back as their mean, as the CLI writes a mono file). Returns a new Float32Array in the
    // input's layout. A preset's host settings (@medium-rate, @codec, @line) are not applied: this is
    // the effect alone. NaN or infinite samples poison the state for the rest of the clip.
    render(input, sampleRate, { params, seed, preset, channels = 2, block = 512 } = {}) {
        if (!(input instanceof Float32Array)) throw new TypeError('input: a Float32Array of samples');
        if (channels !== 1 && channels !== 2) throw new RangeError('channels: 1 (mono) or 2 (interleaved stereo)');
        if (!(sampleRate > 1000) || !Number.isFinite(sampleRate))
            throw new RangeError(`sample rate ${sampleRate}: the module needs more than 1000 Hz`);
        if (!Number.isInteger(block) || block < 1) throw new RangeError(`block ${block}: a whole number of frames, at least 1`);
        if (input.length % channels) throw new RangeError('input: the interleaved stereo samples come in pairs');
        const settings = this.settings({ preset, params });
        const seedValue = seed === undefined ? undefined : checkSeed(seed);

        const frames = input.length / channels;
        const chunk = Math.max(1, Math.ceil(CHUNK_FRAMES / block)) * block; // whole blocks
        if (this.init(sampleRate, REFERENCE_MAX_BLOCK) !== 1)
            throw new Error(`tesk_mod_init(${sampleRate}, ${REFERENCE_MAX_BLOCK}) failed`);
        for (const [index, value] of settings) this.setParam(index, value);
        if (seedValue !== undefined) this.exports.tesk_mod_set_seed(seedValue);
        const buf = this.alloc(Math.min(chunk, Math.max(frames, 1)));
        if (!buf) throw new Error('quindle.wasm: out of memory for the block buffer');
        const out = new Float32Array(input.length);
        try {
            const view = buf.view();
            for (let done = 0; done < frames; done += buf.frames) {
                const n = Math.min(buf.frames, frames - done);
                if (channels === 2) {
                    view.set(input.subarray(2 * done, 2 * (done + n)));
                } else {
                    for (let k = 0; k < n; ++k) view[2 * k] = view[2 * k + 1] = input[done + k];
                }
                for (let off = 0; off < n; off += block)
                    this.exports.tesk_mod_process(buf.at + 8 * off, Math.min(block, n - off));
                if (channels === 2) {
                    out.set(view.subarray(0, 2 * n), 2 * done);
                } else {
                    // 0.5f * (L + R) in float: a double sum rounded once to float is the float
                    // sum, and halving is exact.
                    for (let k = 0; k < n; ++k) out[done + k] = 0.5 * Math.fround(view[2 * k] + view[2 * k + 1]);
                }
            }
        } finally {
            this.free(buf);
            this.shutdown();
        }
        return out;
    }
}

export default Quindle;
