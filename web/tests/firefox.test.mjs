// The playground in headless Firefox (Debian's firefox-esr, driven through Marionette, see
// marionette.mjs), as the Chromium test drives it: a 44.1 kHz float WAV chosen through the
// page's file input, a preset picked, a control and the seed typed in, rendered through the
// page's button; the WAV behind its download link equals `quindle render` with the same
// settings bit for bit. The am-radio preset runs the hum, the honk and the pops, so the sines
// are in it. The worklet in an OfflineAudioContext gives what render() gives. Leaves a
// screenshot in build/web/playground-firefox.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CLI, ROOT, WEB, serve, voice, wav, workletAgainstRender } from './helpers.mjs';
import { Firefox } from './marionette.mjs';

const ENTER = '\uE007';

test('the playground in Firefox renders what quindle render writes, bit for bit', { timeout: 240000 }, async () => {
    const { encodeWav, decodeWav } = await wav();
    const dir = mkdtempSync(join(tmpdir(), 'quindle-firefox-page-'));
    const { server, url } = await serve();
    let ff;
    try {
        const rate = 44100;
        writeFileSync(join(dir, 'take.wav'), encodeWav(voice(2 * rate, rate), 2, rate));
        const preset = readFileSync(join(ROOT, 'presets/am-radio.preset'), 'utf8').split('\n').filter((l) => !l.startsWith('@')).join('\n');
        writeFileSync(join(dir, 'am-radio.preset'), preset);
        execFileSync(CLI, ['-q', 'render', join(dir, 'take.wav'), join(dir, 'cli.wav'), '--format', 'float',
            '--preset', join(dir, 'am-radio.preset'), '-p', 'Hum Amount=0.4', '--seed', '4242']);
        const want = decodeWav(readFileSync(join(dir, 'cli.wav')));

        ff = await Firefox.launch();
        await ff.command('WebDriver:Navigate', { url });
        await ff.waitFor('return document.body.dataset.ready === "true"', 'the page to load the module');
        // Errors from here on (the page's load is covered by data-ready).
        await ff.evaluate(`window.pageErrors = [];
            addEventListener('error', (e) => window.pageErrors.push(String(e.message)));
            addEventListener('unhandledrejection', (e) => window.pageErrors.push(String(e.reason)));`);
        assert.deepEqual(await ff.evaluate('return window.quindle.info()'), { name: 'Quindle', author: 'Tavrin', version: '1.0', abi: 1 });

        await ff.command('WebDriver:ElementSendKeys', { id: await ff.element('#file'), text: join(dir, 'take.wav') });
        await ff.waitFor('return !document.getElementById("render").disabled', 'the file to be read');
        assert.match(await ff.evaluate('return document.getElementById("input-info").textContent'), /2\.00 s, stereo, 44100 Hz/);
        await ff.click('#preset option[value="am-radio"]');
        assert.match(await ff.evaluate('return document.getElementById("preset-info").textContent'), /not applied here: @medium-rate/);
        await ff.type('input.value[data-index="9"]', `0.4${ENTER}`); // Hum Amount
        await ff.type('#seed', `4242${ENTER}`);
        await ff.click('#render');
        await ff.waitFor('return !document.getElementById("download").classList.contains("disabled")', 'the render');
        assert.match(await ff.evaluate('return document.getElementById("status").textContent'), /Rendered 2\.00 s .*seed 4242/);
        // The bytes the download link gives, as base64.
        const b64 = await ff.evaluate(`return (async () => {
            const bytes = new Uint8Array(await (await fetch(document.getElementById('download').href)).arrayBuffer());
            let text = '';
            for (let k = 0; k < bytes.length; k += 0x8000) text += String.fromCharCode(...bytes.subarray(k, k + 0x8000));
            return btoa(text);
        })()`);
        const got = decodeWav(Buffer.from(b64, 'base64'));
        assert.equal(got.sampleRate, rate);
        assert.equal(got.channels, 2);
        assert.equal(got.samples.length, want.samples.length);
        assert.ok(Buffer.from(got.samples.buffer).equals(Buffer.from(want.samples.buffer)), 'Firefox\'s WAV differs from quindle render');

        // The AudioWorklet, as in the Chromium test: 128-frame quanta give what render() gives.
        const live = await ff.evaluate('return ' + workletAgainstRender({
            preset: 'am-radio', params: { 'Hum Amount': 0.4 }, seed: '4242' }));
        assert.deepEqual(live, { differ: 0, frames: rate, error: null }, 'the worklet differs from render() in Firefox');

        const png = await ff.command('WebDriver:TakeScreenshot', { full: true });
        writeFileSync(join(WEB, 'playground-firefox.png'), Buffer.from(png.value, 'base64'));
        assert.deepEqual(await ff.evaluate('return window.pageErrors'), []);
    } finally {
        await ff?.close();
        server.kill();
        rmSync(dir, { recursive: true, force: true });
    }
});
