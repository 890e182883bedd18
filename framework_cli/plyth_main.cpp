// plyth entry: own options, framework start, profile, consumers, producer, serialisation, run.
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "console_input.h"
#include "kx_build_config.h"
#include "plyth.h"

// finish reads this after transport has returned, so clearing it earlier would lose the failing
// exit code of an interrupted run.
std::atomic<int> stop_signum{0};

namespace {

// One row of the usage text. print_usage pads the synopsis to 41 columns, so one of up to 40
// characters still leaves a space before its description.
struct UsageEntry {
    const char* synopsis;
    const char* description;
};

// clang-format off
const UsageEntry usage_entries[] = {
    {"-attach filter[:arg] [name=value]*", "Attach a filter to the output"},
    {"-attach-cut filter[:arg] [name=value]*", "Attach a filter to a cut"},
    {"-attach-track filter[:arg] [name=value]*", "Attach a filter to a track"},
    {"-attach-clip filter[:arg] [name=value]*", "Attach a filter to a producer"},
    {"-audio-track | -hide-video", "Add an audio-only track"},
    {"-blank frames", "Add blank silence to a track"},
    {"-chain id[:arg] [name=value]*", "Add a producer as a chain"},
    {"-consumer id[:arg] [name=value]*", "Set the consumer (sink)"},
    {"-debug", "Set the logging level to debug"},
    {"-filter filter[:arg] [name=value]*", "Add a filter to the current track"},
    {"-getc", "Get keyboard input using getc"},
    {"-group [name=value]*", "Apply properties repeatedly"},
    {"-help", "Show this message"},
    {"-jack", "Enable JACK transport synchronization"},
    {"-join clips", "Join multiple clips into one cut"},
    {"-link id[:arg] [name=value]*", "Add a link to a chain"},
    {"-loglevel \"quiet\" | \"panic\" | \"fatal\" |", "Set the logging level (least to most)"},
    {"-mix length", "Add a mix between the last two cuts"},
    {"-mixer transition", "Add a transition to the mix"},
    {"-null-track | -hide-track", "Add a hidden track"},
    {"-profile name", "Set the processing settings"},
    {"-progress", "Display progress along with position"},
    {"-progress2", "Display progress along with position on a new line"},
    {"-query", "List all of the registered services"},
    {"-query \"consumers\" | \"consumer\"=id", "List consumers or show info about one"},
    {"-query \"filters\" | \"filter\"=id", "List filters or show info about one"},
    {"-query \"links\" | \"link\"=id", "List links or show info about one"},
    {"-query \"producers\" | \"producer\"=id", "List producers or show info about one"},
    {"-query \"transitions\" | \"transition\"=id", "List transitions, show info about one"},
    {"-query \"profiles\" | \"profile\"=id", "List profiles, show info about one"},
    {"-query \"presets\" | \"preset\"=id", "List presets, show info about one"},
    {"-query \"formats\"", "List audio/video formats"},
    {"-query \"audio_codecs\"", "List audio codecs"},
    {"-query \"video_codecs\"", "List video codecs"},
    {"-quiet", "Set the logging level to quiet"},
    {"-remove", "Remove the most recent cut"},
    {"-repeat times", "Repeat the last cut"},
    {"-repository path", "Set the directory of QPF modules"},
    {"-serialise [filename]", "Write the commands to a text file"},
    {"-setlocale", "Make numeric strings locale-sensitive"},
    {"-silent", "Do not display position/transport"},
    {"-split relative-frame", "Split the last cut into two cuts"},
    {"-swap", "Rearrange the last two cuts"},
    {"-track", "Add a track"},
    {"-transition id[:arg] [name=value]*", "Add a transition"},
    {"-verbose", "Set the logging level to verbose"},
    {"-timings", "Set the logging level to timings"},
    {"-version", "Show the version and copyright"},
    {"-video-track | -hide-audio", "Add a video-only track"},
};
// clang-format on

constexpr const char* documentation_address = "https://kxsuite.example.org/docs/plyth/";

// Values the option scan gathers.
struct Settings {
    // Filled in before the main scan, because init_framework may run in the middle of that scan
    // and reads it.
    bool set_locale = false;
    // Points into argv and is not freed; null leaves the directory to the framework.
    const char* repository_dir = nullptr;
    // Owned through Owned::settings, whose destructor closes it; a replacement must close the old
    // profile first.
    qpf_profile profile = nullptr;
    // 0 for no progress line, 1 for -progress, 2 for -progress2.
    int progress = 0;
    bool silent = false;
    bool use_getc = false;
    bool consumer_given = false;
    // Null when nothing is saved, stdout when the list is printed, otherwise an open file that
    // must be closed once. While it is set, the pipeline is not played.
    FILE* serialise_out = nullptr;
    const char* serialise_name = nullptr;
    // Non-null once the framework runs; from then on -repository has no effect.
    qpf_repository repository = nullptr;
    // Remembers a failed start, so later calls neither try again nor repeat the message.
    bool framework_failed = false;
};

// plyth_main turns exit_ok into exit code 0 and exit_error into 1; only carry_on leads on to the
// pipeline.
enum class ScanResult { carry_on, exit_ok, exit_error };

// Only the first letter counts, in lower case: "debug" and "d" are the same. Any other start, or
// an empty name, keeps the current level.
int level_from_letter(const char* name, int current)
{
    switch (name[0]) {
    case 'd': return QPF_LOG_DEBUG;
    case 'e': return QPF_LOG_ERROR;
    case 'f': return QPF_LOG_FATAL;
    case 'i': return QPF_LOG_INFO;
    case 'p': return QPF_LOG_PANIC;
    case 'q': return QPF_LOG_QUIET;
    case 't': return QPF_LOG_TIMINGS;
    case 'v': return QPF_LOG_VERBOSE;
    case 'w': return QPF_LOG_WARNING;
    default: return current;
    }
}

// Starts the framework once, then honours a locale request.
bool init_framework(Settings& s)
{
    // -profile and -query need the framework during the scan and plyth_main needs it afterwards,
    // so repeated calls return the first outcome.
    if (s.repository || s.framework_failed)
        return s.repository != nullptr;
    s.repository = qpf_factory_init(s.repository_dir);
    if (!s.repository) {
        fprintf(stderr, "Error: the framework could not be initialised%s%s.\n",
                s.repository_dir ? " from " : "", s.repository_dir ? s.repository_dir : "");
        s.framework_failed = true;
        return false;
    }
    if (s.set_locale) {
        const char* lc_all = getenv("LC_ALL");
        setlocale(LC_ALL, lc_all ? lc_all : "");
    }
    return true;
}

bool is_help(const char* a)
{
    // Only these: the framework's own "-hide-video", "-hide-track" and "-hide-audio" begin
    // with "-h" too and must reach the pipeline.
    return !strcmp(a, "-h") || !strcmp(a, "-help") || !strcmp(a, "--help");
}

// False when the named file cannot be written: saving was asked for and cannot happen.
bool open_serialisation(Settings& s, const char* name)
{
    // A repeated -serialise replaces the earlier target. The pointer is cleared after closing, so
    // that a failure below cannot leave Owned's destructor a closed file.
    if (s.serialise_out && s.serialise_out != stdout)
        fclose(s.serialise_out);
    s.serialise_out = nullptr;
    if (name && strstr(name, ".plyth")) {
        s.serialise_name = name;
        s.serialise_out = fopen(name, "w");
        if (!s.serialise_out) {
            fprintf(stderr, "Error: cannot write \"%s\": %s\n", name, strerror(errno));
            return false;
        }
    } else if (!name || name[0] == '-') {
        // No name, or another option in its place, means standard output.
        s.serialise_out = stdout;
    }
    return true;
}

// Reads plyth's own options from left to right and skips unknown ones, which belong to the
// pipeline. The order matters: -repository must come before the first -profile or -query, since
// those start the framework, and a query, help or version option ends the scan at once.
ScanResult scan_options(Settings& s, int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(a, "-serialise")) {
            if (!open_serialisation(s, next))
                return ScanResult::exit_error;
            if (next)
                i++;
        } else if (!strcmp(a, "-profile")) {
            // Profiles are loaded through the framework, so it has to be running first.
            if (!init_framework(s))
                return ScanResult::exit_error;
            if (next && next[0] != '-') {
                // With several -profile options the last one wins.
                qpf_profile_close(s.profile);
                s.profile = qpf_profile_init(next);
            }
            if (next)
                i++;
        } else if (!strcmp(a, "-progress")) {
            s.progress = 1;
        } else if (!strcmp(a, "-progress2")) {
            s.progress = 2;
        } else if (!strcmp(a, "-query")) {
            if (!init_framework(s))
                return ScanResult::exit_error;
            query(s.repository, next);
            return ScanResult::exit_ok;
        } else if (!strcmp(a, "-silent")) {
            s.silent = true;
        } else if (!strcmp(a, "-quiet")) {
            qpf_log_set_level(QPF_LOG_QUIET);
            // Quiet covers the transport display as well as the log.
            s.silent = true;
        } else if (!strcmp(a, "-verbose")) {
            qpf_log_set_level(QPF_LOG_VERBOSE);
        } else if (!strcmp(a, "-timings")) {
            qpf_log_set_level(QPF_LOG_TIMINGS);
        } else if (!strcmp(a, "-debug")) {
            qpf_log_set_level(QPF_LOG_DEBUG);
        } else if (is_help(a)) {
            print_usage(stdout, argv[0]);
            return ScanResult::exit_ok;
        } else if (!strcmp(a, "-version") || !strcmp(a, "--version")) {
            print_version(stdout);
            return ScanResult::exit_ok;
        } else if (!strcmp(a, "-loglevel")) {
            if (next) {
                // Passing the current level as the fallback makes an unknown name change nothing.
                qpf_log_set_level(level_from_letter(next, qpf_log_get_level()));
                i++;
            }
        } else if (!strcmp(a, "-getc")) {
            s.use_getc = true;
        } else if (!strcmp(a, "-repository")) {
            // Once the framework has started, the path is left alone; the next turn of the loop
            // sees it as an ordinary argument.
            if (!s.repository && next && next[0] != '-') {
                s.repository_dir = next;
                i++;
            }
        } else if (!strcmp(a, "-consumer")) {
            // Only notes that a consumer was asked for; load_consumer reads the name and settings
            // from argv itself.
            s.consumer_given = true;
        }
    }
    return ScanResult::carry_on;
}

