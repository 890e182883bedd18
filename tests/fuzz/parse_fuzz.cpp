// Bitstream parser target: runs the parser of KX_FUZZ_PARSER_CODEC over the input twice,
// once as whole frames (the first byte picks how the input is cut into frames) and once as
// a byte stream read in uneven pieces, with the input's start as extradata; and the codec's
// configuration-record and frame-header readers over the same bytes.
#include "fuzz_target.h"

#include <algorithm>
#include <cstring>

#include "tqcodec/codec_config.h"
#include "tqcodec/codec_desc.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqcodec/parser.h"
#include "tqutil/mem.h"

#ifndef KX_FUZZ_PARSER_CODEC
#error "KX_FUZZ_PARSER_CODEC names the codec whose parser runs"
#endif

namespace {

TQCodecID parser_codec()
{
    const TQCodecDescriptor *d = tqcodec_descriptor_get_by_name(KX_FUZZ_PARSER_CODEC);
    return d ? d->id : TQ_CODEC_ID_NONE;
}

void run(const uint8_t *data, size_t size, bool frames, const TQCodecParameters *par)
{
    TQCodecParserContext *p = tqcodec_parser_init(parser_codec());
    if (!p)
        return;
    const size_t piece = size ? 1 + data[0] % 97 : 1;
    if (frames)
        p->flags |= TQ_PARSER_FLAG_COMPLETE_FRAMES;
    const uint8_t *out;
    int out_size;
    for (size_t pos = 0; pos < size;) {
        int n = (int)std::min(piece, size - pos);
        int used = tqcodec_parser_parse(p, par, &out, &out_size, data + pos, n);
        if (used < 0 || (used == 0 && !out))
            break;
        pos += (size_t)(frames ? n : used);
    }
    for (int i = 0; i < 64 && !frames; i++)  // the end of the stream
        if (tqcodec_parser_parse(p, par, &out, &out_size, nullptr, 0) < 0 || !out)
            break;
    tqcodec_parser_close(&p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TQCodecParameters *par = tqcodec_parameters_alloc();
    if (!par)
        return 0;
    size_t extra = size ? std::min<size_t>(data[size - 1], size / 2) : 0;
    if (extra && (par->extradata = (uint8_t *)tq_mallocz(extra + TQ_INPUT_BUFFER_PADDING_SIZE))) {
        std::memcpy(par->extradata, data, extra);
        par->extradata_size = (int)extra;
    }
    run(data, size, true, par);
    run(data, size, false, par);
    run(data, size, true, nullptr);
    TQCodecStreamConfig cfg;
    tqcodec_config_from_extradata(parser_codec(), par->extradata, par->extradata_size, &cfg);
    for (int length_size : {0, 4}) {
        cfg.nal_length_size = length_size;
        tqcodec_config_from_frame(parser_codec(), data, (int)size, &cfg);
    }
    tqcodec_parameters_free(&par);
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    // Frame starts of the formats the parsers read: each seed is a small valid beginning.
    static const unsigned char h264[] = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x0d, 0xda, 0x05, 0x07, 0xe8, 0x40,
                                         0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    static const unsigned char mp3[] = {0xff, 0xfb, 0x90, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    static const unsigned char adts[] = {0xff, 0xf1, 0x4c, 0x80, 0x01, 0x7f, 0xfc, 0x21, 0x10, 0x04};
    static const unsigned char flac[] = {0xff, 0xf8, 0x69, 0x08, 0x00, 0x12, 0x34, 0x56};
    static const unsigned char opus[] = {0xfc, 0xff, 0xfe};
    static const unsigned char av1[] = {0x12, 0x00, 0x0a, 0x0b, 0x00, 0x00, 0x00, 0x24, 0xc4, 0xff, 0xdf, 0x00,
                                        0x68, 0x02, 0x32, 0x10, 0x10, 0x00};
    static const unsigned char vp9[] = {0x82, 0x49, 0x83, 0x42, 0x00, 0x03, 0xf0, 0x02, 0x3f, 0x00};
    out->push_back({"h264", std::string((const char *)h264, sizeof(h264))});
    out->push_back({"mp3", std::string((const char *)mp3, sizeof(mp3))});
    out->push_back({"adts", std::string((const char *)adts, sizeof(adts))});
    out->push_back({"flac", std::string((const char *)flac, sizeof(flac))});
    out->push_back({"opus", std::string((const char *)opus, sizeof(opus))});
    out->push_back({"av1", std::string((const char *)av1, sizeof(av1))});
    out->push_back({"vp9", std::string((const char *)vp9, sizeof(vp9))});
}
