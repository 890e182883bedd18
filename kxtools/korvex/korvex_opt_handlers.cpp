// Handlers of the transcoder's FUNC option rows, except -map, -target and the preset files,
// which have files of their own.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "korvex/korvex_files.h"
#include "korvex/korvex_opt.h"
#include "korvex/korvex_os.h"
#include "tqformat/tqio.h"
#include "tqutil/dict.h"
#include "tqutil/hwcontext.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/parseutils.h"

// Applies option name (with its specifier) to the same file, as if it had been typed.
static int forward_option(void *optctx, const char *name, const char *arg)
{
    // Any non-negative result is folded to 0, so the handlers that forward return either 0 or a
    // negative error.
    int ret = parse_one_option(optctx, name, arg, korvex_option_table());
    return ret < 0 ? ret : 0;
}

// Accepts the option with a warning and returns 0, so a command line that uses it still runs.
int handle_option_timelimit(void *, const char *opt, const char *)
{
    tq_log(nullptr, LOG_LEVEL_WARNING, "-%s not implemented on this OS\n", opt);
    return 0;
}

// These aliases ignore the name they were called by and forward a fixed name with a stream type:
// -vframes 10 is handled exactly like -frames:v 10. The value is passed on unchanged, so its
// checking happens where the full option is parsed.
int handle_option_dframes(void *optctx, const char *, const char *arg) { return forward_option(optctx, "frames:d", arg); }
int handle_option_vframes(void *optctx, const char *, const char *arg) { return forward_option(optctx, "frames:v", arg); }
int handle_option_aframes(void *optctx, const char *, const char *arg) { return forward_option(optctx, "frames:a", arg); }
int handle_option_vcodec(void *optctx, const char *, const char *arg) { return forward_option(optctx, "codec:v", arg); }
int handle_option_acodec(void *optctx, const char *, const char *arg) { return forward_option(optctx, "codec:a", arg); }
int handle_option_scodec(void *optctx, const char *, const char *arg) { return forward_option(optctx, "codec:s", arg); }
int handle_option_dcodec(void *optctx, const char *, const char *arg) { return forward_option(optctx, "codec:d", arg); }
int handle_option_vf(void *optctx, const char *, const char *arg) { return forward_option(optctx, "filter:v", arg); }
int handle_option_af(void *optctx, const char *, const char *arg) { return forward_option(optctx, "filter:a", arg); }
int handle_option_aq(void *optctx, const char *, const char *arg) { return forward_option(optctx, "q:a", arg); }

