// The prober's main sequence: options, formatter and writer, the program, library and
// pixel-format sections, the probe or the missing-input report, the error section, and
// the exit status. Also the log capture of -show_log.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"
#include "sondrix/sondrix.h"
#include "textformat/tqtextwriters.h"
#include "tqcodec/tqcodec.h"
#include "tqdevice/tqdevice.h"
#include "tqfilter/tqfilter.h"
#include "tqformat/tqformat.h"
#include "tqresample/tqresample.h"
#include "tqscale/tqscale.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"
#include "tqutil/version.h"

#include "kx_build_config.h"

// Turns the command line into one output document and an exit status, and collects log messages
// while the probe runs. sondrix_main reads the options, run_with_output opens the writer and the
// formatter context, and print_document fills the root section, with probe_input_file adding the
// part about the input. Both contexts are closed afterwards, and their results count together with
// the probe's. The log buffer is filled from whichever thread logs, so it is touched only with its
// mutex held.
std::mutex captured_log_mutex;
// Holds the messages since the last clearing. process_frame empties it before each decoding step,
// so that the entries belong to the frame being worked on.
std::vector<CapturedLogEntry> captured_log;

namespace {

const char *class_item_name(void *obj, const TQClass *cls)
{
    // Without a callback the class name is used, which is the same for every object of that class.
    return cls->item_name ? cls->item_name(obj) : cls->class_name;
}

int class_category(void *obj, const TQClass *cls)
{
    return cls->get_category ? cls->get_category(obj) : cls->category;
}

void fill_log_context(CapturedLogEntry *entry, void *ctx)
{
    const TQClass *cls = ctx ? tq_object_class(ctx) : nullptr;
    if (!cls)
        return;
    entry->has_context = true;
    entry->context = class_item_name(ctx, cls);
    entry->category = class_category(ctx, cls);
    // An offset of zero means that the class records no parent, and the entry keeps has_parent
    // false.
    if (!cls->parent_log_context_offset)
        return;
    void *parent;
    // The offset counts bytes from the start of the object to a stored pointer; memcpy reads that
    // pointer whatever the object's type. Only one level of parent is followed.
    memcpy(&parent, (uint8_t *)ctx + cls->parent_log_context_offset, sizeof(parent));
    const TQClass *pcls = parent ? tq_object_class(parent) : nullptr;
    if (!pcls)
        return;
    entry->has_parent = true;
    entry->parent_context = class_item_name(parent, pcls);
    entry->parent_category = class_category(parent, pcls);
}

} // namespace

// The stored message is the formatted line, prefix included, without its trailing line
// feeds: what the console shows for that message.
void capture_log_message(void *ctx, int level, const char *fmt, va_list vl)
{
    // A va_list can be walked only once and two calls need the arguments, so the console callback
    // gets the copy and the formatting below uses the original.
    va_list copy;
    va_copy(copy, vl);
    tq_log_default_callback(ctx, level, fmt, copy);
    va_end(copy);

    // Guards the static flag below as well as the buffer. The mutex is not recursive, so nothing
    // called from here to the end may log through this callback.
    std::lock_guard<std::mutex> guard(captured_log_mutex);
    // Carries over from call to call whether the next text starts a new line and needs a prefix; a
    // message without a line feed is continued by the one after it.
    static int print_prefix = 1;
    // Bounds the stored message: longer text is cut to fit, with the terminator included.
    char line[1024];
    tq_log_format_line(ctx, level, fmt, vl, line, sizeof(line), &print_prefix);
    size_t len = strlen(line);
    while (len && line[len - 1] == '\n')
        len--;

    CapturedLogEntry entry{};
    entry.level = level;
    entry.message.assign(line, len);
    fill_log_context(&entry, ctx);
    // At the limit the older half goes in one step, which keeps the newest messages and makes the
    // costly erase rare. With a limit of 1000, 500 entries are dropped and the new one makes 501.
    if (captured_log.size() >= CAPTURED_LOG_MAX_ENTRIES)
        captured_log.erase(captured_log.begin(), captured_log.begin() + (captured_log.size() / 2));
    captured_log.push_back(std::move(entry));
}

