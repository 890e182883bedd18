// Loads a frei0r plug-in the way a host does: dlopen with local symbols (every plug-in
// exports the same names) and every entry point resolved by name.
#pragma once

#include <dlfcn.h>

#include <string>

#include <frei0r/frei0r.h>

struct F0rPlugin {
    void *handle = nullptr;
    f0r_init_f init = nullptr;
    f0r_deinit_f deinit = nullptr;
    f0r_get_plugin_info_f get_plugin_info = nullptr;
    f0r_get_param_info_f get_param_info = nullptr;
    f0r_construct_f construct = nullptr;
    f0r_destruct_f destruct = nullptr;
    f0r_set_param_value_f set_param_value = nullptr;
    f0r_get_param_value_f get_param_value = nullptr;
    f0r_update_f update = nullptr;
};

// Opens the plug-in at `path` and resolves its entry points. On failure returns false,
// leaves nothing open and says why in *error.
inline bool f0r_plugin_open(F0rPlugin *p, const std::string &path, std::string *error)
{
    *p = F0rPlugin{};
    p->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!p->handle) {
        *error = dlerror();
        return false;
    }
    struct Entry {
        const char *name;
        void **slot;
    };
    const Entry entries[] = {
        {"f0r_init", reinterpret_cast<void **>(&p->init)},
        {"f0r_deinit", reinterpret_cast<void **>(&p->deinit)},
        {"f0r_get_plugin_info", reinterpret_cast<void **>(&p->get_plugin_info)},
        {"f0r_get_param_info", reinterpret_cast<void **>(&p->get_param_info)},
        {"f0r_construct", reinterpret_cast<void **>(&p->construct)},
        {"f0r_destruct", reinterpret_cast<void **>(&p->destruct)},
        {"f0r_set_param_value", reinterpret_cast<void **>(&p->set_param_value)},
        {"f0r_get_param_value", reinterpret_cast<void **>(&p->get_param_value)},
        {"f0r_update", reinterpret_cast<void **>(&p->update)},
    };
    for (const Entry &e : entries) {
        *e.slot = dlsym(p->handle, e.name);
        if (!*e.slot) {
            *error = std::string(path) + ": no symbol " + e.name;
            dlclose(p->handle);
            *p = F0rPlugin{};
            return false;
        }
    }
    return true;
}

inline void f0r_plugin_close(F0rPlugin *p)
{
    if (p->handle)
        dlclose(p->handle);
    *p = F0rPlugin{};
}