// Ignores is_explicit, since only picture properties matter here. Ratios are compared part by
// part, so 25/1 and 50/2 count as different.
bool profile_changed(qpf_profile a, qpf_profile b)
{
    return a->width != b->width || a->height != b->height || a->sample_aspect_num != b->sample_aspect_num ||
           a->sample_aspect_den != b->sample_aspect_den || a->frame_rate_num != b->frame_rate_num ||
           a->frame_rate_den != b->frame_rate_den || a->colorspace != b->colorspace;
}

// Truncated, rounded down to even, and never below 2 so frames keep a size (nor above a
// size an int holds).
int scaled_size(int size, double scale)
{
    double v = size * scale;
    // Checked before the conversion, because turning a double that int cannot hold into an int is
    // undefined.
    if (v >= 1 << 30)
        return 1 << 30;
    // Clearing the lowest bit rounds down to even: 1080 * 0.125 = 135 becomes 134. A size of 10
    // gives 1.25, then 1, then 0, and is raised to 2.
    int even = int(v) & ~1;
    return even < 2 ? 2 : even;
}

// For consumers that build_consumer takes from the producer or makes by default; load_consumer
// sets the same property on its own.
void set_transport_callback(qpf_consumer consumer)
{
    qpf_properties_set_data(qpf_consumer_properties(consumer), "transport_callback",
                            reinterpret_cast<void*>(transport_action), 0, nullptr, nullptr);
}

