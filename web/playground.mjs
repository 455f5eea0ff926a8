// The playground: decode a file at its own rate, set a preset, the controls and a seed, render
// offline with quindle.wasm, listen, compare spectrograms and download a 32-bit float WAV.
import { Quindle, PARAMETERS, checkSeed } from './quindle.mjs';
import { encodeWav } from './wav.mjs';

// The controls in chain order, as the stages follow each other.
const GROUPS = [
    ['Input', ['Input Drive', 'Clip Hardness']],
    ['Band', ['Honk Frequency', 'Honk Amount', 'Honk Resonance', 'High Cutoff', 'Low Cutoff']],
    ['Line', ['Self Noise', 'Hum Frequency', 'Hum Amount', 'AGC Amount', 'AGC Speed']],
    ['Events', ['Static Density', 'Static Intensity', 'Static Length', 'Connection Amount', 'Connection Rate',
        'Connection Length', 'Pop Amount', 'Pop Rate', 'Pop Boom Freq']],
    ['Converter', ['Clock Jitter', 'Bitcrush Bits', 'Sample Hold']],
    ['Output', ['Gate Threshold', 'Gate Chatter', 'Mono Collapse', 'Mix', 'Output Gain']],
];
const STEPS = 1000; // slider positions

const $ = (id) => document.getElementById(id);
const state = {
    q: null,
    values: PARAMETERS.map((p) => p.default), // what the next render sets, as floats
    input: null, // {samples, channels, rate, name}
    output: null,
    playing: null,
    live: null,
};
window.playground = state;

const status = (text) => ($('status').textContent = text);

// Slider position <-> value: logarithmic for frequencies, whole numbers for Sample Hold.
function toValue(p, pos) {
    const t = pos / STEPS;
    let v = p.scale === 'log' ? p.min * Math.pow(p.max / p.min, t) : p.min + t * (p.max - p.min);
    if (p.scale === 'integer') v = Math.round(v);
    return Math.fround(Number(v.toPrecision(4)));
}
function toPos(p, v) {
    const t = p.scale === 'log' ? Math.log(v / p.min) / Math.log(p.max / p.min) : (v - p.min) / (p.max - p.min);
    return Math.round(t * STEPS);
}
const shown = (v) => String(Number(v.toPrecision(6)));

function buildControls() {
    const box = $('controls');
    for (const [title, names] of GROUPS) {
        const group = document.createElement('fieldset');
        group.innerHTML = `<legend>${title}</legend>`;
        for (const name of names) {
            const p = PARAMETERS.find((x) => x.name === name);
            const row = document.createElement('label');
            row.className = 'control';
            row.title = p.description;
            row.innerHTML = `<span class="name">${p.name}</span>` +
                `<input type="range" min="0" max="${STEPS}" step="1" data-index="${p.index}">` +
                `<input type="text" class="value" data-index="${p.index}" size="7">` +
                `<span class="unit">${p.unit}</span>`;
            group.appendChild(row);
        }
        box.appendChild(group);
    }
    box.addEventListener('input', (e) => {
        const i = Number(e.target.dataset.index);
        const p = PARAMETERS[i];
        if (e.target.type === 'range') setValue(i, toValue(p, Number(e.target.value)), 'range');
    });
    box.addEventListener('change', (e) => {
        if (!e.target.classList.contains('value')) return;
        const i = Number(e.target.dataset.index);
        const p = PARAMETERS[i];
        const v = Number(e.target.value.trim());
        // The module clamps; the field shows what it will use.
        if (e.target.value.trim() && Number.isFinite(v)) setValue(i, Math.min(p.max, Math.max(p.min, Math.fround(v))));
        else setValue(i, state.values[i]);
    });
}

function setValue(i, v, from) {
    state.values[i] = v;
    const p = PARAMETERS[i];
    const range = document.querySelector(`input[type=range][data-index="${i}"]`);
    const text = document.querySelector(`input.value[data-index="${i}"]`);
    if (from !== 'range') range.value = toPos(p, v);
    text.value = shown(v);
    text.classList.toggle('changed', v !== p.default);
    state.live?.node.port.postMessage({ params: { [i]: v } });
}