// The bare name falls back to video with a warning; a name with a specifier keeps it.
int handle_option_qscale(void *optctx, const char *opt, const char *arg)
{
    if (!strcmp(opt, "qscale")) {
        tq_log(nullptr, LOG_LEVEL_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
        return forward_option(optctx, "q:v", arg);
    }
    // "qscale" is six characters long, so "qscale:a" yields "q" plus ":a". The length test keeps
    // the pointer inside the string if the option name is shorter.
    std::string name = std::string("q") + (strlen(opt) > 6 ? opt + 6 : "");
    return forward_option(optctx, name.c_str(), arg);
}

// "vtag" becomes "tag:v", "vtag:1" becomes "tag:1:v".
int handle_option_tag_alias(void *optctx, const char *opt, const char *arg)
{
    std::string name = std::string(opt + 1) + ":" + opt[0];
    return forward_option(optctx, name.c_str(), arg);
}

// Stored straight in the group's codec options rather than forwarded, with the full name including
// any specifier as the key. The bare name is taken as video.
int handle_option_profile(void *optctx, const char *opt, const char *arg)
{
    FileOptions *o = (FileOptions *)optctx;
    if (!strcmp(opt, "profile")) {
        tq_log(nullptr, LOG_LEVEL_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n");
        opt = "profile:v";
    }
    return tq_dict_set(&o->group->codec_opts, opt, arg, 0) < 0 ? TQERROR(ENOMEM) : 0;
}

// Only the two exact spellings "b" and "ab" are rewritten, to "b:v" and "b:a". A name that already
// has a specifier, such as "b:a:1", is stored as typed.
int handle_option_bitrate(void *optctx, const char *opt, const char *arg)
{
    FileOptions *o = (FileOptions *)optctx;
    if (!strcmp(opt, "b")) {
        tq_log(nullptr, LOG_LEVEL_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
        opt = "b:v";
    } else if (!strcmp(opt, "ab")) {
        opt = "b:a";
    }
    return tq_dict_set(&o->group->codec_opts, opt, arg, 0) < 0 ? TQERROR(ENOMEM) : 0;
}

// The timecode is needed in two places: as global metadata for the file and as the gop_timecode
// codec option. If the metadata step fails, the codec option is not set.
int handle_option_timecode(void *optctx, const char *, const char *arg)
{
    FileOptions *o = (FileOptions *)optctx;
    std::string text = std::string("timecode=") + arg;
    int ret = forward_option(optctx, "metadata:g", text.c_str());
    if (ret < 0)
        return ret;
    return tq_dict_set(&o->group->codec_opts, "gop_timecode", arg, 0);
}

int handle_option_timestamp(void *optctx, const char *opt, const char *arg)
{
    int64_t us;
    int ret = tq_parse_time(&us, arg, 0);
    if (ret < 0)
        return ret;
    // Fractions of a second are dropped: 1500000 becomes 1, and the text built below starts with
    // creation_time=1970-01-01T00:00:01. The conversion uses UTC, so the local time zone has no
    // effect on it.
    time_t seconds = (time_t)(us / 1000000);
    struct tm tm;
    char buf[128];
    // A date the calendar cannot hold gives nothing to format: refuse it.
    if (!gmtime_r(&seconds, &tm) || !strftime(buf, sizeof(buf), "creation_time=%Y-%m-%dT%H:%M:%S%z", &tm))
        return TQERROR(EINVAL);
    ret = forward_option(optctx, "metadata", buf);
    if (ret < 0)
        return ret;
    // Logged only once the tag has been set, so a rejected date gives an error without this
    // notice.
    tq_log(nullptr, LOG_LEVEL_WARNING, "%s is deprecated, set the 'creation_time' metadata tag instead.\n", opt);
    return 0;
}

int handle_option_attach(void *optctx, const char *, const char *arg)
{
    FileOptions *o = (FileOptions *)optctx;
    // The copy is made before the array grows, so running out of memory here leaves the attachment
    // list untouched.
    char *name = tq_strdup(arg);
    if (!name)
        return TQERROR(ENOMEM);
    int ret = grow_zeroed_array(&o->attachments, sizeof(*o->attachments), &o->nb_attachments, o->nb_attachments + 1);
    if (ret < 0) {
        tq_free(name);
        return ret;
    }
    // Growing has already raised nb_attachments, so the new slot is the last one: going from 0 to
    // 1 entries fills index 0.
    o->attachments[o->nb_attachments - 1] = name;
    return 0;
}

// Takes "index:value" and stores it in the streamid dictionary as text; the index and value are
// not converted to numbers here.
int handle_option_streamid(void *optctx, const char *opt, const char *arg)
{
    FileOptions *o = (FileOptions *)optctx;
    // The index and value must fit 15 characters; a longer argument is refused rather
    // than cut into a different id.
    if (strlen(arg) > 15) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Invalid value '%s' for option '%s': at most 15 characters are allowed\n",
               arg, opt);
        return TQERROR(EINVAL);
    }
    const char *colon = strchr(arg, ':');
    if (!colon) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg,
               opt);
        return TQERROR(EINVAL);
    }
    // Splits at the first colon, so "0:33" stores the value "33" under the key "0".
    std::string key(arg, colon - arg);
    return tq_dict_set(&o->streamid, key.c_str(), colon + 1, 0);
}

