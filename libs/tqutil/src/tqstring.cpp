/*
 * Parses, compares, copies and escapes C strings, and converts between UTF-8 bytes and code
 * points. The parsers report where they stopped through an end pointer, so calls can be chained
 * over one text. Numbers are read in two stages, first the bare value and then a decibel, SI,
 * binary or byte suffix, with the suffix kinds reported as flags. Backslash escaping is the
 * counterpart of the token reader, which removes quotes and backslashes again. Nothing here keeps
 * state between calls.
 */
#include "tqutil/tqstring.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tqutil/bprint.h"
#include "tqutil/common.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

// An empty prefix matches. On a match *ptr is set just past the prefix; otherwise it is left
// untouched, so a caller may preset it.
int tq_strstart(const char *str, const char *pfx, const char **ptr)
{
    while (*pfx && *pfx == *str) {
        pfx++;
        str++;
    }
    if (!*pfx && ptr)
        *ptr = str;
    return !*pfx;
}

int tq_stristart(const char *str, const char *pfx, const char **ptr)
{
    while (*pfx && tq_toupper((unsigned char)*pfx) == tq_toupper((unsigned char)*str)) {
        pfx++;
        str++;
    }
    if (!*pfx && ptr)
        *ptr = str;
    return !*pfx;
}

// Returns the full length of src, so a result of at least size means the copy was cut: "abcdef"
// with size 4 stores "abc" and returns 6. With size 0 nothing is written.
size_t tq_strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = std::strlen(src);
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = 0;
    }
    return len;
}

size_t tq_strlcat(char *dst, const char *src, size_t size)
{
    size_t len = strnlen(dst, size);
    // No terminator was found within size, so there is no room to append and dst stays unchanged.
    if (len == size)
        return len + std::strlen(src);
    return len + tq_strlcpy(dst + len, src, size - len);
}

int tq_strcasecmp(const char *a, const char *b)
{
    int ca, cb;
    do {
        // The cast keeps bytes above 127 from reaching tq_tolower as negative values where char is
        // signed.
        ca = tq_tolower((unsigned char)*a++);
        cb = tq_tolower((unsigned char)*b++);
    } while (ca && ca == cb);
    return ca - cb;
}

int tq_strncasecmp(const char *a, const char *b, size_t n)
{
    // Starting from equal values makes a comparison of zero characters return 0.
    int ca = 0, cb = 0;
    while (n--) {
        ca = tq_tolower((unsigned char)*a++);
        cb = tq_tolower((unsigned char)*b++);
        if (!ca || ca != cb)
            break;
    }
    return ca - cb;
}

const char *tq_stristr(const char *haystack, const char *needle)
{
    if (!haystack || !needle)
        return nullptr;
    size_t n = strlen(needle);
    for (const char *p = haystack;; p++) {
        // Comparing before the end test lets an empty needle match even in an empty haystack.
        if (!tq_strncasecmp(p, needle, n))
            return p;
        if (!*p)
            return nullptr;
    }
}

// Reads one token up to an unprotected character from term and returns it in a new buffer that the
// caller owns. *buf is left on the terminator, not after it. With term ":" the input "a\:b 'c d'
// :x" gives "a:b c d" and leaves *buf at ":x".
char *tq_get_token(const char **buf, const char *term)
{
    if (!term)
        term = "";
    const char *p = *buf;
    while (tq_isspace((unsigned char)*p))
        p++;
    // The output is never longer than the input.
    char *out = (char *)tq_malloc(std::strlen(p) + 1);
    // On allocation failure *buf has not moved, so the same token can be read again.
    if (!out)
        return nullptr;
    char *end = out;
    char *keep = out; // text up to here is quoted or escaped and survives trimming
    while (*p && !std::strchr(term, *p)) {
        char c = *p++;
        // A backslash that ends the input has nothing to protect and is copied as an ordinary
        // character.
        if (c == '\\' && *p) {
            *end++ = *p++;
            keep = end;
        } else if (c == '\'') {
            // Backslashes have no special meaning inside quotes, and an unclosed quote runs to the
            // end of the text.
            while (*p && *p != '\'')
                *end++ = *p++;
            if (*p)
                p++;
            keep = end;
        } else {
            *end++ = c;
        }
    }
    // Stopping at keep saves white space that was quoted or escaped; only bare trailing space
    // goes.
    while (end > keep && tq_isspace((unsigned char)end[-1]))
        end--;
    *end = 0;
    *buf = p;
    return out;
}

