// Per-stream side data given on the command line, and the -dump_attachment files.
#include <cerrno>
#include <cstring>

#include "cmdutils/cmdutils.h"
#include "korvex/korvex.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_opt.h"

#include "tqcodec/codec_par.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/dict.h"
#include "tqutil/display.h"
#include "tqutil/error.h"
#include "tqutil/mastering_display.h"
#include "tqutil/side_data.h"

namespace {

// Attaches side data given on the command line to video streams, and writes attachment payloads to
// disk. Each record is built on the stack, copied into the stream's codec parameters by
// add_coded_side_data, and noted by a flag in the InputStream.
// input_stream_prefer_option_side_data later turns those flags into a decoder option, so it has to
// run after the records are in place. The attachment path is separate: input_file_dump_attachments
// matches streams against each option and passes them down to write_attachment.
int add_coded_side_data(TQStream *st, TQPacketSideDataType type, const void *data, size_t size)
{
    TQCodecParameters *par = st->codecpar;
    TQPacketSideData *sd = tq_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data, type, size, 0);
    if (!sd)
        return TQERROR(ENOMEM);
    memcpy(sd->data, data, size);
    return 0;
}

int display_matrix_option(const FileOptions *o, InputStream *ist, TQStream *st)
{
    TQFormatContext *ic = ist->file->ctx;
    double angle = 0;
    int hflip = -1, vflip = -1;
    // Whether an angle was given is kept apart from its value, because 0 is a valid angle. An
    // explicit rotation of 0 still produces a matrix, while no option at all leaves the stream as
    // it is.
    const bool have_angle = stream_option_match(ist, OPT_TYPE_DOUBLE, &o->display_rotation, ic, st) > 0;
    stream_option_get_double(ist, &o->display_rotation, ic, st, &angle);
    stream_option_get_int(ist, &o->display_hflip, ic, st, &hflip);
    stream_option_get_int(ist, &o->display_vflip, ic, st, &vflip);
    // The flips start at -1, meaning not given, so an explicit 0 also gets past this test and
    // yields a matrix without that flip.
    if (!have_angle && hflip < 0 && vflip < 0)
        return 0;
    int32_t matrix[9];
    tq_display_rotation_set(matrix, -angle);
    tq_display_matrix_flip(matrix, hflip > 0, vflip > 0);
    if (add_coded_side_data(st, TQ_PKT_DATA_DISPLAYMATRIX, matrix, sizeof(matrix)) < 0) {
        tq_log(ist, LOG_LEVEL_FATAL, "Failed to generate a display matrix!\n");
        return TQERROR(ENOMEM);
    }
    // Set after the copy has succeeded, since input_stream_prefer_option_side_data reads it as
    // proof that the option's matrix is there.
    ist->side_data_display_matrix = 1;
    return 0;
}

// One side-data record parsed from the text of a per-stream option.
template <class Record>
int side_data_from_text(InputStream *ist, TQStream *st, const SpecifiedOptionList &list,
                        int (*parse)(const char *, Record *), TQPacketSideDataType type, const char *what,
                        int *added)
{
    const char *text = nullptr;
    stream_option_get_string(ist, &list, ist->file->ctx, st, &text);
    if (!text)
        return 0;
    // Zeroed first because the whole struct is copied byte for byte below, including fields the
    // parser may not fill. Record therefore has to be a plain type without pointers to own.
    Record rec{};
    if (parse(text, &rec) < 0) {
        tq_log(ist, LOG_LEVEL_ERROR, "Failed to parse %s option\n", what);
        return TQERROR(EINVAL);
    }
    const int ret = add_coded_side_data(st, type, &rec, sizeof(rec));
    if (ret >= 0)
        *added = 1;
    return ret;
}

int light_options(const FileOptions *o, InputStream *ist, TQStream *st)
{
    // The record type is deduced from the parser's signature, so parser and side-data type must be
    // changed together. An error here returns before the content light option is looked at.
    const int ret = side_data_from_text(ist, st, o->mastering_display, input_parse_mastering_display,
                                        TQ_PKT_DATA_MASTERING_DISPLAY_METADATA, "mastering display",
                                        &ist->side_data_mastering_display);
    if (ret < 0)
        return ret;
    return side_data_from_text(ist, st, o->content_light, input_parse_content_light, TQ_PKT_DATA_CONTENT_LIGHT_LEVEL,
                               "content light", &ist->side_data_content_light);
}

