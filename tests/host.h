// Test host: a private copy of the built library through the installed instance loader, as an
// independent fresh instance.
#pragma once

#include <stdexcept>
#include <string>

#include "quindle.h"
#include "quindle_loader.h"

struct Module : tesk_mod_api {
    quindle_instance* instance = nullptr;

    explicit Module(const char* path = QUINDLE_LIBRARY_PATH) {
        char why[512];
        instance = quindle_instance_load(path, why, sizeof why);
        if (instance == nullptr) throw std::runtime_error(why);
        static_cast<tesk_mod_api&>(*this) = *quindle_instance_api(instance);
    }
    ~Module() { quindle_instance_free(instance); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
};