// Gives qpf_filter_close the void* signature that a property destructor needs.
void close_filter_data(void* filter)
{
    qpf_filter_close(static_cast<qpf_filter>(filter));
}

// A missing filter is only a warning, so playback goes on without JACK.
void add_jack(qpf_consumer consumer, qpf_profile profile)
{
    qpf_filter jack = qpf_factory_filter(profile, "jackrack", nullptr);
    if (!jack) {
        fprintf(stderr, "Warning: JACK transport is not available; -jack is ignored.\n");
        return;
    }
    qpf_properties c = qpf_consumer_properties(consumer);
    qpf_service_attach(qpf_consumer_service(consumer), jack);
    qpf_properties_set_int(c, "audio_off", 1);
    // Storing the filter with a destructor ties its life to the consumer's properties, so no other
    // code here has to close it.
    qpf_properties_set_data(c, "jack_filter", jack, 0, close_filter_data, nullptr);
    // The consumer is passed as the listener's owner and reaches the callbacks as their second
    // argument.
    qpf_events_listen(qpf_filter_properties(jack), consumer, "jack-started", on_jack_started);
    qpf_events_listen(qpf_filter_properties(jack), consumer, "jack-stopped", on_jack_stopped);
}

// Second pass: -jack, and the argument list written one per line for -serialise.
void second_pass(const Settings& s, qpf_consumer consumer, qpf_profile profile, int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!strcmp(a, "-jack")) {
            if (consumer)
                add_jack(consumer, profile);
        } else if (!strcmp(a, "-serialise")) {
            // A file name after -serialise is left out of the list. With stdout the next argument
            // is another option and must still be handled.
            if (s.serialise_out != stdout && i + 1 < argc)
                i++;
        } else if (s.serialise_out) {
            // An option is written with the plain arguments that follow it. "-track a.mp4 in=5
            // -jack -serialise p.plyth" writes the three lines "-track", "a.mp4" and "in=5"; -jack
            // and -serialise themselves are not written.
            fprintf(s.serialise_out, "%s\n", a);
            while (i + 1 < argc && argv[i + 1][0] != '-')
                fprintf(s.serialise_out, "%s\n", argv[++i]);
        }
    }
}

