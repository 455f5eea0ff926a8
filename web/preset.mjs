// The preset reader for JavaScript hosts: the rules of the C++ reader (common/preset.cpp,
// presets/README.md), held to the same answers by the shared table of cases
// common/preset_cases.tsv (tests/presets.test.mjs runs it). A preset is text, not a file here:
// the file checks of the other readers reduce to the size bound.

export const PRESET_MAX_BYTES = 64 * 1024;
export const MAX_SAMPLE_RATE = 1536000;
export const OPUS_BITRATES = [500, 512000];
export const HOST_KEYS = ['medium-rate', 'codec', 'line'];

// "path:line: message", or "path: message" for the text as a whole (line 0).
export class PresetError extends Error {
    constructor(path, line, message) {
        super(`${path}${line > 0 ? `:${line}` : ''}: ${message}`);
        this.name = 'PresetError';
        this.path = path;
        this.line = line;
    }
}

const BLANKS = ' \t\r\f\v';
function trim(s, blanks = BLANKS) {
    let a = 0;
    let b = s.length;
    while (a < b && blanks.includes(s[a])) ++a;
    while (b > a && blanks.includes(s[b - 1])) --b;
    return s.slice(a, b);
}

// ASCII only, as the C locale's tolower.
export function toLower(s) {
    return s.replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));
}

// Lower case without separators: "Input Drive", "input-drive" and "INPUTDRIVE" are one name.
export function normalizeName(name) {
    return toLower(name.replace(/[ \-_\t]/g, ''));
}

function editDistance(a, b) {
    const row = Array.from({ length: b.length + 1 }, (_, j) => j);
    for (let i = 1; i <= a.length; ++i) {
        let diag = row[0];
        row[0] = i;
        for (let j = 1; j <= b.length; ++j) {
            const up = row[j];
            row[j] = Math.min(row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] !== b[j - 1] ? 1 : 0));
            diag = up;
        }
    }
    return row[b.length];
}

// Up to `limit` names `wanted` may have meant, closest first, then in table order.
export function closestNames(names, wanted, limit = 3) {
    const w = normalizeName(wanted);
    const scored = [];
    names.forEach((name, order) => {
        const n = normalizeName(name);
        let score = editDistance(w, n);
        if (w && n.includes(w)) score = Math.min(score, 1);
        if (score <= Math.floor(Math.max(n.length, w.length) / 3) + 1) scored.push({ score, order });
    });
    scored.sort((x, y) => x.score - y.score || x.order - y.order);
    return scored.slice(0, limit).map((s) => names[s.order]);
}

function closestSuffix(names, wanted, prefix = '') {
    const close = closestNames(names, wanted);
    return close.length ? '; closest: ' + close.map((n) => `"${prefix}${n}"`).join(', ') : '';
}

// Typed text made safe and short for a message.
export function inQuotes(text) {
    let out = '';
    for (const c of text.slice(0, 60)) {
        const code = c.charCodeAt(0);
        out += code < 0x20 || code === 0x7f ? '?' : c;
    }
    return `"${out}${text.length > 60 ? '...' : ''}"`;
}

const DECIMAL = /^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$/;

// The double a plain decimal names (infinite or zero beyond the double range), or null: no
// "nan", "inf", hex or trailing text.
export function parseDecimal(text) {
    const t = trim(text, ' \t\r\n');
    return DECIMAL.test(t) ? Number(t) : null;
}

const FLT_MAX = 3.4028234663852886e38;

// The float a value becomes, limited to [min, max], and whether it had to be.
export function clampToRange(value, min, max) {
    if (Number.isNaN(value)) return { value: min, clamped: true };
    const f = value > FLT_MAX ? Infinity : value < -FLT_MAX ? -Infinity : Math.fround(value);
    if (f < min) return { value: min, clamped: true };
    if (f > max) return { value: max, clamped: true };
    return { value: f, clamped: false };
}

// The shortest text that reads back as the same float: 4, 0.2, 16000.
export function formatNumber(value) {
    const f = Math.fround(value);
    for (let p = 1; p <= 9; ++p) {
        const s = String(Number(f.toPrecision(p)));
        if (Math.fround(Number(s)) === f) return s;
    }
    return String(f);
}

// A whole number of ASCII digits (leading zeros allowed), saturating far beyond every bound; or
// -1.
function wholeNumber(s) {
    if (!/^[0-9]+$/.test(s)) return -1;
    const digits = s.replace(/^0+/, '');
    return digits.length > 18 ? Number.MAX_SAFE_INTEGER : Number(digits || '0');
}

export const MEDIUM_RATE_RULE = `a whole number of Hz above 1000 and at most ${MAX_SAMPLE_RATE}`;

function hostValue(key, text) {
    if (key === 'medium-rate') {
        const hz = wholeNumber(text);
        if (hz < 0) throw new Error(`@medium-rate: ${inQuotes(text)} is not ${MEDIUM_RATE_RULE}`);
        if (hz <= 1000 || hz > MAX_SAMPLE_RATE)
            throw new Error(`@medium-rate = ${text} is out of range: give ${MEDIUM_RATE_RULE}`);
        return String(hz);
    }
    const lower = toLower(text);
    if (key === 'line') {
        if (lower === 'telephone' || lower === 'dc' || lower === 'none') return lower;
        throw new Error(`@line: ${inQuotes(text)} is not a line; use telephone (300-3400 Hz), ` +
                        'dc (a DC blocker) or none');
    }
    if (lower === 'ulaw' || lower === 'alaw' || lower === 'gsm') return lower;
    if (lower === 'opus' || lower.startsWith('opus:')) {
        const bps = lower.length > 5 ? wholeNumber(lower.slice(5)) : -1;
        const [lo, hi] = OPUS_BITRATES;
        if (bps < lo || bps > hi)
            throw new Error(`@codec = ${text}: the Opus bitrate must be a whole number of bits per ` +
                            `second from ${lo} to ${hi} (for example opus:16000)`);
        return `opus:${bps}`;
    }
    throw new Error(`@codec: ${inQuotes(text)} is not a codec; use ulaw, alaw, gsm or opus:BITRATE`);
}

