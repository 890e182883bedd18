// The user data the ISO base media muxer writes: the item list (meta/ilst) of the file's
// tags and cover pictures, and Nero chapters (chpl).
#include <cstdlib>
#include <cstring>

#include "movenc.h"
#include "tqutil/mathematics.h"

namespace {

// Writes the udta box: chapters as a chpl list, then tags and pictures as meta/ilst.
// mov_write_udta decides which parts have content and calls write_chpl and write_meta, the latter
// passing each tag to this function and the pictures to write_covers. Boxes nest, so the value
// returned when one is opened is handed back to close it, innermost first.
void write_data_item(TQIOContext *pb, uint32_t tag, const char *value)
{
    int64_t item = mov_start_box_tag(pb, tag);
    int64_t data = mov_start_box(pb, "data");
    if (tag == mov_tag("trkn") || tag == mov_tag("disk")) {
        // "number/total" as two 16-bit numbers.
        char *rest = nullptr;
        long n = std::strtol(value, &rest, 10);
        // For "3/12" the first parse stops at the slash, giving n = 3 and total = 12; a plain "3"
        // leaves the total at 0, as does text with no leading number.
        long total = rest && *rest == '/' ? std::strtol(rest + 1, nullptr, 10) : 0;
        tqio_wb32(pb, 0);
        tqio_wb32(pb, 0);
        tqio_wb16(pb, 0);
        tqio_wb16(pb, (unsigned)(n & 0xFFFF));
        tqio_wb16(pb, (unsigned)(total & 0xFFFF));
        // The trkn payload is 8 bytes after the two leading words, while disk ends after the total
        // at 6.
        if (tag == mov_tag("trkn"))
            tqio_wb16(pb, 0);
    } else {
        tqio_wb32(pb, 1);  // UTF-8
        tqio_wb32(pb, 0);
        tqio_write(pb, reinterpret_cast<const uint8_t *>(value), (int)std::strlen(value));
    }
    mov_end_box(pb, data);
    mov_end_box(pb, item);
}

bool has_items(const TQDictionary *m)
{
    const TQDictionaryEntry *e = nullptr;
    while ((e = tq_dict_iterate(m, e)))
        if (mov_meta_tag_of(e->key))
            return true;
    return false;
}

bool has_covers(const MovMux *mov)
{
    for (const auto &c : mov->covers)
        if (!c.empty())
            return true;
    return false;
}

// One covr item with a data box per picture: type 13 is JPEG, 14 PNG.
void write_covers(TQFormatContext *s, const MovMux *mov, TQIOContext *pb)
{
    int64_t item = mov_start_box(pb, "covr");
    // Covers are indexed by stream number, so both bounds are checked; the stream's codec then
    // picks the type code.
    for (unsigned i = 0; i < s->nb_streams && i < mov->covers.size(); i++) {
        const std::vector<uint8_t> &c = mov->covers[i];
        if (c.empty())
            continue;
        int64_t data = mov_start_box(pb, "data");
        tqio_wb32(pb, s->streams[i]->codecpar->codec_id == TQ_CODEC_ID_PNG ? 14 : 13);
        tqio_wb32(pb, 0);
        tqio_write(pb, c.data(), (int)c.size());
        mov_end_box(pb, data);
    }
    mov_end_box(pb, item);
}

void write_meta(TQFormatContext *s, const MovMux *mov, TQIOContext *pb)
{
    int64_t meta = mov_start_box(pb, "meta");
    mov_start_full_box(pb, 0, 0);
    // The mdir handler marks this meta box as holding an iTunes-style item list; the final zero
    // byte is an empty handler name.
    int64_t hdlr = mov_start_box(pb, "hdlr");
    mov_start_full_box(pb, 0, 0);
    tqio_wb32(pb, 0);
    tqio_wb32(pb, mov_tag("mdir"));
    tqio_wb32(pb, mov_tag("appl"));
    tqio_wb32(pb, 0), tqio_wb32(pb, 0);
    tqio_w8(pb, 0);
    mov_end_box(pb, hdlr);
    int64_t ilst = mov_start_box(pb, "ilst");
    const TQDictionaryEntry *e = nullptr;
    uint32_t written[64];
    int nb_written = 0;
    while ((e = tq_dict_iterate(s->metadata, e))) {
        uint32_t tag = mov_meta_tag_of(e->key);
        // Empty values are skipped before the tag is recorded, so a later key with the same tag
        // can still supply one.
        if (!tag || !e->value[0])
            continue;
        bool dup = false;
        for (int i = 0; i < nb_written; i++)
            dup |= written[i] == tag;
        // Different keys may map to one tag: the first non-empty value wins, and the array's size
        // limits the list to 64 items.
        if (dup || nb_written == 64)
            continue;
        written[nb_written++] = tag;
        write_data_item(pb, tag, e->value);
    }
    if (has_covers(mov))
        write_covers(s, mov, pb);
    mov_end_box(pb, ilst);
    mov_end_box(pb, meta);
}

void write_chpl(TQFormatContext *s, TQIOContext *pb)
{
    // The count is stored in one byte, so 300 chapters would be cut to the first 255.
    unsigned n = s->nb_chapters < 255 ? s->nb_chapters : 255;
    int64_t box = mov_start_box(pb, "chpl");
    mov_start_full_box(pb, 1, 0);
    tqio_wb32(pb, 0);
    tqio_w8(pb, (int)n);
    for (unsigned i = 0; i < n; i++) {
        const TQChapter *c = s->chapters[i];
        // Start times are in units of 100 ns: 1.5 s becomes 15000000.
        tqio_wb64(pb, (uint64_t)tq_rescale_q(c->start, c->time_base, TQRational{1, 10000000}));
        const TQDictionaryEntry *t = tq_dict_get(c->metadata, "title", nullptr, 0);
        const char *title = t ? t->value : "";
        size_t len = std::strlen(title);
        // The title's length is also a single byte; a chapter without a title gets length 0.
        if (len > 255)
            len = 255;
        tqio_w8(pb, (int)len);
        tqio_write(pb, reinterpret_cast<const uint8_t *>(title), (int)len);
    }
    mov_end_box(pb, box);
}

} // namespace

void mov_write_udta(TQFormatContext *s, MovMux *mov, TQIOContext *pb)
{
    bool items = has_items(s->metadata) || has_covers(mov);
    // Returning before the box is opened keeps an empty udta out of the file.
    if (!items && !s->nb_chapters)
        return;
    int64_t udta = mov_start_box(pb, "udta");
    if (s->nb_chapters)
        write_chpl(s, pb);
    if (items)
        write_meta(s, mov, pb);
    mov_end_box(pb, udta);
}
