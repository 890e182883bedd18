// Ordered string-to-string dictionaries.
#pragma once

#define TQ_DICT_MATCH_CASE      1   // keys compare case-sensitively
#define TQ_DICT_IGNORE_SUFFIX   2   // get: a key that starts with the given key matches
#define TQ_DICT_DONT_STRDUP_KEY 4   // set: take ownership of a tq_malloc'ed key
#define TQ_DICT_DONT_STRDUP_VAL 8   // set: take ownership of a tq_malloc'ed value
#define TQ_DICT_DONT_OVERWRITE 16   // set: keep an existing entry
#define TQ_DICT_APPEND         32   // set: append to an existing value
#define TQ_DICT_MULTIKEY       64   // set: add an entry even when the key exists

struct TQDictionaryEntry {
    char *key;
    char *value;
};

struct TQDictionary;

// Looks up key after `prev` (null: from the start). Returns the entry or null.
TQDictionaryEntry *tq_dict_get(const TQDictionary *m, const char *key, const TQDictionaryEntry *prev, int flags);
// The entry after `prev` in insertion order (null: the first), or null at the end.
const TQDictionaryEntry *tq_dict_iterate(const TQDictionary *m, const TQDictionaryEntry *prev);
int tq_dict_count(const TQDictionary *m);
// Sets key to value (null value: deletes the first match). Creates *pm when null and frees
// it (null) when its last entry goes. Keys and values handed over with the DONT_STRDUP
// flags are owned by the dictionary even when the call fails. Returns 0 or a negative error.
int tq_dict_set(TQDictionary **pm, const char *key, const char *value, int flags);
int tq_dict_set_int(TQDictionary **pm, const char *key, long long value, int flags);
// Parses "k=v:k2=v2" with the given separator sets into *pm; keys and values are read as
// tq_get_token reads them (quotes, backslash escapes). EINVAL for a key without separator.
int tq_dict_parse_string(TQDictionary **pm, const char *str, const char *key_val_sep, const char *pairs_sep,
                         int flags);
// Copies every entry of src into *dst with the given set flags.
int tq_dict_copy(TQDictionary **dst, const TQDictionary *src, int flags);
// Serialises into a new string *buffer (tq_free it), escaping separators with a backslash.
int tq_dict_get_string(const TQDictionary *m, char **buffer, char key_val_sep, char pairs_sep);
void tq_dict_free(TQDictionary **pm);
