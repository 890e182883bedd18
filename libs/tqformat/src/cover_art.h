// Cover pictures: a PNG or JPEG carried by an audio container (FLAC PICTURE, ID3v2 APIC,
// MP4 covr, a Matroska image attachment) appears as a video stream with the attached-picture
// disposition whose one packet is the picture. Its "title" tag is the picture's description,
// its "comment" tag the picture type's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal.h"

// The name of an ID3v2 / FLAC picture type ("Cover (front)"); "Other" for unknown numbers.
const char *cover_type_name(uint32_t type);
// The picture type a "comment" tag names; front cover (3) when the tag names none.
uint32_t cover_type_of(const char *name);

// The codec of a picture MIME type (image/png, image/jpeg), TQ_CODEC_ID_NONE for others.
TQCodecID cover_codec_of_mime(const char *mime);
// The MIME type of a picture codec ("image/png", "image/jpeg"), or null.
const char *cover_mime_of_codec(TQCodecID codec);

// The query_codec answer of an audio muxer that also stores cover pictures: 1 for its own
// audio codecs (a list ending in TQ_CODEC_ID_NONE), the APIC tag for PNG and JPEG, else 0.
int cover_query_codec(const TQCodecID *audio, TQCodecID id);

// True for a stream whose packet is a cover picture: an attached PNG or JPEG picture.
bool cover_is_picture_stream(const TQStream *st);

struct CoverInfo {
    const char *description = nullptr;  // becomes the "title" tag when not empty
    const char *type_name = nullptr;    // becomes the "comment" tag when given
    TQCodecID codec = TQ_CODEC_ID_NONE; // used when the bytes do not tell
};

// What a picture stream's tags and codec say of its picture, for muxers writing it out:
// description "" and type_name null when the tags give none.
CoverInfo cover_info_of(const TQStream *st);

// Adds a picture stream for the picture in data (copied). Pictures that are neither PNG nor
// JPEG are left out with a warning (returns 0, *out null). 0 or ENOMEM.
int cover_add_stream(TQFormatContext *s, const uint8_t *data, size_t size, const CoverInfo &info,
                     TQStream **out = nullptr);

// Checks a muxer's streams: exactly one audio stream of an allowed codec and any number of
// PNG or JPEG picture streams. *audio gets the audio stream's index. 0 or EINVAL.
int cover_check_audio_with_pictures(TQFormatContext *s, const TQCodecID *allowed, int *audio);

// For muxers that write the pictures before the audio (FLAC, MP3 with ID3v2): audio
// packets are held back until every picture stream has given its picture, then the header
// is written and the held packets follow. A picture that never comes is reported at the end
// and the file is written without it.
struct CoverWait {
    std::vector<std::vector<uint8_t>> pictures;  // by stream index
    std::vector<bool> pending;                   // picture streams still waited for
    PacketList held;
    bool header_written = false;
};
using CoverWriteHeader = int (*)(TQFormatContext *s);
using CoverWritePacket = int (*)(TQFormatContext *s, TQPacket *pkt);

// Called from the muxer's write_header: without picture streams the header goes out now.
int cover_wait_start(TQFormatContext *s, CoverWait *w, CoverWriteHeader header);
// Takes one packet of any stream; writes the header and audio when they may go out.
int cover_wait_packet(TQFormatContext *s, CoverWait *w, TQPacket *pkt, CoverWriteHeader header,
                      CoverWritePacket audio);
// At the end: a header not yet written goes out now (without the missing pictures), then
// every held packet.
int cover_wait_finish(TQFormatContext *s, CoverWait *w, CoverWriteHeader header, CoverWritePacket audio);
void cover_wait_free(CoverWait *w);
