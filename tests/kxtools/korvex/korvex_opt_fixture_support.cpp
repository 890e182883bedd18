/*
 * Builds the state that the option code normally gets from a running program, so that tests can
 * call it directly. Log messages go through a callback into the one active capture. Fake inputs
 * are written straight into the global input table and taken out again when their object ends, so
 * two such objects must not be alive together. Output options come either from a command line
 * split and applied like a real one, or from an empty group for calling a handler by hand. Two
 * text helpers turn dictionaries and option lists into strings that are easy to compare.
 */
#include "korvex_opt_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "korvex/korvex.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

// The callback reaches its capture through this pointer, so one capture can be active at a time: a
// second one takes over the messages, and its end clears the pointer.
static LogCapture *active_capture = nullptr;

static void capture_callback(void *, int level, const char *fmt, va_list vl)
{
    char buf[4096];
    // A message longer than 4095 characters is cut here, so a test can't match text beyond that.
    vsnprintf(buf, sizeof(buf), fmt, vl);
    if (active_capture)
        active_capture->lines.push_back({level, buf});
}

LogCapture::LogCapture()
{
    active_capture = this;
    tq_log_set_callback(capture_callback);
}

LogCapture::~LogCapture()
{
    // The library's default callback is installed here, whatever was set before the capture began.
    tq_log_set_callback(tq_log_default_callback);
    active_capture = nullptr;
}

bool LogCapture::contains(const std::string &part, int level) const
{
    // The default level of -1000 means any level; another value must match the same line that
    // holds the text.
    for (const LoggedLine &l : lines)
        if (l.text.find(part) != std::string::npos && (level == -1000 || l.level == level))
            return true;
    return false;
}

std::string LogCapture::all() const
{
    std::string s;
    for (const LoggedLine &l : lines)
        s += l.text;
    return s;
}

// The index is a pair of bits: 1 for discontinuous timestamps, 2 for no file, so entry 3 has both
// flags. The array is static because the fake contexts keep pointers into it.
static TQInputFormat fake_formats[4];

FakeInputs::FakeInputs(const std::vector<FakeInput> &inputs)
{
    for (int k = 0; k < 4; k++) {
        fake_formats[k].name = "fake";
        fake_formats[k].flags = (k & 1 ? TQFMT_TS_DISCONT : 0) | (k & 2 ? TQFMT_NOFILE : 0);
    }
    // One slot more than needed keeps the allocation nonzero when there are no inputs.
    input_files = (InputFile **)tq_mallocz(sizeof(*input_files) * (inputs.size() + 1));
    nb_input_files = (int)inputs.size();
    for (size_t i = 0; i < inputs.size(); i++) {
        const FakeInput &in = inputs[i];
        InputFile *f = (InputFile *)tq_mallocz(sizeof(InputFile));
        f->index = (int)i;
        // -1 means that the input follows no other one; the zero left by the allocation would
        // refer to input 0.
        f->input_sync_ref = -1;
        f->start_time = NO_TIMESTAMP;
        f->start_time_effective = NO_TIMESTAMP;
        f->ctx = tqformat_alloc_context();
        f->ctx->iformat = &fake_formats[(in.ts_discont ? 1 : 0) | (in.nofile ? 2 : 0)];
        f->ctx->url = tq_strdup(in.url);
        f->ctx->start_time = in.start_time;
        f->ctx->start_time_realtime = in.start_time_realtime;
        f->streams = (InputStream **)tq_mallocz(sizeof(InputStream *) * (in.streams.size() + 1));
        f->nb_streams = (int)in.streams.size();
        for (size_t j = 0; j < in.streams.size(); j++) {
            const FakeStream &fs = in.streams[j];
            TQStream *st = tqformat_new_stream(f->ctx, nullptr);
            st->codecpar->codec_type = (TQMediaType)fs.media_type;
            st->time_base = TQRational{fs.tb_num, fs.tb_den};
            st->start_time = fs.start_time;
            st->discard = fs.discard;
            InputStream *ist = (InputStream *)tq_mallocz(sizeof(InputStream));
            ist->file = f;
            ist->index = (int)j;
            ist->st = st;
            ist->user_set_discard = fs.user_discard;
            f->streams[j] = ist;
        }
        input_files[i] = f;
    }
}

