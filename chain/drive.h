// Drive and soft clip: the driven sample blended with a hard-clipped copy of itself.
#pragma once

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

inline Pair drive_step(const DriveBlock& k, Pair x) {
    const Pair d = k.drive * x;
    const Pair c = clamp_lo_first(d, k.negT, k.t);
    return d * k.dry + c * k.hard;
}
