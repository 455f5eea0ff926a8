// The module's own float sine and cosine. The output is fixed to the bit, so it cannot depend on
// whichever C library the module is built against: these give exactly the results of glibc's
// sinf, cosf and sincosf (their generic C code, without FMA contraction) for every float, and
// tests hold them to the platform's functions over all 2^32 inputs.
//
// The scheme, in double arithmetic throughout:
// - |x| < 2^-12: sin x = x, cos x = 1;
// - |x| < 120: x = n pi/2 + r with n the nearest integer to x 2/pi, r formed in double;
// - larger finite |x|: the same split from 96 bits of 4/pi in 64-bit integers;
// - then a short polynomial for sin r or cos r, chosen and signed by the quadrant n mod 4.
// Below 0.75 the split gives n = 0 and r = x exactly, so no separate branch is needed there.
#pragma once

#include <cstdint>
#include <cstring>

namespace sine_detail {

// Polynomials for sin r = r + r^3 (s1 + r^2 s2 + r^4 s3) and
// cos r = c0 + r^2 c1 + r^4 c2 + r^6 (c3 + r^2 c4) on |r| <= pi/4.
inline constexpr double kS1 = -0x1.555545995a603p-3, kS2 = 0x1.1107605230bc4p-7,
                        kS3 = -0x1.994eb3774cf24p-13;
inline constexpr double kC0 = 0x1p0, kC1 = -0x1.ffffffd0c621cp-2, kC2 = 0x1.55553e1068f19p-5,
                        kC3 = -0x1.6c087e89a359dp-10, kC4 = 0x1.99343027bf8c3p-16;

// The fast split: 2/pi scaled by 2^24, so the truncated product carries the quadrant in its top
// byte and adding half a quadrant before the shift rounds to nearest for either sign.
inline constexpr double kTwoOverPi24 = 0x1.45F306DC9C883p+23;
inline constexpr double kHalfPi = 0x1.921FB54442D18p0;
// One unit of the large split's 62-bit quadrant fraction, in radians.
inline constexpr double kHalfPiOver2p62 = 0x1.921FB54442D18p-62;

// Bit patterns of |x| below which each scheme applies.
inline constexpr uint32_t kTinyBits = 0x39800000;   // 2^-12
inline constexpr uint32_t kFastBits = 0x42F00000;   // 120
inline constexpr uint32_t kFiniteBits = 0x7F800000; // infinity

// The first 24 bytes of the binary expansion of 4/pi (1.27323954... = 0x1.45f306dc9c882a53...,
// here from its leading bit: 0xa2f9836e... = 4/pi * 2^31).
inline constexpr uint8_t kFourOverPiBytes[24] = {0xa2, 0xf9, 0x83, 0x6e, 0x4e, 0x44, 0x15, 0x29,
                                                 0xfc, 0x27, 0x57, 0xd1, 0xf5, 0x34, 0xdd, 0xc0,
                                                 0xdb, 0x62, 0x95, 0x99, 0x3c, 0x43, 0x90, 0x41};

// Window i: the 32 bits of 4/pi that end with byte i (bytes before the first are 0). Windows a
// byte apart let the split pick its bits by the exponent's high bits, shifting the mantissa by
// the low three.
constexpr uint32_t four_over_pi_window(int i) {
    uint32_t w = 0;
    for (int b = i - 3; b <= i; ++b) w = (w << 8) | (b >= 0 ? kFourOverPiBytes[b] : 0u);
    return w;
}
struct Windows {
    uint32_t w[24];
};
constexpr Windows make_windows() {
    Windows t{};
    for (int i = 0; i < 24; ++i) t.w[i] = four_over_pi_window(i);
    return t;
}
inline constexpr Windows kFourOverPi = make_windows();

inline uint32_t float_bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The polynomials' coefficients as D: a double, or a vector of doubles holding each in every
// lane, so a vector form does the very operations of the scalar one in each lane.
template <class D> struct Coefficients { D s1, s2, s3, c0, c1, c2, c3, c4; };
inline constexpr Coefficients<double> kCoefficients = {kS1, kS2, kS3, kC0, kC1, kC2, kC3, kC4};

template <class D> inline D sin_poly(D r, D r2, const Coefficients<D>& k) {
    const D r3 = r * r2;
    const D tail = k.s2 + r2 * k.s3;
    const D r7 = r3 * r2;
    const D head = r + r3 * k.s1;
    return head + r7 * tail;
}
template <class D> inline D cos_poly(D r2, const Coefficients<D>& k) {
    const D r4 = r2 * r2;
    const D tail = k.c3 + r2 * k.c4;
    const D lead = k.c0 + r2 * k.c1;
    const D r6 = r4 * r2;
    const D head = lead + r4 * k.c2;
    return head + r6 * tail;
}

// x = n pi/2 + r for |x| < 120, x as double; returns r, n in any integer (x may be negative).
inline double split_fast(double x, int32_t& n) {
    const double q = x * kTwoOverPi24;
    n = (static_cast<int32_t>(q) + 0x800000) >> 24;
    return x - static_cast<double>(n) * kHalfPi;
}

// |x| = n pi/2 + r for finite |x| >= 120, from the float's bits; n in 0..3. The mantissa, shifted
// by the exponent's low bits, times 96 bits of 4/pi keeps (mod 2^64) the 2 bits of the quadrant
// and 62 of its fraction: the bits above are multiples of 4 quadrants (of 2 pi), those below are
// too small to matter.
inline double split_large(uint32_t bits, int32_t& n) {
    const uint32_t* w = kFourOverPi.w + ((bits >> 26) & 15);
    const uint32_t m = ((bits & 0x7FFFFF) | 0x800000) << ((bits >> 23) & 7);
    const uint64_t high = static_cast<uint32_t>(m * w[0]); // only its low 32 bits count
    const uint64_t mid = static_cast<uint64_t>(m) * w[4];
    const uint64_t low = static_cast<uint64_t>(m) * w[8];
    uint64_t f = ((high << 32) | (low >> 32)) + mid;
    const uint64_t q = (f + (uint64_t{1} << 61)) >> 62; // the nearest quadrant
    f -= q << 62;
    n = static_cast<int32_t>(q);
    return static_cast<double>(static_cast<int64_t>(f)) * kHalfPiOver2p62;
}

// Negation commutes with every rounded operation here, so "-sin r" as the negated polynomial is
// the same bits as the polynomial of -r.
inline float negated_if(double v, bool negate) {
    return negate ? -static_cast<float>(v) : static_cast<float>(v);
}

// sin and cos of n pi/2 + r, the first negated when `flip` (the argument's sign in the large
// split, which works on |x|).
inline float sin_quadrant(double r, int32_t n, bool flip) {
    const double r2 = r * r;
    const double v = (n & 1) ? cos_poly(r2, kCoefficients) : sin_poly(r, r2, kCoefficients);
    return negated_if(v, (((n >> 1) & 1) != 0) != flip);
}
inline float cos_quadrant(double r, int32_t n) {
    const double r2 = r * r;
    const double v = (n & 1) ? sin_poly(r, r2, kCoefficients) : cos_poly(r2, kCoefficients);
    return negated_if(v, ((n + 1) & 2) != 0);
}

} // namespace sine_detail

