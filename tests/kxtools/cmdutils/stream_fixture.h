// A container built in memory for specifier matching: seven streams, two programs and two
// stream groups, with the fields the matchers read.
//
//  #  type      id      disposition        metadata        usable
//  0  video     0x100   default            -               yes (640x480)
//  1  video     0x101   attached_pic       -               yes
//  2  audio     0x1100  -                  language=eng    yes (48000 Hz, 2 ch)
//  3  audio     0x1101  default+forced     language=fre    yes
//  4  audio     0x1102  -                  language=eng    no (no sample rate)
//  5  subtitle  0x1200  -                  -               yes
//  6  unknown   7       -                  -               no
//  programs: ID 3 = streams 3, 4; ID 5 = no streams
//  groups:   index 0 ID 7 tile grid (usable), streams 0, 1, title=grid
//            index 1 ID 9 no parameters, streams 2, 3, disposition default
#pragma once

#include <memory>
#include <vector>

#include "tqformat/tqformat.h"
#include "tqutil/media_names.h"

class StreamFixture {
public:
    StreamFixture()
    {
        add(TQMEDIA_TYPE_VIDEO, 0x100, TQ_DISPOSITION_DEFAULT, nullptr, true);
        add(TQMEDIA_TYPE_VIDEO, 0x101, TQ_DISPOSITION_ATTACHED_PIC, nullptr, true);
        add(TQMEDIA_TYPE_AUDIO, 0x1100, 0, "eng", true);
        add(TQMEDIA_TYPE_AUDIO, 0x1101, TQ_DISPOSITION_DEFAULT | TQ_DISPOSITION_FORCED, "fre", true);
        add(TQMEDIA_TYPE_AUDIO, 0x1102, 0, "eng", false);
        add(TQMEDIA_TYPE_SUBTITLE, 0x1200, 0, nullptr, true);
        add(TQMEDIA_TYPE_UNKNOWN, 7, 0, nullptr, false);

        program3_streams_ = {3, 4};
        programs_[0] = {};
        programs_[0].id = 3;
        programs_[0].stream_index = program3_streams_.data();
        programs_[0].nb_stream_indexes = 2;
        programs_[1] = {};
        programs_[1].id = 5;
        program_ptrs_ = {&programs_[0], &programs_[1]};

        grid_ = {};
        grid_.nb_tiles = 2;
        grid_.coded_width = grid_.width = 1280;
        grid_.coded_height = grid_.height = 480;
        group_streams_[0] = {streams_[0].get(), streams_[1].get()};
        group_streams_[1] = {streams_[2].get(), streams_[3].get()};
        for (int i = 0; i < 2; i++) {
            groups_[i] = {};
            groups_[i].index = i;
            groups_[i].nb_streams = 2;
            groups_[i].streams = group_streams_[i].data();
        }
        groups_[0].id = 7;
        groups_[0].type = TQ_STREAM_GROUP_PARAMS_TILE_GRID;
        groups_[0].params.tile_grid = &grid_;
        tq_dict_set(&groups_[0].metadata, "title", "grid", 0);
        groups_[1].id = 9;
        groups_[1].disposition = TQ_DISPOSITION_DEFAULT;
        group_ptrs_ = {&groups_[0], &groups_[1]};

        ctx_ = {};
        ctx_.nb_streams = (unsigned)stream_ptrs_.size();
        ctx_.streams = stream_ptrs_.data();
        ctx_.nb_programs = 2;
        ctx_.programs = program_ptrs_.data();
        ctx_.nb_stream_groups = 2;
        ctx_.stream_groups = group_ptrs_.data();
    }
    ~StreamFixture()
    {
        for (auto &st : streams_)
            tq_dict_free(&st->metadata);
        tq_dict_free(&groups_[0].metadata);
    }
    StreamFixture(const StreamFixture &) = delete;
    StreamFixture &operator=(const StreamFixture &) = delete;

    TQFormatContext *ctx() { return &ctx_; }
    TQStream *stream(int i) { return streams_[i].get(); }
    TQStreamGroup *group(int i) { return &groups_[i]; }
    int nb_streams() const { return (int)streams_.size(); }
    // Turns the container into an output (encoding options are looked up).
    void set_output(const TQOutputFormat *fmt) { ctx_.oformat = fmt; }

private:
    void add(TQMediaType type, int id, int disposition, const char *language, bool usable)
    {
        auto par = std::make_unique<TQCodecParameters>();
        *par = {};
        par->codec_type = type;
        par->format = usable ? 0 : -1;
        if (type == TQMEDIA_TYPE_VIDEO) {
            par->width = 640;
            par->height = 480;
        } else if (type == TQMEDIA_TYPE_AUDIO) {
            par->sample_rate = usable ? 48000 : 0;
            par->ch_layout.nb_channels = 2;
            par->format = 1;
        }
        auto st = std::make_unique<TQStream>();
        *st = {};
        st->index = (int)streams_.size();
        st->id = id;
        st->disposition = disposition;
        st->codecpar = par.get();
        if (language)
            tq_dict_set(&st->metadata, "language", language, 0);
        stream_ptrs_.push_back(st.get());
        streams_.push_back(std::move(st));
        params_.push_back(std::move(par));
    }

    std::vector<std::unique_ptr<TQCodecParameters>> params_;
    std::vector<std::unique_ptr<TQStream>> streams_;
    std::vector<TQStream *> stream_ptrs_;
    std::vector<unsigned> program3_streams_;
    TQProgram programs_[2];
    std::vector<TQProgram *> program_ptrs_;
    TQStreamGroupTileGrid grid_;
    std::vector<TQStream *> group_streams_[2];
    TQStreamGroup groups_[2];
    std::vector<TQStreamGroup *> group_ptrs_;
    TQFormatContext ctx_;
};
