// Metadata of the ISO base media demuxer: the item list (meta/ilst, with QuickTime keys),
// QuickTime user-data texts, Nero chapters (chpl) and chapter text tracks.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cover_art.h"
#include "mov_dec.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"

namespace {

// Gathers tags, cover pictures and chapters. mov_read_udta walks the user data and hands a nested
// meta box to mov_read_meta, which collects key names for the item list that refers to them by
// number. Texts go straight into the dictionary, while pictures and Nero chapters wait in MovDemux
// for mov_add_covers and mov_read_chapters. The latter needs the sample index and edit offsets,
// because it reads titles out of samples. The box loops seek to each box's end, so a reader may
// stop early without upsetting the next one.
constexpr int64_t kMaxItem = 1 << 20;      // larger text items are skipped
constexpr int64_t kMaxCover = 64 << 20;    // as are larger pictures

// The size check comes before the allocation, so a huge declared length costs nothing. False also
// covers a short read, after which out may hold partial data and must not be used.
bool read_bytes(TQIOContext *pb, int64_t len, std::string *out)
{
    if (len < 0 || len > kMaxItem)
        return false;
    out->assign((size_t)len, '\0');
    return tqio_read(pb, reinterpret_cast<uint8_t *>(out->data()), (int)len) == (int)len;
}

// The text of one data box, or false when it holds something else (pictures, binary).
bool data_box_text(TQIOContext *pb, const MovBox &data, uint32_t item, std::string *text)
{
    // The low 24 bits are the data type; the four bytes after it are the locale, which is ignored.
    uint32_t type = tqio_rb32(pb) & 0xFFFFFF;
    tqio_skip(pb, 4);
    std::string raw;
    if (!read_bytes(pb, data.end - tqio_tell(pb), &raw))
        return false;
    // Track and disc numbers are binary whatever type the box declares: two unused bytes, the
    // number, the total. 00 00 00 03 00 0C becomes "3/12", and a total of 0 gives just "3".
    if (item == mov_tag("trkn") || item == mov_tag("disk")) {
        if (raw.size() < 6)
            return false;
        unsigned n = (uint8_t)raw[2] << 8 | (uint8_t)raw[3], total = (uint8_t)raw[4] << 8 | (uint8_t)raw[5];
        char buf[32];
        if (total)
            std::snprintf(buf, sizeof buf, "%u/%u", n, total);
        else
            std::snprintf(buf, sizeof buf, "%u", n);
        *text = buf;
        return true;
    }
    // Going through c_str() ends the text at its first NUL byte.
    if (type == 1) {  // UTF-8
        *text = raw.c_str();
        return true;
    }
    if (type == 21 && !raw.empty() && raw.size() <= 8) {  // big-endian signed integer
        // The first byte is sign-extended and the rest are shifted in behind it: FF FE starts at
        // -1 and becomes -256 | 254 = -2, while 01 2C gives 300.
        int64_t v = (int8_t)raw[0];
        for (size_t i = 1; i < raw.size(); i++)
            v = v << 8 | (uint8_t)raw[i];
        *text = std::to_string(v);
        return true;
    }
    return false;
}

// A covr data box: type, locale, then the picture.
void read_cover(MovDemux *mov, TQIOContext *pb, const MovBox &data)
{
    uint32_t type = tqio_rb32(pb) & 0xFFFFFF;
    tqio_skip(pb, 4);
    int64_t len = data.end - tqio_tell(pb);
    // Checked before allocating; an empty or oversized picture is skipped without failing the
    // file.
    if (len <= 0 || len > kMaxCover)
        return;
    std::vector<uint8_t> bytes((size_t)len);
    if (tqio_read(pb, bytes.data(), (int)len) == (int)len)
        mov->covers.emplace_back(type, std::move(bytes));
}

// One child of ilst: its data boxes (and the mean/name boxes of a free-form item).
void read_ilst_item(MovDemux *mov, TQIOContext *pb, const MovBox &item, const std::vector<std::string> &keys,
                    TQDictionary **dict)
{
    // The name has three sources: a free-form item waits for its name box, a small number is a
    // 1-based index into keys (type 1 is keys[0]), and other types are looked up as four-character
    // codes. An item left without a name stores no text.
    std::string name;
    if (item.type == mov_tag("----"))
        name.clear();
    else if (item.type >= 1 && item.type <= keys.size())
        name = keys[item.type - 1];
    else if (const char *k = mov_meta_key_of(item.type))
        name = k;
    while (tqio_tell(pb) + 8 <= item.end) {
        MovBox c;
        if (mov_read_box_header(pb, item.end, &c) < 0)
            return;
        // The name box has to precede the data box, because data is stored under the name known at
        // that moment. Other children, such as mean, are stepped over.
        if (c.type == mov_tag("name")) {
            tqio_skip(pb, 4);
            read_bytes(pb, c.end - tqio_tell(pb), &name);
            name = name.c_str();
        } else if (c.type == mov_tag("data") && item.type == mov_tag("covr")) {
            read_cover(mov, pb, c);
        } else if (c.type == mov_tag("data")) {
            std::string text;
            if (!name.empty() && data_box_text(pb, c, item.type, &text) && !text.empty())
                tq_dict_set(dict, name.c_str(), text.c_str(), 0);
        }
        tqio_seek(pb, c.end, SEEK_SET);
    }
}

// Items refer to keys by position, so order must be kept. A bad entry ends the reading rather than
// being skipped, which would shift the numbers of the keys after it.
void read_keys(TQIOContext *pb, const MovBox &b, std::vector<std::string> *keys)
{
    tqio_skip(pb, 4);
    uint32_t n = tqio_rb32(pb);
    for (uint32_t i = 0; i < n && tqio_tell(pb) + 8 <= b.end; i++) {
        // The size includes its own 4 bytes and the 4-byte namespace, so 24 means a 16-byte key.
        // Below 8 the subtraction would wrap around.
        uint32_t size = tqio_rb32(pb);
        tqio_skip(pb, 4);
        std::string key;
        if (size < 8 || !read_bytes(pb, size - 8, &key))
            return;
        keys->push_back(key.c_str());
    }
}

// QuickTime user data: a counted string with a language before it.
void read_udta_text(TQIOContext *pb, const MovBox &b, const char *key, TQDictionary **dict)
{
    // Reads the first string of the box; versions in further languages are left unread.
    unsigned len = tqio_rb16(pb);
    tqio_skip(pb, 2);
    std::string text;
    if (len && len <= b.end - tqio_tell(pb) && read_bytes(pb, len, &text))
        tq_dict_set(dict, key, text.c_str(), 0);
}

void read_chpl(MovDemux *mov, TQIOContext *pb, const MovBox &b)
{
    int version = tqio_r8(pb);
    tqio_skip(pb, 3);
    // A nonzero version has four more bytes before the chapter count.
    if (version)
        tqio_skip(pb, 4);
    int n = tqio_r8(pb);
    // An entry takes at least 9 bytes: an 8-byte start time and a title length byte.
    for (int i = 0; i < n && tqio_tell(pb) + 9 <= b.end; i++) {
        int64_t start = (int64_t)tqio_rb64(pb);
        int len = tqio_r8(pb);
        std::string title;
        if (!read_bytes(pb, len, &title))
            return;
        mov->nero_chapters.emplace_back(start, title);
    }
}

} // namespace

