// Inputs and an output for the metadata, group and sync-queue tests: input files whose
// container contexts the test fills (installed as the process-wide input list while the
// fixture lives), an output on the tqtest muxer with streams copied from them, and
// option lists built from text.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "cmdutils/cmdutils.h"
#include "korvex/korvex.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex_mux_fixture.h"
#include "korvex/korvex_opt.h"
#include "tqformat/tqformat.h"
#include "tqutil/mem.h"

// Appends "-name[:specifier] value" to list; the specifier of a per-stream option is
// parsed as the option parser does.
inline void add_option(SpecifiedOptionList *list, const char *specifier, const char *value, bool per_stream = false)
{
    list->type = OPT_TYPE_STRING;
    ASSERT_GE(tq_realloc_array(&list->opt, list->nb_opt + 1, sizeof(*list->opt)), 0);
    SpecifiedOptionValue *v = &list->opt[list->nb_opt++];
    *v = SpecifiedOptionValue{};
    v->specifier = tq_strdup(specifier);
    v->u.str = tq_strdup(value);
    if (per_stream) {
        ASSERT_GE(stream_spec_parse_text(&v->stream_spec, specifier, false, nullptr), 0) << specifier;
    }
}

struct MetaInputs {
    std::deque<InputFile> files;
    std::deque<InputStream> streams;
    std::deque<InputStreamGroup> groups;
    std::vector<std::vector<InputStream *>> stream_lists;
    std::vector<std::vector<InputStreamGroup *>> group_lists;
    std::vector<InputFile *> ptrs;
    InputFile **saved_files;
    int saved_nb;

    // One file per entry, with that many audio streams.
    explicit MetaInputs(const std::vector<int> &nb_streams)
    {
        saved_files = input_files;
        saved_nb = nb_input_files;
        stream_lists.resize(nb_streams.size());
        group_lists.resize(nb_streams.size());
        for (size_t i = 0; i < nb_streams.size(); i++) {
            files.emplace_back();
            InputFile &f = files.back();
            f.index = (int)i;
            f.ctx = tqformat_alloc_context();
            for (int s = 0; s < nb_streams[i]; s++) {
                TQStream *st = tqformat_new_stream(f.ctx, nullptr);
                st->codecpar->codec_type = TQMEDIA_TYPE_AUDIO;
                streams.emplace_back();
                InputStream &ist = streams.back();
                ist.file = &f;
                ist.index = s;
                ist.st = st;
                ist.par = st->codecpar;  // borrowed here
                stream_lists[i].push_back(&ist);
            }
            f.streams = stream_lists[i].data();
            f.nb_streams = nb_streams[i];
            ptrs.push_back(&f);
        }
        input_files = ptrs.data();
        nb_input_files = (int)ptrs.size();
    }
    ~MetaInputs()
    {
        for (InputFile &f : files)
            tqformat_free_context(f.ctx);
        input_files = saved_files;
        nb_input_files = saved_nb;
    }
    TQFormatContext *ctx(int file) { return files[file].ctx; }
    InputStream *ist(int file, int stream) { return stream_lists[file][stream]; }
    // Registers a group of file's context as an input stream group.
    void add_group(int file, TQStreamGroup *stg)
    {
        groups.emplace_back();
        InputStreamGroup &g = groups.back();
        g.file = &files[file];
        g.index = (int)group_lists[file].size();
        g.stg = stg;
        group_lists[file].push_back(&g);
        files[file].stream_groups = group_lists[file].data();
        files[file].nb_stream_groups = (int)group_lists[file].size();
    }
};

// An output on the tqtest muxer; stream i is copied from the input stream sources[i]
// (null: no input).
struct MetaOutput {
    MuxFixture mux;
    MetaOutput(std::initializer_list<StreamSpec> specs, std::vector<InputStream *> sources = {})
        : mux("tqtest", temp_path("meta_out") + ".tqt", specs)
    {
        for (size_t i = 0; i < sources.size() && i < (size_t)mux.of->nb_streams; i++)
            mux.of->streams[i]->ist = sources[i];
    }
    OutputFile *of() { return mux.of; }
    TQFormatContext *oc() { return mux.of->muxer_context; }
};

// File options with every default, freed with the fixture.
struct MetaOptions {
    FileOptions o;
    MetaOptions() { file_options_reset(&o, nullptr); }
    ~MetaOptions() { options_free(&o); }
};

constexpr StreamSpec AUDIO_STREAM = {TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_PCM_S16LE, {1, 48000}, 48000, 2};
constexpr StreamSpec VIDEO_STREAM = {TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_RAWVIDEO, {1, 25}};
constexpr StreamSpec ATTACHMENT_STREAM = {TQMEDIA_TYPE_ATTACHMENT, TQ_CODEC_ID_NONE, {1, 1000}};
