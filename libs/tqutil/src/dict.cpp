/*
 * Stores string pairs in one growing array that is searched from the front. The dictionary is
 * created by the first tq_dict_set that brings a value and freed when its last entry goes, so a
 * null pointer stands for an empty one and lookups accept it. Adding, changing and removing
 * entries all happen in tq_dict_set, which also settles who owns the key and value; parsing and
 * copying are loops around it. Entry pointers handed out by tq_dict_get and tq_dict_iterate point
 * into the array, so they may go stale when a later set grows it or removes an entry.
 */
#include "tqutil/dict.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tqutil/bprint.h"
#include "tqutil/common.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

// Entries stay in insertion order; overwriting keeps an entry's position.
struct TQDictionary {
    int count;
    int capacity;
    TQDictionaryEntry *elems;
};

namespace {

bool key_equals(const char *a, const char *b, int flags)
{
    return (flags & TQ_DICT_MATCH_CASE) ? std::strcmp(a, b) == 0 : tq_strcasecmp(a, b) == 0;
}

bool key_matches(const char *entry_key, const char *key, int flags)
{
    if (!(flags & TQ_DICT_IGNORE_SUFFIX))
        return key_equals(entry_key, key, flags);
    // Only the length of the searched key is compared, so "foo" finds "foobar" and an empty key
    // matches every entry.
    size_t n = std::strlen(key);
    return (flags & TQ_DICT_MATCH_CASE) ? std::strncmp(entry_key, key, n) == 0
                                        : tq_strncasecmp(entry_key, key, n) == 0;
}

// Null gives -1, so that adding 1 starts a search at entry 0.
int index_of(const TQDictionary *m, const TQDictionaryEntry *e) { return e ? (int)(e - m->elems) : -1; }

int reserve_one(TQDictionary *m)
{
    if (m->count < m->capacity)
        return 0;
    // Stops before the doubling below could overflow an int. Capacities run 4, 8, 16 and so on.
    if (m->capacity > INT_MAX / 2)
        return TQERROR(ENOMEM);
    int cap = m->capacity ? m->capacity * 2 : 4;
    if (tq_realloc_array(&m->elems, (size_t)cap, sizeof(*m->elems)) < 0)
        return TQERROR(ENOMEM);
    m->capacity = cap;
    return 0;
}

void remove_at(TQDictionary *m, int i)
{
    tq_free(m->elems[i].key);
    tq_free(m->elems[i].value);
    // Closes the gap while keeping insertion order. With 5 entries and i = 1, the 3 entries behind
    // it move down; for the last entry the size is 0.
    std::memmove(&m->elems[i], &m->elems[i + 1], sizeof(*m->elems) * (size_t)(m->count - i - 1));
    m->count--;
}

// Makes the value an entry will own: a copy, the handed-over value, or old + new when appending.
char *owned_value(const char *old, const char *value, int flags)
{
    bool handed = flags & TQ_DICT_DONT_STRDUP_VAL;
    // Appending to a key that has no value yet is the same as setting it.
    if (!old || !(flags & TQ_DICT_APPEND))
        return handed ? (char *)value : tq_strdup(value);
    char *joined = tq_asprintf("%s%s", old, value);
    // The joined string is a new allocation, so a handed-over value is released here even if the
    // join failed.
    if (handed)
        tq_free((void *)value);
    return joined;
}

// Consumes key on every path, and value too when it was handed over.
int set_existing(TQDictionary *m, int i, char *key, const char *value, int flags)
{
    TQDictionaryEntry *e = &m->elems[i];
    // Keeping the old value counts as success, so the return value does not tell the caller that
    // nothing changed.
    if (flags & TQ_DICT_DONT_OVERWRITE) {
        if (flags & TQ_DICT_DONT_STRDUP_VAL)
            tq_free((void *)value);
        tq_free(key);
        return 0;
    }
    // The new value is built before the old one is freed: appending reads the old text, and on
    // failure the entry stays as it was.
    char *v = owned_value(e->value, value, flags);
    if (!v) {
        tq_free(key);
        return TQERROR(ENOMEM);
    }
    tq_free(e->value);
    e->value = v;
    // The stored key keeps its spelling; the new one is no longer needed.
    tq_free(key);
    return 0;
}

int append_entry(TQDictionary *m, char *key, const char *value, int flags)
{
    char *v = owned_value(nullptr, value, flags);
    // If the array cannot grow, v is freed even when it is the caller's handed-over value, because
    // tq_dict_set consumes such values on failure too.
    if (!v || reserve_one(m) < 0) {
        if (v)
            tq_free(v);
        tq_free(key);
        return TQERROR(ENOMEM);
    }
    m->elems[m->count++] = TQDictionaryEntry{key, v};
    return 0;
}

void free_if_empty(TQDictionary **pm)
{
    if (*pm && (*pm)->count == 0)
        tq_dict_free(pm);
}

} // namespace

