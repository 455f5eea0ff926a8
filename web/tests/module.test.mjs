// quindle.wasm as a host sees it: no imports, the entry points, the allocator, and the memory
// growing for a large delay line without stale views in render().
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { WEB, api, wasmUrl } from './helpers.mjs';

test('quindle.wasm imports nothing and exports the entry points, the seed, memory and the allocator', () => {
    const m = new WebAssembly.Module(readFileSync(join(WEB, 'quindle.wasm')));
    assert.deepEqual(WebAssembly.Module.imports(m), []);
    const exports = WebAssembly.Module.exports(m).map((e) => e.name);
    for (const name of ['tesk_mod_get_info', 'tesk_mod_init', 'tesk_mod_shutdown', 'tesk_mod_process', 'tesk_mod_set_param',
        'tesk_mod_get_param', 'tesk_mod_get_param_count', 'tesk_mod_get_param_info', 'tesk_mod_set_seed', 'memory',
        'quindle_alloc', 'quindle_free'])
        assert.ok(exports.includes(name), name);
    // Beyond those only the C runtime's own: its start-up and stack helpers.
    assert.deepEqual(exports.filter((n) => !n.startsWith('tesk_mod_') && !n.startsWith('quindle_') && n !== 'memory').sort(),
        ['__errno_location', '__indirect_function_table', '_initialize', 'stackAlloc', 'stackRestore', 'stackSave']);
});

test('the allocator, the ABI\'s quiet refusals and a memory that grows', async () => {
    const { Quindle } = await api();
    const q = await Quindle.load(wasmUrl());
    const e = q.exports;
    assert.equal(e.quindle_alloc(0), 0);
    assert.equal(e.quindle_alloc(-5), 0);
    assert.equal(e.tesk_mod_get_param_count(), 29);
    assert.equal(q.getParam(0), 0, 'every value reads 0 before the first init');
    assert.equal(q.init(48000, 512), 1);
    assert.equal(q.getParam(-1), 0);
    q.setParam(0, NaN);
    assert.equal(q.getParam(0), Math.fround(1.6), 'NaN is ignored');
    q.setParam(0, 99);
    assert.equal(q.getParam(0), 4, 'clamped to the range');
    assert.equal(q.init(2e10, 512), 0, 'a line beyond a signed 32-bit count is refused');
    const block = q.alloc(4);
    q.process(block.view(), 4); // after a refused init: nothing happens
    assert.deepEqual([...block.view()], new Array(8).fill(0));
    q.free(block);
    // A 1.5 MHz rate sizes a 1.4 MB line: the memory grows inside render, which must not write
    // through a view of the old buffer.
    const before = e.memory.buffer.byteLength;
    const x = new Float32Array(2 * 4096).fill(0.25);
    const out = q.render(x, 1536000, { params: { Mix: 0 } });
    assert.ok(e.memory.buffer.byteLength >= before);
    assert.ok(out.every((v) => v === 0.25), 'Mix 0 gives the dry signal back');
});
