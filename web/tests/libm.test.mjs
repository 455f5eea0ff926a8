// The C library functions the chain calls (expf, powf(2, x), roundf, ceil) give the same bits in
// Emscripten's C library as in glibc over every argument the chain can pass them
// (tests/libm_sweep.cpp says which and why). Both sweeps run at once, about 25 s each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { join } from 'node:path';
import { HOST, WEB } from './helpers.mjs';

const run = promisify(execFile);

test('expf, powf, roundf and ceil agree with glibc over the chain\'s arguments', { timeout: 600000 }, async () => {
    const opts = { maxBuffer: 1 << 24 };
    const [native, wasm] = await Promise.all([
        run(join(HOST, 'tests/libm-sweep'), [], opts),
        run(process.execPath, [join(WEB, 'tests/libm-sweep.js')], opts),
    ]);
    const a = native.stdout.trim().split('\n');
    const b = wasm.stdout.trim().split('\n');
    assert.ok(a.length > 290, `the sweep printed only ${a.length} lines`);
    for (const fn of ['expf', 'powf2', 'roundf', 'ceil'])
        assert.ok(a.some((l) => l.startsWith(`${fn} arguments `)), `no sweep of ${fn}`);
    const differ = a.filter((line, k) => b[k] !== line).map((line, k) => `glibc: ${line}\n wasm: ${b[a.indexOf(line)]}`);
    assert.deepEqual(differ, [], 'the C libraries disagree over these arguments (function, bit patterns, digest)');
    assert.equal(a.length, b.length);
});