// The index of the parameter `name` means (normalised as presets and -p match names), or -1.
export function findParam(params, name) {
    const wanted = normalizeName(name);
    return params.findIndex((p) => normalizeName(p.name) === wanted);
}

// The length of a string in UTF-8 (an AudioWorkletGlobalScope has no TextEncoder).
function utf8Length(s) {
    let n = 0;
    for (const c of s) {
        const code = c.codePointAt(0);
        n += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    }
    return n;
}

// Text for the parser: a string as it is, bytes decoded as UTF-8 (a worklet takes strings).
function textOf(data, path) {
    if (typeof data === 'string') {
        if (utf8Length(data) > PRESET_MAX_BYTES)
            throw new PresetError(path, 0, 'is larger than 64 KiB; a preset is a small text file');
        return data.startsWith('\uFEFF') ? data.slice(1) : data;
    }
    if (data.byteLength > PRESET_MAX_BYTES)
        throw new PresetError(path, 0, 'is larger than 64 KiB; a preset is a small text file');
    return new TextDecoder('utf-8').decode(data); // drops a byte order mark
}

// Parses a preset's text (a string, or its bytes) against `params`, the parameter table
// ([{name, min, max}, ...] in index order). `path` names it in messages and gives its name.
// Returns {name, description, values: [{index, name, value, line}], host: [{key, value, line}],
// warnings: ["path:line: message"]}; throws PresetError.
export function parsePreset(data, path, params) {
    const text = textOf(data, path);
    let name = path.slice(path.lastIndexOf('/') + 1);
    if (name.length > 7 && name.endsWith('.preset')) name = name.slice(0, -7);
    const first = trim(text.split('\n', 1)[0]);
    const preset = {
        name,
        description: first.startsWith('#') ? trim(first.slice(1)) : '',
        values: [],
        host: [],
        warnings: [],
    };
    const paramLine = new Map();
    const hostLine = new Map();
    const names = params.map((p) => p.name);
    text.split('\n').forEach((raw, k) => {
        const number = k + 1;
        const line = trim(raw);
        if (!line || line[0] === '#') return;
        const fail = (message) => {
            throw new PresetError(path, number, message);
        };
        const host = line[0] === '@';
        let eq = line.indexOf('=');
        let valueAt = eq + 1;
        if (eq < 0 && host) {
            // "@key value" reads as well as "@key = value": host settings read like options.
            const rest = trim(line.slice(1));
            const blank = rest.search(/[ \t]/);
            if (blank >= 0) {
                eq = line.length - rest.length + blank; // rest is a suffix of line
                valueAt = eq;
            }
        }
        if (eq < 0)
            fail(`expected ${host ? '"@key value" or "@key = value"' : '"Name = value"'}, found ` +
                 inQuotes(line));
        const key = trim(line.slice(host ? 1 : 0, eq));
        const valueText = trim(line.slice(valueAt));

        if (host) {
            const canonical = HOST_KEYS.find((h) => normalizeName(h) === normalizeName(key));
            if (!canonical) {
                const close = closestSuffix(HOST_KEYS, key, '@');
                fail(`unknown host setting "@${key}"` +
                     (close || '; known: ' + HOST_KEYS.map((h) => '@' + h).join(' ')));
            }
            if (hostLine.has(canonical))
                fail(`@${canonical} is already set on line ${hostLine.get(canonical)}`);
            hostLine.set(canonical, number);
            try {
                preset.host.push({ key: canonical, value: hostValue(canonical, valueText), line: number });
            } catch (e) {
                fail(e.message);
            }
            return;
        }

        if (!key) fail('expected a parameter name before "="');
        // Presets are shared and read by people: an index says nothing and breaks silently if
        // the table ever changes, so only names are taken.
        const norm = normalizeName(key);
        if (/^[0-9]+$/.test(norm)) {
            let message = `name the parameter: ${inQuotes(key)} is an index`;
            const index = wholeNumber(norm);
            if (/^[0-9]+$/.test(key) && index < params.length)
                message += `; write "${params[index].name} = ${valueText}"`;
            fail(message);
        }
        const index = findParam(params, key);
        if (index < 0)
            fail(`unknown parameter ${inQuotes(key)}` +
                 (closestSuffix(names, key) || ' (see the parameter table, Quindle.parameters)'));
        const p = params[index];
        if (paramLine.has(index)) fail(`${p.name} is already set on line ${paramLine.get(index)}`);
        paramLine.set(index, number);
        const value = parseDecimal(valueText);
        if (value === null) fail(`${p.name}: ${inQuotes(valueText)} is not a decimal number`);
        const c = clampToRange(value, p.min, p.max);
        if (c.clamped)
            preset.warnings.push(`${path}:${number}: ${p.name} = ${valueText} is outside its range ` +
                                 `[${formatNumber(p.min)}, ${formatNumber(p.max)}]; ` +
                                 `${formatNumber(c.value)} is used`);
        preset.values.push({ index, name: p.name, value: c.value, line: number });
    });
    return preset;
}
