// frei0r host: plug-ins loaded from the repository's folder, run as "frei0r.NAME" filters.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "frei0r/frei0r.h"
#include "qpf_internal.h"
#include "tqutil/dynlib.h"

// Every entry point of the published interface; a plug-in lacking one is not loaded.
struct Frei0rEntryPoints {
    f0r_init_f init;
    f0r_deinit_f deinit;
    f0r_get_plugin_info_f get_plugin_info;
    f0r_get_param_info_f get_param_info;
    f0r_construct_f construct;
    f0r_destruct_f destruct;
    f0r_set_param_value_f set_param_value;
    f0r_get_param_value_f get_param_value;
    f0r_update_f update;
};

#define FREI0R_SYMBOL(f) {"f0r_" #f, offsetof(Frei0rEntryPoints, f)}
const TQDynSymbol frei0r_symbols[] = {
    FREI0R_SYMBOL(init),           FREI0R_SYMBOL(deinit),          FREI0R_SYMBOL(get_plugin_info),
    FREI0R_SYMBOL(get_param_info), FREI0R_SYMBOL(construct),       FREI0R_SYMBOL(destruct),
    FREI0R_SYMBOL(set_param_value), FREI0R_SYMBOL(get_param_value), FREI0R_SYMBOL(update),
};
#undef FREI0R_SYMBOL

struct Frei0rPlugin {
    std::string name; // file base name, the part after "frei0r."
    TQDynLib* lib = nullptr;
    Frei0rEntryPoints f0r{};
    f0r_plugin_info_t info{};
    std::string title, author, explanation;
    struct Param {
        std::string name, explanation;
        int type;
        double default_value;
    };
    std::vector<Param> params;
};

