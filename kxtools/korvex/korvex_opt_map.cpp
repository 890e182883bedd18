// -map: "[-]file[:specifier][:view][?]" picks input streams for an output, "[label]" a
// filter graph output; a leading '-' takes earlier picks of the same streams back.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "korvex/korvex.h"
#include "korvex/korvex_files.h"
#include "korvex/korvex_opt.h"
#include "tqformat/tqformat.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

namespace {

// Owns the parsed specifier for one map, freed on every path.
struct SpecGuard {
    // Set at construction, so the destructor has a valid spec to reset even when the parser fails
    // part way.
    ParsedStreamSpec spec = stream_spec_fresh();
    ~SpecGuard() { stream_spec_reset(&spec); }
};

// Grows the list by one and returns the new last entry, or null when memory runs out. The pointer
// holds only until the next call, since growing may move the array.
StreamMap *append_map(FileOptions *o)
{
    if (grow_zeroed_array(&o->stream_maps, sizeof(*o->stream_maps), &o->nb_stream_maps, o->nb_stream_maps + 1) < 0)
        return nullptr;
    return &o->stream_maps[o->nb_stream_maps - 1];
}

// -1 stands for no group, because 0 is itself a valid group index.
int32_t group_index_of(const ParsedStreamSpec &spec)
{
    return spec.designator == SPEC_DESIGNATOR_GROUP_INDEX ? (int32_t)spec.designator_value : -1;
}

// An input file index typed by the user, range-checked before it is narrowed.
bool read_input_index(const char *text, char **end, int *index)
{
    // strtoll leaves errno alone on success, so an old ERANGE would otherwise reject a good
    // number.
    errno = 0;
    // Base 0 also takes hex and octal, so "010" means file 8.
    long long v = strtoll(text, end, 0);
    // With two inputs, "1:a" gives 1 and leaves end at ":a"; "2", "-1" and text without digits
    // fail, and *index stays unset.
    if (*end == text || errno == ERANGE || v < 0 || v >= nb_input_files)
        return false;
    *index = (int)v;
    return true;
}

// When the label reads as "file[:specifier][:view]", the entry also records the input
// stream (or stream group) it names; otherwise it stays a pure label.
void label_map_note_input(StreamMap *m, const char *label)
{
    char *end;
    int file_index;
    if (!read_input_index(label, &end, &file_index))
        return;
    const char *p = end;
    if (*p == ':')
        p++;
    SpecGuard g;
    // A failure from here on is no error: the text still stands as a label.
    if (stream_spec_parse_text(&g.spec, p, true, nullptr) < 0)
        return;
    const char *rest = g.spec.remainder ? g.spec.remainder : "";
    ViewSelector vs;
    if (parse_view_selector(&rest, &vs) < 0 || (*rest && strcmp(rest, "]")))
        return;
    // Written only after the checks above have passed, so the entry is never half filled.
    m->file_index = file_index;
    m->stream_index = g.spec.idx;
    m->group_index = group_index_of(g.spec);
}

// arg points at the '['. The label is checked before the list grows, so an empty one leaves no
// entry behind.
int map_label(FileOptions *o, const char *arg)
{
    const char *p = arg + 1;
    char *label = tq_get_token(&p, "]");
    if (!label)
        return TQERROR(ENOMEM);
    if (!*label) {
        tq_free(label);
        tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid output link label: %s.\n", arg);
        return TQERROR(EINVAL);
    }
    StreamMap *m = append_map(o);
    if (!m) {
        tq_free(label);
        return TQERROR(ENOMEM);
    }
    // The entry owns the label from here on, so nothing below frees it.
    m->linklabel = label;
    m->group_index = -1;
    label_map_note_input(m, label);
    return 0;
}

// The index comes from the container's stream list, so it is checked against f's own array; a
// stream without an entry there counts as not discarded.
bool input_stream_discarded(const InputFile *f, int index)
{
    return index < f->nb_streams && f->streams && f->streams[index] &&
           f->streams[index]->user_set_discard == TQDISCARD_ALL;
}

// Marks entries instead of removing them. After "0", a map of "-0:a" disables the audio entries
// just added; maps given later are not touched.
int disable_earlier_maps(FileOptions *o, int file_index, const ParsedStreamSpec &spec)
{
    const InputFile *f = input_files[file_index];
    for (int i = 0; i < o->nb_stream_maps; i++) {
        StreamMap *m = &o->stream_maps[i];
        // The range check has to come before streams[] is indexed below. Label entries are skipped
        // even if they name an input stream.
        if (m->file_index != file_index || m->linklabel || m->stream_index < 0 ||
            (unsigned)m->stream_index >= f->ctx->nb_streams)
            continue;
        if (stream_spec_matches(&spec, f->ctx, f->ctx->streams[m->stream_index], nullptr))
            m->disabled = 1;
    }
    return 0;
}

// Appends an entry per matching stream that is read; *saw_disabled tells whether a
// discarded stream also matched. Returns the number added or ENOMEM.
int add_matching_streams(FileOptions *o, int file_index, const ParsedStreamSpec &spec, const ViewSelector &vs,
                         bool *saw_disabled)
{
    const InputFile *f = input_files[file_index];
    int added = 0;
    for (unsigned j = 0; j < f->ctx->nb_streams; j++) {
        if (!stream_spec_matches(&spec, f->ctx, f->ctx->streams[j], nullptr))
            continue;
        if (input_stream_discarded(f, (int)j)) {
            *saw_disabled = true;
            continue;
        }
        // If growing fails, the entries added for earlier streams stay in the list.
        StreamMap *m = append_map(o);
        if (!m)
            return TQERROR(ENOMEM);
        m->file_index = file_index;
        m->stream_index = (int)j;
        m->view = vs;
        m->group_index = group_index_of(spec);
        added++;
    }
    return added;
}

} // namespace