// Looks for name as one whole item of a comma-separated list, ignoring case: "MP4" is found in
// "mov,mp4".
int tq_match_name(const char *name, const char *names)
{
    if (!name || !names)
        return 0;
    size_t len = std::strlen(name);
    for (const char *p = names; *p;) {
        const char *comma = std::strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : std::strlen(p);
        // The lengths must agree first, otherwise "mp" would match the item "mp4".
        if (n == len && tq_strncasecmp(p, name, n) == 0)
            return 1;
        if (!comma)
            break;
        p = comma + 1;
    }
    return 0;
}

namespace {

// Powers of ten of the SI prefixes, from yocto (-24) to yotta (24); 0 means no prefix.
int si_exponent(char c)
{
    static constexpr char prefixes[] = "yzafpnum";
    static constexpr char big[] = "kMGTPEZY";
    if (c == 'c')
        return -2;
    if (c == 'd')
        return -1;
    if (c == 'h')
        return 2;
    if (c == 'K')
        return 3;
    // strchr also finds the terminating zero, so c is tested to keep the end of the string from
    // counting as a prefix. For 'n' the index is 5, giving -24 + 15 = -9.
    if (const char *s = std::strchr(prefixes, c); s && c)
        return -24 + 3 * (int)(s - prefixes);
    if (const char *s = std::strchr(big, c); s && c)
        return 3 + 3 * (int)(s - big);
    return 0;
}

// Reads the number itself, without any suffix. Returns the end, or `p` when nothing was read.
const char *read_plain_number(const char *p, double *value)
{
    // Remembers the position before the sign, so a lone "-" counts as nothing read.
    const char *start = p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        uint64_t v = 0;
        // from_chars does not accept a 0x prefix itself, so it starts after it. If no hex digit
        // follows, the decimal path below reads just the "0" and leaves the "x" as the tail.
        auto res = std::from_chars(p + 2, p + 2 + std::strlen(p + 2), v, 16);
        if (res.ptr != p + 2 && res.ec == std::errc()) {
            *value = negative ? -(double)v : (double)v;
            return res.ptr;
        }
        // A hex number too large for 64 bits becomes infinity, and its digits are consumed so none
        // are mistaken for a suffix.
        if (res.ec == std::errc::result_out_of_range) {
            *value = negative ? -HUGE_VAL : HUGE_VAL;
            while (*res.ptr && std::strchr("0123456789abcdefABCDEF", *res.ptr))
                res.ptr++;
            return res.ptr;
        }
    }
    double v = 0;
    // from_chars ignores the locale, unlike strtod.
    auto res = std::from_chars(p, p + std::strlen(p), v, std::chars_format::general);
    if (res.ptr == p)
        return start;
    // from_chars leaves v unchanged when out of range, so the result is chosen here by the sign of
    // the exponent: 1e-999 becomes 0 and 1e999 becomes infinity.
    if (res.ec == std::errc::result_out_of_range) {
        bool tiny = false;
        for (const char *e = p; e < res.ptr; e++)
            if ((*e == 'e' || *e == 'E') && e[1] == '-')
                tiny = true;
        v = tiny ? 0.0 : HUGE_VAL;
    }
    *value = negative ? -v : v;
    return res.ptr;
}

} // namespace

double tq_strtod_unit(const char *numstr, char **tail, unsigned *units)
{
    if (units)
        *units = 0;
    const char *p = numstr;
    while (tq_isspace((unsigned char)*p))
        p++;
    double d = 0;
    const char *next = read_plain_number(p, &d);
    // With no number, tail goes back to the very start, before any skipped white space, which lets
    // callers tell this from a real 0.
    if (next == p) {
        if (tail)
            *tail = (char *)numstr;
        return 0;
    }
    p = next;
    unsigned seen = 0;
    // "dB" is read before the SI prefixes, where 'd' alone is deci: -6dB is a gain of 0.501,
    // not -0.6 times the byte factor.
    if (p[0] == 'd' && p[1] == 'B') {
        // Decibels are converted as an amplitude ratio, so 20dB gives 10.
        d = std::pow(10.0, d / 20.0);
        p += 2;
        seen |= TQ_NUMBER_UNIT_DECIBEL;
    } else {
        if (int e = si_exponent(*p)) {
            p++;
            // An 'i' counts only after a positive exponent divisible by three: 4Ki is 4 * 2^10 =
            // 4096, while 4k is 4000. After other prefixes, such as 'm' or 'h', it is left in the
            // tail.
            if (*p == 'i' && e > 0 && e % 3 == 0) {
                // Binary prefixes: k/K Ki = 2^10, M Mi = 2^20 ... for the positive exponents.
                d = std::ldexp(d, e / 3 * 10);
                p++;
                seen |= TQ_NUMBER_UNIT_BINARY;
            } else {
                d *= std::pow(10.0, e);
                seen |= TQ_NUMBER_UNIT_SI;
            }
        }
        // Byte values are returned in bits, on top of any prefix: 1KiB gives 1024 * 8 = 8192.
        if (*p == 'B') {
            d *= 8;
            p++;
            seen |= TQ_NUMBER_UNIT_BYTES;
        }
    }
    if (tail)
        *tail = (char *)p;
    if (units)
        *units = seen;
    return d;
}

