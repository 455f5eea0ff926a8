// The JavaScript preset reader against the shared table of cases every reader runs
// (common/preset_cases.tsv; rules in common/README.md), the shipped presets, and the parameter
// table the build wrote from common/parameters.tsv and the module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, api, wasmUrl } from './helpers.mjs';

// The bytes of a case's text: \n \r \t \\ and \xHH, as the table writes them.
function unescape(text) {
    const out = [];
    for (let k = 0; k < text.length;) {
        if (text[k] !== '\\' || k + 1 === text.length) {
            out.push(...new TextEncoder().encode(text[k++]));
            continue;
        }
        const e = text[k + 1];
        if (e === 'x') {
            out.push(parseInt(text.slice(k + 2, k + 4), 16));
            k += 4;
            continue;
        }
        out.push({ n: 10, r: 13, t: 9, '\\': 92 }[e]);
        k += 2;
    }
    return new Uint8Array(out);
}

const cases = readFileSync(join(ROOT, 'common/preset_cases.tsv'), 'utf8').split('\n').map((line, k) => [k + 1, line.replace(/\r$/, '')])
    .filter(([, line]) => line && !line.startsWith('#'))
    .map(([number, line]) => {
        const [name, text, ...expect] = line.split('\t');
        return { number, name, text: unescape(text), expect: expect.map((e) => [e.slice(0, e.indexOf(' ') < 0 ? e.length : e.indexOf(' ')), e.slice(e.indexOf(' ') + 1)]) };
    });

test('the shared table of preset cases', async (t) => {
    const { parsePreset, PARAMETERS } = await api();
    assert.ok(cases.length > 50, 'the table is there and large');
    const path = 'folder/case.preset';
    for (const c of cases) {
        await t.test(`${c.number}-${c.name}`, () => {
            const errors = c.expect.filter(([k]) => k === 'error').map(([, a]) => a);
            if (errors.length) {
                assert.throws(() => parsePreset(c.text, path, PARAMETERS), (e) => {
                    assert.equal(e.name, 'PresetError');
                    assert.ok(e.message.startsWith(`${path}:`), e.message);
                    for (const part of errors) assert.ok(e.message.includes(part), `"${part}" not in: ${e.message}`);
                    return true;
                });
                return;
            }
            const p = parsePreset(c.text, path, PARAMETERS);
            const values = c.expect.filter(([k]) => k === 'ok' || k === 'warn').map(([, a]) => a.split('='));
            // Compared as floats are (== : -0 is 0), as the other readers' tests compare them.
            assert.deepEqual(p.values.map((v) => v.name), values.map(([n]) => n));
            p.values.forEach((v, k) => assert.ok(v.value === Math.fround(Number(values[k][1])), `${v.name} = ${v.value}`));
            const warned = c.expect.filter(([k]) => k === 'warn').map(([, a]) => a.split('=')[0]);
            assert.equal(p.warnings.length, warned.length, p.warnings.join('\n'));
            p.warnings.forEach((w, k) => assert.ok(w.startsWith(`${path}:`) && w.includes(`${warned[k]} = `), w));
            for (const [, part] of c.expect.filter(([k]) => k === 'warning'))
                assert.ok(p.warnings.some((w) => w.includes(part)), `"${part}" in none of ${p.warnings}`);
            assert.deepEqual(p.host.map((h) => `${h.key}=${h.value}`), c.expect.filter(([k]) => k === 'host').map(([, a]) => a));
            assert.equal(p.description, c.expect.find(([k]) => k === 'description')?.[1] ?? '');
        });
    }
});

test('a preset text above 64 KiB is refused, one of exactly 64 KiB read', async () => {
    const { parsePreset, PARAMETERS } = await api();
    const body = 'Mix = 0.5\n';
    const exact = body + '#'.repeat(64 * 1024 - body.length);
    assert.equal(parsePreset(exact, 'p.preset', PARAMETERS).values[0].value, 0.5);
    assert.equal(parsePreset(new TextEncoder().encode(exact), 'p.preset', PARAMETERS).values[0].value, 0.5);
    assert.throws(() => parsePreset(exact + '#', 'p.preset', PARAMETERS), /^Error: p\.preset: is larger than 64 KiB|p\.preset: is larger than 64 KiB/);
});

test('every shipped preset reads without a warning, by name', async () => {
    const { Quindle } = await api();
    const q = await Quindle.load(wasmUrl());
    const files = readdirSync(join(ROOT, 'presets')).filter((f) => f.endsWith('.preset')).map((f) => f.slice(0, -7)).sort();
    assert.deepEqual(q.presets, files);
    for (const name of files) {
        const p = q.preset(name);
        assert.deepEqual(p.warnings, [], name);
        assert.ok(p.values.length > 0 || name === 'default', name);
    }
    assert.throws(() => q.preset('telephon'), /unknown preset "telephon"; known: am-radio/);
});

test('the parameter table: the module\'s records with common/parameters.tsv\'s units and descriptions', async () => {
    const { Quindle, PARAMETERS } = await api();
    const q = await Quindle.load(wasmUrl());
    const tsv = readFileSync(join(ROOT, 'common/parameters.tsv'), 'utf8').split('\n').filter((l) => /^[0-9]/.test(l)).map((l) => l.split('\t'));
    assert.equal(PARAMETERS.length, 29);
    PARAMETERS.forEach((p, i) => {
        assert.deepEqual([String(p.index), p.name, p.unit, p.scale, p.description], [tsv[i][0], tsv[i][1], tsv[i][2], tsv[i][4], tsv[i][5]]);
        assert.ok(p.min <= p.default && p.default <= p.max, p.name);
        q.init(48000);
        assert.equal(q.getParam(i), p.default, `${p.name}: the default after init`);
    });
    assert.deepEqual(PARAMETERS[5], { index: 5, name: 'High Cutoff', min: 1000, max: 16000, default: 5500, unit: 'Hz', scale: 'log',
        description: PARAMETERS[5].description });
    assert.deepEqual(q.info(), { name: 'Quindle', author: 'Tavrin', version: '1.0', abi: 1 });
});
