// Options as "key=value:key=value" text, and reading such pairs back.

#include <cstring>

#include "opt_internal.h"
#include "tqutil/bprint.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

using namespace tqopt;

namespace {

// A zero mask accepts every option. Otherwise one shared bit is enough, unless the EXACT flag asks
// for all of them: with opt_flags 3, an option whose flags are 1 passes the plain test and fails
// the exact one.
bool flags_match(const TQOption *o, int opt_flags, int flags)
{
    if (!opt_flags)
        return true;
    if (flags & TQ_OPT_SERIALIZE_OPT_FLAGS_EXACT)
        return (o->flags & opt_flags) == opt_flags;
    return (o->flags & opt_flags) != 0;
}

// Appends the pairs of the children first, depth-first, then those of obj itself, all into the one
// buffer. The first negative result ends the whole walk and leaves bp for tq_opt_serialize to
// dispose of.
int serialize_into(TQBPrint *bp, void *obj, int opt_flags, int flags, const char special[3])
{
    if (flags & TQ_OPT_SERIALIZE_SEARCH_CHILDREN) {
        for (void *child = tq_opt_child_next(obj, nullptr); child; child = tq_opt_child_next(obj, child)) {
            int ret = serialize_into(bp, child, opt_flags, flags, special);
            if (ret < 0)
                return ret;
        }
    }
    for (const TQOption *o = tq_opt_next(obj, nullptr); o; o = tq_opt_next(obj, o)) {
        if (o->type == TQ_OPT_TYPE_CONST || !flags_match(o, opt_flags, flags))
            continue;
        // Only a positive answer skips the option; a negative one, like 0, still writes it.
        if ((flags & TQ_OPT_SERIALIZE_SKIP_DEFAULTS) && tq_opt_is_set_to_default(obj, o) > 0)
            continue;
        char *text;
        int ret = format_value(o, o->type, field_of(obj, o), &text);
        if (ret < 0)
            return ret;
        // Testing the shared buffer's length also puts a separator between a child's last pair and
        // its parent's first.
        if (bp->len)
            tq_bprint_chars(bp, special[1], 1);
        tq_bprint_escape(bp, o->name, special, TQ_ESCAPE_MODE_BACKSLASH, 0);
        tq_bprint_chars(bp, special[0], 1);
        tq_bprint_escape(bp, text, special, TQ_ESCAPE_MODE_BACKSLASH, 0);
        tq_free(text);
    }
    return 0;
}

} // namespace

int tq_opt_serialize(void *obj, int opt_flags, int flags, char **buffer, char key_val_sep, char pairs_sep)
{
    // Backslash is the escape character, and equal separators would leave no way to tell where a
    // key ends.
    if (!obj || !buffer || !key_val_sep || !pairs_sep || key_val_sep == pairs_sep || key_val_sep == '\\' ||
        pairs_sep == '\\')
        return TQERROR(EINVAL);
    *buffer = nullptr;
    const char special[3] = {key_val_sep, pairs_sep, 0};
    TQBPrint bp;
    tq_bprint_init(&bp, 64, TQ_BPRINT_SIZE_UNLIMITED);
    int ret = serialize_into(&bp, obj, opt_flags, flags, special);
    if (ret < 0) {
        tq_bprint_finalize(&bp, nullptr);
        return ret;
    }
    return tq_bprint_finalize(&bp, buffer);
}

// Reads one pair and advances *ropts only on success, up to but not past the pair separator, which
// the caller must step over. With "=" and ":", "w=5:h=6" gives "w" and "5" and leaves ":h=6". Both
// results belong to the caller.
int tq_opt_get_key_value(const char **ropts, const char *key_val_sep, const char *pairs_sep, unsigned flags,
                         char **rkey, char **rval)
{
    if (!ropts || !*ropts || !key_val_sep || !pairs_sep || !rkey || !rval)
        return TQERROR(EINVAL);
    *rkey = *rval = nullptr;
    const char *p = *ropts;
    // The key ends at either separator: a pair without '=' is no key.
    size_t kv_len = std::strlen(key_val_sep), pairs_len = std::strlen(pairs_sep);
    char stop[64];
    // The joined separators may take 63 characters at most, leaving one byte for the terminator
    // that the second memcpy brings along.
    if (kv_len + pairs_len >= sizeof(stop))
        return TQERROR(EINVAL);
    std::memcpy(stop, key_val_sep, kv_len);
    std::memcpy(stop + kv_len, pairs_sep, pairs_len + 1);
    char *key = tq_get_token(&p, stop);
    if (!key)
        return TQERROR(ENOMEM);
    // strchr also finds the terminating zero, so without the *p test the end of the text would
    // count as a separator.
    if (*p && std::strchr(key_val_sep, *p)) {
        p++;
        if (!*key) {
            tq_free(key);
            return TQERROR(EINVAL);
        }
    } else if (flags & TQ_OPT_FLAG_IMPLICIT_KEY) {
        // No separator: the token was the value.
        *rval = key;
        *ropts = p;
        return 0;
    } else {
        tq_free(key);
        return TQERROR(EINVAL);
    }
    char *val = tq_get_token(&p, pairs_sep);
    if (!val) {
        tq_free(key);
        return TQERROR(ENOMEM);
    }
    *rkey = key;
    *rval = val;
    *ropts = p;
    return 0;
}