namespace {

void print_program_version(TQTextContext *tfc)
{
    char copyright[128];
    snprintf(copyright, sizeof(copyright), "Copyright (c) %d-%d the KX tools developers", tool_first_year,
             kx_copyright_last_year);
    tqtext_begin_section(tfc, nullptr, SECTION_ID_PROGRAM_VERSION);
    tqtext_put_string(tfc, "version", KX_VERSION_TEXT, 0);
    tqtext_put_string(tfc, "copyright", copyright, 0);
    tqtext_put_string(tfc, "compiler_ident", KX_COMPILER_TEXT, 0);
    tqtext_put_string(tfc, "configuration", KX_CONFIGURATION_TEXT, 0);
    tqtext_end_section(tfc);
}

// The three numbers are fixed when this program is compiled, while the function is called at run
// time and answers for the library in use. With shared libraries the two can differ.
struct LibraryVersion {
    const char *name;
    const char *ident;
    int major, minor, micro;
    unsigned (*version)(void);
};

constexpr LibraryVersion library_versions[] = {
    {"libtqutil", "Ltqu", TQUTIL_VERSION_MAJOR, TQUTIL_VERSION_MINOR, TQUTIL_VERSION_MICRO, tqutil_version},
    {"libtqcodec", "Ltqc", TQCODEC_VERSION_MAJOR, TQCODEC_VERSION_MINOR, TQCODEC_VERSION_MICRO, tqcodec_version},
    {"libtqformat", "Ltqf", TQFORMAT_VERSION_MAJOR, TQFORMAT_VERSION_MINOR, TQFORMAT_VERSION_MICRO,
     tqformat_version},
    {"libtqdevice", "Ltqd", TQDEVICE_VERSION_MAJOR, TQDEVICE_VERSION_MINOR, TQDEVICE_VERSION_MICRO,
     tqdevice_version},
    {"libtqfilter", "Ltqfi", TQFILTER_VERSION_MAJOR, TQFILTER_VERSION_MINOR, TQFILTER_VERSION_MICRO,
     tqfilter_version},
    {"libtqscale", "TqS", TQSCALE_VERSION_MAJOR, TQSCALE_VERSION_MINOR, TQSCALE_VERSION_MICRO, tqscale_version},
    {"libtqresample", "TqR", TQRESAMPLE_VERSION_MAJOR, TQRESAMPLE_VERSION_MINOR, TQRESAMPLE_VERSION_MICRO,
     tqresample_version},
};

void print_library_versions(TQTextContext *tfc)
{
    tqtext_begin_section(tfc, nullptr, SECTION_ID_LIBRARY_VERSIONS);
    for (const LibraryVersion &lib : library_versions) {
        char ident[64];
        // Prefix and numbers are joined without a separator: "Ltqc" with 1, 2 and 3 gives
        // "Ltqc1.2.3".
        snprintf(ident, sizeof(ident), "%s%d.%d.%d", lib.ident, lib.major, lib.minor, lib.micro);
        tqtext_begin_section(tfc, nullptr, SECTION_ID_LIBRARY_VERSION);
        tqtext_put_string(tfc, "name", lib.name, 0);
        tqtext_put_integer(tfc, "major", lib.major, 0);
        tqtext_put_integer(tfc, "minor", lib.minor, 0);
        tqtext_put_integer(tfc, "micro", lib.micro, 0);
        tqtext_put_integer(tfc, "version", lib.version(), 0);
        tqtext_put_string(tfc, "ident", ident, 0);
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
}

void print_pixel_format_flags(TQTextContext *tfc, const TQPixFmtDescriptor *desc)
{
    struct FlagName {
        const char *key;
        uint64_t bit;
    };
    static constexpr FlagName flag_names[] = {
        {"big_endian", TQ_PIX_FMT_FLAG_BE}, {"palette", TQ_PIX_FMT_FLAG_PAL},
        {"bitstream", TQ_PIX_FMT_FLAG_BITSTREAM}, {"hwaccel", TQ_PIX_FMT_FLAG_HWACCEL},
        {"planar", TQ_PIX_FMT_FLAG_PLANAR}, {"rgb", TQ_PIX_FMT_FLAG_RGB}, {"alpha", TQ_PIX_FMT_FLAG_ALPHA},
    };
    tqtext_begin_section(tfc, nullptr, SECTION_ID_PIXEL_FORMAT_FLAGS);
    // The double negation reduces the masked bit to 0 or 1, so a flag whose bit is 128 prints as
    // 1.
    for (const FlagName &f : flag_names)
        tqtext_put_integer(tfc, f.key, !!(desc->flags & f.bit), 0);
    tqtext_end_section(tfc);
}

void print_pixel_formats(TQTextContext *tfc)
{
    tqtext_begin_section(tfc, nullptr, SECTION_ID_PIXEL_FORMATS);
    for (const TQPixFmtDescriptor *desc = tq_pix_fmt_desc_next(nullptr); desc; desc = tq_pix_fmt_desc_next(desc)) {
        tqtext_begin_section(tfc, nullptr, SECTION_ID_PIXEL_FORMAT);
        tqtext_put_string(tfc, "name", desc->name, 0);
        tqtext_put_integer(tfc, "nb_components", desc->nb_components, 0);
        // Chroma shifts mean something only when there are chroma components, so grey and RGB
        // formats report them as not available. A 4:2:0 format has 1 for both, meaning chroma at
        // half the width and half the height.
        if (desc->nb_components >= 3 && !(desc->flags & TQ_PIX_FMT_FLAG_RGB)) {
            tqtext_put_integer(tfc, "log2_chroma_w", desc->log2_chroma_w, 0);
            tqtext_put_integer(tfc, "log2_chroma_h", desc->log2_chroma_h, 0);
        } else {
            put_optional_na(tfc, "log2_chroma_w");
            put_optional_na(tfc, "log2_chroma_h");
        }
        // Zero stands for a format without a meaningful size per pixel and is reported as not
        // available, not as a number.
        int bpp = tq_get_bits_per_pixel(desc);
        if (bpp)
            tqtext_put_integer(tfc, "bits_per_pixel", bpp, 0);
        else
            put_optional_na(tfc, "bits_per_pixel");
        if (show.pixel_format_flags)
            print_pixel_format_flags(tfc, desc);
        // A format without components gets no component list at all, not an empty one.
        if (show.pixel_format_components && desc->nb_components) {
            tqtext_begin_section(tfc, nullptr, SECTION_ID_PIXEL_FORMAT_COMPONENTS);
            for (int i = 0; i < desc->nb_components; i++) {
                tqtext_begin_section(tfc, nullptr, SECTION_ID_PIXEL_FORMAT_COMPONENT);
                // The printed index counts from one while the array counts from zero, so comp[0]
                // appears as index 1.
                tqtext_put_integer(tfc, "index", i + 1, 0);
                tqtext_put_integer(tfc, "bit_depth", desc->comp[i].depth, 0);
                tqtext_end_section(tfc);
            }
            tqtext_end_section(tfc);
        }
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
}

void print_error_section(TQTextContext *tfc, int err)
{
    char text[TQ_ERROR_MAX_STRING_SIZE];
    tq_strerror(err, text, sizeof(text));
    tqtext_begin_section(tfc, nullptr, SECTION_ID_ERROR);
    tqtext_put_integer(tfc, "code", err, 0);
    tqtext_put_string(tfc, "string", text, 0);
    tqtext_end_section(tfc);
}

// Steps 5 and 6: the formatter named by -of (with its options after "=") and the dump format.
int choose_formatter(const TQTextFormatterDesc **formatter, std::string *args, int *base64)
{
    std::string spec = sondrix.output_format ? sondrix.output_format : "default";
    // Only the first equals sign separates: "csv=p=0" gives the name "csv" and the arguments
    // "p=0". Without one, the name is the whole text and the arguments are empty.
    size_t eq = spec.find('=');
    std::string name = spec.substr(0, eq);
    // Reached by an empty value and by one that starts with the equals sign.
    if (name.empty()) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "No name specified for the output format\n");
        return TQERROR(EINVAL);
    }
    *args = eq == std::string::npos ? std::string() : spec.substr(eq + 1);
    *formatter = tqtext_find_formatter(name.c_str());
    if (!*formatter) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown output format with name '%s'\n", name.c_str());
        return TQERROR(EINVAL);
    }
    // No dump format means the same as "xxd". The base64 result is written only when this function
    // succeeds, so the caller must not read it after a negative return.
    const char *dump = sondrix.data_dump_format;
    if (!dump || !strcmp(dump, "xxd"))
        *base64 = 0;
    else if (!strcmp(dump, "base64"))
        *base64 = 1;
    else {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown data dump format with name '%s'\n", dump);
        return TQERROR(EINVAL);
    }
    return 0;
}

