// The stream specifier grammar: "a:1", "p:3:v", "g:#7", "disp:default", "#0x1100",
// "m:language:eng", "u", a plain index, and the rest a caller may allow.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cmdutils/cmdutils.h"
#include "tqformat/tqformat.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/tqstring.h"

// Turns specifier text into a ParsedStreamSpec and can test the result against a stream in one
// call. stream_spec_parse_text calls parse_token in a loop; that picks a helper by the first
// characters, and the helpers share one cursor which they move past what they have read. Types,
// programs, groups and dispositions may be followed by more tokens, while an index, stream ID,
// metadata or "u" ends the specifier. The struct owns its key, value and remainder strings until
// stream_spec_reset frees them. Because parsing starts with that reset, a struct must be zeroed
// before its first use.
void stream_spec_reset(ParsedStreamSpec *ss)
{
    tq_freep(&ss->meta_key);
    tq_freep(&ss->meta_val);
    tq_freep(&ss->remainder);
    memset(ss, 0, sizeof(*ss));
}

// Reads a signed integer with C base prefixes. long is 32 bits on some systems, so the
// value is read as long long and a value that does not fit is refused, never wrapped.
static bool read_integer(const char **cur, long long *out)
{
    char *end = nullptr;
    // strtoll sets errno only on failure, so a stale ERANGE would otherwise reject a good number.
    errno = 0;
    long long v = strtoll(*cur, &end, 0);
    // No digits leave end at the start. The cursor stays put on failure, so callers can print the
    // offending text. On success "0x1100:v" gives 4352 and leaves ":v".
    if (end == *cur || errno == ERANGE)
        return false;
    *cur = end;
    *out = v;
    return true;
}

static int parse_media_type(ParsedStreamSpec *ss, const char **cur, void *logctx)
{
    if (ss->media_type != TQMEDIA_TYPE_UNKNOWN) {
        tq_log(logctx, LOG_LEVEL_ERROR, "Stream type specified multiple times\n");
        return TQERROR(EINVAL);
    }
    // There is no default case because parse_token has already checked that the letter is one of
    // these.
    switch (**cur) {
    case 'v': ss->media_type = TQMEDIA_TYPE_VIDEO; break;
    case 'a': ss->media_type = TQMEDIA_TYPE_AUDIO; break;
    case 's': ss->media_type = TQMEDIA_TYPE_SUBTITLE; break;
    case 'd': ss->media_type = TQMEDIA_TYPE_DATA; break;
    case 't': ss->media_type = TQMEDIA_TYPE_ATTACHMENT; break;
    case 'V': ss->media_type = TQMEDIA_TYPE_VIDEO; ss->no_apic = 1; break;
    }
    (*cur)++;
    tq_log(logctx, LOG_LEVEL_TRACE, "Parsed media type: %s; remainder: %s\n", tq_get_media_type_string(ss->media_type),
           *cur);
    return 0;
}

// Stream IDs share this slot with programs and groups, so "p:1:#5" is refused just like "p:1:g:0".
static int set_designator(ParsedStreamSpec *ss, StreamSpecDesignator d, void *logctx)
{
    if (ss->designator != SPEC_DESIGNATOR_NONE) {
        tq_log(logctx, LOG_LEVEL_ERROR,
               "Cannot combine multiple program/group designators in a single stream specifier\n");
        return TQERROR(EINVAL);
    }
    ss->designator = d;
    return 0;
}

// "g:" followed by "#N", "i:N" (an ID) or "N" (an index).
static int parse_group(ParsedStreamSpec *ss, const char **cur, void *logctx)
{
    const char *p = *cur + 2;
    StreamSpecDesignator d = SPEC_DESIGNATOR_GROUP_INDEX;
    if (*p == '#') {
        p++;
        d = SPEC_DESIGNATOR_GROUP_ID;
    } else if (p[0] == 'i' && p[1] == ':') {
        p += 2;
        d = SPEC_DESIGNATOR_GROUP_ID;
    }
    // The designator is recorded before the number is known to be good; on an error
    // stream_spec_parse_text wipes the struct anyway.
    int ret = set_designator(ss, d, logctx);
    if (ret < 0)
        return ret;
    long long v;
    if (!read_integer(&p, &v)) {
        tq_log(logctx, LOG_LEVEL_ERROR, "Expected stream group idx/ID, got: %s\n", p);
        return TQERROR(EINVAL);
    }
    // The sign is not checked here: "g:-1" is stored as index -1, which stream_group_spec_matches
    // gives a meaning of its own.
    ss->designator_value = v;
    *cur = p;
    tq_log(logctx, LOG_LEVEL_TRACE, "Parsed stream group %s: %lld; remainder: %s\n",
           d == SPEC_DESIGNATOR_GROUP_ID ? "ID" : "index", v, p);
    return 0;
}