function applyPreset(name) {
    PARAMETERS.forEach((p) => setValue(p.index, p.default));
    $('preset-info').textContent = '';
    if (!name) return;
    const preset = state.q.preset(name);
    for (const v of preset.values) setValue(v.index, v.value);
    const host = preset.host.map((h) => `@${h.key} ${h.value}`).join(', ');
    $('preset-info').textContent = preset.description + (host ? ` (not applied here: ${host})` : '');
}

// The seed field: empty for the fixed sequence, else a whole number from 0 to 2^64 - 1.
function seed() {
    const text = $('seed').value.trim();
    return text === '' ? undefined : text;
}

// The file's own sample rate where its header says it (WAV, FLAC), so decoding does not
// resample; other formats are decoded at the default rate of this browser.
function sniffRate(bytes) {
    const b = new DataView(bytes);
    const tag = (at) => String.fromCharCode(...new Uint8Array(bytes, at, 4));
    if (bytes.byteLength > 12 && tag(0) === 'RIFF' && tag(8) === 'WAVE') {
        for (let at = 12; at + 16 <= bytes.byteLength;) {
            const size = b.getUint32(at + 4, true);
            if (tag(at) === 'fmt ') return b.getUint32(at + 12, true);
            at += 8 + size + (size & 1);
        }
    }
    if (bytes.byteLength > 42 && tag(0) === 'fLaC') return (b.getUint32(18) >>> 12) & 0xfffff; // STREAMINFO
    return null;
}

async function loadInput(bytes, name) {
    try {
        status(`Decoding ${name}…`);
        let rate = sniffRate(bytes);
        let ctx;
        try {
            ctx = new OfflineAudioContext(1, 1, rate ?? 48000);
        } catch {
            rate = null; // a rate this browser's contexts do not take
            ctx = new OfflineAudioContext(1, 1, 48000);
        }
        const audio = await ctx.decodeAudioData(bytes.slice(0));
        if (audio.numberOfChannels > 2) throw new Error(`${name} has ${audio.numberOfChannels} channels; Quindle renders mono and stereo only`);
        const channels = audio.numberOfChannels;
        const frames = audio.length;
        const samples = new Float32Array(frames * channels);
        for (let c = 0; c < channels; ++c) {
            const d = audio.getChannelData(c);
            for (let k = 0; k < frames; ++k) samples[k * channels + c] = d[k];
        }
        state.input = { samples, channels, rate: audio.sampleRate, name };
        state.output = null;
        $('input-info').textContent = `${name}: ${(frames / audio.sampleRate).toFixed(2)} s, ` +
            `${channels === 1 ? 'mono' : 'stereo'}, ${audio.sampleRate} Hz` +
            (rate ? '' : ' (decoded at 48000 Hz: the page cannot read this file\'s own rate, so the browser may have resampled it)');
        for (const id of ['render', 'play-in', 'live']) $(id).disabled = false;
        $('play-out').disabled = true;
        $('download').classList.add('disabled');
        spectrogram($('spec-in'), samples, channels, audio.sampleRate);
        clearCanvas($('spec-out'));
        status('Ready: render to hear the effect.');
    } catch (e) {
        status(`Cannot read ${name}: ${e.message ?? e}`);
    }
}

function render() {
    const input = state.input;
    if (!input) return;
    try {
        const t0 = performance.now();
        const params = Object.fromEntries(state.values.map((v, i) => [i, v]));
        const out = state.q.render(input.samples, input.rate, { params, seed: seed(), channels: input.channels });
        const ms = performance.now() - t0;
        state.output = out;
        const url = URL.createObjectURL(new Blob([encodeWav(out, input.channels, input.rate)], { type: 'audio/wav' }));
        const a = $('download');
        if (a.href) URL.revokeObjectURL(a.href);
        a.href = url;
        a.download = input.name.replace(/\.[^.]*$/, '') + '-quindle.wav';
        a.classList.remove('disabled');
        $('play-out').disabled = false;
        spectrogram($('spec-out'), out, input.channels, input.rate);
        const seconds = input.samples.length / input.channels / input.rate;
        status(`Rendered ${seconds.toFixed(2)} s in ${ms.toFixed(0)} ms (${(seconds * 1000 / ms).toFixed(0)}x real time)` +
            (seed() ? `, seed ${seed()}` : '') + '.');
    } catch (e) {
        status(`Cannot render: ${e.message}`);
    }
}

