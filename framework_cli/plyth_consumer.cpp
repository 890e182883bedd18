// load_consumer: the consumer (or "multi" of several) that the -consumer arguments name.
#include <cstring>
#include <string>

#include "plyth.h"

namespace {

// Whole names are compared, so "sdl2" does not match.
bool is_sdl1_consumer(const char* a)
{
    return !strcmp(a, "sdl") || !strcmp(a, "sdl_audio") || !strcmp(a, "sdl_preview") || !strcmp(a, "sdl_still");
}

// The lengths 5 and 6 cover the prefixes including the dot: "movit.blur" matches, plain "movit"
// does not. Change a length together with its text.
bool is_gpu_service(const char* a)
{
    return !strncmp(a, "glsl.", 5) || !strncmp(a, "movit.", 6);
}

// Stores the address of transport_action without a destructor, so code holding only the consumer's
// properties can pass keys to it.
void set_callback(qpf_consumer consumer)
{
    qpf_properties_set_data(qpf_consumer_properties(consumer), "transport_callback",
                            reinterpret_cast<void*>(transport_action), 0, nullptr, nullptr);
}

// Parses the name=value arguments after position i into target.
void parse_settings(qpf_properties target, int argc, char** argv, int i)
{
    // Here i is the position of the consumer's name, not of "-consumer". The first argument
    // without '=' ends the settings.
    for (int j = i + 1; j < argc && strchr(argv[j], '='); j++)
        qpf_properties_parse(target, argv[j]);
}

// One child description per -consumer that has an argument: "0", "1", ...
void describe_children(qpf_consumer multi, int argc, char** argv)
{
    // For "-consumer sdl2 -consumer avformat:a.mp4 an=1", child "0" gets qpf_service=sdl2, and
    // child "1" gets qpf_service=avformat, target=a.mp4 and the setting an=1.
    int index = 0;
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "-consumer") != 0)
            continue;
        qpf_properties child = qpf_properties_new();
        if (!child)
            return;
        std::string spec = argv[i + 1];
        size_t colon = spec.find(':');
        if (colon != std::string::npos) {
            qpf_properties_set(child, "qpf_service", spec.substr(0, colon).c_str());
            qpf_properties_set(child, "target", spec.substr(colon + 1).c_str());
        } else {
            qpf_properties_set(child, "qpf_service", spec.c_str());
        }
        parse_settings(child, argc, argv, i + 1);
        // The multi consumer's properties take over the child and close it through the destructor
        // given here.
        qpf_properties_set_data(qpf_consumer_properties(multi), std::to_string(index++).c_str(), child, 0,
                                qpf_properties_close_data, nullptr);
    }
}

// With nothing usable after "-consumer" the factory gets a null id and chooses the consumer
// itself.
qpf_consumer make_single(qpf_profile profile, int argc, char** argv, int i)
{
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    std::string id, arg;
    bool has_id = next && next[0] != '-';
    bool has_arg = false;
    if (has_id) {
        std::string spec = next;
        size_t colon = spec.find(':');
        // Only the first colon splits: "a:b:c" gives id "a" and argument "b:c". Without a colon,
        // find returns npos and substr keeps the whole text.
        id = spec.substr(0, colon);
        has_arg = colon != std::string::npos;
        if (has_arg)
            arg = spec.substr(colon + 1);
    }
    // has_arg keeps "id:" apart from "id": the first passes an empty argument, the second null.
    qpf_consumer c = qpf_factory_consumer(profile, has_id ? id.c_str() : nullptr, has_arg ? arg.c_str() : nullptr);
    if (c) {
        set_callback(c);
        if (has_id)
            parse_settings(qpf_consumer_properties(c), argc, argv, i + 1);
    }
    return c;
}

} // namespace

int load_consumer(qpf_consumer* slot, qpf_profile profile, int argc, char** argv)
{
    if (argc < 2)
        return 0;
    // The tests look at every argument, not just those after "-consumer", because a GPU filter
    // anywhere changes the consumer needed. With "-consumer sdl2 -filter movit.blur", count is 1
    // and gpu is true, so sdl2 becomes child "0" of a "qglsl" consumer.
    int count = 0;
    bool gpu = false, xgl = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!strcmp(a, "-consumer"))
            count++;
        if (is_gpu_service(a))
            gpu = true;
        if (!strcmp(a, "xgl"))
            xgl = true;
        if (is_sdl1_consumer(a)) {
            fprintf(stderr, "Error: This program was linked against SDL2, which is incompatible with\n"
                            "SDL1 consumers. Aborting.\n");
            return 1;
        }
    }
    // An "xgl" argument turns the GPU wrapper off; several consumers still go through "multi".
    gpu = gpu && !xgl;
    if (count > 1 || gpu) {
        qpf_consumer_close(*slot);
        *slot = qpf_factory_consumer(profile, gpu ? "qglsl" : "multi", nullptr);
        if (*slot) {
            set_callback(*slot);
            describe_children(*slot, argc, argv);
        }
        return 0;
    }
    // At most one "-consumer" is left at this point. With none, *slot keeps what it held.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-consumer") != 0)
            continue;
        qpf_consumer_close(*slot);
        *slot = make_single(profile, argc, argv, i);
    }
    return 0;
}