// Decides whether a missing input is an error. Asking only for the program version needs no input
// and gives false; asking for nothing at all gives true, as does the version together with
// streams.
bool input_is_needed(void)
{
    return show.format || show.programs || show.stream_groups || show.streams || show.chapters || show.packets ||
           show.error || !(show.program_version || show.library_versions || show.pixel_formats);
}

// Steps 9 to 11: everything inside the root section. Returns the probe's result.
int print_document(TQTextContext *tfc)
{
    tqtext_begin_section(tfc, nullptr, SECTION_ID_ROOT);
    if (show.program_version)
        print_program_version(tfc);
    if (show.library_versions)
        print_library_versions(tfc);
    if (show.pixel_formats)
        print_pixel_formats(tfc);

    int ret = 0;
    // A given input is probed even if only version sections were requested; the check for need
    // applies just when there is none.
    if (sondrix.input_filename) {
        ret = probe_input_file(tfc, sondrix.input_filename, sondrix.print_filename);
        // Written before the root section ends, so the error is part of the document. A missing
        // input, by contrast, is only logged.
        if (ret < 0 && show.error)
            print_error_section(tfc, ret);
    } else if (input_is_needed()) {
        sondrix_print_usage();
        tq_log(nullptr, LOG_LEVEL_ERROR, "You have to specify one input file.\n");
        tq_log(nullptr, LOG_LEVEL_ERROR, "Use -h to get full help or, even better, run 'man %s'.\n",
               tool_program_name);
        ret = TQERROR(EINVAL);
    }
    // Reached on every path, so the root section is closed after a failed probe too.
    tqtext_end_section(tfc);
    return ret;
}