int handle_option_map(void *optctx, const char *, const char *arg)
{
    FileOptions *o = (FileOptions *)optctx;
    const char *map = arg;
    const bool negative = *map == '-';
    if (negative)
        map++;
    if (*map == '[')
        return map_label(o, map);

    char *end;
    int file_index;
    if (!read_input_index(map, &end, &file_index)) {
        // The index is unset after a failure, so the number is read again for the message.
        tq_log(nullptr, LOG_LEVEL_FATAL, "Invalid input file index: %lld.\n", strtoll(map, nullptr, 0));
        return TQERROR(EINVAL);
    }
    const char *spec_text = end;
    if (*spec_text == ':')
        spec_text++;
    SpecGuard g;
    int ret = stream_spec_parse_text(&g.spec, spec_text, true, nullptr);
    if (ret < 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid stream specifier: %s\n", spec_text);
        return ret;
    }
    const char *rest = g.spec.remainder ? g.spec.remainder : "";
    ViewSelector vs;
    ret = parse_view_selector(&rest, &vs);
    if (ret < 0)
        return ret;
    // Only a lone "?" may be left once specifier and view are consumed; "?x" is an error.
    const bool allow_unused = !strcmp(rest, "?");
    if (*rest && !allow_unused) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Trailing garbage after stream specifier: %s\n", rest);
        return TQERROR(EINVAL);
    }

    bool saw_disabled = false;
    // A negative map succeeds even if it disables nothing. With no earlier entries it falls
    // through and fails, unless it ends in '?'.
    if (negative) {
        if (o->nb_stream_maps > 0)
            return disable_earlier_maps(o, file_index, g.spec);
    } else {
        int added = add_matching_streams(o, file_index, g.spec, vs, &saw_disabled);
        // Zero matches go on to the '?' test; a positive count becomes plain success.
        if (added != 0)
            return added < 0 ? added : 0;
    }

    if (allow_unused) {
        tq_log(nullptr, LOG_LEVEL_VERBOSE, "Stream map '%s' matches no streams; ignoring.\n", arg);
        return 0;
    }
    tq_log(nullptr, LOG_LEVEL_FATAL,
           saw_disabled ? "Stream map '%s' matches disabled streams.\nTo ignore this, add a trailing '?' to the map.\n"
                        : "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n",
           arg);
    return TQERROR(EINVAL);
}
