#include "tqtest_common.h"

#include <cstring>

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool unescape(std::string_view in, std::string *out)
{
    out->clear();
    out->reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        int hi = i + 1 < in.size() ? hex_value(in[i + 1]) : -1;
        int lo = i + 2 < in.size() ? hex_value(in[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return false;
        out->push_back((char)(hi << 4 | lo));
        i += 2;
    }
    return true;
}

struct FlagName {
    const char *name;
    int flag;
};
const FlagName flag_names[] = {
    {"ts_discont", TQTEST_FLAG_TS_DISCONT},
    {"notimestamps", TQTEST_FLAG_NOTIMESTAMPS},
    {"no_pts_seek", TQTEST_FLAG_NO_PTS_SEEK},
};

} // namespace

bool tqt_parse_line(std::string_view line, TqtLine *out)
{
    out->keyword.clear();
    out->fields.clear();
    size_t i = 0;
    auto skip_spaces = [&] {
        while (i < line.size() && line[i] == ' ')
            i++;
    };
    skip_spaces();
    size_t start = i;
    while (i < line.size() && line[i] != ' ')
        i++;
    out->keyword.assign(line.substr(start, i - start));
    if (out->keyword.empty())
        return false;
    for (;;) {
        skip_spaces();
        if (i >= line.size())
            return true;
        start = i;
        while (i < line.size() && line[i] != ' ')
            i++;
        std::string_view token = line.substr(start, i - start);
        size_t eq = token.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return false;
        TqtField f;
        if (!unescape(token.substr(0, eq), &f.name) || !unescape(token.substr(eq + 1), &f.value))
            return false;
        out->fields.push_back(std::move(f));
    }
}

void tqt_escape(std::string *out, std::string_view text)
{
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (c <= 0x20 || c > 0x7e || c == '%') {
            out->push_back('%');
            out->push_back(digits[c >> 4]);
            out->push_back(digits[c & 15]);
        } else {
            out->push_back((char)c);
        }
    }
}

void tqt_hex(std::string *out, const uint8_t *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    out->reserve(out->size() + 2 * size);
    for (size_t i = 0; i < size; i++) {
        out->push_back(digits[data[i] >> 4]);
        out->push_back(digits[data[i] & 15]);
    }
}

bool tqt_unhex(std::string_view hex, std::vector<uint8_t> *out)
{
    out->clear();
    if (hex.size() % 2)
        return false;
    out->reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back((uint8_t)(hi << 4 | lo));
    }
    return true;
}

bool tqt_parse_flags(std::string_view text, int *flags)
{
    *flags = 0;
    while (!text.empty()) {
        size_t plus = text.find('+');
        std::string_view name = text.substr(0, plus);
        bool found = false;
        for (const FlagName &f : flag_names)
            if (name == f.name) {
                *flags |= f.flag;
                found = true;
            }
        if (!found && !name.empty())
            return false;
        if (plus == std::string_view::npos)
            break;
        text.remove_prefix(plus + 1);
    }
    return true;
}

std::string tqt_flags_text(int flags)
{
    std::string out;
    for (const FlagName &f : flag_names)
        if (flags & f.flag) {
            if (!out.empty())
                out += '+';
            out += f.name;
        }
    return out;
}
