// Transport loop and keys: console, getc or window keys turned into playback actions.
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "console_input.h"
#include "plyth.h"
#include "tqutil/checked_math.h"

namespace {

// Written by hand to match the cases in apply_key, so change both together. The d key, which lists
// the clips, is handled there but not shown here.
const char* const menu_lines[] = {
    "+-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+\n",
    "|1=-10| |2= -5| |3= -2| |4= -1| |5=  0| |6=  1| |7=  2| |8=  5| |9= 10|\n",
    "+-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+\n",
    "+---------------------------------------------------------------------+\n",
    "|               H = back 1 minute,  L = forward 1 minute              |\n",
    "|                 h = previous frame,  l = next frame                 |\n",
    "|           g = start of clip, j = next clip, k = previous clip       |\n",
    "|                0 = restart, q = quit, space = play                  |\n",
    "+---------------------------------------------------------------------+\n",
};

// What one key press works on, filled in afresh by transport_action. The position is read before
// the key acts, so single steps and minute jumps count from that frame even after the speed has
// changed.
struct KeyContext {
    qpf_producer producer;
    qpf_properties props;      // the producer's
    qpf_multitrack multitrack; // may be null
    qpf_consumer consumer;     // may be null
    qpf_properties jack;       // the JACK filter, may be null
    int position;
};

void fire(qpf_properties jack, const char* name)
{
    qpf_events_fire(jack, name, qpf_event_data_none());
}

void fire_seek(qpf_properties jack, int position)
{
    qpf_events_fire(jack, "jack-seek", qpf_event_data_from_int(position));
}

// The transport filter hears where the producer really is: a seek before the start or past
// the end is clamped, and a negative frame would mean nothing to it.
void seek_purged(const KeyContext& k, int position)
{
    qpf_consumer_purge(k.consumer);
    qpf_producer_seek(k.producer, position);
    fire_seek(k.jack, qpf_producer_position(k.producer));
}

void list_clips(const KeyContext& k)
{
    fprintf(stderr, "\n");
    // Starting from -1 lets a first clip at frame 0 through. With clips at 0 and 250 and an end at
    // 400, the rows are 0, 250 and 400, and the second 400 stops the loop.
    int previous = -1;
    for (int i = 0;; i++) {
        int start = qpf_multitrack_clip(k.multitrack, 0, i);
        // The layer returns the end for every index past the last clip, so this ends.
        if (start == -1 || start == previous)
            break;
        fprintf(stderr, "%d: %d\n", i, start);
        previous = start;
    }
}

void clip_jump(const KeyContext& k, int index)
{
    // The index counts from the current clip here: 0 is its start, 1 the next clip and -1 the
    // previous one. list_clips passes 0 as the second argument instead and counts from the first
    // clip. A negative result means there is nowhere to go and the key is ignored.
    int position = qpf_multitrack_clip(k.multitrack, 1, index);
    if (position >= 0)
        seek_purged(k, position);
}

// Pauses and moves in a single press, unlike step_forward. From frame 0 the target is -1, which
// the producer clamps, so the position is read back for the JACK filter instead of sending the
// computed one.
void step_back(const KeyContext& k)
{
    qpf_producer_set_speed(k.producer, 0);
    qpf_consumer_purge(k.consumer);
    qpf_producer_seek(k.producer, tq_sat_sub(k.position, 1));
    fire(k.jack, "jack-stop");
    fire_seek(k.jack, qpf_producer_position(k.producer));
}

void step_forward(const KeyContext& k)
{
    qpf_consumer_purge(k.consumer);
    // While playing, the first press only pauses; the next one, with the speed at 0, moves on by a
    // frame.
    if (qpf_producer_get_speed(k.producer) != 0) {
        qpf_producer_set_speed(k.producer, 0);
        fire(k.jack, "jack-stop");
    } else {
        qpf_producer_seek(k.producer, tq_sat_add(k.position, 1));
        fire_seek(k.jack, qpf_producer_position(k.producer));
    }
}

void apply_key(const KeyContext& k, char key)
{
    bool has_producer = k.producer != nullptr;
    switch (key) {
    case ' ':
    case '6':
        // With a JACK filter and a stopped producer the speed is left alone and only jack-start is
        // fired; on_jack_started is what sets a stopped producer to speed 1. Without the filter,
        // or when already moving at another speed, normal speed is set directly.
        if (!k.jack || qpf_producer_get_speed(k.producer) != 0)
            qpf_producer_set_speed(k.producer, 1);
        qpf_consumer_purge(k.consumer);
        fire(k.jack, "jack-start");
        break;
    case '0':
        qpf_producer_set_speed(k.producer, 1);
        qpf_producer_seek(k.producer, 0);
        qpf_consumer_purge(k.consumer);
        fire_seek(k.jack, 0);
        break;
    // The speed keys 1 to 4 and 7 to 9 change the speed and nothing else: no purge, no seek and no
    // JACK event.
    case '1': qpf_producer_set_speed(k.producer, -10); break;
    case '2': qpf_producer_set_speed(k.producer, -5); break;
    case '3': qpf_producer_set_speed(k.producer, -2); break;
    case '4': qpf_producer_set_speed(k.producer, -1); break;
    case '5':
        qpf_producer_set_speed(k.producer, 0);
        qpf_consumer_purge(k.consumer);
        // Counts from the consumer's position, not k.position, because the producer can be ahead
        // of what has been played. With the consumer at 100 and the producer at 125, the pause
        // lands on 101.
        qpf_producer_seek(k.producer, tq_sat_add(qpf_consumer_position(k.consumer), 1));
        fire(k.jack, "jack-stop");
        break;
    case '7': qpf_producer_set_speed(k.producer, 2); break;
    case '8': qpf_producer_set_speed(k.producer, 5); break;
    case '9': qpf_producer_set_speed(k.producer, 10); break;
    case 'H':
    case 'L':
        if (has_producer) {
            // Kept as a double because frame rates can be fractional; the conversion to int comes
            // after the addition. At 25 fps a minute is 1500 frames, so H at frame 1000 asks for
            // -500, which the seek clamps.
            double minute = 60 * qpf_producer_get_fps(k.producer);
            seek_purged(k, tq_sat_cast<int>(k.position + (key == 'H' ? -minute : minute)));
        }
        break;
    case 'q':
    case 'Q':
        // Only sets a flag. The loop in transport tests it after the key has been handled and
        // leaves there.
        qpf_properties_set_int(k.props, "done", 1);
        fire(k.jack, "jack-stop");
        break;
    case 'd':
        if (k.multitrack)
            list_clips(k);
        break;
    case 'g':
        if (k.multitrack)
            clip_jump(k, 0);
        break;
    case 'j':
        if (k.multitrack)
            clip_jump(k, 1);
        break;
    case 'k':
        if (k.multitrack)
            clip_jump(k, -1);
        break;
    case 'h':
        if (has_producer)
            step_back(k);
        break;
    case 'l':
        if (has_producer)
            step_forward(k);
        break;
    default:
        break;
    }
}

// Returns the key, or -1 when there is none. In getc mode the call waits for a character, so the
// whole transport loop waits with it. With neither source on, the answer is -1 at once.
int key_source_read(bool console, bool use_getc)
{
    if (console)
        return term_read();
    if (use_getc) {
        int c = getc(stdin);
        return c == EOF ? 'q' : c; // the end of input (or an interrupted read) quits
    }
    return -1;
}

bool producer_done(qpf_producer producer)
{
    return qpf_properties_get_int(qpf_producer_properties(producer), "done") != 0;
}

void sleep_40ms()
{
    // 40,000,000 ns, about 25 loop passes a second. A signal can cut the sleep short, which does
    // no harm because the caller tests stop_signum right after it.
    struct timespec t = {0, 40000000};
    nanosleep(&t, nullptr);
}

} // namespace

