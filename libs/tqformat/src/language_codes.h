// Language tags between the two forms containers store: BCP 47 tags ("en-US", "pt") and the
// three-letter ISO 639-2 codes of older fields ("eng", "por").
#pragma once

#include <string>

// The ISO 639-2 code (bibliographic form, as older Matroska fields use) of a tag's primary
// language subtag: a three-letter subtag as it stands (lower case), a two-letter one through
// the ISO 639-1 table. Empty when the tag has no such form (unknown, "und" stays "und").
std::string language_iso639_2(const char *tag);
// The same in the terminology form (ISO 639-2/T), as the MP4 media header holds it: "fr-CA"
// gives "fra" where language_iso639_2 gives "fre". A three-letter subtag stands as it is.
std::string language_iso639_2t(const char *tag);
// True for a plain lower-case three-letter code, which the older field holds as it is.
bool language_is_iso639_2(const char *tag);