// Steps 7, 8 and 12. A write that fails is a failure of the run, so the results of
// closing the context and its writer both count; the context goes first because it
// writes through the writer until it is closed.
int run_with_output(void)
{
    const TQTextFormatterDesc *formatter;
    std::string args;
    int base64;
    // The format is checked before any output is opened, so a wrong name cannot touch the output
    // file.
    int ret = choose_formatter(&formatter, &args, &base64);
    if (ret < 0)
        return ret;

    TQTextWriterContext *wctx = nullptr;
    ret = sondrix.output_filename ? tqtextwriter_create_file(&wctx, sondrix.output_filename)
                                  : tqtextwriter_create_stdout(&wctx);
    if (ret < 0)
        return ret;

    TQTextOutputOptions options{};
    options.key_filter = is_entry_selected;
    options.show_optional_fields = sondrix.show_optional_fields;
    options.show_unit = sondrix.show_unit;
    options.use_prefix = sondrix.use_prefix;
    options.byte_binary_prefix = sondrix.byte_binary_prefix;
    options.sexagesimal = sondrix.sexagesimal;
    options.data_dump_base64 = base64;

    TQTextContext *tfc = nullptr;
    // Empty arguments are passed as null, so "json" and "json=" open the formatter in the same
    // way.
    ret = tqtext_open_context(&tfc, formatter, wctx, args.empty() ? nullptr : args.c_str(), sondrix_sections,
                              SECTION_COUNT, options, sondrix.data_hash);
    if (ret < 0) {
        // There is no formatter context to close at this point, but the writer is already open and
        // still belongs to this function.
        tqtextwriter_close_context(&wctx);
        return ret;
    }
    // Done after opening, when the context exists, and before the first section, so that it holds
    // for the whole document. Other formatters keep the flags they were opened with.
    if (formatter == &tqtextformatter_xml)
        tfc->string_validation_utf8_flags |= 8;

    ret = print_document(tfc);

    char text[TQ_ERROR_MAX_STRING_SIZE];
    int ret_ctx = tqtext_close_context(&tfc);
    if (ret_ctx < 0) {
        tq_strerror(ret_ctx, text, sizeof(text));
        tq_log(nullptr, LOG_LEVEL_ERROR, "Writing output failed (closing formatter): %s\n", text);
    }
    int ret_writer = tqtextwriter_close_context(&wctx);
    if (ret_writer < 0) {
        tq_strerror(ret_writer, text, sizeof(text));
        tq_log(nullptr, LOG_LEVEL_ERROR, "Writing output failed (closing writer): %s\n", text);
    }
    // Errors are negative, so the minimum never lets a success hide a failure: 0, 0 and -5 give
    // -5. If several steps fail, the lowest code is returned, though each failed close has logged
    // its own.
    return std::min({ret, ret_ctx, ret_writer});
}

} // namespace