int write_attachment(InputFile *f, const TQStream *st, const char *name)
{
    // Asked before opening, because opening for writing could already destroy an existing file.
    int ret = output_file_check_overwrite(name);
    if (ret < 0)
        return ret;
    TQIOContext *out = nullptr;
    ret = tqio_open2(&out, name, TQIO_FLAG_WRITE, &korvex_interrupt_cb, nullptr);
    if (ret < 0) {
        char buf[TQ_ERROR_MAX_STRING_SIZE];
        tq_log(f, LOG_LEVEL_FATAL, "Could not open file %s for writing.\n", name);
        tq_log(f, LOG_LEVEL_FATAL, "%s\n", tq_err2str(ret, buf));
        return ret;
    }
    tqio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
    // The result of the write is not available from the call above, so success is judged by the
    // close, and the message is logged after it.
    ret = tqio_closep(&out);
    if (ret < 0)
        return ret;
    tq_log(f, LOG_LEVEL_INFO, "Wrote attachment (%d bytes) to '%s'\n", st->codecpar->extradata_size, name);
    return 0;
}

int dump_one_attachment(InputFile *f, const TQStream *st, const char *given)
{
    // Lacking a payload is a warning and not an error, so the loop in input_file_dump_attachments
    // goes on to the next stream.
    if (!st->codecpar->extradata) {
        tq_log(f, LOG_LEVEL_WARNING, "No extradata to dump.\n");
        return 0;
    }
    if (given && *given)
        return write_attachment(f, st, given);  // a name the user chose is the user's business
    const TQDictionaryEntry *tag = tq_dict_get(st->metadata, "filename", nullptr, 0);
    if (!tag) {
        tq_log(f, LOG_LEVEL_FATAL, "No filename specified and no 'filename' tag\n");
        return TQERROR(EINVAL);
    }
    // The tag comes from the file: it must not reach outside the current folder.
    if (!attachment_name_is_safe(tag->value)) {
        tq_log(f, LOG_LEVEL_ERROR, "Filename %s is unsafe\n", tag->value);
        return TQERROR(EINVAL);
    }
    return write_attachment(f, st, tag->value);
}

}  // namespace

int input_stream_side_data_options(const FileOptions *o, InputStream *ist, TQStream *st)
{
    if (st->codecpar->codec_type != TQMEDIA_TYPE_VIDEO)
        return 0;
    const int ret = display_matrix_option(o, ist, st);
    return ret < 0 ? ret : light_options(o, ist, st);
}

// Builds a comma-separated list in side_data_prefer_packet by appending to whatever decoder_opts
// already holds. With the matrix and content light flags set and no earlier value, the result is
// "displaymatrix,content_light_level".
int input_stream_prefer_option_side_data(InputStream *ist)
{
    static constexpr struct {
        int InputStream::*flag;
        const char *name;
    } kinds[] = {
        {&InputStream::side_data_display_matrix, "displaymatrix"},
        {&InputStream::side_data_mastering_display, "mastering_display_metadata"},
        {&InputStream::side_data_content_light, "content_light_level"},
    };
    for (const auto &k : kinds) {
        if (!(ist->*k.flag))
            continue;
        // Looked up again for each kind, since the previous round may have created the entry; the
        // first name in an empty list must not get a leading comma.
        const bool has_value = tq_dict_get(ist->decoder_opts, "side_data_prefer_packet", nullptr, 0) != nullptr;
        int ret = 0;
        if (has_value)
            ret = tq_dict_set(&ist->decoder_opts, "side_data_prefer_packet", ",", TQ_DICT_APPEND);
        if (ret >= 0)
            ret = tq_dict_set(&ist->decoder_opts, "side_data_prefer_packet", k.name, TQ_DICT_APPEND);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int input_file_dump_attachments(const FileOptions *o, InputFile *f)
{
    for (int i = 0; i < o->dump_attachment.nb_opt; i++) {
        const SpecifiedOptionValue &v = o->dump_attachment.opt[i];
        for (unsigned j = 0; j < f->ctx->nb_streams; j++) {
            const TQStream *st = f->ctx->streams[j];
            // A positive result is a match, 0 is no match and a negative one is a malformed
            // specifier. A missing specifier becomes "", and a stream matched by two options is
            // dumped once for each.
            int ret = stream_spec_check(f->ctx, st, v.specifier ? v.specifier : "");
            if (ret <= 0) {
                if (ret < 0)
                    return ret;
                continue;
            }
            ret = dump_one_attachment(f, st, v.u.str);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}