// ---- global settings ----

static int replace_text(char **dst, const char *arg)
{
    // Copied before the old text is released, so a failed allocation leaves the previous setting
    // in force.
    char *copy = tq_strdup(arg);
    if (!copy)
        return TQERROR(ENOMEM);
    tq_free(*dst);
    *dst = copy;
    return 0;
}

int handle_option_filter_threads(void *, const char *, const char *arg)
{
    return replace_text(&transcode_settings.filter_threads, arg);
}

int handle_option_vstats_file(void *, const char *, const char *arg)
{
    return replace_text(&transcode_settings.vstats_path, arg);
}

// Chooses a log name from the local time and stores it in the same setting as
// handle_option_vstats_file, so whichever of the two runs last decides the path.
int handle_option_vstats(void *, const char *, const char *)
{
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        // errno may still be 0 here, and an error code made from 0 would read as success, hence
        // the fallback to EINVAL.
        int err = errno ? errno : EINVAL;
        tq_log(nullptr, LOG_LEVEL_FATAL, "Unable to get current time: %s\n", strerror(err));
        return TQERROR(err);
    }
    char name[64];
    // Two digits each for hour, minute and second, so 14:05:09 gives vstats_140509.log.
    snprintf(name, sizeof(name), "vstats_%02d%02d%02d.log", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return replace_text(&transcode_settings.vstats_path, name);
}

// Only collects the description; create_complex_graphs builds the graphs once all global options
// have been parsed. The context must therefore be the GlobalOptions of parse_command_line, not the
// options of a file.
int handle_option_filter_complex(void *optctx, const char *, const char *arg)
{
    GlobalOptions *go = (GlobalOptions *)optctx;
    char *desc = tq_strdup(arg);
    if (!desc)
        return TQERROR(ENOMEM);
    // If this fails the copy is not yet in the list, so it has to be freed here; once stored, it
    // belongs to GlobalOptions.
    int ret = grow_zeroed_array(&go->filtergraph_descriptions, sizeof(*go->filtergraph_descriptions),
                                &go->nb_filtergraph_descriptions, go->nb_filtergraph_descriptions + 1);
    if (ret < 0) {
        tq_free(desc);
        return ret;
    }
    go->filtergraph_descriptions[go->nb_filtergraph_descriptions - 1] = desc;
    return 0;
}

// The argument is parsed as a duration, where handle_option_timestamp parses a date.
int handle_option_stats_period(void *, const char *, const char *arg)
{
    int64_t us;
    int ret = tq_parse_time(&us, arg, 1);
    if (ret < 0)
        return ret;
    // Zero and negative periods are refused before the setting is touched, so the smallest
    // accepted period is one microsecond.
    if (us < 1) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "stats_period %s must be positive.\n", arg);
        return TQERROR(EINVAL);
    }
    transcode_settings.stats_period = us;
    tq_log(nullptr, LOG_LEVEL_INFO, "korvex stats and -progress period set to %s.\n", arg);
    return 0;
}

namespace {
// A minimal object through which the generic flag parser can evaluate -abort_on. The class pointer
// leads to the option table, and flags is the field whose offset the first row records.
struct AbortOnContext {
    const TQClass *cls;
    int flags;
};
// The shared "flags" unit ties the named constants to the first row. That row must stay first,
// because handle_option_abort_on passes it by index.
constexpr TQOption abort_on_options[] = {
    {"abort_on", nullptr, offsetof(AbortOnContext, flags), TQ_OPT_TYPE_FLAGS, {.i64 = 0}, 0, INT_MAX, 0, "flags"},
    {"empty_output", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = ABORT_ON_EMPTY_OUTPUT}, 0, 0, 0, "flags"},
    {"empty_output_stream", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = ABORT_ON_EMPTY_OUTPUT_STREAM}, 0, 0, 0, "flags"},
    {},
};
const TQClass abort_on_class = {"korvex", nullptr, abort_on_options, 0, 0, 0, {}, nullptr, nullptr, nullptr};
} // namespace