// Checks the flags filled in by tq_strtod_unit. Null means the units are acceptable; otherwise the
// text names what was refused, with decibels refused whatever bytes_allowed says.
const char *tq_number_unit_refused(unsigned units, bool bytes_allowed)
{
    if (units & TQ_NUMBER_UNIT_DECIBEL)
        return "decibel value";
    if ((units & TQ_NUMBER_UNIT_BYTES) && !bytes_allowed)
        return "value in bytes";
    return nullptr;
}

double tq_strtod(const char *numstr, char **tail) { return tq_strtod_unit(numstr, tail, nullptr); }

namespace {

bool needs_backslash(char c, const char *special, int flags)
{
    // The caller's special characters come first because they are escaped even in strict mode. The
    // c test keeps strchr from matching the terminator.
    if (special && c && std::strchr(special, c))
        return true;
    if (flags & TQ_ESCAPE_FLAG_STRICT)
        return false;
    if ((flags & TQ_ESCAPE_FLAG_WHITESPACE) && tq_isspace((unsigned char)c))
        return true;
    return c == '\'' || c == '\\';
}

void escape_xml(TQBPrint *dst, const char *src, int flags)
{
    for (const char *p = src; *p; p++) {
        switch (*p) {
        case '&': tq_bprintf(dst, "%s", "&amp;"); break;
        case '<': tq_bprintf(dst, "%s", "&lt;"); break;
        case '>': tq_bprintf(dst, "%s", "&gt;"); break;
        case '\'':
            // Quotes need escaping only inside attribute values delimited by the same quote, so
            // each kind has its own flag.
            if (flags & TQ_ESCAPE_FLAG_XML_SINGLE_QUOTES) {
                tq_bprintf(dst, "%s", "&apos;");
                break;
            }
            tq_bprint_chars(dst, *p, 1);
            break;
        case '"':
            if (flags & TQ_ESCAPE_FLAG_XML_DOUBLE_QUOTES) {
                tq_bprintf(dst, "%s", "&quot;");
                break;
            }
            tq_bprint_chars(dst, *p, 1);
            break;
        default: tq_bprint_chars(dst, *p, 1); break;
        }
    }
}

// A single quote cannot appear inside a single-quoted string, so each one closes the quoting, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'.
void escape_quote(TQBPrint *dst, const char *src)
{
    tq_bprint_chars(dst, '\'', 1);
    for (const char *p = src; *p; p++) {
        if (*p == '\'')
            tq_bprintf(dst, "%s", "'\\''");
        else
            tq_bprint_chars(dst, *p, 1);
    }
    tq_bprint_chars(dst, '\'', 1);
}

} // namespace

void tq_bprint_escape(TQBPrint *dst, const char *src, const char *special_chars, TQEscapeMode mode, int flags)
{
    if (!src)
        return;
    switch (mode) {
    case TQ_ESCAPE_MODE_XML:
        escape_xml(dst, src, flags);
        return;
    case TQ_ESCAPE_MODE_QUOTE:
        escape_quote(dst, src);
        return;
    // Automatic mode takes the same path as backslash mode. The two modes above ignore
    // special_chars.
    case TQ_ESCAPE_MODE_AUTO:
    case TQ_ESCAPE_MODE_BACKSLASH:
        break;
    }
    for (const char *p = src; *p; p++) {
        // Leading and trailing white space would be dropped by tq_get_token; keep it.
        bool edge_space = tq_isspace((unsigned char)*p) && (p == src || !p[1]) && !(flags & TQ_ESCAPE_FLAG_STRICT);
        if (edge_space || needs_backslash(*p, special_chars, flags))
            tq_bprint_chars(dst, '\\', 1);
        tq_bprint_chars(dst, *p, 1);
    }
}

int tq_escape(char **dst, const char *src, const char *special_chars, TQEscapeMode mode, int flags)
{
    if (!dst || !src)
        return TQERROR(EINVAL);
    TQBPrint bp;
    tq_bprint_init(&bp, 1, TQ_BPRINT_SIZE_UNLIMITED);
    tq_bprint_escape(&bp, src, special_chars, mode, flags);
    unsigned len = bp.len;
    int ret = tq_bprint_finalize(&bp, dst);
    if (ret < 0) {
        tq_freep(dst);
        return ret;
    }
    return len > INT_MAX ? TQERROR(ERANGE) : (int)len;
}

