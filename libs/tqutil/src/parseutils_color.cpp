// Colours from text: the web colour names, hexadecimal forms and an alpha suffix.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/parseutils.h"
#include "tqutil/tqstring.h"

namespace {

// Turns colour text into four RGBA bytes and lists the known colour names. The text is copied to a
// local buffer and cut at the first '@'; the left part is read as hexadecimal digits after "0x" or
// '#', or else looked up in a sorted constant table, and the right part, if present, replaces the
// alpha. The result is built in a local array and reaches the caller only once every part has
// parsed. The same table, walked by index, serves the listing of names.
struct ColorEntry {
    const char *name;
    // Red, green, blue. No alpha is stored, so a named colour keeps the opaque default of its
    // caller.
    uint8_t rgb[3];
};

// Sorted by name (ASCII case-insensitively) for the binary search.
constexpr ColorEntry color_table[] = {
    {"AliceBlue", {0xF0, 0xF8, 0xFF}},
    {"AntiqueWhite", {0xFA, 0xEB, 0xD7}},
    {"Aqua", {0x00, 0xFF, 0xFF}},
    {"Aquamarine", {0x7F, 0xFF, 0xD4}},
    {"Azure", {0xF0, 0xFF, 0xFF}},
    {"Beige", {0xF5, 0xF5, 0xDC}},
    {"Bisque", {0xFF, 0xE4, 0xC4}},
    {"Black", {0x00, 0x00, 0x00}},
    {"BlanchedAlmond", {0xFF, 0xEB, 0xCD}},
    {"Blue", {0x00, 0x00, 0xFF}},
    {"BlueViolet", {0x8A, 0x2B, 0xE2}},
    {"Brown", {0xA5, 0x2A, 0x2A}},
    {"BurlyWood", {0xDE, 0xB8, 0x87}},
    {"CadetBlue", {0x5F, 0x9E, 0xA0}},
    {"Chartreuse", {0x7F, 0xFF, 0x00}},
    {"Chocolate", {0xD2, 0x69, 0x1E}},
    {"Coral", {0xFF, 0x7F, 0x50}},
    {"CornflowerBlue", {0x64, 0x95, 0xED}},
    {"Cornsilk", {0xFF, 0xF8, 0xDC}},
    {"Crimson", {0xDC, 0x14, 0x3C}},
    {"Cyan", {0x00, 0xFF, 0xFF}},
    {"DarkBlue", {0x00, 0x00, 0x8B}},
    {"DarkCyan", {0x00, 0x8B, 0x8B}},
    {"DarkGoldenRod", {0xB8, 0x86, 0x0B}},
    {"DarkGray", {0xA9, 0xA9, 0xA9}},
    {"DarkGreen", {0x00, 0x64, 0x00}},
    {"DarkKhaki", {0xBD, 0xB7, 0x6B}},
    {"DarkMagenta", {0x8B, 0x00, 0x8B}},
    {"DarkOliveGreen", {0x55, 0x6B, 0x2F}},
    {"Darkorange", {0xFF, 0x8C, 0x00}},
    {"DarkOrchid", {0x99, 0x32, 0xCC}},
    {"DarkRed", {0x8B, 0x00, 0x00}},
    {"DarkSalmon", {0xE9, 0x96, 0x7A}},
    {"DarkSeaGreen", {0x8F, 0xBC, 0x8F}},
    {"DarkSlateBlue", {0x48, 0x3D, 0x8B}},
    {"DarkSlateGray", {0x2F, 0x4F, 0x4F}},
    {"DarkTurquoise", {0x00, 0xCE, 0xD1}},
    {"DarkViolet", {0x94, 0x00, 0xD3}},
    {"DeepPink", {0xFF, 0x14, 0x93}},
    {"DeepSkyBlue", {0x00, 0xBF, 0xFF}},
    {"DimGray", {0x69, 0x69, 0x69}},
    {"DodgerBlue", {0x1E, 0x90, 0xFF}},
    {"FireBrick", {0xB2, 0x22, 0x22}},
    {"FloralWhite", {0xFF, 0xFA, 0xF0}},
    {"ForestGreen", {0x22, 0x8B, 0x22}},
    {"Fuchsia", {0xFF, 0x00, 0xFF}},
    {"Gainsboro", {0xDC, 0xDC, 0xDC}},
    {"GhostWhite", {0xF8, 0xF8, 0xFF}},
    {"Gold", {0xFF, 0xD7, 0x00}},
    {"GoldenRod", {0xDA, 0xA5, 0x20}},
    {"Gray", {0x80, 0x80, 0x80}},
    {"Green", {0x00, 0x80, 0x00}},
    {"GreenYellow", {0xAD, 0xFF, 0x2F}},
    {"HoneyDew", {0xF0, 0xFF, 0xF0}},
    {"HotPink", {0xFF, 0x69, 0xB4}},
    {"IndianRed", {0xCD, 0x5C, 0x5C}},
    {"Indigo", {0x4B, 0x00, 0x82}},
    {"Ivory", {0xFF, 0xFF, 0xF0}},
    {"Khaki", {0xF0, 0xE6, 0x8C}},
    {"Lavender", {0xE6, 0xE6, 0xFA}},
    {"LavenderBlush", {0xFF, 0xF0, 0xF5}},
    {"LawnGreen", {0x7C, 0xFC, 0x00}},
    {"LemonChiffon", {0xFF, 0xFA, 0xCD}},
    {"LightBlue", {0xAD, 0xD8, 0xE6}},
    {"LightCoral", {0xF0, 0x80, 0x80}},
    {"LightCyan", {0xE0, 0xFF, 0xFF}},
    {"LightGoldenRodYellow", {0xFA, 0xFA, 0xD2}},
    {"LightGreen", {0x90, 0xEE, 0x90}},
    {"LightGrey", {0xD3, 0xD3, 0xD3}},
    {"LightPink", {0xFF, 0xB6, 0xC1}},
    {"LightSalmon", {0xFF, 0xA0, 0x7A}},
    {"LightSeaGreen", {0x20, 0xB2, 0xAA}},
    {"LightSkyBlue", {0x87, 0xCE, 0xFA}},
    {"LightSlateGray", {0x77, 0x88, 0x99}},
    {"LightSteelBlue", {0xB0, 0xC4, 0xDE}},
    {"LightYellow", {0xFF, 0xFF, 0xE0}},
    {"Lime", {0x00, 0xFF, 0x00}},
    {"LimeGreen", {0x32, 0xCD, 0x32}},
    {"Linen", {0xFA, 0xF0, 0xE6}},
    {"Magenta", {0xFF, 0x00, 0xFF}},
    {"Maroon", {0x80, 0x00, 0x00}},
    {"MediumAquaMarine", {0x66, 0xCD, 0xAA}},
    {"MediumBlue", {0x00, 0x00, 0xCD}},
    {"MediumOrchid", {0xBA, 0x55, 0xD3}},
    {"MediumPurple", {0x93, 0x70, 0xD8}},
    {"MediumSeaGreen", {0x3C, 0xB3, 0x71}},
    {"MediumSlateBlue", {0x7B, 0x68, 0xEE}},
    {"MediumSpringGreen", {0x00, 0xFA, 0x9A}},
    {"MediumTurquoise", {0x48, 0xD1, 0xCC}},
    {"MediumVioletRed", {0xC7, 0x15, 0x85}},
    {"MidnightBlue", {0x19, 0x19, 0x70}},
    {"MintCream", {0xF5, 0xFF, 0xFA}},
    {"MistyRose", {0xFF, 0xE4, 0xE1}},
    {"Moccasin", {0xFF, 0xE4, 0xB5}},
    {"NavajoWhite", {0xFF, 0xDE, 0xAD}},
    {"Navy", {0x00, 0x00, 0x80}},
    {"OldLace", {0xFD, 0xF5, 0xE6}},
    {"Olive", {0x80, 0x80, 0x00}},
    {"OliveDrab", {0x6B, 0x8E, 0x23}},
    {"Orange", {0xFF, 0xA5, 0x00}},
    {"OrangeRed", {0xFF, 0x45, 0x00}},
    {"Orchid", {0xDA, 0x70, 0xD6}},
    {"PaleGoldenRod", {0xEE, 0xE8, 0xAA}},
    {"PaleGreen", {0x98, 0xFB, 0x98}},
    {"PaleTurquoise", {0xAF, 0xEE, 0xEE}},
    {"PaleVioletRed", {0xD8, 0x70, 0x93}},
    {"PapayaWhip", {0xFF, 0xEF, 0xD5}},
    {"PeachPuff", {0xFF, 0xDA, 0xB9}},
    {"Peru", {0xCD, 0x85, 0x3F}},
    {"Pink", {0xFF, 0xC0, 0xCB}},
    {"Plum", {0xDD, 0xA0, 0xDD}},
    {"PowderBlue", {0xB0, 0xE0, 0xE6}},
    {"Purple", {0x80, 0x00, 0x80}},
    {"Red", {0xFF, 0x00, 0x00}},
    {"RosyBrown", {0xBC, 0x8F, 0x8F}},
    {"RoyalBlue", {0x41, 0x69, 0xE1}},
    {"SaddleBrown", {0x8B, 0x45, 0x13}},
    {"Salmon", {0xFA, 0x80, 0x72}},
    {"SandyBrown", {0xF4, 0xA4, 0x60}},
    {"SeaGreen", {0x2E, 0x8B, 0x57}},
    {"SeaShell", {0xFF, 0xF5, 0xEE}},
    {"Sienna", {0xA0, 0x52, 0x2D}},
    {"Silver", {0xC0, 0xC0, 0xC0}},
    {"SkyBlue", {0x87, 0xCE, 0xEB}},
    {"SlateBlue", {0x6A, 0x5A, 0xCD}},
    {"SlateGray", {0x70, 0x80, 0x90}},
    {"Snow", {0xFF, 0xFA, 0xFA}},
    {"SpringGreen", {0x00, 0xFF, 0x7F}},
    {"SteelBlue", {0x46, 0x82, 0xB4}},
    {"Tan", {0xD2, 0xB4, 0x8C}},
    {"Teal", {0x00, 0x80, 0x80}},
    {"Thistle", {0xD8, 0xBF, 0xD8}},
    {"Tomato", {0xFF, 0x63, 0x47}},
    {"Turquoise", {0x40, 0xE0, 0xD0}},
    {"Violet", {0xEE, 0x82, 0xEE}},
    {"Wheat", {0xF5, 0xDE, 0xB3}},
    {"White", {0xFF, 0xFF, 0xFF}},
    {"WhiteSmoke", {0xF5, 0xF5, 0xF5}},
    {"Yellow", {0xFF, 0xFF, 0x00}},
    {"YellowGreen", {0x9A, 0xCD, 0x32}},
};

// Binary search over the half-open range [lo, hi), ignoring case. It depends on the table order:
// an entry inserted out of place can make itself or its neighbours unreachable. An empty name
// sorts before every entry and ends in null.
const ColorEntry *find_color(const char *name)
{
    size_t lo = 0, hi = TQ_ARRAY_ELEMS(color_table);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = tq_strcasecmp(name, color_table[mid].name);
        if (!c)
            return &color_table[mid];
        // mid has already been compared, so both branches leave it out, which shrinks the range on
        // each pass and ends the loop.
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

// Gives 0 to 15, or -1 for a character that is not a hexadecimal digit, which lets the caller test
// both digits of a pair by sign.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)tq_tolower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "RRGGBB" or "RRGGBBAA", nothing else.
bool parse_hex_color(const char *s, uint8_t rgba[4])
{
    // Only even lengths pass, so reading s[i + 1] in the loop stays inside the string.
    size_t len = std::strlen(s);
    if (len != 6 && len != 8)
        return false;
    // Alpha starts at 0xFF and is overwritten only by an eight-digit string. Working in a local
    // array leaves rgba alone when a later digit is bad.
    uint8_t out[4] = {0, 0, 0, 0xFF};
    for (size_t i = 0; i < len; i += 2) {
        int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The first digit is the high half of the byte: "80" gives 8 << 4 | 0 = 128, so "FF8000"
        // becomes 255, 128, 0 with alpha 255.
        out[i / 2] = (uint8_t)(hi << 4 | lo);
    }
    std::memcpy(rgba, out, 4);
    return true;
}

// "0xAA" or a number in [0, 1].
bool parse_alpha(const char *s, uint8_t *alpha)
{
    char *end;
    // The prefix decides the scale: "0x1" is the byte value 1, while "1" is full opacity, 255.
    if (!tq_strncasecmp(s, "0x", 2)) {
        // With nothing after the prefix strtoul would return 0 with end at the terminator, which
        // would look like a valid alpha of 0.
        if (!s[2])
            return false;
        // strtoul sets errno on overflow but does not clear it on success, so an old value would
        // be mistaken for a failure.
        errno = 0;
        unsigned long v = std::strtoul(s + 2, &end, 16);
        if (*end || errno || v > 255)
            return false;
        *alpha = (uint8_t)v;
        return true;
    }
    double d = std::strtod(s, &end);
    // end == s catches text without a number, such as the empty alpha of "red@". The range test is
    // written as a negation so that NaN, which fails every comparison, is rejected too.
    if (end == s || *end || !(d >= 0 && d <= 1))
        return false;
    *alpha = (uint8_t)std::lrint(d * 255);
    return true;
}

} // namespace

// A negative slen means the whole string; otherwise at most slen characters are read, so the text
// then needs no terminator within that length. Returns 0, or a negative error with rgba_color left
// unwritten.
int tq_parse_color(uint8_t *rgba_color, const char *color_string, int slen, void *log_ctx)
{
    if (!rgba_color || !color_string)
        return TQERROR(EINVAL);
    char buf[128];
    // A length past the terminator stops at the terminator.
    size_t len = slen < 0 ? std::strlen(color_string) : strnlen(color_string, (size_t)slen);
    // One byte is kept for the terminator, so 127 characters is the longest accepted text. The
    // message can print 32 characters because at least 128 are known to be there.
    if (len >= sizeof(buf)) {
        tq_log(log_ctx, LOG_LEVEL_ERROR, "Color string too long: '%.*s...'\n", 32, color_string);
        return TQERROR(EINVAL);
    }
    std::memcpy(buf, color_string, len);
    buf[len] = 0;
    // Cutting at '@' needs a writable copy, hence buf. A second '@' stays in the alpha text and
    // makes it fail as trailing characters.
    char *alpha_text = std::strchr(buf, '@');
    if (alpha_text)
        *alpha_text++ = 0;

    // Opaque black to begin with; the alpha byte survives unless eight hexadecimal digits or a
    // suffix replace it.
    uint8_t rgba[4] = {0, 0, 0, 0xFF};
    const char *hex = nullptr;
    if (!tq_strncasecmp(buf, "0x", 2))
        hex = buf + 2;
    else if (buf[0] == '#')
        hex = buf + 1;
    if (hex) {
        if (!parse_hex_color(hex, rgba)) {
            tq_log(log_ctx, LOG_LEVEL_ERROR, "Invalid 0xRRGGBB[AA] color string: '%s'\n", buf);
            return TQERROR(EINVAL);
        }
    } else {
        // Digits without a prefix land here as well, so "FF0000" is looked up as a name and fails.
        const ColorEntry *e = find_color(buf);
        if (!e) {
            tq_log(log_ctx, LOG_LEVEL_ERROR, "Cannot find color '%s'\n", buf);
            return TQERROR(EINVAL);
        }
        std::memcpy(rgba, e->rgb, 3);
    }
    if (alpha_text && !parse_alpha(alpha_text, &rgba[3])) {
        tq_log(log_ctx, LOG_LEVEL_ERROR, "Invalid alpha value specifier '%s' in '%s'\n", alpha_text, buf);
        return TQERROR(EINVAL);
    }
    std::memcpy(rgba_color, rgba, 4);
    return 0;
}

// Meant for counting up from 0 until null comes back. Name and bytes point into the constant
// table, so they stay valid and must not be freed. rgb may be null, and is not written for an
// index out of range.
const char *tq_get_known_color_name(int color_idx, const uint8_t **rgb)
{
    if (color_idx < 0 || (size_t)color_idx >= TQ_ARRAY_ELEMS(color_table))
        return nullptr;
    if (rgb)
        *rgb = color_table[color_idx].rgb;
    return color_table[color_idx].name;
}
