/*
 * Turns an Ogg Opus stream held in memory into interleaved float frames. The input goes into the
 * Ogg sync layer in one piece; pages come out of it and packets out of the pages. The first packet
 * sets up the decoder, the second is passed over, the rest are decoded onto the end of `out`. At
 * each page with a position, that position is compared with the frames counted so far, and after a
 * loss the difference goes in as silence. End position, cap and pre-skip are applied last, on the
 * whole buffer.
 */
#include "audio_opus.h"

#include <algorithm>
#include <cstring>

#include <ogg/ogg.h>
#include <opus/opus_multistream.h>

namespace {

struct opus_head {
    int channels = 0, pre_skip = 0, streams = 0, coupled = 0;
    unsigned char mapping[255] = {};
};

// Byte 18 selects the layout. At 0 there is no table: one stream, coupled only for stereo (1
// channel gives 0 coupled, 2 give 1). Otherwise the stream counts and one mapping byte per channel
// follow.
bool parse_head(const ogg_packet &op, opus_head *h)
{
    const unsigned char *p = op.packet;
    if (op.bytes < 19 || memcmp(p, "OpusHead", 8) != 0)
        return false;
    h->channels = p[9];
    h->pre_skip = p[10] | p[11] << 8;
    if (p[18] == 0) {
        if (h->channels < 1 || h->channels > 2)
            return false;
        h->streams = 1;
        h->coupled = h->channels - 1;
        h->mapping[0] = 0;
        h->mapping[1] = 1;
        return true;
    }
    // Six channels need 27 bytes. The count comes from one byte, so it cannot exceed the 255
    // entries of `mapping`.
    if (op.bytes < 21 + h->channels || h->channels < 1)
        return false;
    h->streams = p[19];
    h->coupled = p[20];
    memcpy(h->mapping, p + 21, static_cast<size_t>(h->channels));
    return true;
}

struct opus_reader {
    ogg_sync_state sync{};
    ogg_stream_state stream{};
    bool stream_open = false;
    OpusMSDecoder *decoder = nullptr;
    opus_head head;
    int packets = 0; // header packets seen
    // The early returns of opus_stream_decode rely on this to free whatever was set up by then.
    ~opus_reader()
    {
        if (decoder)
            opus_multistream_decoder_destroy(decoder);
        if (stream_open)
            ogg_stream_clear(&stream);
        ogg_sync_clear(&sync);
    }
};

} // namespace

bool opus_rate_supported(int rate)
{
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

int64_t opus_stream_decode(const uint8_t *data, size_t size, int rate, int channels, uint64_t cap,
                           std::vector<float> &out, audio_damage *damage, std::string *error)
{
    opus_reader r;
    ogg_sync_init(&r.sync);
    char *buffer = ogg_sync_buffer(&r.sync, static_cast<long>(size));
    if (!buffer) {
        *error = "out of memory";
        return -1;
    }
    memcpy(buffer, data, size);
    ogg_sync_wrote(&r.sync, static_cast<long>(size));
    const uint64_t ch = static_cast<uint64_t>(channels);
    const int max_frame = 5760 * rate / 48000; // 120 ms
    std::vector<float> pcm(static_cast<size_t>(max_frame) * ch);
    // Positions in `out` are counted from its start, so it has to come in empty.
    uint64_t decoded = 0;   // frames in `out`, the pre-skip included
    uint64_t page_frames = 0; // frames of packets since the last page with a position
    int64_t last_end = -1;  // the last page position, as frames at `rate`
    bool lost = false;      // bytes or pages were passed over since the last position
    bool eos = false;       // the last page was seen
    ogg_page page;
    int got_page;
    // The cap is tested between pages only, so a page may run past it; the surplus is trimmed at
    // the end.
    while ((got_page = ogg_sync_pageout(&r.sync, &page)) != 0 && decoded < cap) {
        if (got_page < 0) {
            lost = true; // bytes that are no page: a damaged one
            continue;
        }
        if (!r.stream_open) {
            // The first page chooses the stream; pages with another serial number are passed over
            // without counting as a loss.
            ogg_stream_init(&r.stream, ogg_page_serialno(&page));
            r.stream_open = true;
        }
        if (ogg_page_serialno(&page) != r.stream.serialno || ogg_stream_pagein(&r.stream, &page) != 0)
            continue;
        eos = eos || ogg_page_eos(&page);
        ogg_packet op;
        int got;
        while ((got = ogg_stream_packetout(&r.stream, &op)) != 0) {
            if (got < 0) {
                lost = true;
                continue;
            }
            if (r.packets < 2) {
                if (r.packets++ == 0) {
                    int err = 0;
                    if (!parse_head(op, &r.head) || r.head.channels != channels ||
                        !(r.decoder = opus_multistream_decoder_create(rate, channels, r.head.streams, r.head.coupled,
                                                                      r.head.mapping, &err))) {
                        *error = "the Opus header does not decode";
                        return -1;
                    }
                }
                continue;
            }
            int n = opus_multistream_decode_float(r.decoder, op.packet, static_cast<opus_int32>(op.bytes), pcm.data(),
                                                  max_frame, 0);
            // A packet that gives no frames leaves its time open, to be filled at the next page
            // position.
            if (n <= 0) {
                lost = true;
                continue;
            }
            out.insert(out.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(n * ch));
            decoded += static_cast<uint64_t>(n);
            page_frames += static_cast<uint64_t>(n);
        }
        const ogg_int64_t granule = ogg_page_granulepos(&page);
        // A negative position means that no packet ends on this page; its frames stay in
        // `page_frames` for the next page that has one.
        if (granule < 0 || !r.decoder)
            continue;
        // At rate 16000, position 96000 gives end 32000. With 16000 frames from this page, start
        // is 16000; if `decoded` is 24000, before is 8000, so 8000 silent frames go in at frame
        // 8000 and `decoded` becomes 32000, equal to end.
        const int64_t end = granule * rate / 48000;
        const int64_t start = end - static_cast<int64_t>(page_frames);
        const int64_t before = static_cast<int64_t>(decoded - page_frames);
        if (lost && last_end >= 0 && start > before) {
            // The lost pages' time goes in front of this page's frames.
            const uint64_t gap = static_cast<uint64_t>(start - before);
            audio_damage_skip(damage, static_cast<uint64_t>(before), gap);
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(static_cast<uint64_t>(before) * ch), gap * ch, 0.0f);
            decoded += gap;
        }
        last_end = end;
        lost = false;
        page_frames = 0;
    }
    if (!r.decoder) {
        *error = "no Opus stream";
        return -1;
    }
    // When the cap ended the loop, a last page not yet seen says nothing about the stream.
    damage->cut = !eos && decoded < cap;
    // The last position marks the end (the encoder pads its last packet); the pre-skip is the
    // decoder's start-up.
    if (last_end >= 0 && static_cast<uint64_t>(last_end) < decoded)
        decoded = static_cast<uint64_t>(last_end);
    decoded = std::min(decoded, cap);
    // A pre-skip of 312 is 104 frames at 16000. The bound by `decoded` keeps the erase inside the
    // buffer.
    const uint64_t skip = std::min<uint64_t>(static_cast<uint64_t>(r.head.pre_skip) * rate / 48000, decoded);
    out.resize(decoded * ch);
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip * ch));
    // Damage was noted with the pre-skip counted in; this moves it to the numbering of the
    // returned frames, and damage inside the pre-skip to 0.
    if (damage->stretches)
        damage->first_at = damage->first_at > skip ? damage->first_at - skip : 0;
    return static_cast<int64_t>(decoded - skip);
}
