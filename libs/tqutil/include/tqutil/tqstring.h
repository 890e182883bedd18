// String helpers: prefixes, bounded copies, locale-independent case folding, tokens,
// numbers with unit suffixes, escaping and UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when str starts with pfx; *ptr (when not null) then points just past the prefix.
int tq_strstart(const char *str, const char *pfx, const char **ptr);
// As tq_strstart, ignoring ASCII case.
int tq_stristart(const char *str, const char *pfx, const char **ptr);
// Bounded copy and append, always terminated when size > 0. Return the length they
// tried to create, so a result >= size means truncation.
size_t tq_strlcpy(char *dst, const char *src, size_t size);
size_t tq_strlcat(char *dst, const char *src, size_t size);
// ASCII-only case-insensitive comparison, whatever the locale.
int tq_strcasecmp(const char *a, const char *b);
int tq_strncasecmp(const char *a, const char *b, size_t n);
// The first place where needle occurs in haystack, ignoring ASCII case, or null. An empty
// needle matches at the start.
const char *tq_stristr(const char *haystack, const char *needle);
inline int tq_toupper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
inline int tq_tolower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
inline int tq_isspace(int c) { return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v'; }
inline int tq_isdigit(int c) { return c >= '0' && c <= '9'; }

// Reads one token from *buf up to the first unescaped character of term (not consumed).
// Leading and trailing white space is dropped; '\' escapes the next character and
// '...' quotes a span literally. Returns a new tq_malloc'ed string (null on ENOMEM) and
// advances *buf to the terminator or the end.
char *tq_get_token(const char **buf, const char *term);

// 1 when name equals (ASCII case-insensitively) one entry of the comma-separated names.
int tq_match_name(const char *name, const char *names);

// Parses a number: decimal (with fraction and exponent) or 0x hexadecimal, then either
// "dB" (decibels: the value becomes the gain 10^(x/20)) or an optional SI prefix
// (y z a f p n u m c d h k K M G T P E Z Y), "i" after a prefix for powers of 1024 instead
// of 1000, and an optional "B" (bytes: times 8). *tail (when not null) points past what was
// read; nothing readable leaves *tail == numstr and returns 0.
double tq_strtod(const char *numstr, char **tail);

// The suffixes a number can carry; tq_strtod_unit reports which ones it read.
enum TQNumberUnit {
    TQ_NUMBER_UNIT_SI = 1,      // k, M, m, u, ...: powers of 1000 (and c d h: 10^-2, 10^-1, 10^2)
    TQ_NUMBER_UNIT_BINARY = 2,  // Ki, Mi, ...: powers of 1024
    TQ_NUMBER_UNIT_BYTES = 4,   // B: bytes, times 8 bits
    TQ_NUMBER_UNIT_DECIBEL = 8, // dB: a gain ratio
};
#define TQ_NUMBER_UNIT_ALL (TQ_NUMBER_UNIT_SI | TQ_NUMBER_UNIT_BINARY | TQ_NUMBER_UNIT_BYTES | TQ_NUMBER_UNIT_DECIBEL)

// tq_strtod that also stores in *units (when not null) the TQNumberUnit bits of the suffixes read.
double tq_strtod_unit(const char *numstr, char **tail, unsigned *units);
// For a number read into an option's value: what the suffixes in units would wrongly make
// of it ("decibel value", "value in bytes"), or null when the value may carry them. No
// option value is a gain, and only quantities of data (bytes_allowed) are counted in bytes.
const char *tq_number_unit_refused(unsigned units, bool bytes_allowed);

// Escaping modes of tq_escape and tq_bprint_escape.
enum TQEscapeMode {
    TQ_ESCAPE_MODE_AUTO,      // backslash
    TQ_ESCAPE_MODE_BACKSLASH, // '\' before each special character
    TQ_ESCAPE_MODE_QUOTE,     // wrap in single quotes, '\'' for a quote inside
    TQ_ESCAPE_MODE_XML,       // & < > as entities (and ' " with the flags below)
};
#define TQ_ESCAPE_FLAG_WHITESPACE        (1 << 0) // also escape white space
#define TQ_ESCAPE_FLAG_STRICT            (1 << 1) // escape only the given special characters
#define TQ_ESCAPE_FLAG_XML_SINGLE_QUOTES (1 << 2) // XML: ' becomes &apos;
#define TQ_ESCAPE_FLAG_XML_DOUBLE_QUOTES (1 << 3) // XML: " becomes &quot;

// Escapes src into a new tq_malloc'ed *dst. Returns its length or a negative error.
int tq_escape(char **dst, const char *src, const char *special_chars, TQEscapeMode mode, int flags);

// UTF-8 decoding. By default overlong forms, surrogates, non-characters and code points
// above U+10FFFF are rejected; these flags accept some of them.
#define TQ_UTF8_FLAG_ACCEPT_INVALID_BIG_CODES       1 // above U+10FFFF
#define TQ_UTF8_FLAG_ACCEPT_NON_CHARACTERS          2 // U+FFFE, U+FFFF, U+FDD0..U+FDEF
#define TQ_UTF8_FLAG_ACCEPT_SURROGATES              4 // U+D800..U+DFFF
#define TQ_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES 8 // reject controls below 0x20 but tab, LF, CR
#define TQ_UTF8_FLAG_ACCEPT_ALL \
    (TQ_UTF8_FLAG_ACCEPT_INVALID_BIG_CODES | TQ_UTF8_FLAG_ACCEPT_NON_CHARACTERS | TQ_UTF8_FLAG_ACCEPT_SURROGATES)

// Decodes one code point from *bufp (not past buf_end) into *codep and advances *bufp past
// the bytes examined (at least one, so a loop always progresses). Returns 0, or
// ERRTAG_INVALID_DATA for an invalid sequence (then *codep is the first byte).
int tq_utf8_decode(int32_t *codep, const uint8_t **bufp, const uint8_t *buf_end, unsigned flags);
// 1 when the whole buffer is valid UTF-8 under the flags.
int tq_utf8_is_valid(const uint8_t *buf, size_t size, unsigned flags);
// Writes the UTF-8 form of a code point into out (4 bytes room); returns its length (0 when
// above U+10FFFF or negative).
int tq_utf8_encode(int32_t code, uint8_t out[4]);