void install_stop_handlers()
{
    struct sigaction sa = {};
    sa.sa_handler = stop_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocking read returns so the loop sees the signal
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void install_crash_handlers()
{
    struct sigaction sa = {};
    sa.sa_handler = abnormal_exit_handler;
    sigemptyset(&sa.sa_mask);
    // On these signals the handler puts the terminal back before the process dies, as an exit by
    // signal does not run atexit functions.
    for (int sig : {SIGSEGV, SIGILL, SIGABRT})
        sigaction(sig, &sa, nullptr);
}

// Everything plyth_main made, released at the end so nothing is left behind.
struct Owned {
    std::vector<qpf_profile> profiles;
    qpf_consumer consumer = nullptr;
    qpf_producer producer = nullptr;
    Settings* settings = nullptr;
    // Order matters: the consumer goes before the producer it is connected to, the profiles after
    // both because they were built with them, and the factory last.
    ~Owned()
    {
        qpf_consumer_close(consumer);
        qpf_producer_close(producer);
        for (qpf_profile p : profiles)
            qpf_profile_close(p);
        if (settings) {
            qpf_profile_close(settings->profile);
            // Still open only when the program ends before finish has closed it.
            if (settings->serialise_out && settings->serialise_out != stdout)
                fclose(settings->serialise_out);
        }
        qpf_factory_close();
    }
};

int run(qpf_producer producer, qpf_consumer consumer, const Settings& s)
{
    qpf_properties c = qpf_consumer_properties(consumer);
    // With an explicit consumer, properties from the producer's "group" data are passed on to it
    // as well.
    if (s.consumer_given) {
        auto* group = static_cast<qpf_properties>(
            qpf_properties_get_data(qpf_producer_properties(producer), "group", nullptr));
        qpf_properties_inherit(c, group);
    }
    int in = qpf_properties_get_int(c, "in");
    int out = qpf_properties_get_int(c, "out");
    // A range applies as soon as either end is positive. An out of 0 then means the last frame:
    // for a length of 250, in=100 alone gives 100 to 249.
    if (in > 0 || out > 0) {
        if (out == 0)
            out = qpf_producer_get_length(producer) - 1;
        qpf_producer_set_in_and_out(producer, in, out);
        qpf_producer_seek(producer, 0);
    }
    qpf_consumer_connect(consumer, qpf_producer_service(producer));
    // Registered before the start, so an error raised while the consumer starts is heard too.
    qpf_events_listen(c, consumer, "consumer-fatal-error", on_fatal_error);
    if (qpf_consumer_start(consumer) != 0) {
        fprintf(stderr, "Error: the consumer could not be started.\n");
        return 1;
    }
    // Installed only now, because before transport nothing would turn a stored signal into an end.
    // Until here Ctrl-C keeps the action the process started with.
    install_stop_handlers();
    transport(producer, consumer);
    qpf_consumer_stop(consumer);
    return 0;
}

} // namespace