// Entry point for a key from the console, from getc or from the window. It finds the consumer, the
// multitrack and the JACK filter through properties stored on the producer and the consumer, so
// those must be in place before keys can reach them.
void transport_action(qpf_producer producer, const char* key)
{
    qpf_properties props = qpf_producer_properties(producer);
    KeyContext k{};
    k.producer = producer;
    k.props = props;
    k.multitrack = static_cast<qpf_multitrack>(qpf_properties_get_data(props, "multitrack", nullptr));
    k.consumer = static_cast<qpf_consumer>(qpf_properties_get_data(props, "transport_consumer", nullptr));
    k.jack = qpf_filter_properties(static_cast<qpf_filter>(
        qpf_properties_get_data(qpf_consumer_properties(k.consumer), "jack_filter", nullptr)));
    k.position = producer ? qpf_producer_position(producer) : 0;
    // Silences report_progress while the key is handled. Each way out of this function has to set
    // it back to 0, or progress output stays off.
    qpf_properties_set_int(props, "stats_off", 1);
    // Only one-character keys count. A zero byte read from input arrives as an empty string and is
    // dropped here as well.
    if (!key || strlen(key) != 1) {
        qpf_properties_set_int(props, "stats_off", 0);
        return;
    }
    apply_key(k, key[0]);
    // Set after any single-character key, even one that apply_key has no case for.
    qpf_properties_set_int(qpf_consumer_properties(k.consumer), "refresh", 1);
    qpf_properties_set_int(props, "stats_off", 0);
}