namespace {

bool valid_name(const std::string& name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return false;
    return true;
}

const char* text_or_empty(const char* s)
{
    return s ? s : "";
}

// Reads the defaults from a scratch instance, as the plug-in sets them at construction.
void read_parameters(Frei0rPlugin* p)
{
    f0r_instance_t scratch = p->f0r.construct(8, 8);
    for (int i = 0; i < p->info.num_params; i++) {
        f0r_param_info_t pi{};
        p->f0r.get_param_info(&pi, i);
        Frei0rPlugin::Param param{text_or_empty(pi.name), text_or_empty(pi.explanation), pi.type, 0.0};
        if (scratch && (pi.type == F0R_PARAM_BOOL || pi.type == F0R_PARAM_DOUBLE)) {
            double v = 0;
            p->f0r.get_param_value(scratch, &v, i);
            param.default_value = v;
        }
        p->params.push_back(param);
    }
    if (scratch)
        p->f0r.destruct(scratch);
}

Frei0rPlugin* load_plugin(const std::string& path, const std::string& name)
{
    char why[512];
    TQDynLib* lib = nullptr;
    if (tq_dynlib_open(&lib, path.c_str(), 0, why, sizeof(why)) < 0) {
        qpf_log("frei0r", QPF_LOG_WARNING, "cannot load %s: %s\n", path.c_str(), why);
        return nullptr;
    }
    Frei0rEntryPoints e{};
    if (tq_dynlib_resolve(lib, frei0r_symbols, sizeof(frei0r_symbols) / sizeof(frei0r_symbols[0]), &e, why,
                          sizeof(why)) < 0) {
        qpf_log("frei0r", QPF_LOG_WARNING, "%s lacks frei0r entry points (%s); skipped\n", path.c_str(), why);
        tq_dynlib_close(&lib);
        return nullptr;
    }
    if (!e.init()) {
        qpf_log("frei0r", QPF_LOG_WARNING, "%s failed to initialise; skipped\n", path.c_str());
        tq_dynlib_close(&lib);
        return nullptr;
    }
    auto* p = new Frei0rPlugin();
    p->name = name;
    p->lib = lib;
    p->f0r = e;
    p->f0r.get_plugin_info(&p->info);
    p->title = text_or_empty(p->info.name);
    p->author = text_or_empty(p->info.author);
    p->explanation = text_or_empty(p->info.explanation);
    if (p->info.plugin_type != F0R_PLUGIN_TYPE_FILTER || p->info.num_params < 0) {
        // Only filters fit where this host runs plug-ins: on one frame in, one frame out.
        qpf_log("frei0r", QPF_LOG_VERBOSE, "%s is not a filter; skipped\n", path.c_str());
        frei0r_plugin_unload(p);
        return nullptr;
    }
    read_parameters(p);
    return p;
}

struct Frei0rInstance {
    Frei0rPlugin* plugin = nullptr;
    f0r_instance_t instance = nullptr;
    int width = 0, height = 0;
    bool construct_failed = false;
    // `out` receives the plug-in's picture and is then swapped with the frame's, so the frame
    // that goes on is the one the plug-in wrote; `in` holds the B,G,R,A copy for plug-ins that
    // take that order.
    std::vector<uint8_t> in, out;
    std::vector<bool> warned; // parameters whose type this host cannot set
    std::set<std::string> unknown_warned; // settings that name no parameter, reported once
    int checked_properties = -1;          // property count at the last look for them
};

// Properties the framework itself keeps on every filter; they are not plug-in parameters.
bool is_framework_property(const char* name)
{
    static const char* const names[] = {"disable", "in", "out"};
    if (!strncmp(name, "qpf_", 4))
        return true;
    for (const char* n : names)
        if (!strcmp(name, n))
            return true;
    return false;
}

bool names_parameter(const Frei0rPlugin* p, const char* name)
{
    for (size_t i = 0; i < p->params.size(); i++)
        if (p->params[i].name == name || std::to_string(i) == name)
            return true;
    return false;
}

// A setting whose name matches no parameter (a misspelling, a wrong case) would otherwise be
// dropped without a word; the run carries on with the parameter's own value.
void warn_unknown_settings(qpf_filter_s* self, Frei0rInstance* fi)
{
    const Frei0rPlugin* p = fi->plugin;
    int n = qpf_properties_count(self);
    if (n == fi->checked_properties) // runs per frame: only new settings are looked at
        return;
    fi->checked_properties = n;
    for (int i = 0; i < n; i++) {
        const char* name = qpf_properties_get_name(self, i);
        if (!name || !qpf_properties_get_value(self, i) || is_framework_property(name) || names_parameter(p, name) ||
            !fi->unknown_warned.insert(name).second)
            continue;
        std::string list;
        for (const auto& param : p->params)
            list += (list.empty() ? "" : ", ") + param.name;
        qpf_log("frei0r", QPF_LOG_WARNING, "frei0r.%s has no parameter \"%s\"; its parameters are: %s\n", p->name.c_str(),
                name, list.empty() ? "(none)" : list.c_str());
    }
}

// Parameters by exact name, or by index "0", "1", ...; bool and double values only.
void apply_parameters(qpf_filter_s* self, Frei0rInstance* fi)
{
    const auto& params = fi->plugin->params;
    fi->warned.resize(params.size());
    warn_unknown_settings(self, fi);
    for (size_t i = 0; i < params.size(); i++) {
        const char* text = qpf_properties_get(self, params[i].name.c_str());
        if (!text)
            text = qpf_properties_get(self, std::to_string(i).c_str());
        if (!text)
            continue;
        if (params[i].type != F0R_PARAM_BOOL && params[i].type != F0R_PARAM_DOUBLE) {
            if (!fi->warned[i])
                qpf_log("frei0r", QPF_LOG_WARNING, "parameter \"%s\" of %s: type %d is not supported\n",
                        params[i].name.c_str(), fi->plugin->name.c_str(), params[i].type);
            fi->warned[i] = true;
            continue;
        }
        double v = strtod(text, nullptr);
        fi->plugin->f0r.set_param_value(fi->instance, &v, int(i));
    }
}

bool ensure_instance(Frei0rInstance* fi, int width, int height)
{
    if (fi->instance && fi->width == width && fi->height == height)
        return true;
    if (fi->instance)
        fi->plugin->f0r.destruct(fi->instance);
    fi->instance = fi->plugin->f0r.construct(unsigned(width), unsigned(height));
    fi->width = width;
    fi->height = height;
    if (!fi->instance && !fi->construct_failed)
        qpf_log("frei0r", QPF_LOG_ERROR, "%s cannot work on %dx%d frames\n", fi->plugin->name.c_str(), width,
                height);
    fi->construct_failed = !fi->instance;
    return fi->instance != nullptr;
}

// Copies pixels swapping bytes 0 and 2 of each (R,G,B,A <-> B,G,R,A) in one pass. Written on
// whole 32-bit words with masks so that the vectoriser turns it into wide shifts and ors.
void copy_swapping_red_blue(const uint8_t* src, uint8_t* dst, size_t pixels)
{
    for (size_t i = 0; i < pixels; i++) {
        uint32_t px;
        memcpy(&px, src + 4 * i, 4);
        px = (px & 0xff00ff00u) | ((px >> 16) & 0xffu) | ((px & 0xffu) << 16);
        memcpy(dst + 4 * i, &px, 4);
    }
}

// Sizes a buffer the plug-in fills completely; its old contents are never read, so a buffer
// of the right size is left as it is rather than cleared.
uint32_t* plugin_buffer(std::vector<uint8_t>& buffer, size_t bytes)
{
    if (buffer.size() != bytes)
        buffer.resize(bytes);
    return reinterpret_cast<uint32_t*>(buffer.data());
}

int frei0r_process(qpf_filter_s* self, int position, Frame& frame)
{
    auto* fi = static_cast<Frei0rInstance*>(self->body);
    if (frame.width <= 0 || frame.height <= 0)
        return 0;
    if (!ensure_instance(fi, frame.width, frame.height))
        return -EINVAL;
    apply_parameters(self, fi);
    size_t pixels = size_t(frame.width) * size_t(frame.height);
    size_t bytes = pixels * 4;
    if (frame.rgba.size() < bytes)
        return -EINVAL;
    bool bgra = fi->plugin->info.color_model == F0R_COLOR_MODEL_BGRA8888;
    const uint32_t* in = reinterpret_cast<const uint32_t*>(frame.rgba.data());
    if (bgra) {
        uint32_t* swapped = plugin_buffer(fi->in, bytes);
        copy_swapping_red_blue(frame.rgba.data(), fi->in.data(), pixels);
        in = swapped;
    }
    uint32_t* out = plugin_buffer(fi->out, bytes);
    double time = frame.fps > 0 ? position / frame.fps : 0.0;
    fi->plugin->f0r.update(fi->instance, time, in, out);
    if (bgra)
        copy_swapping_red_blue(fi->out.data(), frame.rgba.data(), pixels);
    else if (frame.rgba.size() == bytes)
        frame.rgba.swap(fi->out);
    else
        memcpy(frame.rgba.data(), fi->out.data(), bytes);
    return 0;
}

void frei0r_free(qpf_filter_s* self)
{
    auto* fi = static_cast<Frei0rInstance*>(self->body);
    if (fi->instance)
        fi->plugin->f0r.destruct(fi->instance);
    delete fi;
}

const FilterClass frei0r_class = {frei0r_process, frei0r_free};

const char* param_type_name(int type)
{
    switch (type) {
    case F0R_PARAM_BOOL: return "boolean";
    case F0R_PARAM_DOUBLE: return "float";
    case F0R_PARAM_COLOR: return "color";
    case F0R_PARAM_POSITION: return "position";
    default: return "string";
    }
}

} // namespace

