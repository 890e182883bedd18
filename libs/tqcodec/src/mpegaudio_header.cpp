// MPEG audio frame headers.
#include "tqcodec/mpegaudio_header.h"

// Decodes a four-byte MPEG audio header into stream properties and the frame length, refusing a
// missing sync pattern and reserved or free-format codes before any table is indexed. The caller
// must supply four readable bytes; info is untouched on those early refusals.
bool mpa_read_header(const uint8_t *h, MpaFrameInfo *info)
{
    if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0)
        return false;
    int version = (h[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
    int layer = 4 - ((h[1] >> 1) & 3);
    int bitrate_index = h[2] >> 4, rate_index = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    if (version == 1 || layer == 4 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return false;
    static const int rates[3] = {44100, 48000, 32000};
    static const int kbps[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    };
    const bool lsf = version != 3;
    info->version = version == 3 ? 1 : version == 2 ? 2 : 25;
    info->layer = layer;
    // The table holds MPEG-1 rates; versions 2 and 2.5 halve and quarter them, so 44100 becomes
    // 22050 or 11025.
    info->sample_rate = rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    info->bit_rate = kbps[lsf][layer - 1][bitrate_index] * 1000;
    info->channels = (h[3] >> 6) == 3 ? 1 : 2;
    if (layer == 1) {
        info->samples = 384;
        info->frame_size = (12 * info->bit_rate / info->sample_rate + padding) * 4;
    } else {
        info->samples = layer == 3 && lsf ? 576 : 1152;
        int factor = layer == 3 && lsf ? 72 : 144;
        // At 128 kbit/s and 44100 Hz, MPEG-1 Layer III gives 144 * 128000 / 44100 = 417 bytes, or
        // 418 with padding.
        info->frame_size = factor * info->bit_rate / info->sample_rate + padding;
    }
    return info->frame_size >= 4;
}