int mov_read_meta(TQFormatContext *s, MovDemux *mov, const MovBox &meta, TQDictionary **dict)
{
    TQIOContext *pb = s->pb;
    // The ISO box has version and flags before its children; the QuickTime one does not.
    uint32_t probe[2] = {tqio_rb32(pb), tqio_rb32(pb)};
    // In the QuickTime form the second word is already the type of the first child, hdlr, so
    // children start at the body. Otherwise the first word was version and flags, and they start 4
    // bytes later.
    tqio_seek(pb, meta.body + (probe[1] == mov_tag("hdlr") ? 0 : 4), SEEK_SET);
    std::vector<std::string> keys;
    while (tqio_tell(pb) + 8 <= meta.end) {
        MovBox b;
        // A damaged header ends the walk, keeping the tags found so far. Exceeding the box budget,
        // shared with the rest of the demuxer, is an error instead.
        if (mov_read_box_header(pb, meta.end, &b) < 0)
            break;
        if (++mov->boxes_read > MOV_MAX_BOXES)
            return ERRTAG_INVALID_DATA;
        // The names must be read before the ilst box, whose numbered items cannot be resolved
        // without them.
        if (b.type == mov_tag("keys")) {
            read_keys(pb, b, &keys);
        } else if (b.type == mov_tag("ilst")) {
            while (tqio_tell(pb) + 8 <= b.end) {
                MovBox item;
                if (mov_read_box_header(pb, b.end, &item) < 0)
                    break;
                read_ilst_item(mov, pb, item, keys, dict);
                tqio_seek(pb, item.end, SEEK_SET);
            }
        }
        tqio_seek(pb, b.end, SEEK_SET);
    }
    return 0;
}

int mov_add_covers(TQFormatContext *s, MovDemux *mov)
{
    for (const auto &[type, bytes] : mov->covers) {
        CoverInfo info;
        info.codec = type == 13 ? TQ_CODEC_ID_MJPEG : type == 14 ? TQ_CODEC_ID_PNG : TQ_CODEC_ID_NONE;
        int ret = cover_add_stream(s, bytes.data(), bytes.size(), info);
        if (ret < 0)
            return ret;
    }
    // Emptied after success, so a second call adds no duplicate streams.
    mov->covers.clear();
    return 0;
}

