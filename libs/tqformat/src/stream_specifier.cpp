// Stream specifiers: "v", "a:1", "p:5:a", "#0x100", "i:256", "m:key:value", "disp:default",
// "g:0", "g:#7", "u" and plain indexes, matched against a stream of a context.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "tqutil/error.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/tqstring.h"

namespace {

// Parses a specifier into a set of filters and decides whether one given stream of a context meets
// them. The public function parses first, then uses the designator to pick a candidate list: the
// whole context, a program, a group or just the stream itself. It walks that list in order and
// counts the streams that pass the filters, so an index in the specifier refers to that count. The
// result is 1 for a match, 0 for none and a negative error for a malformed specifier.
enum Designator { DES_NONE, DES_STREAM_ID, DES_PROGRAM, DES_GROUP_ID, DES_GROUP_INDEX };

// Filters that must all hold together. An idx or media_type of -1 and a disposition of 0 mean "not
// asked for". has_meta_val is separate from meta_val because "m:key:" asks for an empty value,
// while "m:key" only asks that the key exists.
struct Spec {
    int idx = -1;
    Designator des = DES_NONE;
    long long des_value = 0;
    int media_type = -1;
    bool no_attached_pic = false;
    bool usable_only = false;
    int disposition = 0;
    std::string meta_key;
    bool has_meta = false;
    bool has_meta_val = false;
    std::string meta_val;
};

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Base 0 lets strtoll accept hexadecimal and octal, so "0x100" reads as 256. *p moves past the
// number only on success.
int read_number(const char **p, long long *out)
{
    char *end = nullptr;
    // strtoll reports an out-of-range value through errno but leaves errno alone on success, so an
    // old value must be cleared first.
    errno = 0;
    long long v = std::strtoll(*p, &end, 0);
    if (end == *p || errno)
        return TQERROR(EINVAL);
    *out = v;
    *p = end;
    return 0;
}

// Allows one designator per specifier: "p:1:g:0" fails at its second one.
int set_designator(Spec *sp, Designator d, long long v)
{
    if (sp->des != DES_NONE)
        return TQERROR(EINVAL);
    sp->des = d;
    sp->des_value = v;
    return 0;
}

// Reads text up to an unescaped ':' (backslash escapes).
std::string read_token(const char **p)
{
    std::string out;
    const char *s = *p;
    while (*s && *s != ':') {
        // The character after a backslash is taken as it is, so "a\:b" yields "a:b". A lone
        // backslash at the end of the text is kept.
        if (*s == '\\' && s[1])
            s++;
        out += *s++;
    }
    *p = s;
    return out;
}

// Each pass of the loop consumes one element and the ':' after it. "a:1" sets the audio type,
// steps over the colon, then reads index 1 and stops.
int parse_spec(const char *text, Spec *sp)
{
    const char *p = text;
    while (*p) {
        long long v = 0;
        if (*p >= '0' && *p <= '9') {
            if (read_number(&p, &v) < 0)
                return TQERROR(EINVAL);
            sp->idx = (int)v;
            // An index ends the specifier; text after it is caught by the final check.
            break;
        }
        // The letter must stand alone: in "disp:default" the 'd' is followed by 'i', so it is not
        // taken for the data type.
        if (std::strchr("vasdtV", *p) && !is_alnum(p[1])) {
            if (sp->media_type >= 0)
                return TQERROR(EINVAL);
            switch (*p) {
            case 'v': sp->media_type = TQMEDIA_TYPE_VIDEO; break;
            case 'V': sp->media_type = TQMEDIA_TYPE_VIDEO; sp->no_attached_pic = true; break;
            case 'a': sp->media_type = TQMEDIA_TYPE_AUDIO; break;
            case 's': sp->media_type = TQMEDIA_TYPE_SUBTITLE; break;
            case 'd': sp->media_type = TQMEDIA_TYPE_DATA; break;
            default: sp->media_type = TQMEDIA_TYPE_ATTACHMENT; break;
            }
            p++;
        } else if (!std::strncmp(p, "g:", 2)) {
            p += 2;
            Designator d = DES_GROUP_INDEX;
            // "g:#7" and "g:i:7" name a group by its ID, "g:7" by its position in the context.
            if (*p == '#' || !std::strncmp(p, "i:", 2)) {
                p += *p == '#' ? 1 : 2;
                d = DES_GROUP_ID;
            }
            if (read_number(&p, &v) < 0 || set_designator(sp, d, v) < 0)
                return TQERROR(EINVAL);
        } else if (!std::strncmp(p, "p:", 2)) {
            p += 2;
            if (read_number(&p, &v) < 0 || set_designator(sp, DES_PROGRAM, v) < 0)
                return TQERROR(EINVAL);
        } else if (!std::strncmp(p, "disp:", 5)) {
            if (sp->disposition)
                return TQERROR(EINVAL);
            p += 5;
            // The span stops at ':' but includes '+', so several flag names can be joined and
            // another element can still follow.
            size_t len = std::strspn(p, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+");
            std::string names(p, len);
            p += len;
            const TQClass *cls = tq_stream_get_class();
            // No stream object is needed to translate the names: the address of the class pointer
            // stands in for one, and the flags go to a local variable.
            const TQOption *o = tq_opt_find(&cls, "disposition", nullptr, 0, TQ_OPT_SEARCH_FAKE_OBJ);
            int flags = 0;
            int ret = o ? tq_opt_eval_flags(&cls, o, names.c_str(), &flags) : TQERROR(ENOSYS);
            if (ret < 0)
                return ret;
            sp->disposition = flags;
        } else if (*p == '#' || !std::strncmp(p, "i:", 2)) {
            p += *p == '#' ? 1 : 2;
            if (read_number(&p, &v) < 0 || set_designator(sp, DES_STREAM_ID, v) < 0)
                return TQERROR(EINVAL);
            break;
        } else if (!std::strncmp(p, "m:", 2)) {
            p += 2;
            sp->has_meta = true;
            sp->meta_key = read_token(&p);
            if (*p == ':') {
                p++;
                sp->has_meta_val = true;
                sp->meta_val = read_token(&p);
            }
            // Metadata comes last. A ':' inside the key or value has to be escaped, or the text
            // left after it makes the specifier invalid.
            break;
        } else if (*p == 'u' && (!p[1] || p[1] == ':')) {
            sp->usable_only = true;
            p++;
            break;
        } else {
            break;
        }
        if (*p == ':')
            p++;
    }
    // Whatever the loop could not consume, such as an unknown letter, makes the whole specifier
    // invalid.
    return *p ? TQERROR(EINVAL) : 0;
}

// Applies every filter except the index and the designator, which depend on the list being walked
// and are left to the caller.
bool stream_passes(const Spec &sp, const TQStream *st)
{
    const TQCodecParameters *par = st->codecpar;
    if (sp.media_type >= 0) {
        if (par->codec_type != sp.media_type)
            return false;
        if (sp.no_attached_pic && (st->disposition & TQ_DISPOSITION_ATTACHED_PIC))
            return false;
    }
    if (sp.has_meta) {
        const TQDictionaryEntry *e = tq_dict_get(st->metadata, sp.meta_key.c_str(), nullptr, 0);
        if (!e || (sp.has_meta_val && sp.meta_val != e->value))
            return false;
    }
    if (sp.usable_only) {
        if (par->codec_type == TQMEDIA_TYPE_UNKNOWN)
            return false;
        if (par->codec_type == TQMEDIA_TYPE_VIDEO && (!par->width || !par->height || par->format < 0))
            return false;
        if (par->codec_type == TQMEDIA_TYPE_AUDIO &&
            (!par->sample_rate || !par->ch_layout.nb_channels || par->format < 0))
            return false;
    }
    // All the requested flags must be set; extra flags on the stream do no harm.
    if (sp.disposition && (st->disposition & sp.disposition) != sp.disposition)
        return false;
    return true;
}

} // namespace

int tqformat_match_stream_specifier(TQFormatContext *s, TQStream *st, const char *spec)
{
    if (!s || !st || !spec)
        return TQERROR(EINVAL);
    Spec sp;
    int ret = parse_spec(spec, &sp);
    if (ret < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid stream specifier: %s\n", spec);
        return ret;
    }
    TQStream *const *cand = nullptr;
    unsigned nb = 0;
    TQStream *self[1] = {st};
    switch (sp.des) {
    case DES_NONE:
        // Without an index the stream only has to pass the filters, so it is its own list. With
        // one, all streams are needed for counting.
        cand = sp.idx >= 0 ? s->streams : self;
        nb = sp.idx >= 0 ? s->nb_streams : 1;
        break;
    case DES_STREAM_ID:
        if (st->id != sp.des_value)
            return 0;
        cand = self;
        nb = 1;
        break;
    case DES_PROGRAM: {
        // The first program with the ID is used. It holds stream indexes rather than pointers, so
        // it has its own loop here.
        const TQProgram *prog = nullptr;
        for (unsigned i = 0; i < s->nb_programs && !prog; i++)
            if (s->programs[i] && s->programs[i]->id == sp.des_value)
                prog = s->programs[i];
        if (!prog)
            return 0;
        // Walk the program's streams in its own order.
        int passed = 0;
        for (unsigned i = 0; i < prog->nb_stream_indexes; i++) {
            TQStream *c = format_stream(s, (int)prog->stream_index[i]);
            if (!c)
                continue;
            bool ok = stream_passes(sp, c);
            // The count covers only the passing streams before this one. In a program listing
            // video, audio, audio, "p:5:a:1" matches the last: one audio stream passed before it.
            if (c == st)
                return ok && (sp.idx < 0 || sp.idx == passed);
            passed += ok;
        }
        return 0;
    }
    case DES_GROUP_ID:
    case DES_GROUP_INDEX: {
        const TQStreamGroup *g = nullptr;
        if (sp.des == DES_GROUP_INDEX) {
            // A group position outside the list matches nothing and is no error.
            if (sp.des_value >= 0 && sp.des_value < s->nb_stream_groups)
                g = s->stream_groups[sp.des_value];
        } else {
            for (unsigned i = 0; i < s->nb_stream_groups && !g; i++)
                if (s->stream_groups[i]->id == sp.des_value)
                    g = s->stream_groups[i];
        }
        if (!g)
            return 0;
        cand = g->streams;
        nb = g->nb_streams;
        break;
    }
    }
    int passed = 0;
    for (unsigned i = 0; i < nb; i++) {
        bool ok = stream_passes(sp, cand[i]);
        // With no filters each stream passes, so a plain "2" means the third stream of the list. A
        // stream that is not in the list falls through to 0.
        if (cand[i] == st)
            return ok && (sp.idx < 0 || sp.idx == passed);
        passed += ok;
    }
    return 0;
}
