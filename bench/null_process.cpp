// The block function of a module that leaves every frame as it is. Linked with the module's own
// lifecycle and parameter code into libquindle-null.so, it lets `quindle render --module` time
// the CLI alone: reading, converting and writing the file.
#include "quindle.h"

extern "C" QUINDLE_API void tesk_mod_process(float*, int32_t) {}
