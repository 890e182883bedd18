// Bitstream parsers: what a stream's packets say about themselves without decoding them
// (frame boundaries, key frames, durations, picture sizes and the reordering depth that
// decoding timestamps follow from). Demuxers of containers that store only presentation
// times, or only a byte stream, run them.
#pragma once

#include <cstdint>

#include "tqcodec/codec_id.h"
#include "tqcodec/codec_par.h"

struct TQCodecParserContext;

struct TQCodecParser {
    const char *name;
    TQCodecID codec_ids[4];  // ends with TQ_CODEC_ID_NONE
    int priv_data_size;
    int (*init)(TQCodecParserContext *s);
    // Reads buf (a whole frame when TQ_PARSER_FLAG_COMPLETE_FRAMES is set, else the next
    // bytes of a byte stream) and sets *out to a complete frame when one ended, or to null.
    // Returns the bytes of buf consumed (the caller sends the rest again), or an error. At
    // the end of a byte stream the caller sends empty buffers until no frame comes out.
    int (*parse)(TQCodecParserContext *s, const TQCodecParameters *par, const uint8_t **out, int *out_size,
                 const uint8_t *buf, int buf_size);
    void (*close)(TQCodecParserContext *s);
};

#define TQ_PARSER_FLAG_COMPLETE_FRAMES 0x1

struct TQCodecParserContext {
    const TQCodecParser *parser;
    void *priv_data;
    int flags;          // TQ_PARSER_FLAG_*
    // What the last frame said (left as they were when it did not say).
    int key_frame;      // 1 key, 0 not, -1 unknown
    int pict_type;      // TQPictureType, 0 when unknown
    int64_t duration;   // audio: samples at sample_rate; video: 0 (one frame)
    int repeat_pict;    // extra fields the picture is shown for
    int width, height;
    int format;         // pixel or sample format, -1 when unknown
    int sample_rate;
    int channels;
    // Video: how many frames the decoder holds back to reorder (the depth decoding
    // timestamps must lag presentation by); -1 until a sequence header told.
    int video_delay;
    int profile;        // TQ_PROFILE_UNKNOWN until a header told (see codec_config.h)
    int level;          // TQ_LEVEL_UNKNOWN likewise
};

// A parser for codec id, or null when none is built.
TQCodecParserContext *tqcodec_parser_init(TQCodecID id);
// Runs the parser on buf (see TQCodecParser::parse). par may be null; its extradata holds
// the stream's headers where the codec keeps them there.
int tqcodec_parser_parse(TQCodecParserContext *s, const TQCodecParameters *par, const uint8_t **out, int *out_size,
                         const uint8_t *buf, int buf_size);
// Frees the parser; *s becomes null. Null is ignored.
void tqcodec_parser_close(TQCodecParserContext **s);
// Iterates the built-in parsers: *opaque starts null; null at the end.
const TQCodecParser *tqcodec_parser_iterate(void **opaque);
