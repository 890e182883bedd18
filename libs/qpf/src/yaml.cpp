// YAML text of a properties object: maps, "0", "1", ... keyed lists, quoted scalars.
#include <cstdlib>
#include <cstring>
#include <string>

#include "qpf_internal.h"

namespace {

// Tells whether plain text would be misread as YAML syntax. "a:b" stays plain, while "a: b" and
// "-5" get quotes.
bool needs_quotes(const std::string& v)
{
    // An unquoted empty value would read back as null.
    if (v.empty())
        return true;
    if (strchr("-?:,[]{}#&*!|>'\"%@` ", v.front()))
        return true;
    if (v.back() == ' ' || v.back() == ':')
        return true;
    return v.find(": ") != std::string::npos || v.find(" #") != std::string::npos ||
           v.find('\n') != std::string::npos;
}

std::string scalar(const std::string& v)
{
    if (!needs_quotes(v))
        return v;
    // Only the quoted form needs escapes, since a backslash in a plain scalar is literal. A line
    // feed becomes backslash and n, which keeps the scalar on one line.
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The names must run "0", "1", "2" in exactly that order; "0", "2" or "1", "0" makes a map. An
// empty object is no list.
bool is_list(qpf_properties p)
{
    int n = qpf_properties_count(p);
    for (int i = 0; i < n; i++)
        if (std::to_string(i) != qpf_properties_get_name(p, i))
            return false;
    return n > 0;
}

void write_node(std::string& out, qpf_properties p, int indent);

// One value at the current position: a scalar ends the line, a nested object goes below.
void write_value(std::string& out, qpf_properties p, int index, int indent)
{
    if (qpf_properties child = qpf_properties_get_properties_at(p, index)) {
        // An empty object needs an inline form, because a key with nothing after it would read as
        // null.
        if (qpf_properties_count(child) == 0) {
            out += is_list(child) ? " []\n" : " {}\n";
            return;
        }
        out += "\n";
        write_node(out, child, indent + 2);
        return;
    }
    const char* v = qpf_properties_get_value(p, index);
    out += " " + scalar(v ? v : "") + "\n";
}

void write_list_item(std::string& out, qpf_properties p, int index, int indent)
{
    std::string pad(size_t(indent), ' ');
    qpf_properties child = qpf_properties_get_properties_at(p, index);
    if (child && !is_list(child) && qpf_properties_count(child) > 0) {
        // A map inside a list: its first key shares the "- " line.
        std::string inner;
        write_node(inner, child, indent + 2);
        // Cuts the first line's indent and puts the equally wide pad and "- " in its place, so
        // later keys stay aligned. At indent 2, four spaces before "a: 1" become "  - a: 1" and
        // the next key keeps its four spaces.
        out += pad + "- " + inner.substr(size_t(indent) + 2);
        return;
    }
    out += pad + "-";
    write_value(out, p, index, indent);
}

// Calls itself through write_value and write_list_item, two columns deeper per level.
void write_node(std::string& out, qpf_properties p, int indent)
{
    std::string pad(size_t(indent), ' ');
    bool list = is_list(p);
    int n = qpf_properties_count(p);
    for (int i = 0; i < n; i++) {
        // Opaque data values (no text, not nested) have no YAML form.
        if (!qpf_properties_get_value(p, i) && !qpf_properties_get_properties_at(p, i))
            continue;
        if (list) {
            write_list_item(out, p, i, indent);
            continue;
        }
        // Keys pass through the same quoting as values, so a name holding ": " stays one key.
        out += pad + scalar(qpf_properties_get_name(p, i)) + ":";
        write_value(out, p, i, indent);
    }
}

} // namespace

// The caller owns the returned text and releases it with free(). An object without entries gives
// just the two document markers.
extern "C" char* qpf_properties_serialise_yaml(qpf_properties self)
{
    if (!self)
        return nullptr;
    std::string out = "---\n";
    write_node(out, self, 0);
    out += "...\n";
    return strdup(out.c_str());
}
