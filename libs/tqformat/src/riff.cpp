#include "riff.h"

namespace {

const TQCodecTag wav_tags[] = {
    {TQ_CODEC_ID_PCM_S16LE, WAVE_FORMAT_PCM},     {TQ_CODEC_ID_PCM_U8, WAVE_FORMAT_PCM},
    {TQ_CODEC_ID_PCM_S24LE, WAVE_FORMAT_PCM},     {TQ_CODEC_ID_PCM_S32LE, WAVE_FORMAT_PCM},
    {TQ_CODEC_ID_PCM_S64LE, WAVE_FORMAT_PCM},     {TQ_CODEC_ID_PCM_F32LE, WAVE_FORMAT_IEEE_FLOAT},
    {TQ_CODEC_ID_PCM_F64LE, WAVE_FORMAT_IEEE_FLOAT}, {TQ_CODEC_ID_PCM_ALAW, WAVE_FORMAT_ALAW},
    {TQ_CODEC_ID_PCM_MULAW, WAVE_FORMAT_MULAW},   {TQ_CODEC_ID_NONE, 0},
};

} // namespace

const TQCodecTag *const wav_codec_tags[] = {wav_tags, nullptr};

const RiffInfoTag riff_info_tags[] = {
    {"INAM", "title"},   {"IART", "artist"},    {"IPRD", "album"},     {"ICMT", "comment"},
    {"ICOP", "copyright"}, {"ICRD", "date"},    {"IGNR", "genre"},     {"ISFT", "encoder"},
    {"ITRK", "track"},   {"IENG", "engineer"},  {"ILNG", "language"},  {"ISBJ", "subject"},
    {"IKEY", "keywords"}, {"ITCH", "encoded_by"},
};
const int riff_info_tag_count = sizeof(riff_info_tags) / sizeof(riff_info_tags[0]);

const uint8_t wav_subformat_guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
