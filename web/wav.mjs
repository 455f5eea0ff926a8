// WAV files in and out of Float32Arrays: 32-bit float files are written, and 16/24/32-bit PCM
// and 32/64-bit float files read (samples interleaved, as the module takes them).

// A 32-bit float WAV of interleaved samples.
export function encodeWav(samples, channels, sampleRate) {
    const data = samples.length * 4;
    const b = new DataView(new ArrayBuffer(44 + data));
    const text = (at, s) => [...s].forEach((c, k) => b.setUint8(at + k, c.charCodeAt(0)));
    text(0, 'RIFF');
    b.setUint32(4, 36 + data, true);
    text(8, 'WAVE');
    text(12, 'fmt ');
    b.setUint32(16, 16, true);
    b.setUint16(20, 3, true); // IEEE float
    b.setUint16(22, channels, true);
    b.setUint32(24, sampleRate, true);
    b.setUint32(28, sampleRate * channels * 4, true);
    b.setUint16(32, channels * 4, true);
    b.setUint16(34, 32, true);
    text(36, 'data');
    b.setUint32(40, data, true);
    new Float32Array(b.buffer, 44).set(samples); // little-endian on every platform that runs wasm
    return new Uint8Array(b.buffer);
}

// {samples (interleaved Float32Array), channels, sampleRate} from a WAV file's bytes; throws
// for anything else.
export function decodeWav(bytes) {
    const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    const b = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
    const tag = (at) => String.fromCharCode(...u8.subarray(at, at + 4));
    if (u8.length < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') throw new Error('not a WAV file');
    let fmt = null;
    for (let at = 12; at + 8 <= u8.length;) {
        const id = tag(at);
        const size = b.getUint32(at + 4, true);
        if (id === 'fmt ') {
            let format = b.getUint16(at + 8, true);
            if (format === 0xfffe) format = b.getUint16(at + 32, true); // extensible: its sub-format
            fmt = { format, channels: b.getUint16(at + 10, true), sampleRate: b.getUint32(at + 12, true),
                    bits: b.getUint16(at + 22, true) };
        } else if (id === 'data') {
            if (!fmt) throw new Error('WAV: data before fmt');
            const { format, channels, sampleRate, bits } = fmt;
            const width = bits / 8;
            const n = Math.floor(Math.min(size, u8.length - at - 8) / width);
            const samples = new Float32Array(n);
            const from = at + 8;
            for (let k = 0; k < n; ++k) {
                const p = from + k * width;
                if (format === 3 && bits === 32) samples[k] = b.getFloat32(p, true);
                else if (format === 3 && bits === 64) samples[k] = b.getFloat64(p, true);
                else if (format === 1 && bits === 16) samples[k] = b.getInt16(p, true) / 32768;
                else if (format === 1 && bits === 24) samples[k] = ((b.getUint8(p + 2) << 24 | b.getUint16(p, true) << 8) >> 8) / 8388608;
                else if (format === 1 && bits === 32) samples[k] = b.getInt32(p, true) / 2147483648;
                else throw new Error(`WAV: format ${format} with ${bits}-bit samples is not read`);
            }
            return { samples, channels, sampleRate };
        }
        at += 8 + size + (size & 1);
    }
    throw new Error('WAV: no data chunk');
}
