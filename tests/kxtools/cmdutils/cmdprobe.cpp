// cmdprobe: a test program of the option framework alone. It splits its command line the
// way the transcoder does, applies every group, and prints a canonical dump of what was
// parsed and stored, so tests can drive the framework end to end as a subprocess.
//
// Exit status: 0 on success (and after an informational option), 1 on failure.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cmdutils/cmdutils.h"
#include "opt_common/opt_common.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

// Splits a command line into groups, applies them and prints both the raw and the converted
// values. main installs fixed option classes, splits argv and hands the result to
// apply_and_print_groups. That function applies the global group to the g_ variables, then each
// file group to its own FileOptions. The rows in own_rows connect the two sides by naming a
// variable, a callback or a field offset for each option. Negative codes travel back to main,
// which releases everything before it chooses the exit status.
const char *tool_program_name = "cmdprobe";
// A const object at namespace scope has internal linkage in C++; extern makes this one visible to
// other translation units. The pointer above is itself not const, so it needs no such help.
extern const int tool_first_year = 2000;
void tool_print_help(const char *topic, const char *param)
{
    printf("help topic '%s' param '%s'\n", topic ? topic : "", param ? param : "");
}

namespace {

// Options are written here through the offsets in own_rows, so a field's type must agree with the
// type of its row. The object has to be zeroed before a group is applied and released with
// free_file_options.
struct FileOptions {
    SpecifiedOptionList codec_names; // "c", "codec"
    SpecifiedOptionList metadata;    // "metadata" (plain specifier)
    SpecifiedOptionList frames;      // "frames" (int64 per stream)
    int64_t start_time;              // "ss"
    int realtime;                    // "re" (input only)
    int64_t limit_filesize;          // "fs" (output only)
    char *decoder_option;            // "dopt" (decoder only)
};

int g_bool = 0;
int g_int = 0;
int64_t g_int64 = 0;
float g_float = 0;
double g_double = 0;
int64_t g_duration = 0;
char *g_string = nullptr;
char g_filters[512];

// Appends "opt=arg" to g_filters with a comma between entries, so "-filter a -filter b" leaves
// "filter=a,filter=b". The argument "fail" returns an error on purpose, which lets a test see how
// a failing callback is reported.
int add_filter(void *, const char *opt, const char *arg)
{
    if (!strcmp(arg, "fail"))
        return TQERROR(EINVAL);
    size_t used = strlen(g_filters);
    // The size passed is the room left, so text that is too long is cut and the buffer stays
    // terminated. used is at most 511, so at least one byte is left for the terminator.
    snprintf(g_filters + used, sizeof(g_filters) - used, "%s%s=%s", used ? "," : "", opt, arg);
    return 0;
}

const char *const frames_alternatives[] = {"vframes", nullptr};

constexpr int PF = OPT_FLAG_PER_FILE | OPT_FLAG_AT_OFFSET;
// Options with these flags can be given several times with different stream specifiers; each
// occurrence becomes one entry of a SpecifiedOptionList.
constexpr int STREAM_LIST = PF | OPT_FLAG_PER_STREAM | OPT_FLAG_SPECIFIER_LIST;
constexpr int ANY_FILE = OPT_FLAG_INPUT | OPT_FLAG_OUTPUT | OPT_FLAG_DECODER;
// The union member set in each row must match its flags: .off for rows with PF, .dst_ptr for plain
// global variables, .func_arg for the callback. "c" and "codec" share one offset, so both
// spellings land in the same list in command line order.
const OptionDefinition own_rows[] = {
    {"gbool", OPT_TYPE_BOOL, 0, {.dst_ptr = &g_bool}, "global bool", nullptr, {}},
    {"gint", OPT_TYPE_INT, 0, {.dst_ptr = &g_int}, "global int", "n", {}},
    {"gint64", OPT_TYPE_INT64, 0, {.dst_ptr = &g_int64}, "global int64", "n", {}},
    {"gfloat", OPT_TYPE_FLOAT, 0, {.dst_ptr = &g_float}, "global float", "x", {}},
    {"gdouble", OPT_TYPE_DOUBLE, 0, {.dst_ptr = &g_double}, "global double", "x", {}},
    {"gdur", OPT_TYPE_DURATION, 0, {.dst_ptr = &g_duration}, "global duration", "time", {}},
    {"str", OPT_TYPE_STRING, 0, {.dst_ptr = &g_string}, "global string", "text", {}},
    {"filter", OPT_TYPE_FUNC, OPT_FLAG_TAKES_ARG, {.func_arg = add_filter}, "add a filter", "desc", {}},
    {"c", OPT_TYPE_STRING, STREAM_LIST | ANY_FILE, {.off = offsetof(FileOptions, codec_names)}, "codec name",
     "codec", {}},
    {"codec", OPT_TYPE_STRING, STREAM_LIST | ANY_FILE | OPT_FLAG_ALIAS, {.off = offsetof(FileOptions, codec_names)},
     "alias of c", "codec", {.canonical_name = "c"}},
    {"metadata", OPT_TYPE_STRING, PF | OPT_FLAG_SPECIFIER_LIST | OPT_FLAG_OUTPUT,
     {.off = offsetof(FileOptions, metadata)}, "add metadata", "key=value", {}},
    {"frames", OPT_TYPE_INT64, STREAM_LIST | OPT_FLAG_OUTPUT | OPT_FLAG_HAS_ALTERNATIVES,
     {.off = offsetof(FileOptions, frames)}, "frames to write", "n", {.alternative_names = frames_alternatives}},
    {"ss", OPT_TYPE_DURATION, PF | OPT_FLAG_INPUT | OPT_FLAG_OUTPUT, {.off = offsetof(FileOptions, start_time)},
     "start time", "time", {}},
    {"re", OPT_TYPE_BOOL, PF | OPT_FLAG_INPUT, {.off = offsetof(FileOptions, realtime)}, "read at native rate",
     nullptr, {}},
    {"fs", OPT_TYPE_INT64, PF | OPT_FLAG_OUTPUT, {.off = offsetof(FileOptions, limit_filesize)}, "size limit",
     "bytes", {}},
    {"dopt", OPT_TYPE_STRING, PF | OPT_FLAG_DECODER, {.off = offsetof(FileOptions, decoder_option)},
     "decoder setting", "text", {}},
};

constexpr auto options = make_option_table(own_rows);
// The table is a constant expression, so a malformed row stops the build instead of surfacing at
// run time. A negative result means that no bad row was found.
static_assert(option_table_first_bad_row(options.data()) < 0);

// The position of a kind is also its index in split.groups, and apply_and_print_groups relies on
// it: 0 is output, 1 input, 2 decoder. Reordering the rows means changing the order array there.
// The output kind has no separator option, so a bare argument such as "out.mkv" closes an output
// group, while "-i" closes an input group.
const OptionGroupKind file_group_kinds[] = {
    {"output url", nullptr, OPT_FLAG_OUTPUT},
    {"input url", "i", OPT_FLAG_INPUT},
    {"loopback decoder", "dec", OPT_FLAG_DECODER},
};

// Classes with a few options of the codec and container layers.
struct FixtureObject {
    const TQClass *cls;
};
constexpr int ENC_AV = TQ_OPT_FLAG_ENCODING_PARAM | TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_AUDIO_PARAM;
// The constants "x" and "y" belong to the "flags" option through the shared unit name in the last
// column. The empty entry ends the table.
const TQOption fixture_codec_options[] = {
    {"b", "bit rate", 0, TQ_OPT_TYPE_INT64, {.i64 = 0}, 0, 1e12, ENC_AV, nullptr},
    {"flags", "flags", 0, TQ_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0xffff, ENC_AV, "flags"},
    {"x", "x", 0, TQ_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, ENC_AV, "flags"},
    {"y", "y", 0, TQ_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, ENC_AV, "flags"},
    {},
};
const TQClass fixture_codec_class = {"fixture codec", nullptr, fixture_codec_options, 0, 0, 0,
                                     TQ_CLASS_CATEGORY_ENCODER, nullptr, nullptr, nullptr};
const TQOption fixture_format_options[] = {
    {"probesize", "probe size", 0, TQ_OPT_TYPE_INT64, {.i64 = 5000000}, 32, 1e12, TQ_OPT_FLAG_DECODING_PARAM, nullptr},
    {},
};
const TQClass fixture_format_class = {"fixture format", nullptr, fixture_format_options, 0, 0, 0,
                                      TQ_CLASS_CATEGORY_MUXER, nullptr, nullptr, nullptr};
const TQClass *fixture_codec() { return &fixture_codec_class; }
const TQClass *fixture_format() { return &fixture_format_class; }

// Passing null starts the iteration and passing the last entry continues it. A dictionary without
// entries still prints its name, so each group has the same set of lines.
void print_dict(const char *name, const TQDictionary *d)
{
    printf("  %s:", name);
    for (const TQDictionaryEntry *e = tq_dict_iterate(d, nullptr); e; e = tq_dict_iterate(d, e))
        printf(" %s=%s", e->key, e->value);
    printf("\n");
}

void print_list(const char *name, const SpecifiedOptionList *l)
{
    if (!l->nb_opt)
        return;
    printf("  list %s (type %d, row %s):\n", name, l->type, l->opt_canon ? l->opt_canon->name : "-");
    for (int i = 0; i < l->nb_opt; i++) {
        const SpecifiedOptionValue *v = &l->opt[i];
        const ParsedStreamSpec *s = &v->stream_spec;
        printf("    [%s]", v->specifier);
        // Stream fields are shown just for rows that take a stream specifier. "metadata" takes a
        // plain one, so its entries print the specifier text and the value alone.
        if (l->opt_canon && (l->opt_canon->flags & OPT_FLAG_PER_STREAM))
            printf(" idx=%d media=%d designator=%d/%lld", s->idx, s->media_type, s->designator,
                   (long long)s->designator_value);
        // The list type tells which union member is valid. The list rows above are of type string
        // or int64, so a list of another type needs its own branch here.
        if (l->type == OPT_TYPE_STRING)
            printf(" value=%s\n", v->u.str);
        else
            printf(" value=%lld\n", (long long)v->u.i64);
    }
}

void print_group(const ParsedOptionGroup *g)
{
    printf("group %s '%s'\n", g->kind->name, g->arg);
    printf("  options:");
    for (int i = 0; i < g->nb_opts; i++)
        printf(" %s=%s", g->opts[i].key, g->opts[i].val ? g->opts[i].val : "(none)");
    printf("\n");
    print_dict("codec", g->codec_opts);
    print_dict("format", g->format_opts);
    print_dict("scale", g->scale_opts);
    print_dict("resample", g->resample_opts);
}

void print_file_options(const FileOptions *o)
{
    printf("  applied: ss=%lld re=%d fs=%lld dopt=%s\n", (long long)o->start_time, o->realtime,
           (long long)o->limit_filesize, o->decoder_option ? o->decoder_option : "(none)");
    print_list("c", &o->codec_names);
    print_list("metadata", &o->metadata);
    print_list("frames", &o->frames);
}

void free_file_options(FileOptions *o)
{
    specified_option_list_uninit(&o->codec_names);
    specified_option_list_uninit(&o->metadata);
    specified_option_list_uninit(&o->frames);
    tq_freep(&o->decoder_option);
}

// Stops at the first group that fails and returns its code; what was printed before that stays on
// stdout.
int apply_and_print_groups(CommandLineSplit *split)
{
    // No target object is passed, because global rows carry the address of their variable or a
    // callback.
    int ret = apply_option_group(nullptr, &split->global_opts, options.data());
    if (ret < 0)
        return ret;
    print_group(&split->global_opts);
    printf("  globals: gbool=%d gint=%d gint64=%lld gfloat=%g gdouble=%g gdur=%lld str=%s filters=%s "
           "hide_banner=%d\n",
           g_bool, g_int, (long long)g_int64, g_float, g_double, (long long)g_duration,
           g_string ? g_string : "(none)", g_filters, hide_banner);
    // Inputs first, then decoders, then outputs: the order a transcoder opens them.
    const int order[] = {1, 2, 0};
    for (int k : order) {
        const ParsedGroupList *l = &split->groups[k];
        for (int i = 0; i < l->nb_groups; i++) {
            // A zeroed object for each group keeps the options of one file from leaking into the
            // next.
            FileOptions fo = {};
            // Printed before the group is applied, so the raw options appear even when applying
            // them fails.
            print_group(&l->groups[i]);
            ret = apply_option_group(&fo, &l->groups[i], options.data());
            if (ret >= 0)
                print_file_options(&fo);
            // Comes before the error check, since a group that fails halfway may already have
            // stored strings or list entries.
            free_file_options(&fo);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    use_media_library_layers();
    // Fixed classes keep the dump independent of which options the libraries offer.
    set_library_option_class(LIBRARY_LAYER_CODEC, fixture_codec);
    set_library_option_class(LIBRARY_LAYER_FORMAT, fixture_format);

    CommandLineSplit split;
    // The fixture classes must be installed by now, because options such as "b:v" are recognized
    // through them and not through own_rows.
    int ret = split_argv_into_groups(&split, argc, argv, options.data(), file_group_kinds,
                                     (int)TQ_ARRAY_ELEMS(file_group_kinds));
    if (ret >= 0)
        ret = apply_and_print_groups(&split);
    // Runs after a failed split as well, so it must accept a partly filled result. The groups
    // cannot be used after this point.
    free_split_command_line(&split);
    tq_freep(&g_string);
    // Has to be tested before the general error check: this code stops the processing early, yet
    // it counts as success.
    if (ret == ERRTAG_EXIT)
        return 0;
    if (ret < 0) {
        char err[TQ_ERROR_MAX_STRING_SIZE];
        fprintf(stderr, "cmdprobe: %s\n", tq_err2str(ret, err));
        return 1;
    }
    return 0;
}