let context = null;
const audioContext = () => (context ??= new AudioContext());

function stop() {
    state.playing?.stop();
    state.playing = null;
    if (state.live) {
        state.live.source.stop();
        state.live.node.disconnect();
        state.live = null;
    }
    $('stop').disabled = true;
}

function bufferOf(samples, channels, rate) {
    const ctx = audioContext();
    const frames = samples.length / channels;
    const b = ctx.createBuffer(channels, Math.max(1, frames), rate);
    for (let c = 0; c < channels; ++c) {
        const d = b.getChannelData(c);
        for (let k = 0; k < frames; ++k) d[k] = samples[k * channels + c];
    }
    return b;
}

function play(samples) {
    stop();
    const ctx = audioContext();
    const src = ctx.createBufferSource();
    src.buffer = bufferOf(samples, state.input.channels, state.input.rate);
    src.connect(ctx.destination);
    src.onended = () => { if (state.playing === src) stop(); };
    src.start();
    state.playing = src;
    $('stop').disabled = false;
}

// The input through the AudioWorklet at the context's rate: the controls act as it plays.
async function live() {
    stop();
    try {
        const ctx = audioContext();
        if (!state.workletReady) {
            await ctx.audioWorklet.addModule(new URL('./worklet.mjs', import.meta.url));
            state.workletReady = true;
        }
        const params = Object.fromEntries(state.values.map((v, i) => [i, v]));
        // The module's bytes: every browser clones an ArrayBuffer into the worklet.
        state.wasmBytes ??= await (await fetch(new URL('./quindle.wasm', import.meta.url))).arrayBuffer();
        const node = new AudioWorkletNode(ctx, 'quindle', { outputChannelCount: [2],
            processorOptions: { module: state.wasmBytes, params, seed: seed() } });
        node.port.onmessage = ({ data }) => data.error && status(`Live: ${data.error}`);
        node.onprocessorerror = () => status('Live: the processor failed; see the console.');
        const source = ctx.createBufferSource();
        source.buffer = bufferOf(state.input.samples, state.input.channels, state.input.rate);
        source.loop = true;
        source.connect(node).connect(ctx.destination);
        source.start();
        state.live = { node, source };
        $('stop').disabled = false;
        status(`Live at ${ctx.sampleRate} Hz: move the controls while it plays.`);
    } catch (e) {
        status(`Live playback is not available here: ${e.message}`);
    }
}

// A spectrogram of the channels' mean: 1024-point Hann frames, 0 to -100 dB, the frequency on a
// linear axis up to half the rate.
function spectrogram(canvas, samples, channels, rate) {
    const g = canvas.getContext('2d');
    const w = canvas.width;
    const h = canvas.height;
    const frames = samples.length / channels;
    const n = 1024;
    const hann = Float32Array.from({ length: n }, (_, k) => 0.5 - 0.5 * Math.cos((2 * Math.PI * k) / n));
    const image = g.createImageData(w, h);
    const re = new Float64Array(n);
    const im = new Float64Array(n);
    for (let x = 0; x < w; ++x) {
        const start = Math.floor((x / w) * Math.max(0, frames - n));
        for (let k = 0; k < n; ++k) {
            let s = 0;
            const f = start + k;
            if (f < frames) for (let c = 0; c < channels; ++c) s += samples[f * channels + c];
            re[k] = Number.isFinite(s) ? (s / channels) * hann[k] : 0;
            im[k] = 0;
        }
        fft(re, im);
        for (let y = 0; y < h; ++y) {
            const bin = Math.floor(((h - 1 - y) / h) * (n / 2));
            const db = 10 * Math.log10((re[bin] ** 2 + im[bin] ** 2) / (n * n) + 1e-14);
            const t = Math.min(1, Math.max(0, (db + 100) / 100));
            const at = 4 * (y * w + x);
            image.data[at] = 255 * Math.min(1, 1.6 * t * t);
            image.data[at + 1] = 255 * Math.max(0, t - 0.35) * 1.4;
            image.data[at + 2] = 255 * (0.25 + 0.55 * Math.sin(Math.PI * Math.min(1, t * 1.2)));
            image.data[at + 3] = 255;
        }
    }
    g.putImageData(image, 0, 0);
    g.fillStyle = 'rgba(255,255,255,0.75)';
    g.font = '11px system-ui, sans-serif';
    g.fillText(`${(rate / 2000).toFixed(1)} kHz`, 6, 13);
    g.fillText(`${(frames / rate).toFixed(2)} s`, w - 48, h - 6);
}

