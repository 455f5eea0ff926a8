/* Shared objects the loader must refuse: one with only some of the entry points, one that has
 * them all but speaks another ABI. */
#include <string.h>

#include "quindle.h"

QUINDLE_API void tesk_mod_get_info(tesk_mod_info* info) {
    memset(info, 0, sizeof *info);
    info->abi_word = FAKE_ABI;
}

#if FAKE_ALL_ENTRY_POINTS
QUINDLE_API int32_t tesk_mod_init(double sample_rate, int32_t max_block) {
    (void)sample_rate;
    (void)max_block;
    return 1;
}
QUINDLE_API void tesk_mod_shutdown(void) {}
QUINDLE_API void tesk_mod_process(float* frames, int32_t frame_count) {
    (void)frames;
    (void)frame_count;
}
QUINDLE_API void tesk_mod_set_param(int32_t index, float value) {
    (void)index;
    (void)value;
}
QUINDLE_API float tesk_mod_get_param(int32_t index) {
    (void)index;
    return 0.0f;
}
QUINDLE_API int32_t tesk_mod_get_param_count(void) {
    return 0;
}
QUINDLE_API void tesk_mod_get_param_info(int32_t index, tesk_param_info* info) {
    (void)index;
    (void)info;
}
#endif
