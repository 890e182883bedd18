// The command-line producer "plyth": builds a tractor of tracks from an argument list.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "qpf_internal.h"
#include "tqutil/checked_math.h"

// Body of the tractor. Tracks are kept in argument order, which is also the order in which
// tractor_render looks for a picture.
struct qpf_multitrack_s {
    qpf_producer_s* tractor = nullptr; // the owner, whose position selects the current clip
    std::vector<qpf_producer_s*> tracks; // one reference each
    std::vector<TrackTransition> transitions;
};

namespace {

constexpr const char* log_name = "producer plyth";
// Also what stops a file that names itself. Command-line arguments are at depth 0 and a file named
// there is read at depth 1.
constexpr int max_file_depth = 8; // argument files naming argument files

struct Playlist {
    std::vector<PlaylistEntry> entries;
    int hide = 0; // bit 1: no video, bit 2: no audio
};

// --- playlists (tracks) --------------------------------------------------------------

int playlist_length(qpf_producer_s* self)
{
    // Lengths come from the command line and argument files: the sum saturates.
    int total = 0;
    // Summed anew on each call, because name=value arguments can still change a clip's length
    // after it is on the track.
    for (const PlaylistEntry& e : static_cast<Playlist*>(self->body)->entries)
        total = tq_sat_add(total, playlist_entry_length(e));
    return total;
}

// Walks the entries until one ends after the position. With entries of 10 and 5 frames, position
// 12 falls in the second, 2 frames after its start. A blank, or a position past the end, returns
// 1: no picture here, which lets tractor_render try the next track.
int playlist_render(qpf_producer_s* self, int position, Frame& frame)
{
    int start = 0;
    for (const PlaylistEntry& e : static_cast<Playlist*>(self->body)->entries) {
        int end = tq_sat_add(start, playlist_entry_length(e));
        if (position < end) {
            if (!e.clip)
                return 1;
            // Three offsets add up: the clip's own in point, the cut's in point within the clip,
            // and the distance into the entry. A clip starting at 100, cut from 5, shows frame 108
            // at 3 frames into its entry.
            int at = tq_sat_add(tq_sat_add(qpf_producer_get_in(e.clip), e.in), position - start);
            return producer_render_frame(e.clip, at, frame);
        }
        start = end;
    }
    return 1;
}

// A clip that was split or repeated stands in several entries, and every entry gives back its own
// reference.
void playlist_free(qpf_producer_s* self)
{
    auto* body = static_cast<Playlist*>(self->body);
    for (PlaylistEntry& e : body->entries)
        qpf_producer_close(e.clip);
    delete body;
}

const ProducerClass playlist_class = {playlist_render, playlist_length, playlist_free};

// The hide bits are kept twice: in the body, where tractor_render reads them, and as a property
// when not zero.
qpf_producer_s* playlist_new(qpf_profile profile, int hide)
{
    qpf_producer_s* p = producer_new(&playlist_class, profile);
    if (!p)
        return nullptr;
    p->body = new Playlist{{}, hide};
    qpf_properties_set(p, "qpf_service", "playlist");
    if (hide)
        qpf_properties_set_int(p, "hide", hide);
    return p;
}

// --- tractor ---------------------------------------------------------------------------

int tractor_length(qpf_producer_s* self)
{
    // Hidden tracks count towards the length too.
    int longest = 0;
    for (qpf_producer_s* t : static_cast<qpf_multitrack_s*>(self->body)->tracks)
        longest = std::max(longest, qpf_producer_get_length(t));
    return longest;
}

// The first visible track with a picture at this position is the output; a transition
// whose range holds the position then blends it towards its b track's picture.
int tractor_render(qpf_producer_s* self, int position, Frame& frame)
{
    auto* mt = static_cast<qpf_multitrack_s*>(self->body);
    // Starts as "no picture", so a tractor without visible tracks gives the black frame below.
    int ret = 1;
    for (qpf_producer_s* t : mt->tracks) {
        if (static_cast<Playlist*>(t->body)->hide & 1)
            continue;
        // 0 is a drawn picture and a negative value an error; both end the search. A positive
        // value moves on to the next track.
        ret = producer_render_frame(t, position, frame);
        if (ret <= 0)
            break;
    }
    if (ret < 0)
        return ret;
    if (ret > 0)
        for (size_t i = 0; i < frame.rgba.size(); i += 4) {
            // With no picture on a visible track the output is opaque black, which also gives the
            // transitions a defined picture to blend from.
            frame.rgba[i] = frame.rgba[i + 1] = frame.rgba[i + 2] = 0;
            frame.rgba[i + 3] = 255;
        }
    // Transitions run in argument order, each on the result of the one before. Their properties
    // are read at render time, since the name=value arguments that set them come after the
    // transition was added.
    for (const TrackTransition& tr : mt->transitions) {
        const int in = qpf_properties_get_int(tr.properties, "in");
        const int out = qpf_properties_get(tr.properties, "out") ? qpf_properties_get_int(tr.properties, "out")
                                                                  : tractor_length(self) - 1;
        const int b_track = qpf_properties_get(tr.properties, "b_track") ? qpf_properties_get_int(tr.properties, "b_track")
                                                                          : 1;
        // A b_track that names no existing track skips the transition and is no error.
        if (position < in || position > out || b_track < 0 || size_t(b_track) >= mt->tracks.size())
            continue;
        // Starting from a copy gives the b picture the same size and layout as the frame it is
        // blended with.
        Frame b = frame;
        const int b_ret = producer_render_frame(mt->tracks[size_t(b_track)], position, b);
        if (b_ret < 0)
            return b_ret;
        // The weight stays strictly between 0 and 1 within the range: for in 0 and out 3 the four
        // frames get 0.2, 0.4, 0.6 and 0.8. The function pointer is called untested, which relies
        // on add_transition having refused unknown ids.
        if (b_ret == 0)
            transition_find(tr.id.c_str())(frame, b, (double(position) - in + 1.0) / (double(out) - in + 2.0));
    }
    return 0;
}

void tractor_free(qpf_producer_s* self)
{
    auto* mt = static_cast<qpf_multitrack_s*>(self->body);
    for (qpf_producer_s* t : mt->tracks)
        qpf_producer_close(t);
    for (TrackTransition& tr : mt->transitions)
        qpf_properties_close(tr.properties);
    delete mt;
}

const ProducerClass tractor_class = {tractor_render, tractor_length, tractor_free};

// --- arguments -------------------------------------------------------------------------

bool ends_with(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Reads an argument file: one argument per line, as the tool's -serialise writes it.
bool read_argument_file(const std::string& name, std::vector<std::string>& out, int depth);

// Calls itself through read_argument_file, so the arguments of a named file take the place of its
// name in the list, in order.
bool append_argument(const std::string& arg, std::vector<std::string>& out, int depth)
{
    // The name after -serialise is the tool's output file, not an argument file.
    bool is_output = !out.empty() && out.back() == "-serialise";
    // A leading '-' marks an option even when the text ends like a file name. The ends_with test
    // comes first and rules out an empty string, so arg[0] is a real character.
    if (ends_with(arg, ".plyth") && arg[0] != '-' && !is_output)
        return read_argument_file(arg, out, depth + 1);
    out.push_back(arg);
    return true;
}

bool read_argument_file(const std::string& name, std::vector<std::string>& out, int depth)
{
    if (depth > max_file_depth) {
        qpf_log(log_name, QPF_LOG_ERROR, "argument files nested too deeply at \"%s\"\n", name.c_str());
        return false;
    }
    std::ifstream in(name);
    if (!in) {
        qpf_log(log_name, QPF_LOG_ERROR, "cannot read \"%s\": %s\n", name.c_str(), strerror(errno));
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        // Arguments are C strings further on: a NUL would cut one into a different argument
        // than the one the file holds.
        if (line.find('\0') != std::string::npos) {
            qpf_log(log_name, QPF_LOG_ERROR, "argument file \"%s\" holds a NUL byte on line %d\n", name.c_str(),
                    number);
            return false;
        }
        // Files with CRLF line ends leave a '\r' after getline; it has to go before the test for
        // an empty line.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // No empty argument reaches the list from here, and cmdline_producer_new skips them as
        // well, so later code can look at an argument's first character.
        if (line.empty())
            continue;
        if (!append_argument(line, out, depth))
            return false;
    }
    return true;
}

// The tool's own options, skipped exactly as the tool scans them.
bool is_tool_flag(std::string_view a)
{
    static const char* const flags[] = {
        "-setlocale", "-progress", "-progress2", "-silent", "-quiet", "-verbose", "-timings",
        "-debug", "-getc", "-jack", "-version", "--version", "-h", "-help", "--help",
    };
    for (const char* f : flags)
        if (a == f)
            return true;
    return false;
}

// Unlike the flags, these can be followed by operands, which tool_option_operands counts so that
// they are not taken for clips.
bool is_tool_option(std::string_view a)
{
    return a == "-serialise" || a == "-profile" || a == "-loglevel" || a == "-repository" ||
           a == "-query" || a == "-consumer";
}

// Arguments the tool's option that starts at args[i] consumes after itself.
size_t tool_option_operands(const std::vector<std::string>& args, size_t i)
{
    const std::string& a = args[i];
    bool has_next = i + 1 < args.size();
    // Used for all the options here but -loglevel, which takes the next argument even when it
    // starts with '-', as in "-loglevel -1".
    bool next_is_value = has_next && args[i + 1][0] != '-';
    // The tool reads the operand of -serialise and -profile whatever it is, but an option
    // after them ("-serialise -consumer null") is still an option of the pipeline.
    if (a == "-loglevel")
        return has_next ? 1 : 0;
    if (a == "-serialise" || a == "-profile" || a == "-repository" || a == "-query")
        return next_is_value ? 1 : 0;
    if (a == "-consumer") {
        // The consumer's name is followed by its properties: "-consumer name a=1 b=2 clip"
        // consumes three arguments and leaves "clip" to the pipeline.
        size_t n = next_is_value ? 1 : 0;
        while (i + 1 + n < args.size() && args[i + 1 + n].find('=') != std::string::npos &&
               args[i + 1 + n][0] != '-')
            n++;
        return n;
    }
    return 0;
}

// State carried from one argument to the next. The producers here are borrowed from the tractor
// being built; the group alone is a reference of the builder's own, until cmdline_producer_new
// hands it to the tractor.
struct Builder {
    qpf_profile profile = nullptr;
    qpf_producer_s* tractor = nullptr;
    qpf_multitrack_s* multitrack = nullptr;
    qpf_properties group = nullptr;     // properties every following clip takes
    qpf_properties target = nullptr;    // where name=value arguments go
    qpf_producer_s* last_clip = nullptr;
    qpf_producer_s* first_clip = nullptr;
    qpf_producer_s* last_mix = nullptr;   // what -mixer sets
    qpf_producer_s* last_chain = nullptr; // what -link adds to
};

// Clips and edits given before any track option need a track, so a visible one is made on first
// use. The tractor owns the result.
qpf_producer_s* current_track(Builder& b)
{
    if (b.multitrack->tracks.empty()) {
        qpf_producer_s* t = playlist_new(b.profile, 0);
        if (!t)
            return nullptr;
        b.multitrack->tracks.push_back(t);
    }
    return b.multitrack->tracks.back();
}

// Splits at the first colon, so "a:b:c" gives id "a" and arg "b:c". has_arg tells "a:" (an empty
// argument) from "a" (none), a difference that add_clip and add_filter pass on as an empty string
// or null.
void split_id(const std::string& spec, std::string& id, std::string& arg, bool& has_arg)
{
    size_t colon = spec.find(':');
    has_arg = colon != std::string::npos;
    id = spec.substr(0, colon);
    arg = has_arg ? spec.substr(colon + 1) : "";
}

// Loads a clip and appends it to the current track, wrapped in a chain for -chain. Until the entry
// is stored the clip is held here, so every failure after loading has to close it.
bool add_clip(Builder& b, const std::string& spec, bool as_chain = false)
{
    std::string id, arg;
    bool has_arg;
    split_id(spec, id, arg, has_arg);
    qpf_producer clip = factory_text_producer(b.profile, id.c_str(), has_arg ? arg.c_str() : nullptr);
    if (!clip) {
        qpf_log(log_name, QPF_LOG_ERROR, "failed to load producer \"%s\"\n", spec.c_str());
        return false;
    }
    // Uses the group in force at this point; a later -group applies to the clips after it.
    qpf_properties_inherit(clip, b.group);
    // Properties after a chain's name are its source's (length, resource, ...).
    qpf_producer source = clip;
    if (as_chain) {
        qpf_producer chain = chain_producer_new(b.profile, clip);
        if (!chain) {
            qpf_producer_close(clip);
            return false;
        }
        // The chain now owns the loaded clip, so from here on closing the chain is enough.
        clip = chain;
        b.last_chain = chain;
    }
    qpf_producer_s* track = current_track(b);
    if (!track) {
        qpf_producer_close(clip);
        return false;
    }
    static_cast<Playlist*>(track->body)->entries.push_back(PlaylistEntry{clip, 0});
    b.last_clip = clip;
    if (!b.first_clip)
        b.first_clip = clip;
    // For a chain this differs from last_clip: properties go to the source inside, while
    // -attach-clip addresses the chain.
    b.target = source;
    return true;
}

// --- editing the cuts of the current track ---------------------------------------------

std::vector<PlaylistEntry>* current_entries(Builder& b)
{
    // An edit with no track before it creates an empty one, so it normally fails with need_cuts's
    // message and not on a null list.
    qpf_producer_s* track = current_track(b);
    return track ? &static_cast<Playlist*>(track->body)->entries : nullptr;
}

// A whole number in [low, high] from an operand, or false with a message.
bool count_operand(const std::string& option, const std::string& text, long low, long high, long& out)
{
    char* end = nullptr;
    errno = 0;
    out = strtol(text.c_str(), &end, 10);
    // Refuses text without digits, trailing characters such as "12x", and values that strtol
    // reports as out of range. When low is above high no number passes, which callers use to
    // refuse an edit that has no valid operand.
    if (end == text.c_str() || *end || errno || out < low || out > high) {
        qpf_log(log_name, QPF_LOG_ERROR, "%s needs a number from %ld to %ld, not \"%s\"\n", option.c_str(), low, high,
                text.c_str());
        return false;
    }
    return true;
}

// Blanks count as cuts here; edits that need a real clip test for it themselves.
bool need_cuts(const std::vector<PlaylistEntry>* entries, size_t n, const char* option)
{
    if (!entries || entries->size() < n) {
        qpf_log(log_name, QPF_LOG_ERROR, "%s needs %zu cut%s on the track\n", option, n, n == 1 ? "" : "s");
        return false;
    }
    return true;
}

// The entry's cut with both ends written out, from what its clip's length is now.
PlaylistEntry fixed_cut(const PlaylistEntry& e)
{
    // A cut from 5 that is 20 frames long gets out 24. Without a written out point its end would
    // follow the clip's length, and the edits could not compute new ends from it. A blank comes
    // back unchanged.
    PlaylistEntry cut = e;
    if (e.clip)
        cut.out = tq_sat_sub(tq_sat_add(e.in, playlist_entry_length(e)), 1);
    return cut;
}

// The cut just added is the one that later name=value arguments and filters address.
void retarget(Builder& b, const std::vector<PlaylistEntry>& entries)
{
    // Blanks are passed over to find a clip before them. On a track with nothing but blanks both
    // pointers become null, and name=value arguments are then ignored with a warning.
    b.last_clip = nullptr;
    for (auto it = entries.rbegin(); it != entries.rend() && !b.last_clip; ++it)
        b.last_clip = it->clip;
    b.target = b.last_clip;
}

// The operand is the number of frames the first part keeps: a cut of 10 to 29 split at 5 becomes
// 10 to 14 and 15 to 29. Both parts show the same clip, so properties set afterwards apply to
// both.
bool split_cut(Builder& b, const std::string& operand)
{
    std::vector<PlaylistEntry>* entries = current_entries(b);
    if (!need_cuts(entries, 1, "-split"))
        return false;
    if (!entries->back().clip) {
        qpf_log(log_name, QPF_LOG_ERROR, "-split needs a cut, not a blank\n");
        return false;
    }
    PlaylistEntry last = fixed_cut(entries->back());
    long at;
    // Both parts must keep at least one frame. A cut of a single frame gives the range 1 to 0, so
    // no operand is accepted.
    if (!count_operand("-split", operand, 1, playlist_entry_length(last) - 1, at))
        return false;
    PlaylistEntry tail = last;
    last.out = last.in + int(at) - 1;
    tail.in = last.in + int(at);
    // Two entries now hold the clip, and playlist_free closes it once for each.
    qpf_properties_inc_ref(tail.clip);
    entries->back() = last;
    entries->push_back(tail);
    retarget(b, *entries);
    return true;
}

bool swap_cuts(Builder& b)
{
    std::vector<PlaylistEntry>* entries = current_entries(b);
    if (!need_cuts(entries, 2, "-swap"))
        return false;
    // Each entry takes its reference along, so no counts change. Blanks can be swapped too.
    std::swap((*entries)[entries->size() - 1], (*entries)[entries->size() - 2]);
    retarget(b, *entries);
    return true;
}

bool remove_cut(Builder& b)
{
    std::vector<PlaylistEntry>* entries = current_entries(b);
    if (!need_cuts(entries, 1, "-remove"))
        return false;
    qpf_producer_close(entries->back().clip);
    entries->pop_back();
    // A mix that was repeated may still stand in another entry of this track; when none is left,
    // -mixer must not reach it any more.
    if (b.last_mix && std::none_of(entries->begin(), entries->end(),
                                   [&](const PlaylistEntry& e) { return e.clip == b.last_mix; }))
        b.last_mix = nullptr;
    retarget(b, *entries);
    return true;
}

bool repeat_cut(Builder& b, const std::string& operand)
{
    std::vector<PlaylistEntry>* entries = current_entries(b);
    long times;
    if (!need_cuts(entries, 1, "-repeat") || !count_operand("-repeat", operand, 0, 100000, times))
        return false;
    // A copy, because push_back may move the entries and leave a reference to the last one
    // dangling.
    const PlaylistEntry last = entries->back();
    // The operand counts the added copies: 2 leaves three in all, and 0 changes nothing. Each copy
    // needs a reference of its own.
    for (long i = 0; i < times; i++) {
        if (last.clip)
            qpf_properties_inc_ref(last.clip);
        entries->push_back(last);
    }
    return true;
}

// Moves the last cuts into a playlist of their own, which then stands on the track as a single
// cut. On an empty track the range is 1 to 0, so every operand is refused.
bool join_cuts(Builder& b, const std::string& operand)
{
    std::vector<PlaylistEntry>* entries = current_entries(b);
    long count;
    if (!entries || !count_operand("-join", operand, 1, long(entries->size()), count))
        return false;
    // Copies the entries without raising counts. Once the playlist exists the references belong to
    // it, so the erase below must not close the clips; if creating it fails, the track still holds
    // them.
    std::vector<PlaylistEntry> joined(entries->end() - count, entries->end());
    qpf_producer_s* cut = playlist_from_entries(b.profile, std::move(joined));
    if (!cut)
        return false;
    entries->erase(entries->end() - count, entries->end());
    entries->push_back(PlaylistEntry{cut, 0});
    retarget(b, *entries);
    return true;
}

// The last two cuts overlap by `frames`: the first loses its last frames, the second its
// first, and a mix of that length stands between them.
bool mix_cuts(Builder& b, const std::string& operand)
{
    std::vector<PlaylistEntry>* entries = current_entries(b);
    if (!need_cuts(entries, 2, "-mix"))
        return false;
    // Both ends are needed as numbers. For cuts 0 to 49 and 0 to 29 with a mix of 10, the mix
    // covers frames 40 to 49 of the first and 0 to 9 of the second; the cuts keep 0 to 39 and 10
    // to 29, and the track goes from 80 frames to 70.
    PlaylistEntry first = fixed_cut((*entries)[entries->size() - 2]);
    PlaylistEntry second = fixed_cut(entries->back());
    if (!first.clip || !second.clip) {
        qpf_log(log_name, QPF_LOG_ERROR, "-mix needs two cuts, not blanks\n");
        return false;
    }
    long frames;
    // The overlap can't be longer than the shorter cut. The upper bound given to count_operand is
    // raised to 1 to keep its message readable, so an empty cut needs the separate test on most.
    const long most = std::min(playlist_entry_length(first), playlist_entry_length(second));
    if (!count_operand("-mix", operand, 1, std::max(most, 1L), frames) || most < 1)
        return false;
    // Must come before the cuts are shortened, since it takes the overlap's start from their old
    // ends: 49 - 10 + 1 is 40.
    qpf_producer_s* mix = mix_producer_new(b.profile, first.clip, first.out - int(frames) + 1, second.clip,
                                           second.in, int(frames));
    if (!mix)
        return false;
    first.out -= int(frames);
    second.in += int(frames);
    // The entries come off without being closed, because first and second still carry their
    // references into the loop below.
    entries->pop_back();
    entries->pop_back();
    for (const PlaylistEntry& e : {first, PlaylistEntry{mix, 0}, second}) {
        if (e.clip != mix && playlist_entry_length(e) == 0)
            qpf_producer_close(e.clip); // a cut wholly inside the mix
        else
            entries->push_back(e);
    }
    // Properties and -mixer now go to the mix, while -attach-clip addresses the second clip.
    b.last_mix = mix;
    b.last_clip = second.clip;
    b.target = mix;
    return true;
}

bool set_mixer(Builder& b, const std::string& name)
{
    if (!b.last_mix) {
        qpf_log(log_name, QPF_LOG_ERROR, "-mixer needs a -mix before it\n");
        return false;
    }
    if (!transition_find(name.c_str())) {
        qpf_log(log_name, QPF_LOG_ERROR, "no transition \"%s\"\n", name.c_str());
        return false;
    }
    // The name was checked first, so a misspelt transition fails while the arguments are read.
    qpf_properties_set(b.last_mix, "mixer", name.c_str());
    // Points back at the mix even if other services were added since, so properties after -mixer
    // reach it.
    b.target = b.last_mix;
    return true;
}

// A transition between two tracks of the tractor: a_track, b_track (default 0 and 1), in and
// out (default: the whole tractor) are set by the name=value arguments after it.
bool add_transition(Builder& b, const std::string& spec)
{
    std::string id, arg;
    bool has_arg;
    split_id(spec, id, arg, has_arg);
    // tractor_render calls what transition_find returns without testing it, so an unknown id must
    // be stopped here.
    if (!transition_find(id.c_str())) {
        qpf_log(log_name, QPF_LOG_ERROR, "failed to load transition \"%s\"\n", spec.c_str());
        return false;
    }
    qpf_properties props = qpf_properties_new();
    if (!props)
        return false;
    qpf_properties_set(props, "qpf_service", id.c_str());
    if (has_arg)
        qpf_properties_set(props, "resource", arg.c_str());
    // The multitrack takes over the reference and tractor_free closes it; the target is borrowed.
    b.multitrack->transitions.push_back(TrackTransition{id, props});
    b.target = props;
    return true;
}

bool add_link(Builder& b, const std::string& spec)
{
    // The last chain stays in reach after plain clips, so a -link further on still adds to it.
    if (!b.last_chain) {
        qpf_log(log_name, QPF_LOG_ERROR, "-link needs a -chain before it\n");
        return false;
    }
    std::string id, arg;
    bool has_arg;
    split_id(spec, id, arg, has_arg);
    qpf_properties link = chain_add_link(b.last_chain, id.c_str());
    if (!link) {
        qpf_log(log_name, QPF_LOG_ERROR, "failed to load link \"%s\"\n", spec.c_str());
        return false;
    }
    if (has_arg)
        qpf_properties_set(link, "resource", arg.c_str());
    b.target = link;
    return true;
}

// -filter, -attach, -attach-clip, -attach-cut, -attach-track.
bool add_filter(Builder& b, const std::string& option, const std::string& spec)
{
    // -attach addresses the whole tractor, -attach-clip and -attach-cut the last clip, and the
    // other two the current track, which is made if there is none. The last clip can be missing,
    // for example before the first one is loaded.
    qpf_service owner = nullptr;
    if (option == "-attach")
        owner = b.tractor;
    else if (option == "-attach-clip" || option == "-attach-cut")
        owner = b.last_clip;
    else
        owner = current_track(b);
    if (!owner) {
        qpf_log(log_name, QPF_LOG_ERROR, "%s needs a clip before it\n", option.c_str());
        return false;
    }
    std::string id, arg;
    bool has_arg;
    split_id(spec, id, arg, has_arg);
    qpf_filter filter = qpf_factory_filter(b.profile, id.c_str(), has_arg ? arg.c_str() : nullptr);
    if (!filter) {
        qpf_log(log_name, QPF_LOG_ERROR, "failed to load filter \"%s\"\n", spec.c_str());
        return false;
    }
    qpf_service_attach(owner, filter);
    // Borrowed from the owner, which is why the filter has to be attached before the reference
    // here is closed.
    b.target = filter;
    qpf_filter_close(filter); // the owner keeps its reference
    return true;
}

bool add_track(Builder& b, int hide)
{
    qpf_producer_s* t = playlist_new(b.profile, hide);
    if (!t)
        return false;
    // Clips and edits after this use the new track. The last clip is not reset, so -attach-clip
    // straight after a track option still addresses the clip before it.
    b.multitrack->tracks.push_back(t);
    b.target = t;
    return true;
}

bool add_blank(Builder& b, const std::string& frames)
{
    char* end = nullptr;
    long n = strtol(frames.c_str(), &end, 10);
    qpf_producer_s* track = current_track(b);
    // Half the int range is the longest blank. The target stays as it was, so name=value arguments
    // after a blank still go to the service before it.
    if (!track || end == frames.c_str() || *end || n < 1 || n > 0x7fffffffL / 2) {
        qpf_log(log_name, QPF_LOG_ERROR, "-blank needs a positive number of frames, not \"%s\"\n",
                frames.c_str());
        return false;
    }
    static_cast<Playlist*>(track->body)->entries.push_back(PlaylistEntry{nullptr, int(n)});
    return true;
}

// Handles one pipeline option at args[i]; returns false on an error. i moves past operands.
bool handle_option(Builder& b, const std::vector<std::string>& args, size_t& i)
{
    const std::string& a = args[i];
    // Moves i only when there is an operand. One that starts with '-' is taken for the next
    // option, so negative numbers can't be given.
    auto next = [&](std::string& out) {
        if (i + 1 >= args.size() || args[i + 1][0] == '-') {
            qpf_log(log_name, QPF_LOG_ERROR, "%s needs an argument\n", a.c_str());
            return false;
        }
        out = args[++i];
        return true;
    };
    std::string operand;
    // The numbers are the hide bits: -video-track hides audio (2), -audio-track hides video (1),
    // and -null-track hides both (3).
    if (a == "-track" || a == "-video-track" || a == "-hide-audio")
        return add_track(b, a == "-track" ? 0 : 2);
    if (a == "-audio-track" || a == "-hide-video")
        return add_track(b, 1);
    if (a == "-null-track" || a == "-hide-track")
        return add_track(b, 3);
    if (a == "-blank")
        return next(operand) && add_blank(b, operand);
    if (a == "-filter" || a == "-attach" || a == "-attach-clip" || a == "-attach-cut" ||
        a == "-attach-track")
        return next(operand) && add_filter(b, a, operand);
    if (a == "-group") {
        // The new group starts empty, so a bare -group ends the effect of the one before it for
        // later clips.
        qpf_properties_close(b.group);
        b.group = qpf_properties_new();
        b.target = b.group;
        return b.group != nullptr;
    }
    if (a == "-mix")
        return next(operand) && mix_cuts(b, operand);
    if (a == "-mixer")
        return next(operand) && set_mixer(b, operand);
    if (a == "-transition")
        return next(operand) && add_transition(b, operand);
    if (a == "-join")
        return next(operand) && join_cuts(b, operand);
    if (a == "-split")
        return next(operand) && split_cut(b, operand);
    if (a == "-repeat")
        return next(operand) && repeat_cut(b, operand);
    if (a == "-swap")
        return swap_cuts(b);
    if (a == "-remove")
        return remove_cut(b);
    if (a == "-chain")
        return next(operand) && add_clip(b, operand, true);
    if (a == "-link")
        return next(operand) && add_link(b, operand);
    qpf_log(log_name, QPF_LOG_ERROR, "unknown option %s\n", a.c_str());
    return false;
}

// Applies the arguments from left to right, as most of them act on what came before. The first
// error ends the build, and cmdline_producer_new then discards the partly built tractor.
bool build(Builder& b, const std::vector<std::string>& args)
{
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (is_tool_flag(a))
            continue;
        if (is_tool_option(a)) {
            // Leaves i on the last operand; the loop's own step goes past it.
            i += tool_option_operands(args, i);
            continue;
        }
        if (a[0] == '-') {
            if (!handle_option(b, args, i))
                return false;
            continue;
        }
        // Tested before clips, so any argument with '=' that doesn't start with '-' is a property,
        // even if it looks like a file name.
        if (a.find('=') != std::string::npos) {
            if (b.target)
                qpf_properties_parse(b.target, a.c_str());
            else
                qpf_log(log_name, QPF_LOG_WARNING, "\"%s\" has no service before it; ignored\n", a.c_str());
            continue;
        }
        if (!add_clip(b, a))
            return false;
    }
    return true;
}

} // namespace