function clearCanvas(canvas) {
    const g = canvas.getContext('2d');
    g.fillStyle = '#111827';
    g.fillRect(0, 0, canvas.width, canvas.height);
}

// In-place radix-2 FFT.
function fft(re, im) {
    const n = re.length;
    for (let i = 1, j = 0; i < n; ++i) {
        let bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            [re[i], re[j]] = [re[j], re[i]];
            [im[i], im[j]] = [im[j], im[i]];
        }
    }
    for (let len = 2; len <= n; len <<= 1) {
        const a = (-2 * Math.PI) / len;
        for (let i = 0; i < n; i += len)
            for (let k = 0; k < len / 2; ++k) {
                const wr = Math.cos(a * k);
                const wi = Math.sin(a * k);
                const xr = re[i + k + len / 2] * wr - im[i + k + len / 2] * wi;
                const xi = re[i + k + len / 2] * wi + im[i + k + len / 2] * wr;
                re[i + k + len / 2] = re[i + k] - xr;
                im[i + k + len / 2] = im[i + k] - xi;
                re[i + k] += xr;
                im[i + k] += xi;
            }
    }
}

async function main() {
    buildControls();
    clearCanvas($('spec-in'));
    clearCanvas($('spec-out'));
    try {
        state.q = await Quindle.load(new URL('./quindle.wasm', import.meta.url));
    } catch (e) {
        status(`Cannot load quindle.wasm: ${e.message}`);
        return;
    }
    window.quindle = state.q;
    for (const name of state.q.presets) $('preset').add(new Option(name, name));
    applyPreset('');
    $('preset').addEventListener('change', (e) => applyPreset(e.target.value));
    $('reset').addEventListener('click', () => {
        $('preset').value = '';
        applyPreset('');
    });
    $('seed').addEventListener('change', () => {
        try {
            if (seed() !== undefined) checkSeed(seed());
            $('seed').classList.remove('bad');
        } catch (e) {
            $('seed').classList.add('bad');
            status(e.message);
        }
    });
    $('file').addEventListener('change', async (e) => {
        const f = e.target.files[0];
        if (f) await loadInput(await f.arrayBuffer(), f.name);
    });
    const drop = $('drop');
    drop.addEventListener('dragover', (e) => {
        e.preventDefault();
        drop.classList.add('over');
    });
    drop.addEventListener('dragleave', () => drop.classList.remove('over'));
    drop.addEventListener('drop', async (e) => {
        e.preventDefault();
        drop.classList.remove('over');
        const f = e.dataTransfer.files[0];
        if (f) await loadInput(await f.arrayBuffer(), f.name);
    });
    $('demo').addEventListener('click', async () => {
        const r = await fetch(new URL('./demo/voice.flac', import.meta.url));
        await loadInput(await r.arrayBuffer(), 'voice.flac');
    });
    $('render').addEventListener('click', render);
    $('play-in').addEventListener('click', () => play(state.input.samples));
    $('play-out').addEventListener('click', () => state.output && play(state.output));
    $('live').addEventListener('click', live);
    $('stop').addEventListener('click', stop);
    const info = state.q.info();
    status(`${info.name} ${info.version} loaded. Choose an input.`);
    document.body.dataset.ready = 'true';
}

main();
