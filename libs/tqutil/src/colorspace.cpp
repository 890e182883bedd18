// Names of the colour properties.
#include "tqutil/colorspace.h"

#include <cstring>

#include "tqutil/common.h"

namespace {

// One name per code point; null where the code point is reserved or unassigned.
constexpr const char *range_names[TQCOL_RANGE_NB] = {"unknown", "tv", "pc"};

// The position in the array is the value itself, so entries must not be moved or removed: the
// nulls keep "ebu3213" at 22, the number its alias below also uses.
constexpr const char *primaries_names[TQCOL_PRI_NB] = {
    "reserved", "bt709", "unknown", "reserved", "bt470m", "bt470bg", "smpte170m", "smpte240m", "film",
    "bt2020", "smpte428", "smpte431", "smpte432", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, "ebu3213",
};

constexpr const char *transfer_names[TQCOL_TRC_NB] = {
    "reserved", "bt709", "unknown", "reserved", "bt470m", "bt470bg", "smpte170m", "smpte240m", "linear",
    "log100", "log316", "iec61966-2-4", "bt1361e", "iec61966-2-1", "bt2020-10", "bt2020-12", "smpte2084",
    "smpte428", "arib-std-b67",
};

constexpr const char *space_names[TQCOL_SPC_NB] = {
    "gbr", "bt709", "unknown", "reserved", "fcc", "bt470bg", "smpte170m", "smpte240m", "ycgco", "bt2020nc",
    "bt2020c", "smpte2085", "chroma-derived-nc", "chroma-derived-c", "ictcp", "ipt-c2", "ycgco-re", "ycgco-ro",
};

constexpr const char *location_names[TQCHROMA_LOC_NB] = {
    "unspecified", "left", "center", "topleft", "top", "bottomleft", "bottom",
};

constexpr const char *alpha_names[TQALPHA_MODE_NB] = {"unspecified", "premultiplied", "straight"};

// N comes from the array, so the bounds follow the table. Negative, too large and unassigned
// values all give null, which callers have to expect.
template <size_t N> const char *name_of(const char *const (&names)[N], int v)
{
    return v >= 0 && v < (int)N ? names[v] : nullptr;
}

// "reserved" appears at several code points; only the first one is found by name.
template <size_t N> int value_of(const char *const (&names)[N], const char *name)
{
    if (!name)
        return TQERROR(EINVAL);
    // Unassigned entries are null and must be skipped before strcmp sees them.
    for (size_t i = 0; i < N; i++)
        if (names[i] && !std::strcmp(names[i], name))
            return (int)i;
    return TQERROR(EINVAL);
}

// Extra spelling that is accepted when parsing but not printed. Its value has to be the index of
// the intended entry in the matching name table.
struct Alias {
    const char *name;
    int value;
};

// A null name gets this far, because callers turn to the aliases after any failure of value_of, so
// it is tested again here.
template <size_t N> int alias_of(const Alias (&aliases)[N], const char *name)
{
    for (const Alias &a : aliases)
        if (name && !std::strcmp(a.name, name))
            return a.value;
    return TQERROR(EINVAL);
}

constexpr Alias range_aliases[] = {{"unspecified", 0}, {"mpeg", 1}, {"limited", 1}, {"jpeg", 2}, {"full", 2}};
constexpr Alias primaries_aliases[] = {{"unspecified", 2}, {"jedec-p22", 22}};
// These include the underscore forms of names the table writes with hyphens: "bt2020_10" gives 14,
// the position of "bt2020-10".
constexpr Alias transfer_aliases[] = {{"unspecified", 2}, {"gamma22", 4}, {"gamma28", 5}, {"iec61966_2_1", 13},
                                      {"iec61966_2_4", 11}, {"bt2020_10", 14}, {"bt2020_12", 15}};
constexpr Alias space_aliases[] = {{"rgb", 0}, {"unspecified", 2}, {"bt2020_ncl", 9}, {"bt2020_cl", 10},
                                   {"ycocg", 8}};

}  // namespace

const char *tq_color_range_name(int v) { return name_of(range_names, v); }
const char *tq_color_primaries_name(int v) { return name_of(primaries_names, v); }
const char *tq_color_transfer_name(int v) { return name_of(transfer_names, v); }
const char *tq_color_space_name(int v) { return name_of(space_names, v); }
const char *tq_chroma_location_name(int v) { return name_of(location_names, v); }
const char *tq_alpha_mode_name(int v) { return name_of(alpha_names, v); }

// The main names win and the aliases are only a fallback. "limited" is not in range_names, so its
// alias gives 1, which tq_color_range_name prints as "tv"; a round trip therefore normalises the
// spelling.
int tq_color_range_from_name(const char *name)
{
    int v = value_of(range_names, name);
    return v >= 0 ? v : alias_of(range_aliases, name);
}

int tq_color_primaries_from_name(const char *name)
{
    int v = value_of(primaries_names, name);
    return v >= 0 ? v : alias_of(primaries_aliases, name);
}

int tq_color_transfer_from_name(const char *name)
{
    int v = value_of(transfer_names, name);
    return v >= 0 ? v : alias_of(transfer_aliases, name);
}

int tq_color_space_from_name(const char *name)
{
    int v = value_of(space_names, name);
    return v >= 0 ? v : alias_of(space_aliases, name);
}

// There is no alias table for chroma locations or alpha modes, so only the exact table names
// match; "unspecified" is a main name in both and gives 0.
int tq_chroma_location_from_name(const char *name) { return value_of(location_names, name); }

int tq_alpha_mode_from_name(const char *name) { return value_of(alpha_names, name); }