FakeInputs::~FakeInputs()
{
    for (int i = 0; i < nb_input_files; i++) {
        InputFile *f = input_files[i];
        for (int j = 0; j < f->nb_streams; j++)
            tq_free(f->streams[j]);
        tq_free(f->streams);
        tqformat_free_context(f->ctx);
        tq_free(f);
    }
    tq_freep(&input_files);
    nb_input_files = 0;
}

void reset_transcode_settings(void)
{
    // The owned strings and the open progress output are released first, because the assignment at
    // the end overwrites their pointers.
    tq_freep(&transcode_settings.print_graphs_file);
    tq_freep(&transcode_settings.print_graphs_format);
    tq_freep(&transcode_settings.vstats_path);
    tq_freep(&transcode_settings.filter_threads);
    tqio_closep(&transcode_settings.progress_output);
    transcode_settings = TranscodeSettings{};
}

ParsedOutput::ParsedOutput(const std::vector<std::string> &words, const char *output)
{
    memset(&split_, 0, sizeof(split_));
    storage_.push_back("korvex");
    for (const std::string &w : words)
        storage_.push_back(w);
    storage_.push_back(output);
    // Pointers are taken in a second loop, after the last push_back, since growing the vector
    // could move the strings they point into.
    for (std::string &s : storage_)
        argv_.push_back(s.data());
    argv_.push_back(nullptr);
    // Resetting without a group leaves the options in a state the destructor can free, even if the
    // split below fails and the constructor returns early.
    file_options_reset(&o, nullptr);
    split_result = split_argv_into_groups(&split_, (int)storage_.size(), argv_.data(), korvex_option_table(),
                                          file_group_kinds, 3);
    // Kind 0 is the output group. On this return group stays null and apply_result stays 0, so a
    // caller has to look at split_result or group first.
    if (split_result < 0 || split_.groups[0].nb_groups != 1)
        return;
    group = &split_.groups[0].groups[0];
    file_options_reset(&o, group);
    apply_result = apply_option_group(&o, group, korvex_option_table());
}

ParsedOutput::~ParsedOutput()
{
    options_free(&o);
    free_split_command_line(&split_);
}

StandaloneGroup::StandaloneGroup()
{
    memset(&group, 0, sizeof(group));
    group.kind = &file_group_kinds[0];
    group.arg = "out.nut";
    file_options_reset(&o, &group);
}

StandaloneGroup::~StandaloneGroup()
{
    options_free(&o);
    // No split command line owns this group, so its dictionaries are freed by hand.
    tq_dict_free(&group.codec_opts);
    tq_dict_free(&group.format_opts);
    tq_dict_free(&group.scale_opts);
    tq_dict_free(&group.resample_opts);
}

std::string dict_value(const TQDictionary *d, const char *key)
{
    const TQDictionaryEntry *e = tq_dict_get(d, key, nullptr, TQ_DICT_MATCH_CASE);
    return e ? e->value : "<none>";
}

// "spec=value" for each element of a list, joined by spaces.
std::string list_text(const SpecifiedOptionList &l)
{
    std::string s;
    for (int i = 0; i < l.nb_opt; i++) {
        const SpecifiedOptionValue &v = l.opt[i];
        // An option without a specifier gives an empty left side: "=25" for a rate meant for every
        // stream.
        s += (i ? " " : "") + std::string(v.specifier) + "=";
        switch (l.type) {
        case OPT_TYPE_STRING: s += v.u.str; break;
        case OPT_TYPE_INT: s += std::to_string(v.u.i); break;
        case OPT_TYPE_INT64: s += std::to_string(v.u.i64); break;
        case OPT_TYPE_FLOAT: s += std::to_string(v.u.f); break;
        default: s += std::to_string(v.u.dbl); break;
        }
    }
    return s;
}
