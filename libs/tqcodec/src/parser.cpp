// The parser registry and the calls every parser goes through.
#include "tqcodec/parser.h"

#include "parser_list.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

// Finds the parser for a codec id in a fixed table, builds a context for it and forwards calls
// through the parser's function pointers. A context starts in tqcodec_parser_init, is fed through
// tqcodec_parser_parse and ends in tqcodec_parser_close, which also cleans up after a failed init.
static const TQCodecParser *const parsers[] = {
    &tq_h264_parser,
    &tq_hevc_parser,  &tq_vp9_parser,  &tq_av1_parser,   &tq_aac_parser,
    &tq_mpegaudio_parser, &tq_flac_parser, &tq_opus_parser, &tq_vorbis_parser,
};

const TQCodecParser *tqcodec_parser_iterate(void **opaque)
{
    // The caller's opaque holds the next table index, so it must start as null; at the end it
    // stays put and further calls keep returning null.
    uintptr_t i = (uintptr_t)*opaque;
    if (i >= sizeof(parsers) / sizeof(parsers[0]))
        return nullptr;
    *opaque = (void *)(i + 1);
    return parsers[i];
}

TQCodecParserContext *tqcodec_parser_init(TQCodecID id)
{
    if (id == TQ_CODEC_ID_NONE)
        return nullptr;
    void *it = nullptr;
    for (const TQCodecParser *p; (p = tqcodec_parser_iterate(&it));) {
        bool match = false;
        // An id list ends at TQ_CODEC_ID_NONE or after four entries.
        for (int i = 0; i < 4 && p->codec_ids[i] != TQ_CODEC_ID_NONE; i++)
            match |= p->codec_ids[i] == id;
        if (!match)
            continue;
        TQCodecParserContext *s = (TQCodecParserContext *)tq_mallocz(sizeof(TQCodecParserContext));
        if (!s)
            return nullptr;
        s->parser = p;
        s->key_frame = -1;
        s->format = -1;
        s->video_delay = -1;
        s->profile = TQ_PROFILE_UNKNOWN;
        s->level = TQ_LEVEL_UNKNOWN;
        if (p->priv_data_size && !(s->priv_data = tq_mallocz((size_t)p->priv_data_size))) {
            tq_free(s);
            return nullptr;
        }
        // A failed init still reaches the parser's close, which must therefore cope with
        // half-built private data.
        if (p->init && p->init(s) < 0) {
            tqcodec_parser_close(&s);
            return nullptr;
        }
        return s;
    }
    return nullptr;
}

int tqcodec_parser_parse(TQCodecParserContext *s, const TQCodecParameters *par, const uint8_t **out, int *out_size,
                         const uint8_t *buf, int buf_size)
{
    // A null buffer of size 0 is valid input and is passed on to the parser.
    if (!s || !out || !out_size || buf_size < 0 || (!buf && buf_size))
        return TQERROR(EINVAL);
    *out = nullptr;
    *out_size = 0;
    return s->parser->parse(s, par, out, out_size, buf, buf_size);
}

void tqcodec_parser_close(TQCodecParserContext **ps)
{
    if (!ps || !*ps)
        return;
    TQCodecParserContext *s = *ps;
    // Runs before priv_data is freed, so the parser can still release what it keeps there.
    if (s->parser->close)
        s->parser->close(s);
    tq_freep(&s->priv_data);
    tq_freep(ps);
}
