/* render-cases LIBRARY CASES OUT: renders the cases same_bits.test.mjs wrote through a native
 * build of the seeded library, as that test renders them through quindle.wasm, and writes what
 * came out. Both files are little-endian; the layout is same_bits.test.mjs's writeCases:
 *   "QWC1", u32 count, then per case: f64 rate, i32 max_block, i32 block, u32 seeded, u64 seed,
 *   u32 sets, sets x (u32 frame, i32 index, f32 value), u32 frames, frames x 2 f32.
 * A set applies before the first block that starts at or after its frame (frame 0: after init,
 * before the seed). Output per case: i32 what init returned, then the frames.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quindle.h"

static unsigned char* data;
static size_t size, at;

static void take(void* dst, size_t n) {
    if (at + n > size) {
        fprintf(stderr, "render-cases: the case file ends early\n");
        exit(1);
    }
    memcpy(dst, data + at, n);
    at += n;
}

static void* lookup(void* handle, const char* name) {
    return dlsym(handle, name);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: render-cases LIBRARY CASES OUT\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    tesk_mod_api m;
    void (*set_seed)(uint64_t) = NULL;
    if (lib == NULL || !tesk_mod_api_bind(&m, lib, lookup)) {
        fprintf(stderr, "render-cases: %s: %s\n", argv[1],
                lib ? "not a Quindle module" : dlerror());
        return 1;
    }
    void* sym = dlsym(lib, "tesk_mod_set_seed");
    memcpy(&set_seed, &sym, sizeof sym);
    FILE* in = fopen(argv[2], "rb");
    FILE* out = fopen(argv[3], "wb");
    if (in == NULL || out == NULL || set_seed == NULL) {
        fprintf(stderr, "render-cases: cannot open the files or find tesk_mod_set_seed\n");
        return 1;
    }
    fseek(in, 0, SEEK_END);
    size = (size_t)ftell(in);
    fseek(in, 0, SEEK_SET);
    data = malloc(size);
    if (data == NULL || fread(data, 1, size, in) != size) return 1;
    fclose(in);

    char magic[4];
    uint32_t count;
    take(magic, 4);
    take(&count, 4);
    if (memcmp(magic, "QWC1", 4) != 0) {
        fprintf(stderr, "render-cases: %s is not a case file\n", argv[2]);
        return 1;
    }
    for (uint32_t c = 0; c < count; ++c) {
        double rate;
        int32_t max_block, block;
        uint32_t seeded, sets, frames;
        uint64_t seed;
        take(&rate, 8);
        take(&max_block, 4);
        take(&block, 4);
        take(&seeded, 4);
        take(&seed, 8);
        take(&sets, 4);
        const unsigned char* set = data + at;
        at += 12 * (size_t)sets;
        take(&frames, 4);
        float* buf = malloc(8 * (size_t)frames + 8);
        take(buf, 8 * (size_t)frames);

        const int32_t ok = m.init(rate, max_block);
        uint32_t next = 0;
        for (uint32_t done = 0;; done += (uint32_t)block) {
            for (; next < sets; ++next) {
                uint32_t frame;
                int32_t index;
                float value;
                memcpy(&frame, set + 12 * next, 4);
                if (frame > done) break;
                memcpy(&index, set + 12 * next + 4, 4);
                memcpy(&value, set + 12 * next + 8, 4);
                m.set_param(index, value);
            }
            if (done == 0 && seeded) set_seed(seed);
            if (done >= frames) break;
            const uint32_t n = frames - done < (uint32_t)block ? frames - done : (uint32_t)block;
            m.process(buf + 2 * (size_t)done, (int32_t)n);
        }
        m.shutdown();
        fwrite(&ok, 4, 1, out);
        fwrite(buf, 4, 2 * (size_t)frames, out);
        free(buf);
    }
    free(data);
    return fclose(out) == 0 ? 0 : 1;
}