void transport_poll_window(qpf_producer producer, qpf_consumer consumer)
{
    if (!SDL_WasInit(SDL_INIT_EVENTS))
        return;
    // The window's consumer pumps the events on its own thread (video calls stay there);
    // this loop only takes what is queued.
    SDL_Event event;
    // Takes one event at a time off the queue without pumping. An empty queue gives 0 and an error
    // gives -1, and both end the loop.
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        if (event.type == SDL_KEYDOWN) {
            SDL_Keycode sym = event.key.keysym.sym;
            // SDL gives arrows, function keys and other keys without a character codes far above
            // 127, which would turn into unrelated letters when cut down to a char. Code 0 is an
            // unknown key.
            if (sym < 1 || sym > 127)
                continue;
            char c = char(sym);
            // Shift gives the upper-case letter; other keys have no shifted form here.
            if ((event.key.keysym.mod & KMOD_SHIFT) && c >= 'a' && c <= 'z')
                c = char(c - 32);
            char key[2] = {c, '\0'};
            transport_action(producer, key);
        } else if (event.type == SDL_WINDOWEVENT) {
            bool resized = event.window.event == SDL_WINDOWEVENT_RESIZED ||
                           event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED;
            qpf_properties c = qpf_consumer_properties(consumer);
            const char* service = qpf_properties_get(c, "qpf_service");
            // The new size is passed on only when the consumer is the sdl2 service; for others the
            // event is taken off the queue and dropped.
            if (resized && service && !strcmp(service, "sdl2")) {
                qpf_properties_set_int(c, "window_width", event.window.data1);
                qpf_properties_set_int(c, "window_height", event.window.data2);
            }
        } else if (event.type == SDL_QUIT) {
            qpf_properties_set_int(qpf_producer_properties(producer), "done", 1);
        }
    }
}

static int progress_percentage(qpf_producer producer, int position)
{
    // A playtime of 0 would divide by zero, so it reports 0 percent. The division cuts off: frame
    // 375 of 1500 is 25 and frame 1499 is 99.
    int playtime = qpf_producer_get_playtime(producer);
    // 64 bits: position x 100 overflows an int on long pipelines.
    return playtime ? int(int64_t(position) * 100 / playtime) : 0;
}

void report_progress(qpf_producer producer, int progress, int* last_frame, qpf_consumer consumer, int silent)
{
    if (silent || qpf_properties_get_int(qpf_producer_properties(producer), "stats_off"))
        return;
    if (progress) {
        int position = qpf_producer_position(producer);
        // Prints only when the position passes the highest one shown so far, so after a rewind the
        // output stays still until playback gets beyond that point. Mode 2 ends with a line feed
        // and keeps the lines; other modes overwrite one line.
        if (position > *last_frame) {
            fprintf(stderr, "Current Frame: %10d, percentage: %10d%c", position,
                    progress_percentage(producer, position), progress == 2 ? '\n' : '\r');
            *last_frame = position;
        }
    } else {
        fprintf(stderr, "Current Position: %10d\r", qpf_consumer_position(consumer));
    }
    fflush(stderr);
}