// Both ends are included: in 5 and out 14 make 10 frames. A negative out means the clip's end,
// looked up at each call so that later changes to the clip count. An in point past the end gives
// 0, and saturating sums keep extreme values from the command line from overflowing.
int playlist_entry_length(const PlaylistEntry& entry)
{
    if (!entry.clip)
        return entry.blank;
    const int end = entry.out >= 0 ? entry.out : tq_sat_sub(qpf_producer_get_playtime(entry.clip), 1);
    return std::max(0, tq_sat_add(tq_sat_sub(end, entry.in), 1));
}

// On success the playlist owns the references in the entries. On null nothing is closed and they
// stay with the caller, as join_cuts relies on.
qpf_producer_s* playlist_from_entries(qpf_profile profile, std::vector<PlaylistEntry> entries)
{
    qpf_producer_s* p = playlist_new(profile, 0);
    if (!p)
        return nullptr;
    static_cast<Playlist*>(p->body)->entries = std::move(entries);
    return p;
}

// The body's type follows from the class, so the class is compared before the cast. The list
// belongs to the producer and must not be used after it is freed.
const std::vector<TrackTransition>* tractor_transitions(qpf_producer_s* producer)
{
    if (!producer || producer->klass != &tractor_class)
        return nullptr;
    return &static_cast<qpf_multitrack_s*>(producer->body)->transitions;
}