// Returns the first match after prev, or from the start if prev is null, so passing each result
// back in walks through duplicates. prev must belong to this dictionary, since its index comes
// from pointer subtraction.
TQDictionaryEntry *tq_dict_get(const TQDictionary *m, const char *key, const TQDictionaryEntry *prev, int flags)
{
    if (!m || !key)
        return nullptr;
    for (int i = index_of(m, prev) + 1; i < m->count; i++)
        if (key_matches(m->elems[i].key, key, flags))
            return &m->elems[i];
    return nullptr;
}

const TQDictionaryEntry *tq_dict_iterate(const TQDictionary *m, const TQDictionaryEntry *prev)
{
    if (!m)
        return nullptr;
    int i = index_of(m, prev) + 1;
    return i < m->count ? &m->elems[i] : nullptr;
}

int tq_dict_count(const TQDictionary *m) { return m ? m->count : 0; }

// A null value deletes the key. Strings passed with the DONT_STRDUP flags belong to this function
// from the call on, whatever it returns, so the caller must not free them after an error.
int tq_dict_set(TQDictionary **pm, const char *key, const char *value, int flags)
{
    char *own_key = (flags & TQ_DICT_DONT_STRDUP_KEY) ? (char *)key : tq_strdup(key);
    auto drop_value = [&] {
        if (flags & TQ_DICT_DONT_STRDUP_VAL)
            tq_free((void *)value);
    };
    if (!pm || !key) {
        tq_free(own_key);
        drop_value();
        return TQERROR(EINVAL);
    }
    if (!own_key) {
        drop_value();
        return TQERROR(ENOMEM);
    }
    if (!*pm) {
        // Deleting from a dictionary that does not exist succeeds and creates nothing.
        if (!value) {
            tq_free(own_key);
            return 0;
        }
        *pm = (TQDictionary *)tq_mallocz(sizeof(TQDictionary));
        if (!*pm) {
            tq_free(own_key);
            drop_value();
            return TQERROR(ENOMEM);
        }
    }
    TQDictionary *m = *pm;
    // Only the case flag reaches the lookup. With TQ_DICT_IGNORE_SUFFIX passed through, setting
    // "a" could overwrite "ab".
    int flags_for_lookup = flags & TQ_DICT_MATCH_CASE;
    // With TQ_DICT_MULTIKEY a value is added without a search, which allows duplicate keys. A
    // delete still searches and removes just the first match per call.
    TQDictionaryEntry *found = (flags & TQ_DICT_MULTIKEY) && value ? nullptr
                                                                   : tq_dict_get(m, key, nullptr, flags_for_lookup);
    int ret = 0;
    if (!value) {
        if (found)
            remove_at(m, index_of(m, found));
        tq_free(own_key);
    } else if (found) {
        ret = set_existing(m, index_of(m, found), own_key, value, flags);
    } else {
        ret = append_entry(m, own_key, value, flags);
    }
    // Covers both the removal of the last entry and a dictionary created above whose first append
    // failed.
    free_if_empty(pm);
    return ret;
}

int tq_dict_set_int(TQDictionary **pm, const char *key, long long value, int flags)
{
    // The longest long long, -9223372036854775808, takes 20 characters plus the terminator.
    char text[32];
    std::snprintf(text, sizeof(text), "%lld", value);
    // The text lives on the stack, so it must be copied; handing it over would end in freeing a
    // local array.
    if (flags & TQ_DICT_DONT_STRDUP_VAL)
        flags &= ~TQ_DICT_DONT_STRDUP_VAL;
    return tq_dict_set(pm, key, text, flags);
}

