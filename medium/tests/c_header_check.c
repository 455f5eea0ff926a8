/* The header compiles as C and its calls work from C: a small round trip through it. */
#include "quindle_medium.h"

int qm_c_caller_check(void) {
    char err[256];
    float in[480] = {0}, out[480];
    qm_stream* s = qm_resampler_new(48000, 8000, 1, err, sizeof err);
    size_t got = 0;
    if (!s) return 0;
    in[100] = 1.0f;
    if (!qm_stream_push(s, in, 480) || !qm_stream_finish(s)) {
        qm_stream_free(s);
        return 0;
    }
    got = qm_stream_pull(s, out, 480);
    qm_stream_free(s);
    return got == 80 && err[0] == '\0';
}
