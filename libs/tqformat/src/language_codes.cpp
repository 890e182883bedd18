// ISO 639-1 two-letter codes and their ISO 639-2 bibliographic three-letter forms.
#include "language_codes.h"

#include <cctype>
#include <cstring>

namespace {

// Turns a language tag into a three-letter code in two steps: the part before the first '-' or '_'
// is cut out and put in lower case, then a two-letter result is looked up in a sorted table by
// binary search. The terminology variant runs that same lookup and afterwards swaps the code if a
// second, short table lists it. Both tables are constant and no state is kept between calls, so
// the functions can be called in any order. A tag that cannot be converted gives an empty string,
// not an error.
struct LanguagePair {
    // Two letters and the terminating NUL, which the strcmp in the lookup relies on.
    char two[3];
    char three[4];
};

// Sorted by the two-letter code.
constexpr LanguagePair kPairs[] = {
    {"aa", "aar"}, {"ab", "abk"}, {"ae", "ave"}, {"af", "afr"}, {"ak", "aka"}, {"am", "amh"}, {"an", "arg"},
    {"ar", "ara"}, {"as", "asm"}, {"av", "ava"}, {"ay", "aym"}, {"az", "aze"}, {"ba", "bak"}, {"be", "bel"},
    {"bg", "bul"}, {"bh", "bih"}, {"bi", "bis"}, {"bm", "bam"}, {"bn", "ben"}, {"bo", "tib"}, {"br", "bre"},
    {"bs", "bos"}, {"ca", "cat"}, {"ce", "che"}, {"ch", "cha"}, {"co", "cos"}, {"cr", "cre"}, {"cs", "cze"},
    {"cu", "chu"}, {"cv", "chv"}, {"cy", "wel"}, {"da", "dan"}, {"de", "ger"}, {"dv", "div"}, {"dz", "dzo"},
    {"ee", "ewe"}, {"el", "gre"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"et", "est"}, {"eu", "baq"},
    {"fa", "per"}, {"ff", "ful"}, {"fi", "fin"}, {"fj", "fij"}, {"fo", "fao"}, {"fr", "fre"}, {"fy", "fry"},
    {"ga", "gle"}, {"gd", "gla"}, {"gl", "glg"}, {"gn", "grn"}, {"gu", "guj"}, {"gv", "glv"}, {"ha", "hau"},
    {"he", "heb"}, {"hi", "hin"}, {"ho", "hmo"}, {"hr", "hrv"}, {"ht", "hat"}, {"hu", "hun"}, {"hy", "arm"},
    {"hz", "her"}, {"ia", "ina"}, {"id", "ind"}, {"ie", "ile"}, {"ig", "ibo"}, {"ii", "iii"}, {"ik", "ipk"},
    {"io", "ido"}, {"is", "ice"}, {"it", "ita"}, {"iu", "iku"}, {"ja", "jpn"}, {"jv", "jav"}, {"ka", "geo"},
    {"kg", "kon"}, {"ki", "kik"}, {"kj", "kua"}, {"kk", "kaz"}, {"kl", "kal"}, {"km", "khm"}, {"kn", "kan"},
    {"ko", "kor"}, {"kr", "kau"}, {"ks", "kas"}, {"ku", "kur"}, {"kv", "kom"}, {"kw", "cor"}, {"ky", "kir"},
    {"la", "lat"}, {"lb", "ltz"}, {"lg", "lug"}, {"li", "lim"}, {"ln", "lin"}, {"lo", "lao"}, {"lt", "lit"},
    {"lu", "lub"}, {"lv", "lav"}, {"mg", "mlg"}, {"mh", "mah"}, {"mi", "mao"}, {"mk", "mac"}, {"ml", "mal"},
    {"mn", "mon"}, {"mr", "mar"}, {"ms", "may"}, {"mt", "ml" "t"} /* Maltese */, {"my", "bur"}, {"na", "nau"}, {"nb", "nob"},
    {"nd", "nde"}, {"ne", "nep"}, {"ng", "ndo"}, {"nl", "dut"}, {"nn", "nno"}, {"no", "nor"}, {"nr", "nbl"},
    {"nv", "nav"}, {"ny", "nya"}, {"oc", "oci"}, {"oj", "oji"}, {"om", "orm"}, {"or", "ori"}, {"os", "oss"},
    {"pa", "pan"}, {"pi", "pli"}, {"pl", "pol"}, {"ps", "pus"}, {"pt", "por"}, {"qu", "que"}, {"rm", "roh"},
    {"rn", "run"}, {"ro", "rum"}, {"ru", "rus"}, {"rw", "kin"}, {"sa", "san"}, {"sc", "srd"}, {"sd", "snd"},
    {"se", "sme"}, {"sg", "sag"}, {"si", "sin"}, {"sk", "slo"}, {"sl", "slv"}, {"sm", "smo"}, {"sn", "sna"},
    {"so", "som"}, {"sq", "alb"}, {"sr", "srp"}, {"ss", "ssw"}, {"st", "sot"}, {"su", "sun"}, {"sv", "swe"},
    {"sw", "swa"}, {"ta", "tam"}, {"te", "tel"}, {"tg", "tgk"}, {"th", "tha"}, {"ti", "tir"}, {"tk", "tuk"},
    {"tl", "tgl"}, {"tn", "tsn"}, {"to", "ton"}, {"tr", "tur"}, {"ts", "tso"}, {"tt", "tat"}, {"tw", "twi"},
    {"ty", "tah"}, {"ug", "uig"}, {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"ve", "ven"}, {"vi", "vie"},
    {"vo", "vol"}, {"wa", "wln"}, {"wo", "wol"}, {"xh", "xho"}, {"yi", "yid"}, {"yo", "yor"}, {"za", "zha"},
    {"zh", "chi"}, {"zu", "zul"},
};

// The first field is the search key and the second the replacement; the rows are scanned one by
// one, so their order does not matter.
struct CodeForms {
    char bibliographic[4];
    char terminology[4];
};

// The languages whose bibliographic and terminology codes differ (every other code is both).
constexpr CodeForms kTerminology[] = {
    {"alb", "sqi"}, {"arm", "hye"}, {"baq", "eus"}, {"bur", "mya"}, {"chi", "zho"},
    {"cze", "ces"}, {"dut", "nld"}, {"fre", "fra"}, {"geo", "kat"}, {"ger", "deu"},
    {"gre", "ell"}, {"ice", "isl"}, {"mac", "mkd"}, {"mao", "mri"}, {"may", "msa"},
    {"per", "fas"}, {"rum", "ron"}, {"slo", "slk"}, {"tib", "bod"}, {"wel", "cym"},
};

// The primary language subtag of a tag in lower case; empty when it is not letters only.
std::string primary_subtag(const char *tag)
{
    // Without a separator this is the whole length, so "en" and "en-US" both give 2.
    size_t n = std::strcspn(tag, "-_");
    std::string primary;
    for (size_t i = 0; i < n; i++) {
        // One character that is not a letter rejects the whole subtag: "e1-US" gives an empty
        // string, not "e". The cast keeps bytes above 127 from reaching isalpha as negative
        // values, which is undefined.
        if (!std::isalpha((unsigned char)tag[i]))
            return "";
        primary += (char)std::tolower((unsigned char)tag[i]);
    }
    // Also empty for "" and "-US", where the loop never runs.
    return primary;
}

} // namespace

