// Drives Debian's Firefox through Marionette, the WebDriver commands its own remote protocol
// takes over a local TCP port, so no driver binary or package is needed. Each message is
// "LENGTH:JSON"; a command is [0, id, name, params], its answer [1, id, error, result].
//   const ff = await Firefox.launch(); await ff.command('WebDriver:Navigate', { url }); ...
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const firefoxPath = () =>
    execFileSync('sh', ['-c', 'command -v firefox-esr || command -v firefox'], { encoding: 'utf8' }).trim();

// A fresh profile: Marionette on a port the system picks (written to MarionetteActivePort), and
// nothing that would reach past this machine. Marionette sets its own test preferences on top;
// the server of remote settings moves (to nowhere) only with MOZ_REMOTE_SETTINGS_DEVTOOLS set.
const PREFS = {
    'marionette.port': 0,
    'app.update.disabledForTesting': true,
    'browser.shell.checkDefaultBrowser': false,
    'browser.startup.homepage_override.mstone': 'ignore',
    'datareporting.policy.dataSubmissionEnabled': false,
    'network.captive-portal-service.enabled': false,
    'network.connectivity-service.enabled': false,
    'services.settings.server': 'data:,',
    // Every other request would go through a proxy that is not there (127.0.0.1 itself does not):
    // a host name is never looked up here.
    'network.proxy.type': 1,
    'network.proxy.http': '127.0.0.1',
    'network.proxy.http_port': 9,
    'network.proxy.ssl': '127.0.0.1',
    'network.proxy.ssl_port': 9,
    'network.proxy.socks_remote_dns': true,
    'network.trr.mode': 5,
    'network.dns.disablePrefetch': true,
    'toolkit.telemetry.reportingpolicy.firstRun': false,
};

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class Firefox {
    static async launch({ timeout = 60000 } = {}) {
        const profile = mkdtempSync(join(tmpdir(), 'quindle-firefox-'));
        writeFileSync(join(profile, 'user.js'),
            Object.entries(PREFS).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
        const child = spawn(firefoxPath(), ['--headless', '--marionette', '--no-remote', '--profile', profile, 'about:blank'],
            { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: '1', MOZ_REMOTE_SETTINGS_DEVTOOLS: '1' } });
        let log = '';
        child.stderr.on('data', (d) => (log = (log + d).slice(-4000)));
        const ff = new Firefox(child, profile);
        try {
            let port;
            for (const until = Date.now() + timeout; !port; await sleep(100)) {
                if (child.exitCode !== null) throw new Error(`firefox exited (${child.exitCode}): ${log}`);
                if (Date.now() > until) throw new Error(`firefox opened no Marionette port in ${timeout} ms: ${log}`);
                try {
                    port = Number(readFileSync(join(profile, 'MarionetteActivePort'), 'utf8'));
                } catch {
                    // not written yet
                }
            }
            await ff.#open(port);
            await ff.command('WebDriver:NewSession', { capabilities: { alwaysMatch: { acceptInsecureCerts: false } } });
            await ff.command('WebDriver:SetTimeouts', { script: 120000, pageLoad: 60000, implicit: 0 });
        } catch (e) {
            await ff.close();
            throw e;
        }
        return ff;
    }

    constructor(child, profile) {
        this.child = child;
        this.profile = profile;
        this.socket = null;
        this.next = 1;
        this.pending = new Map();
        this.buffer = Buffer.alloc(0);
    }

    #open(port) {
        return new Promise((resolve, reject) => {
            const socket = connect(port, '127.0.0.1');
            let greeted = false;
            socket.on('error', reject);
            socket.on('data', (d) => {
                this.buffer = Buffer.concat([this.buffer, d]);
                for (let message; (message = this.#take());) {
                    if (!greeted) {
                        greeted = true;
                        if (message.applicationType !== 'gecko') reject(new Error(`not Marionette: ${JSON.stringify(message)}`));
                        else resolve();
                        continue;
                    }
                    const [, id, error, result] = message;
                    const waiter = this.pending.get(id);
                    this.pending.delete(id);
                    if (!waiter) continue;
                    if (error) waiter.reject(new Error(`${waiter.name}: ${error.error}: ${error.message}`));
                    else waiter.resolve(result);
                }
            });
            socket.on('close', () => {
                for (const w of this.pending.values()) w.reject(new Error(`${w.name}: Marionette closed the connection`));
                this.pending.clear();
            });
            this.socket = socket;
        });
    }

    // One whole message off the front of the buffer, or null.
    #take() {
        const colon = this.buffer.indexOf(0x3a);
        if (colon < 0) return null;
        const length = Number(this.buffer.subarray(0, colon).toString('latin1'));
        if (this.buffer.length < colon + 1 + length) return null;
        const text = this.buffer.subarray(colon + 1, colon + 1 + length).toString('utf8');
        this.buffer = this.buffer.subarray(colon + 1 + length);
        return JSON.parse(text);
    }

    command(name, params = {}) {
        const id = this.next++;
        const body = Buffer.from(JSON.stringify([0, id, name, params]), 'utf8');
        return new Promise((resolve, reject) => {
            this.pending.set(id, { name, resolve, reject });
            this.socket.write(`${body.length}:`);
            this.socket.write(body);
        });
    }

    // Runs a function body in the page (`arguments` holds args) and gives back its value; a
    // returned promise is awaited.
    async evaluate(script, ...args) {
        return (await this.command('WebDriver:ExecuteScript', { script, args })).value;
    }

    // Waits until the function body returns a true value.
    async waitFor(script, what, timeout = 60000) {
        for (const until = Date.now() + timeout; ; await sleep(100)) {
            if (await this.evaluate(script)) return;
            if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
        }
    }

    async element(selector) {
        const found = await this.command('WebDriver:FindElement', { using: 'css selector', value: selector });
        return found.value[ELEMENT];
    }

    async click(selector) {
        await this.command('WebDriver:ElementClick', { id: await this.element(selector) });
    }

    // Types into a field over what it held, as a person does: Backspace ("\uE003") over its text
    // first. (WebDriver's ElementClear would fire a change event on the empty field.) "\uE007" in
    // the text is the Enter key.
    async type(selector, text) {
        const id = await this.element(selector);
        const length = await this.evaluate('return document.querySelector(arguments[0]).value.length', selector);
        await this.command('WebDriver:ElementSendKeys', { id, text: '\uE003'.repeat(length) + text });
    }

    async close() {
        try {
            if (this.socket) await Promise.race([this.command('Marionette:Quit', { flags: ['eForceQuit'] }), sleep(5000)]);
        } catch {
            // it may close the connection before it answers
        }
        this.socket?.destroy();
        if (this.child.exitCode === null) {
            const exited = new Promise((r) => this.child.once('exit', r));
            if (!(await Promise.race([exited.then(() => true), sleep(10000).then(() => false)]))) this.child.kill('SIGKILL');
        }
        rmSync(this.profile, { recursive: true, force: true });
    }
}