// A designator followed by a number: the program of "p:N" or the stream of "#N" / "i:N".
static int parse_numbered(ParsedStreamSpec *ss, const char **cur, size_t skip, StreamSpecDesignator d,
                          const char *what, void *logctx)
{
    int ret = set_designator(ss, d, logctx);
    if (ret < 0)
        return ret;
    // skip is the length of the prefix: 2 for "p:" and "i:", 1 for "#".
    const char *p = *cur + skip;
    long long v;
    if (!read_integer(&p, &v)) {
        tq_log(logctx, LOG_LEVEL_ERROR, "Expected %s, got: %s\n", what, p);
        return TQERROR(EINVAL);
    }
    ss->designator_value = v;
    *cur = p;
    tq_log(logctx, LOG_LEVEL_TRACE, "Parsed %s: %lld; remainder: %s\n", what, v, p);
    return 0;
}

static int parse_disposition(ParsedStreamSpec *ss, const char **cur, bool *seen, void *logctx)
{
    if (*seen) {
        tq_log(logctx, LOG_LEVEL_ERROR, "Multiple disposition specifiers\n");
        return TQERROR(EINVAL);
    }
    *seen = true;
    const char *p = *cur + 5;
    size_t len = 0;
    // In "disp:default+forced:a" this stops at the second colon with len 14, so the names are
    // "default+forced" and ":a" is left for the loop.
    while (is_ascii_alnum((unsigned char)p[len]) || p[len] == '_' || p[len] == '+')
        len++;
    char *names = tq_strndup(p, len);
    if (!names)
        return TQERROR(ENOMEM);
    const TQClass *cls = library_option_class(LIBRARY_LAYER_STREAM);
    // The flag names come from the stream class registered through set_library_option_class. With
    // no class or no such option, "disp:" fails with ENOSYS.
    const TQOption *o = cls ? tq_opt_find(&cls, "disposition", nullptr, 0, TQ_OPT_SEARCH_FAKE_OBJ) : nullptr;
    int ret = o ? tq_opt_eval_flags(&cls, o, names, &ss->disposition) : TQERROR(ENOSYS);
    // Freed before ret is tested, so the error path does not leak the copy.
    tq_free(names);
    if (ret < 0) {
        tq_log(logctx, LOG_LEVEL_ERROR, "Invalid disposition specifier\n");
        return ret;
    }
    *cur = p + len;
    tq_log(logctx, LOG_LEVEL_TRACE, "Parsed disposition: 0x%x; remainder: %s\n", (unsigned)ss->disposition, *cur);
    return 0;
}

static int parse_metadata(ParsedStreamSpec *ss, const char **cur, void *logctx)
{
    const char *p = *cur + 2;
    ss->meta_key = tq_get_token(&p, ":");
    if (!ss->meta_key)
        return TQERROR(ENOMEM);
    // "m:language:eng" sets key and value. "m:language" leaves meta_val null, which matches any
    // value. If the second allocation fails, the key stays in ss and the caller's reset frees it.
    if (*p == ':') {
        p++;
        ss->meta_val = tq_get_token(&p, ":");
        if (!ss->meta_val)
            return TQERROR(ENOMEM);
    }
    *cur = p;
    tq_log(logctx, LOG_LEVEL_TRACE, "Parsed metadata: %s:%s; remainder: %s\n", ss->meta_key,
           ss->meta_val ? ss->meta_val : "<any value>", p);
    return 0;
}