const std::vector<qpf_producer_s*>* tractor_tracks(qpf_producer_s* producer)
{
    if (!producer || producer->klass != &tractor_class)
        return nullptr;
    return &static_cast<qpf_multitrack_s*>(producer->body)->tracks;
}

const std::vector<PlaylistEntry>* playlist_entries(qpf_producer_s* producer)
{
    if (!producer || producer->klass != &playlist_class)
        return nullptr;
    return &static_cast<Playlist*>(producer->body)->entries;
}

// The input is an array of C strings ended by a null pointer. Argument files are expanded first,
// so the build sees one flat list and an operand may come from a different file than its option.
qpf_producer_s* cmdline_producer_new(qpf_profile profile, const void* input)
{
    auto* const* argv = static_cast<const char* const*>(input);
    if (!argv)
        return nullptr;
    std::vector<std::string> args;
    for (; *argv; argv++)
        if (**argv && !append_argument(*argv, args, 0))
            return nullptr;
    Builder b;
    b.profile = profile;
    b.tractor = producer_new(&tractor_class, profile);
    if (!b.tractor)
        return nullptr;
    b.multitrack = new qpf_multitrack_s();
    b.multitrack->tractor = b.tractor;
    // Set before anything can close the tractor, since tractor_free uses the body without testing
    // it.
    b.tractor->body = b.multitrack;
    qpf_properties_set(b.tractor, "qpf_service", "plyth");
    bool ok = build(b, args);
    if (ok && !b.first_clip) {
        qpf_log(log_name, QPF_LOG_ERROR, "no producer in the arguments\n");
        ok = false;
    }
    if (!ok) {
        // The tractor doesn't own the group yet, so a failed build has to close both.
        qpf_properties_close(b.group);
        qpf_producer_close(b.tractor);
        return nullptr;
    }
    // Stored without a destructor: the clip belongs to its track and the multitrack is deleted by
    // tractor_free.
    qpf_properties_set_data(b.tractor, "first_producer", b.first_clip, 0, nullptr, nullptr);
    qpf_properties_set_data(b.tractor, "multitrack", b.multitrack, 0, nullptr, nullptr);
    if (!b.group)
        b.group = qpf_properties_new();
    // Here the closing function hands the builder's reference to the tractor. An empty group is
    // made when the arguments had none, so the property is there either way.
    qpf_properties_set_data(b.tractor, "group", b.group, 0, qpf_properties_close_data, nullptr);
    return b.tractor;
}