int tq_dict_parse_string(TQDictionary **pm, const char *str, const char *key_val_sep, const char *pairs_sep,
                         int flags)
{
    if (!pm || !key_val_sep || !pairs_sep || !*key_val_sep || !*pairs_sep)
        return TQERROR(EINVAL);
    if (!str)
        return 0;
    // Keys and values are handed over, so strdup flags of the caller do not apply.
    flags &= ~(TQ_DICT_DONT_STRDUP_KEY | TQ_DICT_DONT_STRDUP_VAL);
    // With "=" and ":" as separators, "a=1:b=2" yields the key "a" and value "1", steps over ':',
    // then yields "b" and "2". Pairs stored before an error stay in the dictionary.
    while (*str) {
        char *key = tq_get_token(&str, key_val_sep);
        if (!key)
            return TQERROR(ENOMEM);
        // A key that is not followed by a key separator, such as "abc" alone, is an error.
        if (!*str || !std::strchr(key_val_sep, *str)) {
            tq_free(key);
            return TQERROR(EINVAL);
        }
        str++;
        char *val = tq_get_token(&str, pairs_sep);
        if (!val) {
            tq_free(key);
            return TQERROR(ENOMEM);
        }
        // tq_dict_set consumes both strings even when it fails, so the error path below frees
        // nothing.
        int ret = tq_dict_set(pm, key, val, flags | TQ_DICT_DONT_STRDUP_KEY | TQ_DICT_DONT_STRDUP_VAL);
        if (ret < 0)
            return ret;
        // At the end of the string there is no separator to skip. A trailing one, as in "a=1:", is
        // accepted.
        if (*str)
            str++;
    }
    return 0;
}

// Merges into whatever dst already holds. A null src copies nothing and succeeds; after a failure
// the entries copied so far remain.
int tq_dict_copy(TQDictionary **dst, const TQDictionary *src, int flags)
{
    if (!dst)
        return TQERROR(EINVAL);
    // The strings still belong to src. If they were handed over, both dictionaries would free
    // them.
    flags &= ~(TQ_DICT_DONT_STRDUP_KEY | TQ_DICT_DONT_STRDUP_VAL);
    for (const TQDictionaryEntry *e = tq_dict_iterate(src, nullptr); e; e = tq_dict_iterate(src, e)) {
        int ret = tq_dict_set(dst, e->key, e->value, flags);
        if (ret < 0)
            return ret;
    }
    return 0;
}

namespace {

void append_escaped(TQBPrint *bp, const char *text, const char *special)
{
    for (const char *p = text; *p; p++) {
        if (*p == '\\' || std::strchr(special, *p))
            tq_bprint_chars(bp, '\\', 1);
        tq_bprint_chars(bp, *p, 1);
    }
}

} // namespace

int tq_dict_get_string(const TQDictionary *m, char **buffer, char key_val_sep, char pairs_sep)
{
    // The separators must differ from each other and from the backslash, or the escaped output
    // could not be split again. With '=' and ':', the key "a:b" and value "1" become "a\:b=1".
    if (!buffer || !key_val_sep || !pairs_sep || key_val_sep == pairs_sep || key_val_sep == '\\' ||
        pairs_sep == '\\')
        return TQERROR(EINVAL);
    *buffer = nullptr;
    const char special[] = {key_val_sep, pairs_sep, 0};
    TQBPrint bp;
    tq_bprint_init(&bp, 64, TQ_BPRINT_SIZE_UNLIMITED);
    for (const TQDictionaryEntry *e = tq_dict_iterate(m, nullptr); e; e = tq_dict_iterate(m, e)) {
        // Iterating from null gives the first entry, so the separator goes before every entry but
        // that one.
        if (e != tq_dict_iterate(m, nullptr))
            tq_bprint_chars(&bp, pairs_sep, 1);
        append_escaped(&bp, e->key, special);
        tq_bprint_chars(&bp, key_val_sep, 1);
        append_escaped(&bp, e->value, special);
    }
    int ret = tq_bprint_finalize(&bp, buffer);
    if (ret < 0)
        tq_freep(buffer);
    return ret;
}

void tq_dict_free(TQDictionary **pm)
{
    if (!pm || !*pm)
        return;
    TQDictionary *m = *pm;
    for (int i = 0; i < m->count; i++) {
        tq_free(m->elems[i].key);
        tq_free(m->elems[i].value);
    }
    tq_free(m->elems);
    tq_freep(pm);
}
