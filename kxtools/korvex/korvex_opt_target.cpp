// -target: the settings of the disc and tape formats (VCD, SVCD, DVD, DV, DV50) for one
// output, in PAL, NTSC or film timing.
#include <cstdint>
#include <cstring>

#include "korvex/korvex.h"
#include "korvex/korvex_files.h"
#include "korvex/korvex_opt.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/tqstring.h"

namespace {

// Expands one target name into many ordinary option settings for a single output.
// handle_option_target takes the norm from a prefix or from the inputs, and apply_target then
// picks the setter that matches the rest of the name. Setters send per-file settings to the option
// parser with the output's FileOptions, while library settings collect in process-wide
// dictionaries that apply_target swaps out, merges into the output's group and restores. The
// non-negative norm values index the rate table there, so their order must match it.
enum Norm { NORM_PAL = 0, NORM_NTSC = 1, NORM_FILM = 2, NORM_UNKNOWN = -1 };

// The norm of the first video stream of the inputs whose time base looks like one.
Norm guess_norm_from_inputs(void)
{
    // Streams are taken in input order and the first match decides. Video streams with another
    // time base are passed over, not treated as a failure.
    for (int i = 0; i < nb_input_files; i++) {
        const TQFormatContext *ctx = input_files[i]->ctx;
        for (unsigned j = 0; ctx && j < ctx->nb_streams; j++) {
            const TQStream *st = ctx->streams[j];
            if (!st->codecpar || st->codecpar->codec_type != TQMEDIA_TYPE_VIDEO)
                continue;
            // 64-bit: a large denominator times 1000 would overflow an int.
            int64_t v = st->time_base.num ? (int64_t)1000 * st->time_base.den / st->time_base.num : 0;
            if (v == 25000)
                return NORM_PAL;
            // Integer division drops the fraction: 1001/30000 gives 30000000 / 1001 = 29970, and
            // 1001/24000 gives 23976. Both count as NTSC, so film timing is chosen only by its
            // prefix.
            if (v == 29970 || v == 23976)
                return NORM_NTSC;
        }
    }
    return NORM_UNKNOWN;
}

// library_option passes no output, so its entries reach the right one only while apply_target has
// its empty dictionaries in place.
struct TargetSetter {
    FileOptions *o;
    int file_option(const char *name, const char *value)
    {
        return parse_one_option(o, name, value, korvex_option_table());
    }
    int library_option(const char *name, const char *value) { return route_library_option(nullptr, name, value); }
};

void set_vcd(TargetSetter &t, Norm norm, const char *rate, const char *gop)
{
    t.file_option("codec:v", "mpeg1video");
    t.file_option("codec:a", "mp2");
    t.file_option("f", "vcd");
    t.file_option("s", norm == NORM_PAL ? "352x288" : "352x240");
    t.file_option("r", rate);
    t.library_option("g", gop);
    // Target, maximum and minimum are equal, which asks for a constant video rate.
    t.library_option("b:v", "1150000");
    t.library_option("maxrate:v", "1150000");
    t.library_option("minrate:v", "1150000");
    t.library_option("bufsize:v", "327680");
    t.library_option("b:a", "224000");
    t.file_option("ar", "44100");
    t.file_option("ac", "2");
    t.library_option("packetsize", "2324");
    t.library_option("muxrate", "1411200");
    // The VCD mux rate leaves room for a 0.44 s initial delay; without it the
    // player's buffer underflows at the start.
    t.o->muxpreload = 0.44f;
}

void set_svcd(TargetSetter &t, Norm norm, const char *rate, const char *gop)
{
    t.file_option("codec:v", "mpeg2video");
    t.file_option("codec:a", "mp2");
    t.file_option("f", "svcd");
    t.file_option("s", norm == NORM_PAL ? "480x576" : "480x480");
    t.file_option("r", rate);
    t.file_option("pix_fmt", "yuv420p");
    t.library_option("g", gop);
    // Unlike VCD, the rate may vary here, from 0 up to 2516000 around a target of 2040000.
    t.library_option("b:v", "2040000");
    t.library_option("maxrate:v", "2516000");
    t.library_option("minrate:v", "0");
    t.library_option("bufsize:v", "1835008");
    t.library_option("scan_offset", "1");
    t.library_option("b:a", "224000");
    t.file_option("ar", "44100");
    t.library_option("packetsize", "2324");
}

void set_dvd(TargetSetter &t, Norm norm, const char *rate, const char *gop)
{
    t.file_option("codec:v", "mpeg2video");
    t.file_option("codec:a", "ac3");
    t.file_option("f", "dvd");
    t.file_option("s", norm == NORM_PAL ? "720x576" : "720x480");
    t.file_option("r", rate);
    t.file_option("pix_fmt", "yuv420p");
    t.library_option("g", gop);
    t.library_option("b:v", "6000000");
    // Peak video plus audio is 9000000 + 448000 = 9448000, which stays below the mux rate of
    // 10080000 set further down.
    t.library_option("maxrate:v", "9000000");
    t.library_option("minrate:v", "0");
    t.library_option("bufsize:v", "1835008");
    t.library_option("packetsize", "2048");
    t.library_option("muxrate", "10080000");
    t.library_option("b:a", "448000");
    t.file_option("ar", "48000");
}

// Takes the target name where the other setters take a GOP size, because the name selects the
// pixel format.
void set_dv(TargetSetter &t, Norm norm, const char *rate, const char *name)
{
    t.file_option("f", "dv");
    t.file_option("s", norm == NORM_PAL ? "720x576" : "720x480");
    // A dv50 name gets 4:2:2 in every norm. Otherwise PAL gets 4:2:0, and NTSC and film share
    // 4:1:1.
    t.file_option("pix_fmt", !strncmp(name, "dv50", 4) ? "yuv422p" : norm == NORM_PAL ? "yuv420p" : "yuv411p");
    t.file_option("r", rate);
    t.file_option("ar", "48000");
    t.file_option("ac", "2");
}

// Runs the settings of one target with empty process-wide library dictionaries, so that
// only this target's entries are merged into this output's group, and puts the previous
// dictionaries back.
int apply_target(FileOptions *o, Norm norm, const char *name)
{
    // Indexed by Norm, so NORM_UNKNOWN (-1) must be turned away before this function is called.
    static const char *const rates[] = {"25", "30000/1001", "24000/1001"};
    const char *rate = rates[norm];
    // 15 frames at 25 fps and 18 at 29.97 fps both last about 0.6 s; film also uses 18, about 0.75
    // s.
    const char *gop = norm == NORM_PAL ? "15" : "18";

    // From here on errors go into ret instead of returning at once, since each path must reach the
    // restore at the end.
    TQDictionary *saved_codec = codec_option_dict, *saved_format = format_option_dict;
    codec_option_dict = nullptr;
    format_option_dict = nullptr;

    TargetSetter t{o};
    int ret = 0;
    if (!strcmp(name, "vcd")) {
        set_vcd(t, norm, rate, gop);
    } else if (!strcmp(name, "svcd")) {
        set_svcd(t, norm, rate, gop);
    } else if (!strcmp(name, "dvd")) {
        set_dvd(t, norm, rate, gop);
    } else if (!strncmp(name, "dv", 2)) {
        // The exact "dvd" test has to come first, because that name also begins with "dv".
        // Matching the prefix lets "dv50" in.
        set_dv(t, norm, rate, name);
    } else {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown target: %s\n", name);
        ret = TQERROR(EINVAL);
    }

    if (ret >= 0 && o->group) {
        // The group's own entries (given by the user) win over the target's.
        ret = tq_dict_copy(&o->group->codec_opts, codec_option_dict, TQ_DICT_DONT_OVERWRITE);
        if (ret >= 0)
            ret = tq_dict_copy(&o->group->format_opts, format_option_dict, TQ_DICT_DONT_OVERWRITE);
    }
    // Frees this target's own entries, so it must come before the saved pointers are put back.
    tq_dict_free(&codec_option_dict);
    tq_dict_free(&format_option_dict);
    codec_option_dict = saved_codec;
    format_option_dict = saved_format;
    return ret < 0 ? ret : 0;
}

} // namespace