int sondrix_main(int argc, char **argv)
{
    restrict_dll_search_path();
    // Unbuffered, so messages appear at once and in order even if the process ends early.
    setvbuf(stderr, nullptr, _IONBF, 0);
    tq_log_set_flags(LOG_FLAG_SKIP_REPEATED);
    use_media_library_layers();
    prescan_log_options(argc, argv, sondrix_option_table());
    tqformat_network_init();
    tqdevice_register_all();
    print_banner(argc, argv, sondrix_option_table());

    int ret = parse_options_in_order(nullptr, argc, argv, sondrix_option_table(), take_input_file_argument);
    if (ret >= 0) {
        // Whether to capture is known only after parsing, so messages from the parse itself are
        // not collected.
        if (sondrix.show_log)
            tq_log_set_callback(capture_log_message);
        show = take_show_decisions();
        // Version texts differ between builds, which contradicts bit-exact output. The pair is
        // refused before any output is opened.
        if (sondrix.bitexact && (show.program_version || show.library_versions)) {
            tq_log(nullptr, LOG_LEVEL_ERROR,
                   "-bitexact and -show_program_version or -show_library_versions options are incompatible\n");
            ret = TQERROR(EINVAL);
        } else {
            ret = run_with_output();
        }
    } else if (ret == ERRTAG_EXIT) {
        // An option that asked to stop early is not a failure, so the status becomes 0 and the
        // clean-up below still runs.
        ret = 0;
    }

    // Success and failure both come through here, but the exit calls made while opening decoders
    // bypass it.
    sondrix_reset_settings();
    free_option_dictionaries();
    {
        std::lock_guard<std::mutex> guard(captured_log_mutex);
        captured_log.clear();
    }
    tqformat_network_deinit();
    // Reduces the result to a plain status: any negative code gives 1, anything else 0.
    return ret < 0;
}
