// The catalogues of the libraries' registries: formats and devices, codecs, decoders and
// encoders, bitstream filters, protocols and filters. Each walks the registry, so every
// entry added to a library shows up here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"

#include "tqcodec/bsf.h"
#include "tqcodec/codec.h"
#include "tqcodec/codec_desc.h"
#include "tqfilter/tqfilter.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/mem.h"

namespace {

// The codec listings and the filter pad text share these letters, so they must agree with the
// legends printed above each table. A type outside the five cases, such as a negative unknown
// type, shows as '?', which keeps the columns aligned.
char media_type_letter(int type)
{
    switch (type) {
    case TQMEDIA_TYPE_VIDEO:
        return 'V';
    case TQMEDIA_TYPE_AUDIO:
        return 'A';
    case TQMEDIA_TYPE_DATA:
        return 'D';
    case TQMEDIA_TYPE_SUBTITLE:
        return 'S';
    case TQMEDIA_TYPE_ATTACHMENT:
        return 'T';
    default:
        return '?';
    }
}

// ---- formats and devices ----

enum FormatListMode { SHOW_BOTH, SHOW_MUXERS, SHOW_DEMUXERS };

// The range test relies on the device categories standing next to each other in the enum, from
// video output to the generic input. A format without a private class counts as no device.
bool is_device_class(const TQClass *cls)
{
    return cls && cls->category >= TQ_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT &&
           cls->category <= TQ_CLASS_CATEGORY_DEVICE_INPUT;
}

// Next entry in byte order after last_name, merged over muxers and demuxers.
struct FormatEntry {
    // A null name means the search found nothing, which is how show_formats knows that the listing
    // is complete.
    const char *name = nullptr;
    const char *long_name = nullptr;
    // A muxer sets encode and a demuxer sets decode, so a format that has both under one name ends
    // up as one entry with both flags.
    bool decode = false, encode = false, device = false;
};

// Each call scans the registries again for the smallest name that is still greater than last_name.
// No sorted copy is needed, and a name that occurs several times is returned once, because the
// next call only accepts strictly greater names.
FormatEntry next_format_after(const char *last_name, bool devices_only, FormatListMode mode)
{
    FormatEntry e;
    void *opaque = nullptr;
    // A mode that skips one registry also leaves its flag unset: the muxer listing never shows
    // 'D', even for a format that has a demuxer as well.
    if (mode != SHOW_DEMUXERS) {
        for (const TQOutputFormat *f; (f = tq_muxer_iterate(&opaque));) {
            bool dev = is_device_class(f->priv_class);
            if (devices_only && !dev)
                continue;
            if ((!e.name || std::strcmp(f->name, e.name) < 0) && std::strcmp(f->name, last_name) > 0)
                e = {f->name, f->long_name, false, true, dev};
        }
    }
    if (mode != SHOW_MUXERS) {
        // The muxer walk has used this cursor up, so it must go back to null before it can start
        // on the other registry.
        opaque = nullptr;
        for (const TQInputFormat *f; (f = tq_demuxer_iterate(&opaque));) {
            bool dev = is_device_class(f->priv_class);
            if (devices_only && !dev)
                continue;
            // A smaller demuxer name replaces the whole entry, which drops the encode flag of the
            // muxer found before. On an equal name the muxer's entry stays, including its long
            // name.
            if ((!e.name || std::strcmp(f->name, e.name) < 0) && std::strcmp(f->name, last_name) > 0)
                e = {f->name, f->long_name, false, false, dev};
            // This runs for the entry just stored as well as for one taken from a muxer, so decode
            // is set here in both cases. With a muxer and a demuxer both named "x", the entry ends
            // with decode and encode true.
            if (e.name && !std::strcmp(f->name, e.name)) {
                e.decode = true;
                e.device = e.device || dev;
            }
        }
    }
    return e;
}

// The device listing has two flag columns and the format listing three, so the header and the rows
// below must both drop the third column when devices_only is set.
int show_formats(bool devices_only, FormatListMode mode)
{
    std::printf("%s:\n D.%s = Demuxing supported\n .E%s = Muxing supported\n%s ---\n",
                devices_only ? "Devices" : "Formats", devices_only ? "" : ".", devices_only ? "" : ".",
                devices_only ? "" : " ..d = Is a device\n");
    // The comparison is strict, so only names that sort after "000" in byte order are listed.
    const char *last_name = "000";
    for (;;) {
        FormatEntry e = next_format_after(last_name, devices_only, mode);
        if (!e.name)
            break;
        std::printf(" %c%c%s %-15s %s\n", e.decode ? 'D' : ' ', e.encode ? 'E' : ' ',
                    devices_only ? "" : (e.device ? "d" : " "), e.name, e.long_name ? e.long_name : " ");
        // This keeps the pointer to the registry's own string, not to e, so it stays usable when e
        // goes out of scope. Moving on to this name is also what makes the loop end.
        last_name = e.name;
    }
    return 0;
}

// ---- codecs ----

int compare_descriptors(const void *a, const void *b)
{
    // qsort passes pointers to the array's elements, and the elements are pointers themselves,
    // hence the double indirection.
    const TQCodecDescriptor *da = *static_cast<const TQCodecDescriptor *const *>(a);
    const TQCodecDescriptor *db = *static_cast<const TQCodecDescriptor *const *>(b);
    if (da->type != db->type)
        return da->type < db->type ? -1 : 1;
    return std::strcmp(da->name, db->name);
}

// Every descriptor, sorted by media type then name; *out is tq_free'd by the caller.
int sorted_codec_descriptors(const TQCodecDescriptor ***out)
{
    // The first walk only counts, so that the array can be allocated in one piece. On failure a
    // negative error is returned and *out is left untouched, otherwise the number of entries.
    int count = 0;
    for (const TQCodecDescriptor *d = nullptr; (d = tqcodec_descriptor_next(d));)
        count++;
    // At least one slot is requested, so a null result means a failed allocation even when there
    // are no descriptors.
    const TQCodecDescriptor **descs =
        static_cast<const TQCodecDescriptor **>(tq_malloc_array(count ? count : 1, sizeof(*descs)));
    if (!descs)
        return TQERROR(ENOMEM);
    int i = 0;
    for (const TQCodecDescriptor *d = nullptr; i < count && (d = tqcodec_descriptor_next(d));)
        descs[i++] = d;
    std::qsort(descs, (size_t)i, sizeof(*descs), compare_descriptors);
    *out = descs;
    return i;
}

// The next decoder or encoder for id after *iter's position, in registry order.
const TQCodec *next_codec_for_id(TQCodecID id, void **iter, bool encoder)
{
    // The iterator belongs to the caller and must start as null. It stays just behind the returned
    // coder, so repeated calls give all coders of one id, and null ends the series.
    for (const TQCodec *c; (c = tq_codec_iterate(iter));)
        if (c->id == id && (encoder ? tq_codec_is_encoder(c) : tq_codec_is_decoder(c)))
            return c;
    return nullptr;
}

// " (decoders: a b)" when some coder of the id is named other than the descriptor.
void print_codec_names_if_renamed(const TQCodecDescriptor *desc, bool encoder)
{
    void *iter = nullptr;
    bool renamed = false;
    // The first pass stops at the first differing name. The second pass then lists all coders,
    // including one named like the descriptor: for codec "x" with decoders "x" and "x_hw" the text
    // is " (decoders: x x_hw)".
    for (const TQCodec *c; !renamed && (c = next_codec_for_id(desc->id, &iter, encoder));)
        renamed = std::strcmp(c->name, desc->name) != 0;
    if (!renamed)
        return;
    std::printf(" (%s:", encoder ? "encoders" : "decoders");
    // The first pass may have stopped midway, so the walk restarts to avoid losing the names
    // before that point.
    iter = nullptr;
    for (const TQCodec *c; (c = next_codec_for_id(desc->id, &iter, encoder));)
        std::printf(" %s", c->name);
    std::printf(")");
}

int show_codecs(void)
{
    const TQCodecDescriptor **descs = nullptr;
    int count = sorted_codec_descriptors(&descs);
    if (count < 0)
        return count;
    std::printf("Codecs:\n"
                " D..... = Decoding supported\n"
                " .E.... = Encoding supported\n"
                " ..V... = Video codec\n"
                " ..A... = Audio codec\n"
                " ..S... = Subtitle codec\n"
                " ..D... = Data codec\n"
                " ..T... = Attachment codec\n"
                " ...I.. = Intra frame-only codec\n"
                " ....L. = Lossy compression\n"
                " .....S = Lossless compression\n"
                " -------\n");
    for (int i = 0; i < count; i++) {
        const TQCodecDescriptor *d = descs[i];
        // The text is matched anywhere in the name, and only this listing leaves such entries out;
        // show_coders has no such test.
        if (std::strstr(d->name, "_deprecated"))
            continue;
        std::printf(" %c%c%c%c%c%c", tqcodec_find_decoder(d->id) ? 'D' : '.', tqcodec_find_encoder(d->id) ? 'E' : '.',
                    media_type_letter(d->type), (d->props & TQ_CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
                    (d->props & TQ_CODEC_PROP_LOSSY) ? 'L' : '.', (d->props & TQ_CODEC_PROP_LOSSLESS) ? 'S' : '.');
        std::printf(" %-20s %s", d->name, d->long_name ? d->long_name : "");
        print_codec_names_if_renamed(d, false);
        print_codec_names_if_renamed(d, true);
        std::printf("\n");
    }
    // Only the array is freed; the descriptors it points to belong to the library.
    tq_free(descs);
    return 0;
}

// Coders are grouped through the sorted descriptors, so they appear by media type and codec name,
// and in registry order within one codec. A coder whose id has no descriptor is not reached.
int show_coders(bool encoder)
{
    const TQCodecDescriptor **descs = nullptr;
    int count = sorted_codec_descriptors(&descs);
    if (count < 0)
        return count;
    std::printf("%s:\n"
                " V..... = Video\n"
                " A..... = Audio\n"
                " S..... = Subtitle\n"
                " .F.... = Frame-level multithreading\n"
                " ..S... = Slice-level multithreading\n"
                " ...X.. = Codec is experimental\n"
                " ....B. = Supports draw_horiz_band\n"
                " .....D = Supports direct rendering method 1\n"
                " ------\n",
                encoder ? "Encoders" : "Decoders");
    for (int i = 0; i < count; i++) {
        const TQCodecDescriptor *d = descs[i];
        void *iter = nullptr;
        for (const TQCodec *c; (c = next_codec_for_id(d->id, &iter, encoder));) {
            int caps = c->capabilities;
            std::printf(" %c%c%c%c%c%c", media_type_letter(d->type), (caps & TQ_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
                        (caps & TQ_CODEC_CAP_SLICE_THREADS) ? 'S' : '.', (caps & TQ_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
                        (caps & TQ_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.', (caps & TQ_CODEC_CAP_DR1) ? 'D' : '.');
            std::printf(" %-20s %s", c->name, c->long_name ? c->long_name : "");
            // The codec is named only where the coder's own name does not already tell it.
            if (std::strcmp(c->name, d->name))
                std::printf(" (codec %s)", d->name);
            std::printf("\n");
        }
    }
    tq_free(descs);
    return 0;
}

// ---- filters ----

// Input letters (at most 60), "->", output letters while the text stays under 60; a side
// without letters shows 'N' for dynamic pads, else '|'.
void filter_pad_text(const TQFilter *f, char *descr, size_t size)
{
    char *p = descr;
    for (int out = 0; out < 2; out++) {
        if (out) {
            *p++ = '-';
            *p++ = '>';
        }
        // The pads are read only below count, so a filter without pads on this side may have a
        // null array here.
        const TQFilterPad *pads = out ? f->outputs : f->inputs;
        int count = tqfilter_filter_pad_count(f, out);
        int j = 0;
        for (; j < count; j++) {
            // Four bytes are held back for "->", one output character and the terminator. With 64
            // bytes and 60 or more inputs, the letters fill 0 to 59, the arrow 60 and 61, the
            // output mark 62 and the terminator 63.
            if (p >= descr + size - 4)
                break;
            *p++ = media_type_letter(pads[j].type);
        }
        // j counts the letters written. Two audio inputs and no outputs give "AA->|", or "AA->N"
        // if the outputs are dynamic.
        if (!j)
            *p++ = (f->flags & (out ? TQFILTER_FLAG_DYNAMIC_OUTPUTS : TQFILTER_FLAG_DYNAMIC_INPUTS)) ? 'N' : '|';
    }
    *p = 0;
}

} // namespace

// The listing handlers ignore their three arguments, which are there for the common handler
// signature.
int list_formats(void *, const char *, const char *) { return show_formats(false, SHOW_BOTH); }
int list_muxers(void *, const char *, const char *) { return show_formats(false, SHOW_MUXERS); }
int list_demuxers(void *, const char *, const char *) { return show_formats(false, SHOW_DEMUXERS); }
int list_devices(void *, const char *, const char *) { return show_formats(true, SHOW_BOTH); }
int list_codecs(void *, const char *, const char *) { return show_codecs(); }
int list_decoders(void *, const char *, const char *) { return show_coders(false); }
int list_encoders(void *, const char *, const char *) { return show_coders(true); }

int list_bitstream_filters(void *, const char *, const char *)
{
    std::printf("Bitstream filters:\n");
    void *opaque = nullptr;
    for (const TQBitStreamFilter *bsf; (bsf = tq_bsf_iterate(&opaque));)
        std::printf("%s\n", bsf->name);
    std::printf("\n");
    return 0;
}

// The second argument of the enumeration selects the direction, 0 for input and 1 for output, and
// the cursor is reset between the two walks.
int list_protocols(void *, const char *, const char *)
{
    std::printf("Supported file protocols:\nInput:\n");
    void *opaque = nullptr;
    for (const char *name; (name = tqio_enum_protocols(&opaque, 0));)
        std::printf("  %s\n", name);
    std::printf("Output:\n");
    opaque = nullptr;
    for (const char *name; (name = tqio_enum_protocols(&opaque, 1));)
        std::printf("  %s\n", name);
    return 0;
}

int list_filters(void *, const char *, const char *)
{
    std::printf("Filters:\n"
                "  T.. = Timeline support\n"
                "  .S. = Slice threading\n"
                "  A = Audio input/output\n"
                "  V = Video input/output\n"
                "  N = Dynamic number and/or type of input/output\n"
                "  | = Source or sink filter\n"
                "  ------\n");
    void *opaque = nullptr;
    for (const TQFilter *f; (f = tq_filter_iterate(&opaque));) {
        char descr[64];
        filter_pad_text(f, descr, sizeof(descr));
        // The widths are minimums: a pad text longer than ten characters is printed whole and
        // pushes the description to the right.
        std::printf(" %c%c %-17s %-10s %s\n", (f->flags & (0x10000 | 0x20000)) ? 'T' : '.',
                    (f->flags & TQFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', f->name, descr,
                    f->description ? f->description : "");
    }
    return 0;
}
