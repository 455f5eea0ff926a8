// The playground in headless Chromium (Debian's chromium, driven by playwright-core): a 32-bit
// float WAV chosen through the page's file input, a preset, a control typed in and a seed,
// rendered and downloaded through the page's own buttons, equals `quindle render` with the same
// settings bit for bit. The WAV is at 44100 Hz, so a browser that resampled it would fail.
// The worklet, in an OfflineAudioContext, gives the same samples as render(). Leaves a
// screenshot in build/web/playground.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CLI, ROOT, WEB, serve, voice, wav, workletAgainstRender } from './helpers.mjs';

const chromiumPath = () => execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();

test('the playground in Chromium renders what quindle render writes, bit for bit', { timeout: 180000 }, async () => {
    const { chromium } = await import(join(ROOT, 'web/node_modules/playwright-core/index.mjs'));
    const { encodeWav, decodeWav } = await wav();
    const dir = mkdtempSync(join(tmpdir(), 'quindle-page-'));
    const { server, url } = await serve();
    // Every host name fails to resolve but the server's address: Debian's chromium comes with
    // API keys and remote extensions (/etc/chromium.d) and would look up Google's hosts.
    const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true,
        args: ['--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])] });
    try {
        const rate = 44100;
        writeFileSync(join(dir, 'take.wav'), encodeWav(voice(3 * rate, rate), 2, rate));
        const preset = readFileSync(join(ROOT, 'presets/walkie-talkie.preset'), 'utf8').split('\n').filter((l) => !l.startsWith('@')).join('\n');
        writeFileSync(join(dir, 'walkie-talkie.preset'), preset);
        execFileSync(CLI, ['-q', 'render', join(dir, 'take.wav'), join(dir, 'cli.wav'), '--format', 'float',
            '--preset', join(dir, 'walkie-talkie.preset'), '-p', 'Pop Rate=4.5', '--seed', '31337']);
        const want = decodeWav(readFileSync(join(dir, 'cli.wav')));

        const page = await browser.newPage({ viewport: { width: 1240, height: 900 }, acceptDownloads: true });
        const errors = [];
        page.on('pageerror', (e) => errors.push(e.message));
        page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
        await page.goto(url);
        await page.waitForSelector('body[data-ready=true]');
        assert.deepEqual(await page.evaluate(() => window.quindle.info()), { name: 'Quindle', author: 'Tavrin', version: '1.0', abi: 1 });

        await page.setInputFiles('#file', join(dir, 'take.wav'));
        await page.waitForSelector('#render:not([disabled])');
        assert.match(await page.textContent('#input-info'), /3\.00 s, stereo, 44100 Hz/);
        await page.selectOption('#preset', 'walkie-talkie');
        assert.match(await page.textContent('#preset-info'), /not applied here: @medium-rate/);
        await page.fill('input.value[data-index="19"]', '4.5'); // Pop Rate
        await page.press('input.value[data-index="19"]', 'Enter');
        await page.fill('#seed', '31337');
        await page.press('#seed', 'Enter');
        await page.click('#render');
        await page.waitForSelector('#download:not(.disabled)');
        assert.match(await page.textContent('#status'), /Rendered 3\.00 s .*seed 31337/);
        const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
        const got = decodeWav(readFileSync(await download.path()));
        assert.equal(got.sampleRate, rate);
        assert.equal(got.channels, 2);
        assert.equal(got.samples.length, want.samples.length);
        assert.ok(Buffer.from(got.samples.buffer).equals(Buffer.from(want.samples.buffer)), 'the page\'s WAV differs from quindle render');

        // The AudioWorklet: 128-frame quanta give what render() gives.
        const live = await page.evaluate(workletAgainstRender({
            preset: 'walkie-talkie', params: { 'Pop Rate': 4.5 }, seed: '31337' }));
        assert.deepEqual(live, { differ: 0, frames: rate, error: null }, 'the worklet differs from render()');

        // The demo voice (48 kHz mono FLAC) through the default settings, for the screenshot.
        await page.click('#demo');
        await page.waitForFunction(() => /voice\.flac: .*mono, 48000 Hz/.test(document.getElementById('input-info').textContent));
        await page.selectOption('#preset', 'telephone');
        await page.click('#render');
        await page.waitForFunction(() => /Rendered/.test(document.getElementById('status').textContent));
        await page.screenshot({ path: join(WEB, 'playground.png'), fullPage: true });
        // Live: the page's own worklet node on a realtime context, then stopped.
        await page.click('#live');
        await page.waitForFunction(() => /^Live/.test(document.getElementById('status').textContent));
        assert.match(await page.textContent('#status'), /^Live at \d+ Hz/);
        await page.click('#stop');
        assert.deepEqual(errors, []);
    } finally {
        await browser.close();
        server.kill();
        rmSync(dir, { recursive: true, force: true });
    }
});
