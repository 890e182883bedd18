// Choosing among allowed formats, and lists of them written as "a|b|c".
#include "formats.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

int tqfi_int_in_list(const int *list, unsigned n, int v)
{
    for (unsigned i = 0; i < n; i++)
        if (list[i] == v)
            return 1;
    return 0;
}

// Runs a knockout over the list: the first entry starts as the winner and meets each later one in
// turn. Both candidates are compared against src, not against each other alone, so the loss is
// measured from the source in every round. list[0] is read before the loop, so n must be at least
// 1.
int tqfi_best_pix_fmt(const int *list, unsigned n, int src)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(src);
    // A src without a descriptor counts as having no alpha.
    int has_alpha = d && (d->flags & TQ_PIX_FMT_FLAG_ALPHA);
    int best = list[0];
    for (unsigned i = 1; i < n; i++)
        best = tq_find_best_pix_fmt_of_2(best, list[i], src, has_alpha, nullptr);
    return best;
}

// Same sample type in the other layout first, then deeper types, then the first entry.
int tqfi_best_sample_fmt(const int *list, unsigned n, int src)
{
    // For a planar src this asks for the packed twin, and for a packed src the planar one.
    int twin = tq_get_alt_sample_fmt(src, !tq_sample_fmt_is_planar(src));
    if (tqfi_int_in_list(list, n, twin))
        return twin;
    // -1 stands for "nothing wide enough yet".
    int best = -1, src_bytes = tq_get_bytes_per_sample(src);
    for (unsigned i = 0; i < n; i++) {
        int b = tq_get_bytes_per_sample(list[i]);
        // Keeps the narrowest entry that is still as wide as src. With 2-byte samples and entries
        // of 1, 8 and 4 bytes, 1 is skipped, 8 is taken, then 4 replaces it. The strict comparison
        // lets the earlier of two equal widths stay.
        if (b >= src_bytes && (best < 0 || b < tq_get_bytes_per_sample(best)))
            best = list[i];
    }
    return best >= 0 ? best : list[0];
}

int tqfi_best_sample_rate(const int *list, unsigned n, int src)
{
    int best = list[0];
    for (unsigned i = 1; i < n; i++) {
        long d = labs((long)list[i] - src), bd = labs((long)best - src);
        // On equal distance the higher rate wins: for 46000, both 44000 and 48000 are 2000 away,
        // and 48000 is chosen whatever the list order.
        if (d < bd || (d == bd && list[i] > best))
            best = list[i];
    }
    return best;
}

unsigned tqfi_best_layout(const TQChannelLayout *list, unsigned n, const TQChannelLayout *src)
{
    // The equality pass must finish before channel counts are looked at, or an earlier entry with
    // the same count would hide an exact match further down.
    for (unsigned i = 0; i < n; i++)
        if (!tq_channel_layout_compare(&list[i], src))
            return i;
    for (unsigned i = 0; i < n; i++)
        if (list[i].nb_channels == src->nb_channels)
            return i;
    return 0;
}

int tqfi_parse_int_list(const char *text, int (*parse_one)(const char *), int **list, unsigned *n, void *log_ctx,
                      const char *what)
{
    *list = nullptr;
    *n = 0;
    std::string s(text ? text : "");
    size_t start = 0;
    // The bound is inclusive because start moves to end + 1: for "a|b" it goes 0, 2, 4, and 4 > 3
    // ends the loop. Empty text makes one pass with an empty item and yields an empty list with
    // result 0.
    while (start <= s.size()) {
        size_t end = s.find('|', start);
        if (end == std::string::npos)
            end = s.size();
        std::string item = s.substr(start, end - start);
        start = end + 1;
        // Skipping empty items makes "a||b" and "a|b|" valid.
        if (item.empty())
            continue;
        int v = parse_one(item.c_str());
        if (v < 0) {
            tq_log(log_ctx, LOG_LEVEL_ERROR, "Error parsing %s '%s'\n", what, item.c_str());
            tq_freep(list);
            *n = 0;
            return TQERROR(EINVAL);
        }
        // A failure here or in parse_one drops the values gathered so far, so the caller gets the
        // whole list or none of it.
        if (tq_realloc_array(list, *n + 1, sizeof(int)) < 0) {
            tq_freep(list);
            *n = 0;
            return TQERROR(ENOMEM);
        }
        (*list)[(*n)++] = v;
    }
    return 0;
}

void tqfi_free_layout_list(TQChannelLayout **list, unsigned *n)
{
    // Each layout is released before the array that holds it.
    for (unsigned i = 0; *list && i < *n; i++)
        tq_channel_layout_uninit(&(*list)[i]);
    tq_freep(list);
    *n = 0;
}

int tqfi_parse_layout_list(const char *text, TQChannelLayout **list, unsigned *n, void *log_ctx)
{
    *list = nullptr;
    *n = 0;
    std::string s(text ? text : "");
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find('|', start);
        if (end == std::string::npos)
            end = s.size();
        std::string item = s.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        TQChannelLayout cl{};
        if (tq_channel_layout_from_string(&cl, item.c_str()) < 0) {
            tq_log(log_ctx, LOG_LEVEL_ERROR, "Error parsing channel layout '%s'\n", item.c_str());
            tqfi_free_layout_list(list, n);
            return TQERROR(EINVAL);
        }
        if (tq_realloc_array(list, *n + 1, sizeof(TQChannelLayout)) < 0) {
            // cl is not in the list yet, so freeing the list would not reach it. Once stored by
            // the plain struct copy below, it belongs to the list and must not be released here.
            tq_channel_layout_uninit(&cl);
            tqfi_free_layout_list(list, n);
            return TQERROR(ENOMEM);
        }
        (*list)[(*n)++] = cl;
    }
    return 0;
}
