// WAV headers that announce more audio than the source holds: the mark of a cut file.
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio_decoder.h"

namespace {

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

std::string wav_cut_warning(const uint8_t *head, size_t head_size, uint64_t total)
{
    if (head_size < 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0)
        return "";
    // Chunks follow each other, padded to even sizes, until "data".
    uint64_t pos = 12;
    while (pos + 8 <= head_size) {
        uint32_t size = le32(head + pos + 4);
        if (memcmp(head + pos, "data", 4) == 0) {
            uint64_t available = total > pos + 8 ? total - (pos + 8) : 0;
            // 0 and 0xFFFFFFFF are what writers that cannot seek back leave: no size is known.
            if (size == 0 || size == 0xFFFFFFFFu || size <= available)
                return "";
            char buf[160];
            snprintf(buf, sizeof(buf),
                     "the WAV header announces %u bytes of audio, the file holds %llu: it was cut short", size,
                     static_cast<unsigned long long>(available));
            return buf;
        }
        pos += 8 + uint64_t(size) + (size & 1);
    }
    return "";
}

std::string wav_file_cut_warning(const char *path, uint64_t total)
{
    // The chunks before "data" (format, lists, padding) fit in this much in real files.
    std::vector<uint8_t> head(65536);
    FILE *f = fopen(path, "rb");
    if (!f)
        return "";
    size_t n = fread(head.data(), 1, head.size(), f);
    fclose(f);
    return wav_cut_warning(head.data(), n, total);
}
