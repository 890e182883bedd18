// ID3 tag reading (v2.2 to v2.4 and v1) and writing (v2.4).
#include "id3.h"

#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// Converts between ID3 tags and a dictionary of named tags plus a list of pictures. Reading
// version 2 goes from the size check in id3v2_tag_size to a frame loop in id3v2_parse, which
// strips per-frame extras and hands the payload to parse_picture or parse_frame; text is turned
// into UTF-8 on the way. Both readers store through add_tag, where the first value for a key wins,
// so the order in which tags are parsed decides which one prevails. Writing uses the same key
// table in the other direction.
struct FrameKey {
    const char *id;  // four characters (v2.3/2.4) or three (v2.2)
    const char *key;
};
// Read by id and written by key. Several ids share a key, such as TDRC, TYER and TYE for "date",
// so id3v2_build relies on the wanted four-letter id coming first or on excluding the others.
constexpr FrameKey frame_keys[] = {
    {"TIT2", "title"},   {"TPE1", "artist"},        {"TALB", "album"},     {"TPE2", "album_artist"},
    {"TCON", "genre"},   {"TRCK", "track"},         {"TPOS", "disc"},      {"TDRC", "date"},
    {"TYER", "date"},    {"TCOM", "composer"},      {"TSSE", "encoder"},   {"TCOP", "copyright"},
    {"TENC", "encoded_by"}, {"TLAN", "language"},   {"TIT3", "subtitle"},  {"TPUB", "publisher"},
    {"TT2", "title"},    {"TP1", "artist"},         {"TAL", "album"},      {"TP2", "album_artist"},
    {"TCO", "genre"},    {"TRK", "track"},          {"TPA", "disc"},       {"TYE", "date"},
    {"TCM", "composer"}, {"TSS", "encoder"},        {"TEN", "encoded_by"},
};

const char *key_of(const std::string &id)
{
    for (const FrameKey &f : frame_keys)
        if (id == f.id)
            return f.key;
    return nullptr;
}

// Seven bits per byte, high bit ignored, so the result is below 2^28. Bytes 00 00 02 01 give 2 *
// 128 + 1 = 257.
uint32_t syncsafe(const uint8_t *p) { return (p[0] & 0x7F) << 21 | (p[1] & 0x7F) << 14 | (p[2] & 0x7F) << 7 | (p[3] & 0x7F); }