// Reads one token at *cur. *done is set by the tokens that end a specifier and when no
// token is recognised.
static int parse_token(ParsedStreamSpec *ss, const char **cur, bool *seen_disp, bool *done, void *logctx)
{
    const char *p = *cur;
    *done = true;
    if (*p >= '0' && *p <= '9') {
        long long v;
        // idx is 32 bits wide, so larger values are refused before the cast. The number follows C
        // prefixes: "010" is index 8.
        if (!read_integer(&p, &v) || v > INT_MAX) {
            tq_log(logctx, LOG_LEVEL_ERROR, "Stream index out of range: %s\n", *cur);
            return TQERROR(EINVAL);
        }
        ss->idx = (int32_t)v;
        *cur = p;
        tq_log(logctx, LOG_LEVEL_TRACE, "Parsed index: %d; remainder: %s\n", ss->idx, p);
        return 0;
    }
    // The next character keeps longer words out: "v" and "v:0" name a type, "disp:" does not.
    // strchr also finds a terminating NUL, so *p must not be one; the caller's loop condition
    // ensures that.
    if (strchr("vasdtV", *p) && !is_ascii_alnum((unsigned char)p[1])) {
        *done = false;
        return parse_media_type(ss, cur, logctx);
    }
    if (p[0] == 'g' && p[1] == ':') {
        *done = false;
        return parse_group(ss, cur, logctx);
    }
    if (p[0] == 'p' && p[1] == ':') {
        *done = false;
        return parse_numbered(ss, cur, 2, SPEC_DESIGNATOR_PROGRAM, "program ID", logctx);
    }
    if (!strncmp(p, "disp:", 5)) {
        *done = false;
        return parse_disposition(ss, cur, seen_disp, logctx);
    }
    // An "i:" after "g:" never gets here, because parse_group has already consumed it.
    if (p[0] == '#' || (p[0] == 'i' && p[1] == ':'))
        return parse_numbered(ss, cur, p[0] == '#' ? 1 : 2, SPEC_DESIGNATOR_STREAM_ID, "stream ID", logctx);
    if (p[0] == 'm' && p[1] == ':')
        return parse_metadata(ss, cur, logctx);
    if (p[0] == 'u' && (p[1] == '\0' || p[1] == ':')) {
        ss->usable_only = 1;
        (*cur)++;
        tq_log(logctx, LOG_LEVEL_TRACE, "Parsed 'usable only'\n");
    }
    // An unknown token also arrives here, with done set and the cursor unmoved, so the caller sees
    // it as remaining text.
    return 0;
}

int stream_spec_parse_text(ParsedStreamSpec *ss, const char *text, bool allow_remainder, void *logctx)
{
    stream_spec_reset(ss);
    *ss = stream_spec_fresh();
    tq_log(logctx, LOG_LEVEL_TRACE, "Parsing stream specifier: %s\n", text);

    const char *cur = text;
    bool seen_disp = false, done = false;
    int ret = 0;
    while (*cur && !done) {
        if ((ret = parse_token(ss, &cur, &seen_disp, &done, logctx)) < 0)
            goto fail;
        // Only a separator between tokens is eaten, so a closing colon as in "a:" is accepted.
        if (!done && *cur == ':')
            cur++;
    }
    if (*cur) {
        if (!allow_remainder) {
            tq_log(logctx, LOG_LEVEL_ERROR, "Trailing garbage at the end of a stream specifier: %s\n", cur);
            ret = TQERROR(EINVAL);
            goto fail;
        }
        // "a:1:foo" stops after the index at ":foo", and with allow_remainder the stored remainder
        // is "foo", without its colon.
        if (*cur == ':')
            cur++;
        if (!(ss->remainder = tq_strdup(cur))) {
            ret = TQERROR(ENOMEM);
            goto fail;
        }
    }
    return 0;
fail:
    // Drops strings already parsed, so after a failure the caller has nothing to free.
    stream_spec_reset(ss);
    return ret;
}

// Returns 1 for a match, 0 for none and a negative error for bad text, so the result must not be
// used as a plain boolean.
int stream_spec_check(const TQFormatContext *s, const TQStream *st, const char *text)
{
    ParsedStreamSpec ss = {};
    int ret = stream_spec_parse_text(&ss, text, false, nullptr);
    if (ret < 0)
        return ret;
    ret = stream_spec_matches(&ss, s, st, nullptr);
    stream_spec_reset(&ss);
    return ret;
}
