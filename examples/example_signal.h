/* What the example hosts render and how they report it: a fixed two-second stereo voice-like
 * signal, two parameter settings and a checksum of the output's bits. */
#ifndef QUINDLE_EXAMPLE_SIGNAL_H
#define QUINDLE_EXAMPLE_SIGNAL_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "quindle.h"

#define EXAMPLE_RATE 48000
#define EXAMPLE_FRAMES (2 * EXAMPLE_RATE)
#define EXAMPLE_BLOCK 256

/* A 140 Hz voice of five partials with a syllable envelope, and a little noise. */
static void example_signal(float* frames) {
    uint32_t x = 12345u;
    int i, h;
    for (i = 0; i < EXAMPLE_FRAMES; ++i) {
        const double t = (double)i / EXAMPLE_RATE;
        const double env = 0.5 + 0.5 * sin(2 * 3.14159265358979 * 3.1 * t);
        double v = 0;
        for (h = 1; h <= 5; ++h) v += sin(2 * 3.14159265358979 * 140.0 * h * t) / h;
        x = x * 1664525u + 1013904223u;
        frames[2 * i] = (float)(0.3 * env * v + (double)(x >> 8) / 16777216.0 * 0.02 - 0.01);
        frames[2 * i + 1] = frames[2 * i] * 0.8f;
    }
}

/* Setting A: a telephone band. Setting B: a bad connection (static, dropouts, jitter). */
static void example_settings(const tesk_mod_api* m, char which) {
    if (which == 'A') {
        m->set_param(5, 3400.0f); /* High Cutoff */
        m->set_param(6, 300.0f);  /* Low Cutoff */
    } else {
        m->set_param(12, 30.0f); /* Static Density */
        m->set_param(15, 0.5f);  /* Connection Amount */
        m->set_param(21, 1.0f);  /* Clock Jitter */
    }
}

/* FNV-1a over the samples' bits: equal checksums mean equal output, to the bit. */
static uint64_t example_checksum(const float* frames, int count) {
    uint64_t h = 14695981039346656037u;
    int i, b;
    for (i = 0; i < count; ++i) {
        unsigned char bytes[4];
        memcpy(bytes, &frames[i], 4);
        for (b = 0; b < 4; ++b) h = (h ^ bytes[b]) * 1099511628211u;
    }
    return h;
}

#endif
