// Language codes and their ids; the id is the index in the table.
#include <cstring>
#include <iterator>

#include "internal.h"

namespace {

// Maps language codes to integer ids and back through one table searched linearly. An id is a
// position, so "en" is 0 and "zh" is 1; inserting or reordering entries changes the ids after that
// point.
constexpr const char *k_languages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

} // namespace

// The match is exact and case-sensitive; null or an unlisted code such as "EN" gives -1.
int sorvan_lang_id(const char *code)
{
    if (!code)
        return -1;
    for (size_t i = 0; i < std::size(k_languages); i++)
        if (strcmp(k_languages[i], code) == 0)
            return static_cast<int>(i);
    return -1;
}

const char *sorvan_lang_str(int id)
{
    // Testing the range first makes -1 from a failed lookup give null here.
    if (id < 0 || id >= static_cast<int>(std::size(k_languages)))
        return nullptr;
    return k_languages[id];
}

int sorvan_lang_max_id(void)
{
    // The last valid id, not the count: loops over ids must include it.
    return static_cast<int>(std::size(k_languages)) - 1;
}