// The run's end: a position not yet shown, then one line feed, so that a log or a pipe gets
// the last progress line once, as a complete line.
static void finish_progress(qpf_producer producer, int progress, int last_frame, qpf_consumer consumer, int silent)
{
    if (silent)
        return;
    report_progress(producer, progress, &last_frame, consumer, silent);
    fputc('\n', stderr);
    fflush(stderr);
}

// Runs until the consumer stops or the producer's done flag is set. A pass reads at most one
// console or getc key, then drains the window events, then reports progress. The q key, closing
// the window and a stop signal all end it through that same flag.
void transport(qpf_producer producer, qpf_consumer consumer)
{
    qpf_properties c = qpf_consumer_properties(consumer);
    int silent = qpf_properties_get_int(c, "silent");
    int progress = qpf_properties_get_int(c, "progress");
    bool use_getc = qpf_properties_get_int(c, "plyth_getc") != 0;
    int last_frame = 0;
    // Leaves before the terminal is set up or the menu is printed, so a run that is already over
    // shows nothing.
    if (producer_done(producer) || qpf_consumer_is_stopped(consumer))
        return;
    // The terminal is read key by key only when nothing else claims it. In getc mode the menu is
    // still shown, but term_init is not called.
    bool console = !silent && !progress && !use_getc;
    if (!silent && !progress) {
        if (!use_getc)
            term_init();
        for (const char* line : menu_lines)
            fputs(line, stderr);
    }
    while (!qpf_consumer_is_stopped(consumer)) {
        // The signal is turned into the done flag both here and after the key handling. The test
        // at the end of the pass matters in getc mode, where another read could wait for input
        // after the user has quit.
        if (stop_signum)
            qpf_properties_set_int(qpf_producer_properties(producer), "done", 1);
        if (producer_done(producer))
            break;
        int value = key_source_read(console, use_getc);
        if (value != -1) {
            char key[2] = {char(value), '\0'};
            transport_action(producer, key);
        }
        transport_poll_window(producer, consumer);
        report_progress(producer, progress, &last_frame, consumer, silent);
        // These modes do no console read, so without the sleep the loop could spin at full speed.
        if (silent || progress)
            sleep_40ms();
        if (stop_signum)
            qpf_properties_set_int(qpf_producer_properties(producer), "done", 1);
        if (producer_done(producer))
            break;
    }
    finish_progress(producer, progress, last_frame, consumer, silent);
}

// Handles a start reported by JACK. The consumer comes in as the second argument and leads to the
// producer through transport_producer; with none set, the event is ignored.
void on_jack_started(void*, void* consumer, qpf_event_data data)
{
    qpf_properties c = qpf_consumer_properties(static_cast<qpf_consumer>(consumer));
    auto* producer = static_cast<qpf_producer>(qpf_properties_get_data(c, "transport_producer", nullptr));
    if (!producer)
        return;
    // A producer that is already moving is not restarted: the filter is told to stop and the
    // producer stays as it is.
    if (qpf_producer_get_speed(producer) != 0) {
        auto* jack = static_cast<qpf_filter>(qpf_properties_get_data(c, "jack_filter", nullptr));
        qpf_events_fire(qpf_filter_properties(jack), "jack-stop", qpf_event_data_none());
        return;
    }
    qpf_producer_set_speed(producer, 1);
    qpf_consumer_purge(static_cast<qpf_consumer>(consumer));
    // The event carries the frame to start from, so playback begins where the JACK transport is
    // and not where the producer was left.
    qpf_producer_seek(producer, qpf_event_data_to_int(data));
    qpf_properties_set_int(c, "refresh", 1);
}

// The counterpart of on_jack_started, but with no test of the current speed: it pauses and moves
// to the reported frame even if the producer was already stopped.
void on_jack_stopped(void*, void* consumer, qpf_event_data data)
{
    qpf_properties c = qpf_consumer_properties(static_cast<qpf_consumer>(consumer));
    auto* producer = static_cast<qpf_producer>(qpf_properties_get_data(c, "transport_producer", nullptr));
    if (!producer)
        return;
    qpf_producer_set_speed(producer, 0);
    qpf_consumer_purge(static_cast<qpf_consumer>(consumer));
    qpf_producer_seek(producer, qpf_event_data_to_int(data));
    qpf_properties_set_int(c, "refresh", 1);
}
