// An AudioWorkletProcessor that runs Quindle live. Register it with
//   await context.audioWorklet.addModule(new URL('./worklet.mjs', import.meta.url));
//   const node = new AudioWorkletNode(context, 'quindle', { outputChannelCount: [2],
//       processorOptions: { module: await (await fetch('quindle.wasm')).arrayBuffer(), // or a WebAssembly.Module
//                           preset: 'telephone', params: { 'Input Drive': 2 }, seed: 7 } });
// and change it through node.port: {params: {...}} lands at the next render quantum (the module
// reads its parameters once per block), {reset: {preset, params, seed}} starts a fresh state.
// A mono input goes through both channels; the output is stereo. The host's medium (a preset's
// @medium-rate, @codec and @line) is not applied.
import { Quindle, REFERENCE_MAX_BLOCK } from './quindle.mjs';

class QuindleProcessor extends AudioWorkletProcessor {
    constructor(options) {
        super();
        const o = options.processorOptions ?? {};
        // A compiled module, or its bytes (compiled here: this is not the main thread).
        const m = o.module instanceof WebAssembly.Module ? o.module : new WebAssembly.Module(o.module);
        this.q = Quindle.fromModule(m);
        this.reset(o);
        this.port.onmessage = ({ data }) => {
            try {
                if (data.reset) this.reset(data.reset);
                if (data.params) for (const [i, v] of this.q.settings({ params: data.params })) this.q.setParam(i, v);
            } catch (e) {
                this.port.postMessage({ error: e.message });
            }
        };
    }

    // A fresh state at the context's rate, as a render starts.
    reset({ preset, params, seed } = {}) {
        const settings = this.q.settings({ preset, params });
        if (this.q.init(sampleRate, REFERENCE_MAX_BLOCK) !== 1) throw new Error('tesk_mod_init failed');
        for (const [i, v] of settings) this.q.setParam(i, v);
        if (seed !== undefined) this.q.setSeed(seed);
        this.q.free(this.block);
        this.block = this.q.alloc(128);
        this.view = this.block.view(); // after init and alloc, the only calls that grow memory
    }

    process(inputs, outputs) {
        const input = inputs[0] ?? [];
        const out = outputs[0];
        const n = out[0].length;
        if (n > this.block.frames) {
            this.q.free(this.block);
            this.block = this.q.alloc(n);
            this.view = this.block.view();
        }
        const v = this.view;
        const left = input[0];
        const right = input[1] ?? input[0];
        for (let k = 0; k < n; ++k) {
            v[2 * k] = left ? left[k] : 0;
            v[2 * k + 1] = right ? right[k] : 0;
        }
        this.q.exports.tesk_mod_process(this.block.at, n);
        for (let k = 0; k < n; ++k) {
            out[0][k] = v[2 * k];
            if (out[1]) out[1][k] = v[2 * k + 1];
        }
        return true;
    }
}

registerProcessor('quindle', QuindleProcessor);