void print_usage(FILE* out, const char* program_path)
{
    const char* slash = program_path ? strrchr(program_path, '/') : nullptr;
    // "/usr/bin/plyth" is shown as "plyth", a path without a slash is shown whole, and null falls
    // back to the fixed name.
    const char* name = slash ? slash + 1 : program_path ? program_path : "plyth";
    fprintf(out, "Usage: %s [options] [producer [name=value]* ]+\n", name);
    fprintf(out, "Options:\n");
    for (const UsageEntry& e : usage_entries) {
        fprintf(out, "  %-41s%s\n", e.synopsis, e.description);
        // The level names do not fit in one synopsis, so the rest follow on a second line. The 9
        // is the length of "-loglevel".
        if (!strncmp(e.synopsis, "-loglevel", 9))
            fprintf(out, "%12s%s\n", "", "\"error\" | \"warning\" | \"info\" | \"verbose\" | \"debug\" | \"timings\"");
    }
    fprintf(out, "Documentation: %s\n", documentation_address);
}

void print_version(FILE* out)
{
    fprintf(out, "plyth " KX_VERSION_TEXT "\n");
    fprintf(out, "qpf %s\n", qpf_version());
    fprintf(out, "Copyright (C) the kxsuite authors\n");
    fprintf(out, "%s\n", documentation_address);
    fprintf(out, "This is free software, distributed under the GNU Lesser General Public License 2.1;\n"
                 "see the source for copying conditions. There is NO warranty.\n");
}

void on_fatal_error(void*, void* consumer, qpf_event_data)
{
    qpf_properties c = qpf_consumer_properties(static_cast<qpf_consumer>(consumer));
    // "done" asks for the end of the run, while "plyth_error" survives it and becomes the exit
    // code in finish.
    qpf_properties_set_int(c, "done", 1);
    qpf_properties_set_int(c, "plyth_error", 1);
}

void stop_handler(int signum)
{
    // Does nothing but store the number, since little else is allowed in a signal handler.
    stop_signum = signum;
}

void abnormal_exit_handler(int signum)
{
    // The terminal comes first, because the process does not survive the raise. With the default
    // action restored, the signal raised again ends the process with its usual status, so the
    // parent still sees the crash.
    term_exit();
    signal(signum, SIG_DFL);
    raise(signum);
}

namespace {

// Parsing: the locale request, plyth's own options and the progress default. Options that
// only print (help, version, queries) end the program here.
ScanResult parse_command_line(Settings& s, int argc, char** argv)
{
    // A pass of its own, so that -setlocale also works when it stands after a -profile or -query
    // that starts the framework.
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "-setlocale"))
            s.set_locale = true;
    if (argc > 1) {
        ScanResult r = scan_options(s, argc, argv);
        if (r != ScanResult::carry_on)
            return r;
    }
    // When standard input is not a terminal, progress is shown by default, unless -silent or
    // -quiet was given.
    if (!s.silent && !isatty(0) && s.progress == 0)
        s.progress = 1;
    return ScanResult::carry_on;
}

// QPF_PROFILE wins over -profile; either is explicit.
bool set_up_profile(Settings& s)
{
    const char* env_profile = getenv("QPF_PROFILE");
    // An empty variable counts as unset.
    if (env_profile && *env_profile) {
        qpf_profile_close(s.profile);
        // The name is not passed on here; with null, qpf_profile_init picks the profile itself.
        s.profile = qpf_profile_init(nullptr);
        if (s.profile)
            s.profile->is_explicit = 1;
    } else if (s.profile) {
        s.profile->is_explicit = 1;
    } else {
        // The one branch that does not mark the profile as explicit, which lets build_producer
        // take it from the first clip.
        s.profile = qpf_profile_init(nullptr);
    }
    if (!s.profile) {
        fprintf(stderr, "Error: no profile could be made.\n");
        return false;
    }
    return true;
}

