// Channel layouts: parsing, describing, comparing and channel lookups.
#include "tqutil/channel_layout.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tqutil/common.h"
#include "tqutil/mem.h"

namespace {

// Text for one channel number. A null name marks a number that has no name of its own; the lookups
// below test it before they touch either string, so both members must be filled in together.
struct ChannelName {
    const char *name;
    const char *description;
};

// Indexed by channel number; unnamed numbers are "USR%d".
constexpr ChannelName channel_names[64] = {
    [TQ_CHAN_FRONT_LEFT] = {"FL", "front left"},
    [TQ_CHAN_FRONT_RIGHT] = {"FR", "front right"},
    [TQ_CHAN_FRONT_CENTER] = {"FC", "front center"},
    [TQ_CHAN_LOW_FREQUENCY] = {"LFE", "low frequency"},
    [TQ_CHAN_BACK_LEFT] = {"BL", "back left"},
    [TQ_CHAN_BACK_RIGHT] = {"BR", "back right"},
    [TQ_CHAN_FRONT_LEFT_OF_CENTER] = {"FLC", "front left-of-center"},
    [TQ_CHAN_FRONT_RIGHT_OF_CENTER] = {"FRC", "front right-of-center"},
    [TQ_CHAN_BACK_CENTER] = {"BC", "back center"},
    [TQ_CHAN_SIDE_LEFT] = {"SL", "side left"},
    [TQ_CHAN_SIDE_RIGHT] = {"SR", "side right"},
    [TQ_CHAN_TOP_CENTER] = {"TC", "top center"},
    [TQ_CHAN_TOP_FRONT_LEFT] = {"TFL", "top front left"},
    [TQ_CHAN_TOP_FRONT_CENTER] = {"TFC", "top front center"},
    [TQ_CHAN_TOP_FRONT_RIGHT] = {"TFR", "top front right"},
    [TQ_CHAN_TOP_BACK_LEFT] = {"TBL", "top back left"},
    [TQ_CHAN_TOP_BACK_CENTER] = {"TBC", "top back center"},
    [TQ_CHAN_TOP_BACK_RIGHT] = {"TBR", "top back right"},
    [18] = {}, [19] = {}, [20] = {}, [21] = {}, [22] = {}, [23] = {}, [24] = {}, [25] = {}, [26] = {},
    [27] = {}, [28] = {},
    [TQ_CHAN_STEREO_LEFT] = {"DL", "downmix left"},
    [TQ_CHAN_STEREO_RIGHT] = {"DR", "downmix right"},
    [TQ_CHAN_WIDE_LEFT] = {"WL", "wide left"},
    [TQ_CHAN_WIDE_RIGHT] = {"WR", "wide right"},
    [TQ_CHAN_SURROUND_DIRECT_LEFT] = {"SDL", "surround direct left"},
    [TQ_CHAN_SURROUND_DIRECT_RIGHT] = {"SDR", "surround direct right"},
    [TQ_CHAN_LOW_FREQUENCY_2] = {"LFE2", "low frequency 2"},
    [TQ_CHAN_TOP_SIDE_LEFT] = {"TSL", "top side left"},
    [TQ_CHAN_TOP_SIDE_RIGHT] = {"TSR", "top side right"},
    [TQ_CHAN_BOTTOM_FRONT_CENTER] = {"BFC", "bottom front center"},
    [TQ_CHAN_BOTTOM_FRONT_LEFT] = {"BFL", "bottom front left"},
    [TQ_CHAN_BOTTOM_FRONT_RIGHT] = {"BFR", "bottom front right"},
    [TQ_CHAN_SIDE_SURROUND_LEFT] = {"SSL", "side surround left"},
    [TQ_CHAN_SIDE_SURROUND_RIGHT] = {"SSR", "side surround right"},
    [TQ_CHAN_TOP_SURROUND_LEFT] = {"TTL", "top surround left"},
    [TQ_CHAN_TOP_SURROUND_RIGHT] = {"TTR", "top surround right"},
    [45] = {}, [46] = {}, [47] = {}, [48] = {}, [49] = {}, [50] = {}, [51] = {}, [52] = {}, [53] = {},
    [54] = {}, [55] = {}, [56] = {}, [57] = {}, [58] = {}, [59] = {}, [60] = {},
    [TQ_CHAN_BINAURAL_LEFT] = {"BIL", "binaural left"},
    [TQ_CHAN_BINAURAL_RIGHT] = {"BIR", "binaural right"},
    [63] = {},
};

// A native layout owns no memory, so a plain assignment from the table gives the caller a complete
// layout of its own.
struct StandardLayout {
    const char *name;
    TQChannelLayout layout;
};

// nb must equal the number of bits set in mask, because tq_channel_layout_check rejects a native
// layout where the two differ, and describing or comparing runs that check first.
#define STD(name, nb, mask) {name, TQ_CHANNEL_LAYOUT_MASK(nb, mask)}
// Both searches return the first match, so if two rows shared a mask the earlier one would supply
// the printed name. tq_channel_layout_standard hands the rows out in this same order.
const StandardLayout standard_layouts[] = {
    STD("mono", 1, TQ_CH_LAYOUT_MONO),
    STD("stereo", 2, TQ_CH_LAYOUT_STEREO),
    STD("2.1", 3, TQ_CH_LAYOUT_2POINT1),
    STD("3.0", 3, TQ_CH_LAYOUT_SURROUND),
    STD("3.0(back)", 3, TQ_CH_LAYOUT_2_1),
    STD("4.0", 4, TQ_CH_LAYOUT_4POINT0),
    STD("quad", 4, TQ_CH_LAYOUT_QUAD),
    STD("quad(side)", 4, TQ_CH_LAYOUT_2_2),
    STD("3.1", 4, TQ_CH_LAYOUT_3POINT1),
    STD("5.0", 5, TQ_CH_LAYOUT_5POINT0_BACK),
    STD("5.0(side)", 5, TQ_CH_LAYOUT_5POINT0),
    STD("4.1", 5, TQ_CH_LAYOUT_4POINT1),
    STD("5.1", 6, TQ_CH_LAYOUT_5POINT1_BACK),
    STD("5.1(side)", 6, TQ_CH_LAYOUT_5POINT1),
    STD("6.0", 6, TQ_CH_LAYOUT_6POINT0),
    STD("6.0(front)", 6, TQ_CH_LAYOUT_6POINT0_FRONT),
    STD("3.1.2", 6, TQ_CH_LAYOUT_3POINT1POINT2),
    STD("hexagonal", 6, TQ_CH_LAYOUT_HEXAGONAL),
    STD("6.1", 7, TQ_CH_LAYOUT_6POINT1),
    STD("6.1(back)", 7, TQ_CH_LAYOUT_6POINT1_BACK),
    STD("6.1(front)", 7, TQ_CH_LAYOUT_6POINT1_FRONT),
    STD("7.0", 7, TQ_CH_LAYOUT_7POINT0),
    STD("7.0(front)", 7, TQ_CH_LAYOUT_7POINT0_FRONT),
    STD("7.1", 8, TQ_CH_LAYOUT_7POINT1),
    STD("7.1(wide)", 8, TQ_CH_LAYOUT_7POINT1_WIDE_BACK),
    STD("7.1(wide-side)", 8, TQ_CH_LAYOUT_7POINT1_WIDE),
    STD("5.1.2", 8, TQ_CH_LAYOUT_5POINT1POINT2_BACK),
    STD("octagonal", 8, TQ_CH_LAYOUT_OCTAGONAL),
    STD("cube", 8, TQ_CH_LAYOUT_CUBE),
    STD("5.1.4", 10, TQ_CH_LAYOUT_5POINT1POINT4_BACK),
    STD("7.1.2", 10, TQ_CH_LAYOUT_7POINT1POINT2),
    STD("7.1.4", 12, TQ_CH_LAYOUT_7POINT1POINT4_BACK),
    STD("7.2.3", 12, TQ_CH_LAYOUT_7POINT2POINT3),
    STD("9.1.4", 14, TQ_CH_LAYOUT_9POINT1POINT4_BACK),
    STD("hexadecagonal", 16, TQ_CH_LAYOUT_HEXADECAGONAL),
    STD("binaural", 2, TQ_CH_LAYOUT_BINAURAL),
    STD("downmix", 2, TQ_CH_LAYOUT_STEREO_DOWNMIX),
    STD("22.2", 24, TQ_CH_LAYOUT_22POINT2),
};
#undef STD

// The default layout for a channel count, by index into standard_layouts.
struct DefaultLayout {
    int nb_channels;
    const char *name;
};
// Each name must be spelled exactly as in standard_layouts, since tq_channel_layout_default relies
// on the search finding it. Counts missing here, such as 9 or 11, get a layout of unspecified
// order instead.
constexpr DefaultLayout default_layouts[] = {
    {1, "mono"}, {2, "stereo"}, {3, "2.1"}, {4, "4.0"}, {5, "5.0"}, {6, "5.1"}, {7, "6.1"}, {8, "7.1"},
    {10, "5.1.4"}, {12, "7.1.4"}, {14, "9.1.4"}, {16, "hexadecagonal"}, {24, "22.2"},
};

// The match is exact and case-sensitive, and the result points into the static table, so it must
// not be freed.
const StandardLayout *find_standard(std::string_view name)
{
    for (const auto &s : standard_layouts)
        if (name == s.name)
            return &s;
    return nullptr;
}

// Compares the whole mask, so a layout with one channel more or less than a standard one gives
// null and is then described channel by channel.
const StandardLayout *find_standard_mask(uint64_t mask)
{
    for (const auto &s : standard_layouts)
        if (s.layout.u.mask == mask)
            return &s;
    return nullptr;
}

// Succeeds only when the entire text is a number no larger than max. *out is written on success
// alone, so callers can try one syntax after another with the same variable.
bool parse_int(std::string_view s, int base, uint64_t max, uint64_t *out)
{
    // Twenty characters are enough for the largest 64-bit value in decimal, and they leave room in
    // buf for the terminator.
    if (s.empty() || s.size() > 20)
        return false;
    char buf[24];
    // strtoull needs a terminated string, while the view may stop in the middle of one, as with
    // the "6" of "6c".
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = 0;
    // strtoull would accept a sign and turn "-1" into a huge unsigned value.
    if (buf[0] == '-' || buf[0] == '+' || buf[0] == ' ')
        return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // look like a failure.
    errno = 0;
    unsigned long long v = std::strtoull(buf, &end, base);
    // The *end test refuses trailing text: for "5.1" the conversion stops at the dot.
    if (errno || *end || end == buf || v > max)
        return false;
    *out = v;
    return true;
}

int popcount(uint64_t mask) { return std::popcount(mask); }

// Number of ambisonic components of an ambisonic layout; -1 when it is not a square.
int ambisonic_components(const TQChannelLayout *cl)
{
    // Channels not counted by the mask are the ambisonic ones. Six channels with two mask bits
    // leave 4, which gives order 1, and 2 * 2 matches; 5 would also give order 1, but 4 is not 5,
    // so the result is -1.
    int n = cl->nb_channels - popcount(cl->u.mask);
    int order = (int)std::floor(std::sqrt((double)n)) - 1;
    if (n <= 0 || (order + 1) * (order + 1) != n)
        return -1;
    return n;
}

void set_native(TQChannelLayout *cl, uint64_t mask)
{
    *cl = TQ_CHANNEL_LAYOUT_MASK(popcount(mask), mask);
}

// A '+'-joined channel list. Ascending distinct positional channels without names make a
// native layout; anything else keeps its order in a custom one.
int parse_channel_list(TQChannelLayout *cl, std::string_view str)
{
    // One more token than there are '+' signs. The map is allocated for native lists too, because
    // only the last token settles which kind of layout results.
    int nb = 1;
    for (char ch : str)
        nb += ch == '+';
    TQChannelCustom *map = (TQChannelCustom *)tq_calloc(nb, sizeof(*map));
    if (!map)
        return TQERROR(ENOMEM);
    bool native = true;
    uint64_t mask = 0;
    int last = -1;
    for (int i = 0; i < nb; i++) {
        size_t plus = str.find('+');
        std::string_view tok = str.substr(0, plus);
        // Without another '+', plus is npos and plus + 1 would wrap to 0, so the last token is
        // removed by its full size instead.
        str.remove_prefix(plus == std::string_view::npos ? str.size() : plus + 1);
        size_t at = tok.find('@');
        std::string_view id = tok.substr(0, at);
        if (at != std::string_view::npos) {
            std::string_view name = tok.substr(at + 1);
            // The name has to leave one byte free: the copy below adds no terminator and relies on
            // the zeroed allocation for it.
            if (name.empty() || name.size() >= sizeof(map[i].name)) {
                tq_free(map);
                return TQERROR(EINVAL);
            }
            std::memcpy(map[i].name, name.data(), name.size());
            native = false;
        }
        std::string idbuf(id);
        // "@name" without an id stands for an unknown channel with that name, the form describe_to
        // writes. An empty token, as in "FL++FR", has no '@', so it goes through the lookup and
        // fails.
        TQChannel ch = id.empty() && at != std::string_view::npos ? TQ_CHAN_UNKNOWN : tq_channel_from_string(idbuf.c_str());
        if (ch == TQ_CHAN_NONE) {
            tq_free(map);
            return TQERROR(EINVAL);
        }
        map[i].id = ch;
        // "USR18+USR20" sets bits 18 and 20 and stays native. "USR20+USR18" or a repeated channel
        // does not rise above last, and a mask could not record that order or the duplicate. Once
        // native is false, mask is no longer used.
        if (ch >= 64 || (int)ch <= last)
            native = false;
        else
            mask |= 1ULL << ch, last = ch;
    }
    // The mask says everything about a native layout, so the map is dropped. Otherwise cl takes
    // ownership of the map, and tq_channel_layout_uninit frees it.
    if (native) {
        tq_free(map);
        set_native(cl, mask);
        return 0;
    }
    *cl = TQChannelLayout{TQ_CHANNEL_ORDER_CUSTOM, nb, {0}, nullptr};
    cl->u.map = map;
    return 0;
}

int parse_ambisonic(TQChannelLayout *cl, std::string_view rest)
{
    size_t plus = rest.find('+');
    uint64_t order = 0;
    // The highest accepted order is 14, which means 15 * 15 = 225 components.
    if (!parse_int(rest.substr(0, plus), 10, 14, &order))
        return TQERROR(EINVAL);
    uint64_t mask = 0;
    if (plus != std::string_view::npos) {
        TQChannelLayout extra{};
        std::string tail(rest.substr(plus + 1));
        // The extra channels go through the public parser, so any spelling that yields a native
        // layout works: "ambisonic 1+stereo" and "ambisonic 1+2c" both give 4 + 2 = 6 channels.
        int ret = tq_channel_layout_from_string(&extra, tail.c_str());
        if (ret < 0)
            return ret;
        // A custom result owns a map, so it has to be released before it is refused.
        if (extra.order != TQ_CHANNEL_ORDER_NATIVE) {
            tq_channel_layout_uninit(&extra);
            return TQERROR(EINVAL);
        }
        mask = extra.u.mask;
    }
    int components = (int)((order + 1) * (order + 1));
    *cl = TQChannelLayout{TQ_CHANNEL_ORDER_AMBISONIC, components + popcount(mask), {mask}, nullptr};
    return 0;
}

// Writes channels in ascending bit order, which is what parse_channel_list needs to rebuild the
// same mask. It appends to out and puts no '+' in front of the first name, so the ambisonic case
// adds its own.
void append_native(std::string &out, uint64_t mask)
{
    bool first = true;
    char name[32];
    for (int ch = 0; ch < 64; ch++) {
        if (!(mask & (1ULL << ch)))
            continue;
        tq_channel_name(name, sizeof(name), (TQChannel)ch);
        if (!first)
            out += '+';
        out += name;
        first = false;
    }
}

bool describe_to(const TQChannelLayout *cl, std::string &out)
{
    // The cases below depend on this check: it ensures that a custom layout has a map and that an
    // ambisonic one has a square component count.
    if (!tq_channel_layout_check(cl))
        return false;
    char name[32];
    switch (cl->order) {
    case TQ_CHANNEL_ORDER_UNSPEC:
        out = std::to_string(cl->nb_channels) + " channels";
        return true;
    case TQ_CHANNEL_ORDER_NATIVE:
        if (const StandardLayout *s = find_standard_mask(cl->u.mask))
            out = s->name;
        else
            append_native(out, cl->u.mask);
        return true;
    case TQ_CHANNEL_ORDER_CUSTOM:
        for (int i = 0; i < cl->nb_channels; i++) {
            if (i)
                out += '+';
            const TQChannelCustom &c = cl->u.map[i];
            // An unknown channel with a name becomes just "@name", and one without a name becomes
            // "UNK", so that no entry is blank. parse_channel_list reads both back as the unknown
            // channel.
            if (c.id != TQ_CHAN_UNKNOWN || !c.name[0]) {
                tq_channel_name(name, sizeof(name), c.id);
                out += name;
            }
            if (c.name[0]) {
                out += '@';
                // The length is bounded by the array, so a name that fills it without a terminator
                // is not read past its end.
                out.append(c.name, strnlen(c.name, sizeof(c.name)));
            }
        }
        return true;
    case TQ_CHANNEL_ORDER_AMBISONIC: {
        // The count is known to be a square here, so rounding gives the exact root: 9 components
        // give 3, hence order 2.
        int order = (int)std::lround(std::sqrt((double)ambisonic_components(cl))) - 1;
        out = "ambisonic " + std::to_string(order);
        if (cl->u.mask) {
            out += '+';
            append_native(out, cl->u.mask);
        }
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

// Returns what snprintf returns, the full length without the terminator, so a result of size or
// more means that the text was cut. Numbers outside the known ranges print as "?", which
// tq_channel_from_string does not accept.
int tq_channel_name(char *buf, size_t size, TQChannel channel)
{
    if (channel >= 0 && channel < 64 && channel_names[channel].name)
        return std::snprintf(buf, size, "%s", channel_names[channel].name);
    if (channel >= 0 && channel < 64)
        return std::snprintf(buf, size, "USR%d", (int)channel);
    if (channel >= TQ_CHAN_AMBISONIC_BASE && channel <= TQ_CHAN_AMBISONIC_END)
        return std::snprintf(buf, size, "AMBI%d", channel - TQ_CHAN_AMBISONIC_BASE);
    if (channel == TQ_CHAN_UNUSED)
        return std::snprintf(buf, size, "NA");
    if (channel == TQ_CHAN_UNKNOWN)
        return std::snprintf(buf, size, "UNK");
    return std::snprintf(buf, size, "?");
}

int tq_channel_description(char *buf, size_t size, TQChannel channel)
{
    if (channel >= 0 && channel < 64 && channel_names[channel].name)
        return std::snprintf(buf, size, "%s", channel_names[channel].description);
    if (channel >= 0 && channel < 64)
        return std::snprintf(buf, size, "user %d", (int)channel);
    if (channel >= TQ_CHAN_AMBISONIC_BASE && channel <= TQ_CHAN_AMBISONIC_END)
        return std::snprintf(buf, size, "ambisonic ACN %d", channel - TQ_CHAN_AMBISONIC_BASE);
    if (channel == TQ_CHAN_UNUSED)
        return std::snprintf(buf, size, "unused");
    if (channel == TQ_CHAN_UNKNOWN)
        return std::snprintf(buf, size, "unknown");
    return std::snprintf(buf, size, "?");
}

// Table names are tried before the numbered forms. TQ_CHAN_NONE is the failure result, also for an
// empty string.
TQChannel tq_channel_from_string(const char *name)
{
    if (!name)
        return TQ_CHAN_NONE;
    std::string_view s(name);
    for (int ch = 0; ch < 64; ch++)
        if (channel_names[ch].name && s == channel_names[ch].name)
            return (TQChannel)ch;
    uint64_t n = 0;
    // Numbers that have a table name are accepted as well, so "USR0" gives channel number 0 under
    // whatever name it has. "USR64" fails the limit and ends as TQ_CHAN_NONE.
    if (s.starts_with("USR") && parse_int(s.substr(3), 10, 63, &n))
        return (TQChannel)n;
    if (s.starts_with("AMBI") && parse_int(s.substr(4), 10, TQ_CHAN_AMBISONIC_END - TQ_CHAN_AMBISONIC_BASE, &n))
        return (TQChannel)(TQ_CHAN_AMBISONIC_BASE + n);
    if (s == "NA")
        return TQ_CHAN_UNUSED;
    if (s == "UNK")
        return TQ_CHAN_UNKNOWN;
    return TQ_CHAN_NONE;
}

int tq_channel_layout_from_mask(TQChannelLayout *cl, uint64_t mask)
{
    // An empty mask is refused because a layout without channels would not pass
    // tq_channel_layout_check.
    if (!cl || !mask)
        return TQERROR(EINVAL);
    set_native(cl, mask);
    return 0;
}

// Tries the syntaxes from the most specific to the channel list. cl is written only on success,
// and its old content is overwritten without being freed, so a custom layout has to go through
// tq_channel_layout_uninit before it is reused here.
int tq_channel_layout_from_string(TQChannelLayout *cl, const char *str)
{
    if (!cl || !str || !*str)
        return TQERROR(EINVAL);
    std::string_view s(str);
    if (const StandardLayout *std_layout = find_standard(s)) {
        *cl = std_layout->layout;
        return 0;
    }
    if (s.starts_with("ambisonic "))
        return parse_ambisonic(cl, s.substr(10));
    uint64_t n = 0;
    // "6 channels" states a count with no known order, whereas "6" and "6c" select 5.1 further
    // down. "0 channels" falls through and is refused by the list parser.
    if (s.ends_with(" channels") && parse_int(s.substr(0, s.size() - 9), 10, 65535, &n) && n > 0) {
        *cl = TQChannelLayout{TQ_CHANNEL_ORDER_UNSPEC, (int)n, {0}, nullptr};
        return 0;
    }
    // "6c" and a bare count both ask for the usual layout of that many channels.
    std::string_view count = s.ends_with('c') ? s.substr(0, s.size() - 1) : s;
    if (parse_int(count, 10, 65535, &n)) {
        if (n == 0)
            return TQERROR(EINVAL);
        tq_channel_layout_default(cl, (int)n);
        return 0;
    }
    // "0xc" ends in 'c' too, but the count "0x" left after removing it is not a decimal number, so
    // the string still arrives here and gives mask 12.
    if (s.starts_with("0x") && parse_int(s.substr(2), 16, UINT64_MAX, &n))
        return tq_channel_layout_from_mask(cl, n);
    return parse_channel_list(cl, s);
}

// Returns the length of the whole description even when buf is too small, so a call with a null
// buf or a size of 0 measures it; the buffer then needs one byte more. On failure a usable buf is
// set to the empty string.
int tq_channel_layout_describe(const TQChannelLayout *cl, char *buf, size_t size)
{
    std::string text;
    if (!cl || !describe_to(cl, text)) {
        if (buf && size)
            buf[0] = 0;
        return TQERROR(EINVAL);
    }
    if (buf && size)
        std::snprintf(buf, size, "%s", text.c_str());
    return (int)text.size();
}

// Overwrites cl without freeing an earlier map. The count is taken as given: zero or less produces
// a layout that tq_channel_layout_check rejects.
void tq_channel_layout_default(TQChannelLayout *cl, int nb_channels)
{
    for (const auto &d : default_layouts)
        if (d.nb_channels == nb_channels) {
            *cl = find_standard(d.name)->layout;
            return;
        }
    *cl = TQChannelLayout{TQ_CHANNEL_ORDER_UNSPEC, nb_channels, {0}, nullptr};
}

int tq_channel_layout_check(const TQChannelLayout *cl)
{
    if (!cl || cl->nb_channels <= 0)
        return 0;
    switch (cl->order) {
    case TQ_CHANNEL_ORDER_UNSPEC:
        return 1;
    case TQ_CHANNEL_ORDER_NATIVE:
        return popcount(cl->u.mask) == cl->nb_channels;
    case TQ_CHANNEL_ORDER_CUSTOM:
        if (!cl->u.map)
            return 0;
        // TQ_CHAN_NONE is the error value of the lookups, so an entry holding it could not be told
        // apart from a failed one.
        for (int i = 0; i < cl->nb_channels; i++)
            if (cl->u.map[i].id == TQ_CHAN_NONE)
                return 0;
        return 1;
    case TQ_CHANNEL_ORDER_AMBISONIC:
        return ambisonic_components(cl) > 0;
    default:
        return 0;
    }
}

// Gives 0 for equal, 1 for different and a negative error when either layout is invalid, so
// callers must not read every non-zero result as a difference.
int tq_channel_layout_compare(const TQChannelLayout *a, const TQChannelLayout *b)
{
    if (!tq_channel_layout_check(a) || !tq_channel_layout_check(b))
        return TQERROR(EINVAL);
    if (a->nb_channels != b->nb_channels)
        return 1;
    // With the counts already equal, the mask settles native and ambisonic layouts. Two
    // unspecified ones have nothing further to compare.
    if (a->order == b->order && a->order != TQ_CHANNEL_ORDER_CUSTOM)
        return a->order == TQ_CHANNEL_ORDER_UNSPEC || a->u.mask == b->u.mask ? 0 : 1;
    if (a->order == TQ_CHANNEL_ORDER_UNSPEC || b->order == TQ_CHANNEL_ORDER_UNSPEC)
        return 1;
    // At least one custom order: equal when every position holds the same channel and name.
    for (int i = 0; i < a->nb_channels; i++) {
        // Going by position lets a custom map equal a native layout if it lists the same channels
        // in the same order without names. A native and an ambisonic layout also get here and
        // differ at index 0, where the ambisonic one has its first component.
        if (tq_channel_layout_channel_from_index(a, i) != tq_channel_layout_channel_from_index(b, i))
            return 1;
        const char *na = a->order == TQ_CHANNEL_ORDER_CUSTOM ? a->u.map[i].name : "";
        const char *nb = b->order == TQ_CHANNEL_ORDER_CUSTOM ? b->u.map[i].name : "";
        if (std::strncmp(na, nb, sizeof(TQChannelCustom::name)))
            return 1;
    }
    return 0;
}

int tq_channel_layout_custom_init(TQChannelLayout *cl, int nb_channels)
{
    if (!cl || nb_channels <= 0)
        return TQERROR(EINVAL);
    TQChannelCustom *map = (TQChannelCustom *)tq_calloc(nb_channels, sizeof(*map));
    if (!map)
        return TQERROR(ENOMEM);
    // Unknown entries pass tq_channel_layout_check, so the layout is valid before the caller fills
    // in the channels. The names start empty thanks to the zeroed allocation.
    for (int i = 0; i < nb_channels; i++)
        map[i].id = TQ_CHAN_UNKNOWN;
    *cl = TQChannelLayout{TQ_CHANNEL_ORDER_CUSTOM, nb_channels, {0}, nullptr};
    cl->u.map = map;
    return 0;
}

// dst must already hold a valid or zeroed layout, because its old map is freed first. Copying a
// layout onto itself returns early, since freeing dst would destroy the source.
int tq_channel_layout_copy(TQChannelLayout *dst, const TQChannelLayout *src)
{
    if (!dst || !src)
        return TQERROR(EINVAL);
    if (dst == src)
        return 0;
    tq_channel_layout_uninit(dst);
    *dst = *src;
    if (src->order == TQ_CHANNEL_ORDER_CUSTOM && src->u.map) {
        // After the assignment dst points at the map of src, so it needs a duplicate or both would
        // free the same memory. If that fails, dst is reset rather than left with the shared
        // pointer.
        dst->u.map = (TQChannelCustom *)tq_memdup(src->u.map, sizeof(*src->u.map) * src->nb_channels);
        if (!dst->u.map) {
            *dst = TQChannelLayout{};
            return TQERROR(ENOMEM);
        }
    }
    return 0;
}

void tq_channel_layout_uninit(TQChannelLayout *cl)
{
    if (!cl)
        return;
    // Only a custom layout stores a map pointer in u; in native and ambisonic ones u holds the
    // mask.
    if (cl->order == TQ_CHANNEL_ORDER_CUSTOM)
        tq_freep(&cl->u.map);
    *cl = TQChannelLayout{};
}

TQChannel tq_channel_layout_channel_from_index(const TQChannelLayout *cl, unsigned idx)
{
    if (!cl || idx >= (unsigned)cl->nb_channels)
        return TQ_CHAN_NONE;
    uint64_t mask = cl->u.mask;
    switch (cl->order) {
    case TQ_CHANNEL_ORDER_CUSTOM:
        return cl->u.map ? cl->u.map[idx].id : TQ_CHAN_NONE;
    case TQ_CHANNEL_ORDER_AMBISONIC: {
        int components = cl->nb_channels - popcount(mask);
        // Ambisonic components come first and the mask channels follow, so with 4 components index
        // 5 becomes index 1 within the mask.
        if ((int)idx < components)
            return (TQChannel)(TQ_CHAN_AMBISONIC_BASE + idx);
        idx -= components;
        break;
    }
    case TQ_CHANNEL_ORDER_NATIVE:
        break;
    default:
        return TQ_CHAN_NONE;
    }
    // idx goes down only at set bits. For mask 0xb and index 2, bits 0 and 1 use up the count and
    // bit 3 is returned.
    for (int ch = 0; ch < 64; ch++)
        if ((mask & (1ULL << ch)) && idx-- == 0)
            return (TQChannel)ch;
    return TQ_CHAN_NONE;
}

int tq_channel_layout_index_from_channel(const TQChannelLayout *cl, TQChannel channel)
{
    if (!cl || channel == TQ_CHAN_NONE)
        return TQERROR(EINVAL);
    switch (cl->order) {
    case TQ_CHANNEL_ORDER_CUSTOM:
        // If a channel occurs more than once in the map, the first position is returned.
        for (int i = 0; cl->u.map && i < cl->nb_channels; i++)
            if (cl->u.map[i].id == channel)
                return i;
        return TQERROR(EINVAL);
    case TQ_CHANNEL_ORDER_AMBISONIC:
    case TQ_CHANNEL_ORDER_NATIVE: {
        int components = cl->order == TQ_CHANNEL_ORDER_AMBISONIC ? cl->nb_channels - popcount(cl->u.mask) : 0;
        if (channel >= TQ_CHAN_AMBISONIC_BASE && channel - TQ_CHAN_AMBISONIC_BASE < components)
            return channel - TQ_CHAN_AMBISONIC_BASE;
        if (channel < 0 || channel >= 64 || !(cl->u.mask & (1ULL << channel)))
            return TQERROR(EINVAL);
        // Counts the mask channels below the wanted one: for mask 0xb and channel 3 that is bits 0
        // and 1, so index 2, or 6 behind 4 ambisonic components. This is the inverse of
        // tq_channel_layout_channel_from_index.
        return components + popcount(cl->u.mask & ((1ULL << channel) - 1));
    }
    default:
        return TQERROR(EINVAL);
    }
}

int tq_channel_layout_index_from_string(const TQChannelLayout *cl, const char *name)
{
    if (!cl || !name)
        return TQERROR(EINVAL);
    const char *at = std::strchr(name, '@');
    // "FL@name" has to match both the id and the name, and "@name" the name alone. Without '@' the
    // search goes by channel id, and layouts of other orders have no names to match.
    if (at && cl->order == TQ_CHANNEL_ORDER_CUSTOM) {
        std::string id(name, at - name);
        TQChannel ch = id.empty() ? TQ_CHAN_NONE : tq_channel_from_string(id.c_str());
        for (int i = 0; i < cl->nb_channels; i++)
            if (!std::strncmp(cl->u.map[i].name, at + 1, sizeof(cl->u.map[i].name)) &&
                (ch == TQ_CHAN_NONE || ch == cl->u.map[i].id))
                return i;
        return TQERROR(EINVAL);
    }
    if (at)
        return TQERROR(EINVAL);
    return tq_channel_layout_index_from_channel(cl, tq_channel_from_string(name));
}

TQChannel tq_channel_layout_channel_from_string(const TQChannelLayout *cl, const char *name)
{
    int idx = tq_channel_layout_index_from_string(cl, name);
    return idx < 0 ? TQ_CHAN_NONE : tq_channel_layout_channel_from_index(cl, idx);
}

// Reports which channels of mask the layout contains. Custom entries numbered 64 or above have no
// bit and are left out, as are ambisonic components; an unspecified order gives 0.
uint64_t tq_channel_layout_subset(const TQChannelLayout *cl, uint64_t mask)
{
    if (!cl)
        return 0;
    if (cl->order == TQ_CHANNEL_ORDER_NATIVE || cl->order == TQ_CHANNEL_ORDER_AMBISONIC)
        return cl->u.mask & mask;
    uint64_t ret = 0;
    if (cl->order == TQ_CHANNEL_ORDER_CUSTOM)
        for (int i = 0; i < cl->nb_channels; i++)
            if (cl->u.map[i].id >= 0 && cl->u.map[i].id < 64 && (mask & (1ULL << cl->u.map[i].id)))
                ret |= 1ULL << cl->u.map[i].id;
    return ret;
}

const TQChannelLayout *tq_channel_layout_standard(void **opaque)
{
    // *opaque holds the next index and must start as null. At the end it is left unchanged, so
    // further calls keep returning null.
    uintptr_t i = (uintptr_t)*opaque;
    if (i >= TQ_ARRAY_ELEMS(standard_layouts))
        return nullptr;
    *opaque = (void *)(i + 1);
    return &standard_layouts[i].layout;
}