extern "C" {

int qpf_multitrack_count(qpf_multitrack multitrack)
{
    return multitrack ? int(multitrack->tracks.size()) : 0;
}

// Finds where a clip of the first track starts. With whence 1 the index counts from the clip now
// playing, otherwise from the first. For clips of 10, 20 and 5 frames the starts are 0, 10 and 30;
// at position 12 the second clip is current, so index 1 gives 30.
int qpf_multitrack_clip(qpf_multitrack multitrack, int whence, int index)
{
    if (!multitrack || multitrack->tracks.empty())
        return -1;
    const std::vector<PlaylistEntry>& entries =
        static_cast<Playlist*>(multitrack->tracks.front()->body)->entries;
    if (entries.empty())
        return -1;
    std::vector<int> starts;
    int total = 0;
    for (const PlaylistEntry& e : entries) {
        starts.push_back(total);
        total = tq_sat_add(total, playlist_entry_length(e));
    }
    // Boundaries are positions of the tractor, which count from its in point.
    int in = qpf_producer_get_in(multitrack->tractor);
    long clip = index;
    if (whence == 1) {
        int position = tq_sat_add(in, qpf_producer_position(multitrack->tractor));
        long current = 0;
        // Stops at the last start that is not past the position, so an entry of no length is
        // passed over for the one that shares its start.
        while (size_t(current + 1) < starts.size() && starts[size_t(current + 1)] <= position)
            current++;
        clip += current;
    }
    int boundary;
    if (clip < 0)
        boundary = 0;
    else if (size_t(clip) >= starts.size())
        boundary = total; // every index past the last clip gives the end
    else
        boundary = starts[size_t(clip)];
    // Back to a position counted from the in point: with in 5, boundary 30 gives 25, and
    // boundaries before the in point give 0.
    return std::max(0, tq_sat_sub(boundary, in));
}

} // extern "C"
