// Calls the C library's functions that the chain uses with every argument the chain can pass
// them and prints a digest of the results per stretch of arguments. The same program is built
// natively (glibc) and for WebAssembly (Emscripten's C library); libm.test.mjs compares the two
// outputs line by line, so a stretch whose digests differ names where the libraries disagree.
//
// The ranges follow from the parameter ranges (interface/params.cpp) and from the rates the
// module accepts: tesk_mod_init takes any rate above 1000 Hz and sizes its delay line only up to
// about 1.79e10 Hz (0.12 s of it must fit a signed 32-bit count), so the rate as float, sr, lies
// in [1000, 1.8e10]. Each range is widened a little beyond its corners, never narrowed.
//
//   expf   chain/agc.h: -1 / ((sr / speed) * 0.25) and -1 / ((sr / speed) * 3), speed in
//          [0.2, 10]; chain/cuts.h: -(2 pi f) / sr with f in [20, 16000] and at most 0.49 sr,
//          or the guard constants over sr. All of them lie in [-3.11, -3.5e-12].
//   powf   chain/bitcrush.h: powf(2, bits) with bits in [1, 16]. Clang turns powf(2, x) into
//          exp2f(x), in the module as here, so in WebAssembly this compares glibc's powf with
//          the Emscripten C library's exp2f: the two functions the two builds call.
//   roundf chain/jitter.h: the Sample Hold value in [1, 8]; and the portable form of
//          chain/pair.h's pair_round (the WebAssembly build has no SSE2), which rounds
//          sample * 2^bits, that is any float but a signalling NaN (a product is never one;
//          glibc quiets a signalling NaN and musl returns it as it is, which the chain never
//          sees): every other bit pattern, the quiet NaNs with all their payloads included.
//   ceil   interface/quindle.cpp: ceil(0.12 * rate) in double for the rates above. Every rate
//          that is a float in (1000, 1.8e10] and the doubles on either side of it. (GCC inlines
//          ceil on x86-64 and WebAssembly has an instruction for it: no library call in either.)
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}
float float_of(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}
uint64_t bits_of(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

struct Digest {
    uint64_t h = 0x243F6A8885A308D3ull;
    void add(uint64_t v) {
        h = (h ^ v) * 0x100000001B3ull;
        h ^= h >> 29;
    }
};

// Stretches of 2^24 arguments: a mismatch names a range that small.
constexpr uint64_t kStretch = uint64_t{1} << 24;

// Every float from `first` to `last` (bit patterns, ascending as unsigned), through `f`.
template <class F> void sweep(const char* name, uint32_t first, uint32_t last, F f) {
    uint64_t count = 0;
    for (uint64_t at = first; at <= last; at += kStretch) {
        const uint64_t end = at + kStretch - 1 < last ? at + kStretch - 1 : last;
        Digest d;
        for (uint64_t b = at; b <= end; ++b) d.add(f(float_of(static_cast<uint32_t>(b))));
        count += end - at + 1;
        std::printf("%s %08llx-%08llx %016llx\n", name, static_cast<unsigned long long>(at),
                    static_cast<unsigned long long>(end), static_cast<unsigned long long>(d.h));
    }
    std::printf("%s arguments %llu\n", name, static_cast<unsigned long long>(count));
}

// The floats of [lo, hi] for lo <= hi < 0: negative floats ascend in bit pattern toward -inf.
void sweep_negative(const char* name, float lo, float hi, float (*f)(float)) {
    sweep(name, bits_of(hi), bits_of(lo), [f](float x) { return uint64_t{bits_of(f(x))}; });
}

float exp_f(float x) {
    return std::exp(x);
}
float round_f(float x) {
    return std::round(x);
}

} // namespace

int main() {
    const float srLo = 1000.0f, srHi = 1.8e10f;

    // expf: the corners of both stages' arguments, widened by 1%.
    const float agcMost = -1.0f / ((srLo / 10.0f) * 0.25f); // -0.04
    const float agcLeast = -1.0f / ((srHi / 0.2f) * 3.0f);  // -3.7e-12
    const float cutsMost = -(6.2831855f * (0.49f * srLo)) / srLo;
    const float cutsLeast = -(6.2831855f * 20.0f) / srHi;
    const float lo = (agcMost < cutsMost ? agcMost : cutsMost) * 1.01f;
    const float hi = (agcLeast > cutsLeast ? agcLeast : cutsLeast) * 0.99f;
    std::printf("expf range [%a, %a]\n", lo, hi);
    sweep_negative("expf", lo, hi, exp_f);

    sweep("powf2", bits_of(1.0f), bits_of(16.0f),
          [](float x) { return uint64_t{bits_of(std::pow(2.0f, x))}; });

    const auto roundBits = [](float x) { return uint64_t{bits_of(round_f(x))}; };
    sweep("roundf", 0u, 0x7F800000u, roundBits);          // +0 to +inf
    sweep("roundf", 0x7FC00000u, 0xFF800000u, roundBits); // quiet NaNs, -0 to -inf
    sweep("roundf", 0xFFC00000u, 0xFFFFFFFFu, roundBits); // quiet NaNs

    sweep("ceil", bits_of(std::nextafter(srLo, 2 * srLo)), bits_of(srHi), [](float r) {
        const double rate = r;
        uint64_t v = bits_of(std::ceil(0.12 * rate));
        v ^= bits_of(std::ceil(0.12 * std::nextafter(rate, 0.0))) * 3;
        v ^= bits_of(std::ceil(0.12 * std::nextafter(rate, HUGE_VAL))) * 5;
        return v;
    });
    return 0;
}