// Appends one code point in one to four bytes. 0xE9 takes the second branch and becomes C3 A9;
// 0x20AC takes the third and becomes E2 82 AC.
void put_utf8(std::string *out, uint32_t c)
{
    if (c < 0x80) {
        out->push_back((char)c);
    } else if (c < 0x800) {
        out->push_back((char)(0xC0 | c >> 6));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back((char)(0xE0 | c >> 12));
        out->push_back((char)(0x80 | (c >> 6 & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else {
        out->push_back((char)(0xF0 | c >> 18));
        out->push_back((char)(0x80 | (c >> 12 & 0x3F)));
        out->push_back((char)(0x80 | (c >> 6 & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    }
}

// Text of the given encoding up to its terminator; *used gets the bytes consumed.
std::string decode_text(int enc, const uint8_t *p, size_t n, size_t *used)
{
    std::string out;
    size_t i = 0;
    if (enc == 1 || enc == 2) {
        bool big = enc == 2;
        // A byte order mark overrides the order implied by enc. Without one, encoding 1 is read as
        // little-endian and 2 as big-endian.
        if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
            big = p[0] == 0xFE;
            i = 2;
        }
        for (; i + 1 < n; i += 2) {
            uint32_t c = big ? (uint32_t)(p[i] << 8 | p[i + 1]) : (uint32_t)(p[i + 1] << 8 | p[i]);
            if (!c) {
                // The terminator counts as consumed, so that *used points the caller at the next
                // field.
                i += 2;
                break;
            }
            if (c >= 0xD800 && c < 0xDC00 && i + 3 < n) {
                uint32_t lo = big ? (uint32_t)(p[i + 2] << 8 | p[i + 3]) : (uint32_t)(p[i + 3] << 8 | p[i + 2]);
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
            put_utf8(&out, c);
        }
    } else {
        for (; i < n; i++) {
            if (!p[i]) {
                i++;
                break;
            }
            if (enc == 3)
                out.push_back((char)p[i]);
            else
                put_utf8(&out, p[i]);  // Latin-1
        }
    }
    *used = i;
    return out;
}

// Empty values are dropped, and an existing entry is kept.
void add_tag(TQDictionary **dict, const char *key, const std::string &value)
{
    if (value.empty())
        return;
    tq_dict_set(dict, key, value.c_str(), tq_dict_get(*dict, key, nullptr, 0) ? TQ_DICT_DONT_OVERWRITE : 0);
}

// APIC: encoding, MIME type (Latin-1), picture type, description, picture. PIC (2.2) has a
// three-letter format instead of the MIME type.
void parse_picture(const std::string &id, const uint8_t *p, size_t n, std::vector<Id3Picture> *pictures)
{
    if (n < 2)
        return;
    Id3Picture pic;
    size_t at = 1, used = 0;
    if (id == "PIC") {
        // The least is one encoding byte, three format letters and the picture type, which makes
        // 5.
        if (n < 5)
            return;
        std::string format(reinterpret_cast<const char *>(p + 1), 3);
        pic.mime = !strcasecmp(format.c_str(), "PNG") ? "image/png" : !strcasecmp(format.c_str(), "JPG") ? "image/jpeg" : "";
        at = 4;
    } else {
        // The MIME type is Latin-1 whatever the encoding byte says. For "image/png" used is 10
        // with the terminator, so at becomes 11, the picture type.
        pic.mime = decode_text(0, p + 1, n - 1, &used);
        at = 1 + used;
    }
    if (at >= n)
        return;
    pic.type = p[at++];
    pic.description = decode_text(p[0], p + at, n - at, &used);
    at += used;
    // A picture without any image bytes is not reported.
    if (at >= n)
        return;
    pic.data.assign(p + at, p + n);
    pictures->push_back(std::move(pic));
}

// Undoes unsynchronisation: every FF 00 stands for FF.
std::vector<uint8_t> resynchronise(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> out;
    out.reserve(n);
    // Only the zero right after an FF is skipped: FF 00 00 becomes FF 00.
    for (size_t i = 0; i < n; i++) {
        out.push_back(p[i]);
        if (p[i] == 0xFF && i + 1 < n && p[i + 1] == 0)
            i++;
    }
    return out;
}

// Payloads start with an encoding byte, which selects how decode_text reads the rest.
void parse_frame(const std::string &id, const uint8_t *p, size_t n, TQDictionary **dict)
{
    if (n < 1)
        return;
    size_t used;
    if (id == "COMM" || id == "COM") {
        // Encoding byte plus a three-letter language code come before the strings.
        if (n < 4)
            return;
        // Decoded only to learn its length, since the comment text starts after its terminator.
        decode_text(p[0], p + 4, n - 4, &used);  // the short description
        std::string text = decode_text(p[0], p + 4 + used, n - 4 - used, &used);
        add_tag(dict, "comment", text);
        return;
    }
    if (id[0] != 'T' || id == "TXXX" || id == "TXX")
        return;
    std::string text = decode_text(p[0], p + 1, n - 1, &used);
    const char *key = key_of(id);
    // A text frame missing from the table is stored under its own frame id.
    add_tag(dict, key ? key : id.c_str(), text);
}

} // namespace

// Needs 10 bytes to decide. The result may exceed size, as only the header is examined; a size
// field of 257 gives 267, or 277 with a footer.
size_t id3v2_tag_size(const uint8_t *buf, size_t size)
{
    if (size < 10 || std::memcmp(buf, "ID3", 3) || buf[3] == 0xFF || buf[4] == 0xFF ||
        (buf[6] | buf[7] | buf[8] | buf[9]) & 0x80)
        return 0;
    return 10 + syncsafe(buf + 6) + ((buf[5] & 0x10) ? 10 : 0);
}

void id3v2_parse(const uint8_t *tag, size_t size, TQDictionary **dict, std::vector<Id3Picture> *pictures)
{
    if (!id3v2_tag_size(tag, size))
        return;
    int version = tag[3];
    int flags = tag[5];
    // The footer is left out and a truncated tag is cut to the bytes at hand. The size check above
    // guarantees at least 10 bytes, so end cannot fall before the body.
    size_t end = std::min<size_t>(size, 10 + syncsafe(tag + 6));
    std::vector<uint8_t> body(tag + 10, tag + end);
    // Unsynchronisation of the whole tag (before 2.4; 2.4 marks it frame by frame).
    if ((flags & 0x80) && version < 4)
        body = resynchronise(body.data(), body.size());
    size_t at = 0;
    if ((flags & 0x40) && version >= 3 && body.size() >= 4) {
        uint32_t ext = version == 4 ? syncsafe(body.data()) : (uint32_t)(body[0] << 24 | body[1] << 16 | body[2] << 8 | body[3]);
        // The 2.4 size includes its own four bytes, the 2.3 size does not. An offset past the body
        // simply keeps the frame loop from running.
        at = version == 4 ? ext : ext + 4;
    }
    size_t header = version == 2 ? 6 : 10;
    while (at + header <= body.size()) {
        const uint8_t *f = body.data() + at;
        if (!f[0])
            break;  // padding
        std::string id(reinterpret_cast<const char *>(f), version == 2 ? 3 : 4);
        size_t len = version == 2   ? (size_t)(f[3] << 16 | f[4] << 8 | f[5])
                     : version == 4 ? syncsafe(f + 4)
                                    : (size_t)((uint32_t)f[4] << 24 | f[5] << 16 | f[6] << 8 | f[7]);
        // The loop condition keeps this subtraction from wrapping. A frame that runs past the body
        // ends the parse, as no later frame can be located.
        if (len > body.size() - at - header)
            break;
        // The version test must come first: 2.2 frame headers have six bytes and no flags at f[9].
        // The variable is also set below for frames too short for their extras, so that they are
        // skipped too.
        bool compressed_or_encrypted = version >= 3 && (f[9] & (version == 4 ? 0x0C : 0xC0));
        const uint8_t *payload = f + header;
        size_t payload_size = len;
        // Declared outside the branch because payload may point into it until the frame is parsed.
        std::vector<uint8_t> resynced;
        if (version == 4) {
            // The group byte and data length come before the frame's own bytes.
            size_t extra = ((f[9] & 0x40) ? 1 : 0) + ((f[9] & 0x01) ? 4 : 0);
            if (extra > payload_size)
                compressed_or_encrypted = true;
            else
                payload += extra, payload_size -= extra;
            if (!compressed_or_encrypted && (f[9] & 0x02)) {
                resynced = resynchronise(payload, payload_size);
                payload = resynced.data(), payload_size = resynced.size();
            }
        } else if (version == 3 && (f[9] & 0x20)) {
            if (payload_size < 1)
                compressed_or_encrypted = true;
            else
                payload++, payload_size--;
        }
        if (!compressed_or_encrypted) {
            if (id == "APIC" || id == "PIC") {
                if (pictures)
                    parse_picture(id, payload, payload_size, pictures);
            } else {
                parse_frame(id, payload, payload_size, dict);
            }
        }
        // Advances by the stored length, not payload_size, which may have shrunk.
        at += header + len;
    }
}

// The caller must supply all 128 bytes; only the "TAG" mark is checked.
bool id3v1_parse(const uint8_t *t, TQDictionary **dict)
{
    if (std::memcmp(t, "TAG", 3))
        return false;
    auto field = [&](int off, int len) {
        std::string s(reinterpret_cast<const char *>(t + off), (size_t)len);
        // Cuts the fixed-width field at its first zero byte.
        s = s.c_str();
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        std::string out;
        for (unsigned char c : s)
            put_utf8(&out, c);
        return out;
    };
    add_tag(dict, "title", field(3, 30));
    add_tag(dict, "artist", field(33, 30));
    add_tag(dict, "album", field(63, 30));
    add_tag(dict, "date", field(93, 4));
    // A zero at 125 followed by a nonzero byte means that byte is a track number, so the comment
    // shrinks from 30 to 28 bytes.
    add_tag(dict, "comment", field(97, t[125] == 0 && t[126] ? 28 : 30));
    if (t[125] == 0 && t[126])
        add_tag(dict, "track", std::to_string(t[126]));
    return true;
}

std::string id3v2_build(const TQDictionary *m, const std::vector<Id3Picture> &pictures)
{
    constexpr size_t kPadding = 32;
    std::string frames;
    // Writes id, syncsafe size, two zero flag bytes and payload. A 257-byte payload gets the size
    // bytes 00 00 02 01.
    auto put_frame = [&](const char *id, const std::string &payload) {
        uint32_t n = (uint32_t)payload.size();
        frames += id;
        frames += std::string{(char)(n >> 21 & 0x7F), (char)(n >> 14 & 0x7F), (char)(n >> 7 & 0x7F), (char)(n & 0x7F)};
        frames += std::string(2, '\0');
        frames += payload;
    };
    for (const TQDictionaryEntry *e = nullptr; (e = tq_dict_iterate(m, e));) {
        if (!e->value[0])
            continue;
        if (!strcasecmp(e->key, "comment")) {
            // Encoding 3 (UTF-8), language "und", an empty description with its terminator, then
            // the text: the layout parse_frame expects.
            put_frame("COMM", std::string("\x03" "und", 4) + std::string(1, '\0') + e->value);
            continue;
        }
        for (const FrameKey &f : frame_keys) {
            // One frame per key: the first (v2.4) id of the table.
            if (std::strlen(f.id) == 4 && !strcasecmp(f.key, e->key) && std::strcmp(f.id, "TYER")) {
                put_frame(f.id, std::string(1, '\x03') + e->value);
                break;
            }
        }
    }
    for (const Id3Picture &pic : pictures)
        put_frame("APIC", std::string(1, '\x03') + pic.mime + std::string(1, '\0') + (char)pic.type + pic.description +
                              std::string(1, '\0') + std::string(pic.data.begin(), pic.data.end()));
    // Checked before padding is added, since the padding would make an empty tag look filled.
    if (frames.empty())
        return {};
    // Readers that meet a large last frame look past it to tell a syncsafe size from a
    // plain one (some writers put plain sizes in 2.4 tags); padding gives them zeros there.
    frames += std::string(kPadding, '\0');
    // Counts frames and padding but not the 10-byte header, matching what id3v2_tag_size adds
    // back.
    uint32_t n = (uint32_t)frames.size();
    std::string tag = "ID3";
    tag += std::string{4, 0, 0, (char)(n >> 21 & 0x7F), (char)(n >> 14 & 0x7F), (char)(n >> 7 & 0x7F), (char)(n & 0x7F)};
    return tag + frames;
}
