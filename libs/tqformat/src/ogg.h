// Ogg pieces shared by the demuxer, its codec mappings and the muxer. Page framing is
// libogg's; what the pages carry (codec headers, granule positions) is read here.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal.h"
#include "tqcodec/audio_frame_duration.h"

enum OggKind { OGG_UNKNOWN, OGG_VORBIS, OGG_OPUS, OGG_FLAC, OGG_THEORA };

struct OggStream {
    uint32_t serial = 0;
    int stream_index = -1;
    OggKind kind = OGG_UNKNOWN;
    ogg_stream_state os{};
    bool os_ready = false;
    int headers_left = 0;             // header packets still expected
    std::vector<std::string> headers; // as read (Vorbis and Theora keep all three)
    TQVorbisParser vorbis{};
    bool vorbis_ready = false;
    int preskip = 0;                  // Opus: samples before the first one shown
    int theora_shift = 0;             // granule bits of the frames since the last key frame
    int theora_vrev = 0;
    int64_t next_ts = NO_TIMESTAMP;   // where the next packet starts, in granule units
    int64_t chain_offset = 0;         // earlier links of a chained file, in the stream time base
    bool ended = false;
    bool need_key = false;            // after a seek: drop pictures until a key frame
    bool new_extradata = false;       // a chained link replaced the headers
};

// Identification: the kind of stream whose first packet is p. Sets up st's codec
// parameters and the header count. 0, or ERRTAG_INVALID_DATA for a header that cannot be read.
int ogg_identify(TQFormatContext *s, OggStream *os, TQStream *st, const ogg_packet *p);
// A header packet after the first: tags, and for Vorbis and Theora the headers kept for
// extradata (set once the last one is read). 0 or an error.
int ogg_read_header_packet(TQFormatContext *s, OggStream *os, TQStream *st, const ogg_packet *p);
// The duration of one data packet in granule units (samples; one for a picture).
int64_t ogg_packet_duration(OggStream *os, const ogg_packet *p);
// A granule position as the time after the last packet completed on its page, in the stream
// time base, before Opus pre-skip and the chain offset.
int64_t ogg_granule_to_ts(const OggStream *os, int64_t granule);
// Whether a data packet can be decoded on its own.
bool ogg_packet_is_key(const OggStream *os, const ogg_packet *p);