// The producer of the whole argument list; when the profile was not chosen, it is taken
// from the first clip and the producer is made again for it.
void build_producer(Owned& owned, qpf_profile profile, qpf_profile backup, int argc, char** argv)
{
    if (argc <= 1)
        return;
    owned.producer = qpf_factory_producer(profile, "plyth", argv + 1);
    if (!owned.producer)
        return;
    // With a consumer the copy decides, because the profile itself may have been marked explicit
    // after the consumer changed it. Without one the profile's own mark is enough.
    bool automatic = owned.consumer ? backup && !backup->is_explicit : !profile->is_explicit;
    if (!automatic)
        return;
    auto* first = static_cast<qpf_producer>(
        qpf_properties_get_data(qpf_producer_properties(owned.producer), "first_producer", nullptr));
    // Changes the profile in place, so pointers to it held elsewhere now see the clip's format.
    qpf_profile_from_producer(profile, first);
    // Detaches a consumer that the argument list itself connected, before the producer it reads
    // from is closed.
    qpf_consumer_connect(qpf_service_consumer(qpf_producer_service(owned.producer)), nullptr);
    qpf_producer_close(owned.producer);
    // May be null like the first attempt; the callers test owned.producer again.
    owned.producer = qpf_factory_producer(profile, "plyth", argv + 1);
}

// The consumer's "scale" renders for a smaller copy of the profile; the old one stays alive.
qpf_profile scaled_profile(Owned& owned, qpf_profile profile)
{
    double scale = qpf_properties_get_double(qpf_consumer_properties(owned.consumer), "scale");
    if (!owned.consumer || scale <= 0)
        return profile;
    qpf_profile scaled = qpf_profile_clone(profile);
    if (!scaled)
        return profile;
    // With scale=0.5, a 1920x1080 profile becomes 960x540; only the copy is changed.
    scaled->width = scaled_size(scaled->width, scale);
    scaled->height = scaled_size(scaled->height, scale);
    owned.profiles.push_back(scaled);
    return scaled;
}

// False when a consumer was asked for and cannot be made: that is a failure, not a reason
// to play into the default one.
bool build_consumer(Owned& owned, const Settings& s, qpf_profile profile, int argc, char** argv)
{
    // A consumer the first pass could not make is not asked for again: the second attempt
    // would only repeat the factory's complaint.
    if (!s.consumer_given || owned.consumer)
        load_consumer(&owned.consumer, profile, argc, argv);
    if (s.consumer_given && !owned.consumer) {
        fprintf(stderr, "Error: the consumer could not be created.\n");
        return false;
    }
    // Saving needs no consumer, so a default is made only when the pipeline is going to play.
    if (!s.serialise_out && !owned.consumer) {
        // The argument list may have connected a consumer already. It is borrowed, so a reference
        // is added to balance the close in Owned's destructor; one made by the factory comes with
        // its own.
        qpf_consumer fed = qpf_service_consumer(qpf_producer_service(owned.producer));
        if (fed)
            qpf_properties_inc_ref(qpf_consumer_properties(fed));
        else
            fed = qpf_factory_consumer(profile, nullptr, nullptr);
        owned.consumer = fed;
        if (fed)
            set_transport_callback(fed);
    }
    return true;
}

void configure_consumer(const Owned& owned, const Settings& s)
{
    qpf_properties c = qpf_consumer_properties(owned.consumer);
    // Producer and consumer point at each other without destructors: neither link owns anything,
    // and Owned closes both ends.
    qpf_properties_set_data(c, "transport_producer", owned.producer, 0, nullptr, nullptr);
    qpf_properties_set_data(qpf_producer_properties(owned.producer), "transport_consumer", owned.consumer, 0,
                            nullptr, nullptr);
    // Values are set only when asked for, so a setting given with -consumer is not overwritten by
    // a default.
    if (s.progress)
        qpf_properties_set_int(c, "progress", s.progress);
    if (s.silent)
        qpf_properties_set_int(c, "silent", 1);
    if (s.use_getc)
        qpf_properties_set_int(c, "plyth_getc", 1);
}