// The context lives only for this call; the evaluated flags are written directly to
// transcode_settings.abort_on.
int handle_option_abort_on(void *, const char *, const char *arg)
{
    AbortOnContext ctx = {&abort_on_class, 0};
    return tq_opt_eval_flags(&ctx, &abort_on_options[0], arg, &transcode_settings.abort_on);
}

int handle_option_progress(void *, const char *, const char *arg)
{
    // A lone "-" stands for standard output, which the I/O layer reaches through the "pipe:" URL.
    const char *url = !strcmp(arg, "-") ? "pipe:" : arg;
    TQIOContext *io = nullptr;
    // The new target is opened before the earlier one is closed, so a failure here leaves the
    // earlier progress output in place.
    int ret = tqio_open2(&io, url, TQIO_FLAG_WRITE, &korvex_interrupt_cb, nullptr);
    if (ret < 0) {
        char errbuf[128];
        tq_strerror(ret, errbuf, sizeof(errbuf));
        tq_log(nullptr, LOG_LEVEL_ERROR, "Failed to open progress URL \"%s\": %s\n", url, errbuf);
        return ret;
    }
    // Only the last -progress is written to; the earlier one is closed, not leaked open.
    tqio_closep(&transcode_settings.progress_output);
    transcode_settings.progress_output = io;
    return 0;
}

int handle_option_sdp_file(void *optctx, const char *, const char *arg)
{
    GlobalOptions *go = (GlobalOptions *)optctx;
    // The scheduler gets here through GlobalOptions, where parse_command_line places it before any
    // option is parsed.
    return scheduler_set_sdp_filename(go->scheduler, arg);
}

// ---- hardware ----

static void print_hw_device_types(const char *heading)
{
    printf("%s\n", heading);
    // TQ_HWDEVICE_TYPE_NONE both starts the iteration and marks its end, so it is never printed
    // itself.
    for (TQHWDeviceType t = tq_hwdevice_iterate_types(TQ_HWDEVICE_TYPE_NONE); t != TQ_HWDEVICE_TYPE_NONE;
         t = tq_hwdevice_iterate_types(t))
        printf("%s\n", tq_hwdevice_get_type_name(t));
    printf("\n");
    fflush(stdout);
}

int handle_option_hwaccels(void *, const char *, const char *)
{
    print_hw_device_types("Hardware acceleration methods:");
    return 0;
}

int handle_option_init_hw_device(void *, const char *, const char *arg)
{
    // "list" prints the types and creates no device. ERRTAG_EXIT asks for a stop that
    // parse_command_line does not report as an error.
    if (!strcmp(arg, "list")) {
        print_hw_device_types("Supported hardware device types:");
        return ERRTAG_EXIT;
    }
    return hwdev_create_from_spec(arg, nullptr);
}

int handle_option_qsv_device(void *, const char *, const char *arg)
{
    // The argument becomes the child device of a QSV device with a fixed name: "1" gives
    // "qsv=__qsv_device:hw_any,child_device=1".
    char *spec = tq_asprintf("qsv=__qsv_device:hw_any,child_device=%s", arg);
    if (!spec)
        return TQERROR(ENOMEM);
    int ret = hwdev_create_from_spec(spec, nullptr);
    tq_free(spec);
    return ret;
}

int handle_option_filter_hw_device(void *, const char *, const char *arg)
{
    // A second use is refused rather than replacing the device chosen first.
    if (transcode_settings.filter_hw_device) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Only one filter device can be used.\n");
        return TQERROR(EINVAL);
    }
    // The name is looked up immediately, so the device has to exist by the time this option is
    // handled.
    transcode_settings.filter_hw_device = hwdev_find_by_name(arg);
    if (!transcode_settings.filter_hw_device) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid filter device %s.\n", arg);
        return TQERROR(EINVAL);
    }
    return 0;
}
