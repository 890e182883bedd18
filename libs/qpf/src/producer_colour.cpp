// "colour" (alias "color"): a solid colour; "pattern": a deterministic moving pattern.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "qpf_internal.h"

namespace {

// Two generators: one fills every pixel with a single RGBA colour, the other computes each pixel
// from its x, its y and the frame number. Colour text is parsed at creation, to refuse a bad value
// early, and again at each render, since the "resource" property holds the text and not the parsed
// bytes. Neither render function keeps state between calls, so frames can be rendered in any
// order.
constexpr int default_length = 250; // ten seconds at the default rate

struct NamedColour {
    const char* name;
    uint8_t rgba[4];
};

const NamedColour named_colours[] = {
    {"black", {0, 0, 0, 255}},       {"white", {255, 255, 255, 255}}, {"red", {255, 0, 0, 255}},
    {"green", {0, 255, 0, 255}},     {"blue", {0, 0, 255, 255}},      {"yellow", {255, 255, 0, 255}},
    {"cyan", {0, 255, 255, 255}},    {"magenta", {255, 0, 255, 255}}, {"grey", {128, 128, 128, 255}},
    {"gray", {128, 128, 128, 255}},  {"transparent", {0, 0, 0, 0}},
};

bool parse_hex(const char* digits, uint8_t rgba[4])
{
    size_t n = strlen(digits);
    if (n != 6 && n != 8)
        return false;
    // strtoul alone would accept leading spaces or a sign and stop quietly at the first bad
    // character, so each digit is checked first.
    for (size_t i = 0; i < n; i++)
        if (!strchr("0123456789abcdefABCDEF", digits[i]))
            return false;
    // Six digits get an opaque alpha: "ff8000" reads as 0xff8000 and becomes 0xff8000ff. Eight
    // digits carry their alpha last.
    unsigned long v = strtoul(digits, nullptr, 16);
    if (n == 6)
        v = (v << 8) | 0xff;
    // Shifts of 24, 16, 8 and 0 give ff, 80, 00, ff in R, G, B, A order whatever the host's byte
    // order.
    for (int i = 0; i < 4; i++)
        rgba[i] = uint8_t(v >> (24 - 8 * i));
    return true;
}

int colour_render(qpf_producer_s* self, int, Frame& frame)
{
    // Opaque black stays when the property is missing or empty.
    uint8_t rgba[4] = {0, 0, 0, 255};
    const char* text = qpf_properties_get(self, "resource");
    if (text && *text && !colour_parse(text, rgba))
        return -EINVAL; // checked at creation; a later bad text is the caller's error
    for (size_t i = 0; i < frame.rgba.size(); i += 4)
        memcpy(&frame.rgba[i], rgba, 4);
    return 0;
}

// byte 0 moves with the frame across x, byte 1 follows y, byte 2 counts frames.
int pattern_render(qpf_producer_s*, int position, Frame& frame)
{
    for (int y = 0; y < frame.height; y++)
        for (int x = 0; x < frame.width; x++) {
            uint8_t* px = &frame.rgba[(size_t(y) * size_t(frame.width) + size_t(x)) * 4];
            // At x = 3, position 5 this is 3 * 16 + 5 = 53. Sixteen frames add as much as one
            // pixel does, so the ramp drifts left one pixel every 16 frames.
            px[0] = uint8_t((unsigned(x) * 16 + unsigned(position)) & 0xff);
            px[1] = uint8_t((y * 16) & 0xff);
            px[2] = uint8_t((position * 8) & 0xff);
            px[3] = 255;
        }
    return 0;
}

const ProducerClass colour_class = {colour_render, nullptr, nullptr};
const ProducerClass pattern_class = {pattern_render, nullptr, nullptr};

} // namespace

// Writes rgba only on success. Hex needs a "0x" or "#" prefix: a bare "ff0000" is looked up as a
// name and refused. Names match in any case.
bool colour_parse(const char* text, uint8_t rgba[4])
{
    if (!text)
        return false;
    if (strncmp(text, "0x", 2) == 0 || strncmp(text, "0X", 2) == 0)
        return parse_hex(text + 2, rgba);
    if (text[0] == '#')
        return parse_hex(text + 1, rgba);
    for (const NamedColour& c : named_colours)
        if (strcasecmp(c.name, text) == 0) {
            memcpy(rgba, c.rgba, 4);
            return true;
        }
    return false;
}

qpf_producer_s* colour_producer_new(qpf_profile profile, const void* input)
{
    const char* text = static_cast<const char*>(input);
    uint8_t rgba[4];
    // Null or empty input is no error and becomes "black" below; the parsed bytes are dropped, as
    // only the verdict matters here.
    if (text && *text && !colour_parse(text, rgba)) {
        qpf_log("producer colour", QPF_LOG_ERROR, "unknown colour \"%s\"\n", text);
        return nullptr;
    }
    qpf_producer_s* p = producer_new(&colour_class, profile);
    if (!p)
        return nullptr;
    qpf_properties_set(p, "qpf_service", "colour");
    qpf_properties_set(p, "resource", text && *text ? text : "black");
    qpf_properties_set_int(p, "length", default_length);
    return p;
}

qpf_producer_s* pattern_producer_new(qpf_profile profile, const void*)
{
    qpf_producer_s* p = producer_new(&pattern_class, profile);
    if (!p)
        return nullptr;
    qpf_properties_set(p, "qpf_service", "pattern");
    qpf_properties_set_int(p, "length", default_length);
    // Native video settings, taken by an automatic profile.
    qpf_properties_set_int(p, "width", 16);
    qpf_properties_set_int(p, "height", 12);
    qpf_properties_set_int(p, "frame_rate_num", 25);
    qpf_properties_set_int(p, "frame_rate_den", 1);
    return p;
}