int mov_read_udta(TQFormatContext *s, MovDemux *mov, const MovBox &udta, TQDictionary **dict)
{
    TQIOContext *pb = s->pb;
    while (tqio_tell(pb) + 8 <= udta.end) {
        MovBox b;
        if (mov_read_box_header(pb, udta.end, &b) < 0)
            break;
        if (++mov->boxes_read > MOV_MAX_BOXES)
            return ERRTAG_INVALID_DATA;
        int ret = 0;
        if (b.type == mov_tag("meta")) {
            ret = mov_read_meta(s, mov, b, dict);
        } else if (b.type == mov_tag("chpl")) {
            read_chpl(mov, pb, b);
        } else if (const char *key = mov_meta_key_of(b.type)) {
            // Types starting with the byte 0xA9 hold counted text; four bytes is the minimum for
            // its length and language. Other known types are stepped over.
            if ((b.type >> 24) == 0xA9 && b.end - b.body >= 4)
                read_udta_text(pb, b, key, dict);
        }
        if (ret < 0)
            return ret;
        tqio_seek(pb, b.end, SEEK_SET);
    }
    return 0;
}

void mov_set_creation_time(TQDictionary **dict, uint64_t time)
{
    // Dates before 1970 are dropped along with 0, since the unsigned subtraction below would wrap.
    if (!time || time < (uint64_t)MOV_EPOCH_OFFSET)
        return;
    time_t secs = (time_t)(time - MOV_EPOCH_OFFSET);
    struct tm tmv;
    char buf[64];
    if (!gmtime_r(&secs, &tmv))
        return;
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
    // The source counts whole seconds, so the fraction is a constant; the Z is right because
    // gmtime_r yields UTC.
    std::snprintf(buf + n, sizeof buf - n, ".000000Z");
    tq_dict_set(dict, "creation_time", buf, 0);
}

namespace {

// Chapter titles from a text track: each sample is a 16-bit length and the title.
bool read_chapter_track(TQFormatContext *s, MovDemux *mov, MovTrack *text)
{
    TQIOContext *pb = s->pb;
    TQStream *st = s->streams[text->stream_index];
    bool any = false;
    for (size_t i = 0; i < text->samples.size(); i++) {
        const MovSample &smp = text->samples[i];
        if (smp.size < 2 || tqio_seek(pb, smp.pos, SEEK_SET) < 0)
            continue;
        // The title may be shorter than the sample: with size 12 and length 5, the last 5 bytes
        // are ignored. A length beyond the sample skips that chapter.
        unsigned len = tqio_rb16(pb);
        std::string title;
        if (len > smp.size - 2 || !read_bytes(pb, len, &title))
            continue;
        // Presentation time with the edit-list offset applied, in the text stream's own time base,
        // so no rescaling is needed.
        int64_t start = smp.dts + smp.cts + text->time_offset;
        int64_t end = start + smp.duration;
        // The sample index is the chapter id, so skipped samples leave gaps. On failure the result
        // still tells whether chapters were added, which keeps the caller from adding the Nero
        // list on top.
        if (!tq_new_chapter(s, (int64_t)i, st->time_base, start, end, title.c_str()))
            return any;
        any = true;
    }
    (void)mov;
    return any;
}

} // namespace

void mov_read_chapters(TQFormatContext *s, MovDemux *mov)
{
    // Text tracks take precedence: the first one that yields a chapter ends the search, and the
    // Nero list is used when none does. A track naming itself as its chapter track is ignored.
    for (MovTrack &t : mov->tracks) {
        if (!t.chapter_track)
            continue;
        for (MovTrack &text : mov->tracks)
            if (text.id == t.chapter_track && &text != &t && read_chapter_track(s, mov, &text))
                return;
    }
    // The movie duration in the 100 ns units of the Nero list: 90000 at a time scale of 600 is 150
    // s, or 1500000000.
    int64_t movie_end = tq_rescale(mov->movie_duration, 10000000, mov->movie_timescale);
    for (size_t i = 0; i < mov->nero_chapters.size(); i++) {
        int64_t start = mov->nero_chapters[i].first;
        // Nero chapters store no end, so each runs to the start of the next and the last to the
        // end of the movie. If the next start is earlier, the end is raised to start, giving an
        // empty chapter instead of a negative one.
        int64_t end = i + 1 < mov->nero_chapters.size() ? mov->nero_chapters[i + 1].first : movie_end;
        if (end < start)
            end = start;
        if (!tq_new_chapter(s, (int64_t)i, TQRational{1, 10000000}, start, end,
                            mov->nero_chapters[i].second.c_str()))
            return;
    }
}