int frei0r_scan_folder(const std::string& folder, std::vector<Frei0rPlugin*>& plugins)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return 0;
    std::vector<std::string> files;
    while (dirent* e = readdir(dir)) {
        std::string file = e->d_name;
        if (file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0)
            files.push_back(file);
    }
    closedir(dir);
    std::sort(files.begin(), files.end()); // the same order on every machine
    int count = 0;
    for (const std::string& file : files) {
        std::string name = file.substr(0, file.size() - 3);
        if (!valid_name(name))
            continue;
        bool known = std::any_of(plugins.begin(), plugins.end(), [&](Frei0rPlugin* p) { return p->name == name; });
        if (known)
            continue;
        if (Frei0rPlugin* p = load_plugin(folder + "/" + file, name)) {
            plugins.push_back(p);
            count++;
        }
    }
    return count;
}

const char* frei0r_plugin_name(const Frei0rPlugin* plugin)
{
    return plugin->name.c_str();
}

qpf_properties frei0r_plugin_metadata(const Frei0rPlugin* p)
{
    std::string id = "frei0r." + p->name;
    qpf_properties m = metadata_new(id.c_str(), p->title.c_str(), p->explanation.c_str(), "Video");
    qpf_properties_set(m, "creator", p->author.c_str());
    qpf_properties_set(m, "version",
                       (std::to_string(p->info.major_version) + "." + std::to_string(p->info.minor_version)).c_str());
    qpf_properties params = qpf_properties_new();
    for (size_t i = 0; i < p->params.size(); i++) {
        const auto& param = p->params[i];
        qpf_properties item = qpf_properties_new();
        qpf_properties_set(item, "identifier", param.name.c_str());
        qpf_properties_set(item, "title", param.name.c_str());
        qpf_properties_set(item, "type", param_type_name(param.type));
        qpf_properties_set(item, "description", param.explanation.c_str());
        qpf_properties_set_int(item, "index", int(i));
        if (param.type == F0R_PARAM_BOOL || param.type == F0R_PARAM_DOUBLE) {
            qpf_properties_set_double(item, "default", param.default_value);
            qpf_properties_set(item, "minimum", "0");
            qpf_properties_set(item, "maximum", "1");
        }
        list_append_properties(params, item);
    }
    qpf_properties_set_properties(m, "parameters", params);
    return m;
}

qpf_filter_s* frei0r_filter_new(Frei0rPlugin* plugin, qpf_profile profile)
{
    qpf_filter_s* f = filter_new(&frei0r_class, profile);
    if (!f)
        return nullptr;
    auto* fi = new Frei0rInstance();
    fi->plugin = plugin;
    f->body = fi;
    qpf_properties_set(f, "qpf_service", ("frei0r." + plugin->name).c_str());
    return f;
}

void frei0r_plugin_unload(Frei0rPlugin* plugin)
{
    if (!plugin)
        return;
    if (plugin->f0r.deinit)
        plugin->f0r.deinit();
    tq_dynlib_close(&plugin->lib);
    delete plugin;
}
