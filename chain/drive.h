// Drive and soft clip: the driven sample blended with a hard-clipped copy of itself, from clean
// gain (hardness 0) to a hard clip at a lowered ceiling (hardness 1). No running state.
#pragma once

#include "stage.h"

struct DriveBlock {
    float drive, hard, dry; // dry = 1 - hardness
    float t, negT;          // clip threshold and its negation
};

inline DriveBlock drive_prepare(const Snapshot& p) {
    DriveBlock k;
    k.drive = p[InputDrive];
    k.hard = p[ClipHardness];
    k.t = 1.0f - 0.7f * k.hard;
    k.negT = -k.t;
    k.dry = 1.0f - k.hard;
    return k;
}

template <class K, class X> inline void drive_step(const K& k, X& x) {
    const X d = k.drive * x;
    const X c = clamp_lo_first(d, k.negT, k.t); // -T > d ? -T : (T < d ? T : d)
    x = d * k.dry + c * k.hard;
}