namespace {

// The mask ignores the plane, so the last two codes of each plane match, for example 0x1FFFE and
// 0x1FFFF.
bool is_non_character(int32_t c) { return (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF); }

// Gives the number of bytes that follow the lead byte, or -1 if it cannot start a sequence. The
// old five- and six-byte forms are counted too, so that code_allowed can decide on large codes by
// flag.
int continuation_count(uint8_t lead)
{
    if (lead < 0x80)
        return 0;
    if (lead < 0xC0)
        return -1; // a continuation byte cannot start a sequence
    if (lead < 0xE0)
        return 1;
    if (lead < 0xF0)
        return 2;
    if (lead < 0xF8)
        return 3;
    if (lead < 0xFC)
        return 4;
    if (lead < 0xFE)
        return 5;
    return -1;
}

bool code_allowed(int32_t code, unsigned flags)
{
    if (code > 0x10FFFF && !(flags & TQ_UTF8_FLAG_ACCEPT_INVALID_BIG_CODES))
        return false;
    if (code >= 0xD800 && code <= 0xDFFF && !(flags & TQ_UTF8_FLAG_ACCEPT_SURROGATES))
        return false;
    // Limited to the Unicode range, since the mask in is_non_character would also catch larger
    // codes that the flag above has let through.
    if (code <= 0x10FFFF && is_non_character(code) && !(flags & TQ_UTF8_FLAG_ACCEPT_NON_CHARACTERS))
        return false;
    if (code < 0x20 && code != 0x9 && code != 0xA && code != 0xD &&
        (flags & TQ_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES))
        return false;
    return true;
}

} // namespace

// Decodes one code point and moves *bufp past the bytes used, also on invalid data, so a caller
// can go on after an error. Only an empty range leaves *bufp in place. When a sequence is refused,
// *codep holds its lead byte.
int tq_utf8_decode(int32_t *codep, const uint8_t **bufp, const uint8_t *buf_end, unsigned flags)
{
    const uint8_t *p = *bufp;
    if (p >= buf_end)
        return TQERROR(EINVAL);
    uint8_t lead = *p++;
    *codep = lead;
    int extra = continuation_count(lead);
    if (extra < 0) {
        *bufp = p;
        return ERRTAG_INVALID_DATA;
    }
    // Smallest code that needs each length. A lower result is an overlong form: C0 80 decodes to
    // 0, below 0x80, and is refused.
    static constexpr int32_t min_for_length[] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    // The mask keeps the payload bits of the lead byte. For E2 82 AC, extra is 2 and the mask
    // 0x0F, so code goes from 2 to 0x82 to 0x20AC.
    int32_t code = extra ? lead & (0x7F >> (extra + 1)) : lead;
    for (int i = 0; i < extra; i++) {
        if (p >= buf_end || (*p & 0xC0) != 0x80) {
            // Stop before the offending byte: it may start the next sequence.
            *bufp = p;
            return ERRTAG_INVALID_DATA;
        }
        code = (code << 6) | (*p++ & 0x3F);
    }
    *bufp = p;
    if (code < min_for_length[extra] || !code_allowed(code, flags))
        return ERRTAG_INVALID_DATA;
    *codep = code;
    return 0;
}

int tq_utf8_is_valid(const uint8_t *buf, size_t size, unsigned flags)
{
    const uint8_t *p = buf, *end = buf + size;
    // Each decode call advances p by at least one byte, so the loop ends; an empty buffer counts
    // as valid.
    while (p < end) {
        int32_t code;
        if (tq_utf8_decode(&code, &p, end, flags) < 0)
            return 0;
    }
    return 1;
}

// Returns the number of bytes written, without a terminator, or 0 with out untouched when the code
// is outside the Unicode range. 0x20AC gives E2 82 AC and returns 3.
int tq_utf8_encode(int32_t code, uint8_t out[4])
{
    if (code < 0 || code > 0x10FFFF)
        return 0;
    if (code < 0x80) {
        out[0] = (uint8_t)code;
        return 1;
    }
    if (code < 0x800) {
        out[0] = (uint8_t)(0xC0 | (code >> 6));
        out[1] = (uint8_t)(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = (uint8_t)(0xE0 | (code >> 12));
        out[1] = (uint8_t)(0x80 | ((code >> 6) & 0x3F));
        out[2] = (uint8_t)(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = (uint8_t)(0xF0 | (code >> 18));
    out[1] = (uint8_t)(0x80 | ((code >> 12) & 0x3F));
    out[2] = (uint8_t)(0x80 | ((code >> 6) & 0x3F));
    out[3] = (uint8_t)(0x80 | (code & 0x3F));
    return 4;
}
