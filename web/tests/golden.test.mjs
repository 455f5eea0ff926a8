// The golden runs (tests/golden_cases.h), compiled to WebAssembly with the module and run under
// node, give exactly the native checksums in tests/golden.txt.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, WEB } from './helpers.mjs';

test('the golden runs give tests/golden.txt under node', () => {
    const got = execFileSync(process.execPath, [join(WEB, 'tests/make-golden.js')], { encoding: 'utf8' });
    const want = readFileSync(join(ROOT, 'tests/golden.txt'), 'utf8');
    const differ = want.trim().split('\n').filter((line, k) => got.trim().split('\n')[k] !== line);
    assert.deepEqual(differ, [], `WebAssembly differs from tests/golden.txt:\n${got}`);
    assert.equal(got, want);
});