inline float sine_f(float x) {
    using namespace sine_detail;
    const uint32_t bits = float_bits(x), a = bits & 0x7FFFFFFF;
    int32_t n;
    if (a < kTinyBits) return x;
    if (a < kFastBits) {
        const double r = split_fast(x, n);
        return sin_quadrant(r, n, false);
    }
    if (a < kFiniteBits) {
        const double r = split_large(bits, n);
        return sin_quadrant(r, n, (bits >> 31) != 0);
    }
    return x - x; // NaN for infinities and NaN
}

inline float cosine_f(float x) {
    using namespace sine_detail;
    const uint32_t bits = float_bits(x), a = bits & 0x7FFFFFFF;
    int32_t n;
    if (a < kTinyBits) return 1.0f;
    if (a < kFastBits) {
        const double r = split_fast(x, n);
        return cos_quadrant(r, n);
    }
    if (a < kFiniteBits) {
        const double r = split_large(bits, n);
        return cos_quadrant(r, n);
    }
    return x - x;
}

inline void sine_cosine_f(float x, float& s, float& c) {
    using namespace sine_detail;
    const uint32_t bits = float_bits(x), a = bits & 0x7FFFFFFF;
    int32_t n;
    double r;
    bool flip = false;
    if (a < kTinyBits) {
        s = x, c = 1.0f;
        return;
    }
    if (a < kFastBits) {
        r = split_fast(x, n);
    } else if (a < kFiniteBits) {
        r = split_large(bits, n);
        flip = (bits >> 31) != 0;
    } else {
        s = c = x - x;
        return;
    }
    s = sin_quadrant(r, n, flip);
    c = cos_quadrant(r, n);
}