int handle_option_target(void *optctx, const char *, const char *arg)
{
    FileOptions *o = (FileOptions *)optctx;
    Norm norm = NORM_UNKNOWN;
    const char *name = arg;
    // A match moves name past the prefix: "pal-dvd" gives NORM_PAL and "dvd".
    if (tq_strstart(arg, "pal-", &name))
        norm = NORM_PAL;
    else if (tq_strstart(arg, "ntsc-", &name))
        norm = NORM_NTSC;
    else if (tq_strstart(arg, "film-", &name))
        norm = NORM_FILM;
    else {
        name = arg;
        // The guess sees just the inputs registered by now, so an unprefixed target depends on
        // them being opened earlier.
        norm = guess_norm_from_inputs();
        if (norm == NORM_UNKNOWN) {
            tq_log(nullptr, LOG_LEVEL_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
            tq_log(nullptr, LOG_LEVEL_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n");
            tq_log(nullptr, LOG_LEVEL_FATAL, "or set a framerate with \"-r xxx\".\n");
            return TQERROR(EINVAL);
        }
        // The guess yields PAL or NTSC once unknown is excluded, so two names are enough.
        tq_log(nullptr, LOG_LEVEL_INFO, "Assuming %s for target.\n", norm == NORM_PAL ? "PAL" : "NTSC");
    }
    return apply_target(o, norm, name);
}