// Tests the form only, not the tables: "zzz" passes, while "Eng", "en" and null do not. The length
// is checked first, so the three indexes stay inside the string.
bool language_is_iso639_2(const char *tag)
{
    return tag && std::strlen(tag) == 3 && std::islower((unsigned char)tag[0]) &&
           std::islower((unsigned char)tag[1]) && std::islower((unsigned char)tag[2]);
}

std::string language_iso639_2(const char *tag)
{
    if (!tag)
        return "";
    std::string primary = primary_subtag(tag);
    // Three letters are not looked up, so "ENG-us" gives "eng", and an unlisted or terminology
    // code such as "fra" passes unchanged.
    if (primary.size() == 3)
        return primary;
    if (primary.size() != 2)
        return "";
    // The search range is half-open, [lo, hi), and ends empty when there is no match. It depends
    // on kPairs staying sorted: a row out of order could be missed.
    size_t lo = 0, hi = sizeof kPairs / sizeof kPairs[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = std::strcmp(kPairs[mid].two, primary.c_str());
        if (c == 0)
            return kPairs[mid].three;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return "";
}

std::string language_iso639_2t(const char *tag)
{
    // Three-letter subtags must bypass the second table, or "ger" would turn into "deu" instead of
    // standing as it is. Null takes this path too and comes back empty.
    if (!tag || primary_subtag(tag).size() != 2)
        return language_iso639_2(tag);
    // For "de-AT" this is "ger", which the loop then changes to "deu".
    std::string code = language_iso639_2(tag);
    for (const CodeForms &f : kTerminology)
        if (code == f.bibliographic)
            return f.terminology;
    // Reached when both forms are the same, as with "eng", or when the two-letter code was unknown
    // and the string is empty.
    return code;
}
