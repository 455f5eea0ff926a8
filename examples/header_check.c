/* Compiled by the header tests under every C and C++ standard Quindle supports: the public
 * headers alone, strict. */
#include "quindle.h"
#include "quindle_loader.h"

#if !defined(QUINDLE_VERSION_MAJOR) || !defined(QUINDLE_VERSION_MINOR) ||                          \
    !defined(QUINDLE_VERSION_PATCH)
#error "quindle.h lacks its version macros"
#endif

int quindle_header_check(void);
int quindle_header_check(void) {
    tesk_mod_api api;
    tesk_mod_info info;
    return (int)sizeof api + (int)sizeof info + QUINDLE_PARAM_COUNT;
}
