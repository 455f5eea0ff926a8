// What the bench programs share: failing with the program's name, and setting a parameter by its
// display name with a check that the module took the value.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quindle.h"

[[noreturn]] inline void fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    std::exit(1);
}

inline int32_t param_index(const char* name) {
    for (int32_t i = 0; i < tesk_mod_get_param_count(); ++i) {
        tesk_param_info info{};
        tesk_mod_get_param_info(i, &info);
        if (std::strncmp(info.name, name, sizeof info.name) == 0) return i;
    }
    fail(std::string("the module has no parameter \"") + name + "\"");
}

inline void set_param_checked(const char* name, float value) {
    const int32_t i = param_index(name);
    tesk_mod_set_param(i, value);
    if (tesk_mod_get_param(i) != value) fail(std::string("cannot set \"") + name + "\"");
}