// The exit code once the pipeline has played (or was only saved): the consumer's error, or
// a failure when a signal stopped the run.
int finish(Owned& owned, Settings& s, int argc, char** argv)
{
    if (s.serialise_out && s.serialise_out != stdout) {
        // Printed on standard error, which keeps it out of any data on standard output.
        fprintf(stderr, "Project saved as %s.\n", s.serialise_name);
        fclose(s.serialise_out);
        // Cleared so that Owned's destructor does not close the file a second time.
        s.serialise_out = nullptr;
    }
    // Without arguments a missing producer is normal and shows the usage text; with arguments it
    // is a failure.
    if (!owned.producer) {
        if (argc == 1) {
            print_usage(stdout, argv[0]);
            return 0;
        }
        return 1;
    }
    int code = 0;
    if (owned.consumer) {
        code = qpf_properties_get_int(qpf_consumer_properties(owned.consumer), "plyth_error");
        // After playback run has already stopped the consumer; when a project was only saved, it
        // arrives here without having been started. It is then disconnected before Owned closes
        // both ends.
        qpf_consumer_stop(owned.consumer);
        qpf_consumer_connect(owned.consumer, nullptr);
    }
    fflush(nullptr);
    // The consumer's own error code takes precedence over the signal.
    if (code == 0 && stop_signum)
        code = 1;
    return code;
}

} // namespace

int plyth_main(int argc, char** argv)
{
    // Comes first, so the handlers cover parsing and framework start as well.
    install_crash_handlers();
    // Declared before owned, so it is destroyed after it: Owned's destructor still reads the
    // settings through its pointer.
    Settings s;
    Owned owned;
    owned.settings = &s;
    ScanResult parsed = parse_command_line(s, argc, argv);
    if (parsed != ScanResult::carry_on)
        return parsed == ScanResult::exit_ok ? 0 : 1;
    // The scan may have started the framework already, in which case this call only reports the
    // result.
    if (!init_framework(s) || !set_up_profile(s))
        return 1;

    qpf_profile profile = s.profile;
    // Taken before a consumer exists, so it keeps the profile as chosen, for the comparison below
    // and for build_producer.
    qpf_profile backup = qpf_profile_clone(profile);
    owned.profiles.push_back(backup);
    // First pass: the consumer is made before the producer, so changes it makes to the profile are
    // known when the clips are opened. build_consumer makes it again with the final profile.
    if (load_consumer(&owned.consumer, profile, argc, argv))
        return 0;
    const char* service = qpf_properties_get(qpf_consumer_properties(owned.consumer), "qpf_service");
    // The filter is closed at once, so only what making it does to the profile or the framework
    // can matter. An "xml" consumer skips this step.
    if (!owned.consumer || !service || strcmp(service, "xml") != 0)
        qpf_filter_close(qpf_factory_filter(profile, "qtcrop", nullptr));
    // A profile that changed since the copy was taken counts as chosen from here on.
    if (backup && !profile->is_explicit && profile_changed(profile, backup))
        profile->is_explicit = 1;

    build_producer(owned, profile, backup, argc, argv);
    if (owned.producer) {
        // Applied after the producer is built, so the smaller size goes to the consumer and the
        // filters made later, while the producer keeps the full profile.
        profile = scaled_profile(owned, profile);
        if (!build_consumer(owned, s, profile, argc, argv))
            return 1;
    }
    if (owned.consumer && owned.producer)
        configure_consumer(owned, s);
    if (argc > 1 && owned.producer) {
        // Checked before anything is written or played, so an empty pipeline ends with an error.
        if (qpf_producer_get_length(owned.producer) < 1) {
            fprintf(stderr, "Error: the pipeline has no length.\n");
            return 1;
        }
        second_pass(s, owned.consumer, profile, argc, argv);
    }
    // A failed start returns here, past finish; Owned's destructor still releases everything.
    if (owned.consumer && owned.producer && !s.serialise_out && run(owned.producer, owned.consumer, s) != 0)
        return 1;
    return finish(owned, s, argc, argv);
}
