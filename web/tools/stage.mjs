// node web/tools/stage.mjs BUILD_DIR: makes the built quindle.wasm a servable folder. Writes
// parameters.mjs (the module's own records joined with common/parameters.tsv: names, ranges and
// defaults from the module, unit, scale and description from the table, refused when the two
// disagree) and presets.mjs (the text of every presets/*.preset), and copies the JavaScript,
// the playground and the demo voice beside them.
import { copyFileSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const out = resolve(process.argv[2] ?? join(root, 'build/web'));
const fail = (message) => {
    console.error(`stage.mjs: ${message}`);
    process.exit(1);
};

// The module's records, read from the built module itself.
const wasmPath = join(out, 'quindle.wasm');
const instance = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(wasmPath)), {});
const e = instance.exports;
e._initialize?.();
const count = e.tesk_mod_get_param_count();
const at = e.quindle_alloc(12);
const records = [];
for (let i = 0; i < count; ++i) {
    e.tesk_mod_get_param_info(i, at);
    const bytes = new Uint8Array(e.memory.buffer, at, 32);
    const name = new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0)));
    const [min, max, def] = new Float32Array(e.memory.buffer, at + 32, 3);
    records.push({ index: i, name, min, max, default: def });
}

// common/parameters.tsv, by the rules of common/README.md.
const tsvPath = join(root, 'common/parameters.tsv');
const lines = readFileSync(tsvPath, 'utf8').split('\n').map((l) => l.replace(/\r$/, ''));
const rows = lines.filter((l) => l && !l.startsWith('#'));
if (rows.shift() !== 'index\tname\tunit\tlv2_unit\tscale\tdescription')
    fail(`${tsvPath}: the header is not "index name unit lv2_unit scale description"`);
if (rows.length !== count) fail(`${tsvPath}: ${rows.length} rows for the module's ${count} parameters`);
const parameters = rows.map((row, i) => {
    const f = row.split('\t');
    if (f.length !== 6) fail(`${tsvPath}: row ${i}: ${f.length} fields, not 6`);
    const [index, name, unit, , scale, description] = f;
    if (Number(index) !== i || name !== records[i].name)
        fail(`${tsvPath}: row ${i} is "${index} ${name}", the module's parameter ${i} is "${records[i].name}"`);
    if (!['linear', 'log', 'integer'].includes(scale)) fail(`${tsvPath}: row ${i}: scale "${scale}"`);
    return { ...records[i], unit, scale, description };
});

const header = (what) => `// Written by web/tools/stage.mjs from ${what}; do not edit.\n`;
writeFileSync(join(out, 'parameters.mjs'), header('the built quindle.wasm and common/parameters.tsv') +
    `export const PARAMETERS = Object.freeze(${JSON.stringify(parameters, null, 1)}.map(Object.freeze));\n`);

const presetDir = join(root, 'presets');
const presets = {};
for (const f of readdirSync(presetDir).filter((f) => f.endsWith('.preset')).sort())
    presets[f.slice(0, -7)] = readFileSync(join(presetDir, f), 'utf8');
writeFileSync(join(out, 'presets.mjs'), header('presets/*.preset') +
    `export const PRESETS = Object.freeze(${JSON.stringify(presets, null, 1)});\n`);

for (const f of ['quindle.mjs', 'preset.mjs', 'worklet.mjs', 'wav.mjs', 'index.html', 'playground.mjs', 'playground.css'])
    copyFileSync(join(root, 'web', f), join(out, f));
mkdirSync(join(out, 'demo'), { recursive: true });
copyFileSync(join(root, 'demo/voice.flac'), join(out, 'demo/voice.flac'));
console.log(`staged ${out}: quindle.wasm, ${count} parameters, ${Object.keys(presets).length} presets, the playground`);
