#include "audio_ogg_check.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The first page of an Ogg Vorbis stream holds the identification header, which starts
// with packet type 1 and "vorbis" right after the page's segment table.
bool starts_ogg_vorbis(const uint8_t *data, size_t size)
{
    static const char id[] = "\x01vorbis";
    if (size < 28 || std::memcmp(data, "OggS", 4) != 0)
        return false;
    size_t body = 27 + size_t(data[26]);
    return size >= body + 7 && std::memcmp(data + body, id, 7) == 0;
}

struct HeaderCheck {
    ogg_sync_state sync;
    ogg_stream_state stream;
    vorbis_info info;
    vorbis_comment comment;
    bool stream_open = false;
    int headers = 0;
    bool failed = false;

    HeaderCheck()
    {
        ogg_sync_init(&sync);
        vorbis_info_init(&info);
        vorbis_comment_init(&comment);
    }
    ~HeaderCheck()
    {
        vorbis_comment_clear(&comment);
        vorbis_info_clear(&info);
        if (stream_open)
            ogg_stream_clear(&stream);
        ogg_sync_clear(&sync);
    }
    HeaderCheck(const HeaderCheck &) = delete;
    HeaderCheck &operator=(const HeaderCheck &) = delete;

    void take_packets()
    {
        ogg_packet packet;
        while (headers < 3 && !failed) {
            int r = ogg_stream_packetout(&stream, &packet);
            if (r == 0)
                return;
            if (r < 0 || vorbis_synthesis_headerin(&info, &comment, &packet) < 0)
                failed = true;
            else
                headers++;
        }
    }

    void take_page(ogg_page *page)
    {
        if (!stream_open) {
            ogg_stream_init(&stream, ogg_page_serialno(page));
            stream_open = true;
        }
        if (ogg_page_serialno(page) != stream.serialno)
            return;  // another logical stream of a multiplexed file
        if (ogg_stream_pagein(&stream, page) < 0)
            failed = true;
        else
            take_packets();
    }
};

} // namespace

bool ogg_vorbis_headers_sound(const uint8_t *data, size_t size, bool complete)
{
    if (!starts_ogg_vorbis(data, size))
        return true;
    HeaderCheck check;
    char *buffer = ogg_sync_buffer(&check.sync, long(size));
    if (!buffer)
        return false;
    std::memcpy(buffer, data, size);
    ogg_sync_wrote(&check.sync, long(size));
    ogg_page page;
    int r;
    // A damaged page fails its checksum and is skipped (-1), which leaves a hole the
    // header packets cannot be read across.
    while (check.headers < 3 && !check.failed && (r = ogg_sync_pageout(&check.sync, &page)) != 0)
        if (r > 0)
            check.take_page(&page);
    if (check.failed)
        return false;
    return check.headers == 3 || !complete;
}

bool ogg_vorbis_file_headers_sound(const std::string &path)
{
    // Headers with large comments (cover pictures) still fit; past this the reader decides.
    constexpr size_t max_prefix = 16u << 20;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return true;  // the reader reports why it cannot open the file
    std::vector<uint8_t> prefix(max_prefix);
    size_t n = std::fread(prefix.data(), 1, prefix.size(), f);
    bool complete = n < prefix.size() && std::feof(f);
    std::fclose(f);
    return ogg_vorbis_headers_sound(prefix.data(), n, complete);
}
