// In-process tests of the transport keys, window events, progress lines, consumers made
// from the arguments, and the console text helpers.
#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console_input.h"
#include "plyth.h"
#include "plyth_run_support.h"

namespace {

// Captures what a block writes on one of the standard streams.
class Capture {
public:
    // Works on the file descriptor, so it catches output from any code in the process that writes
    // to it. The first flush sends text buffered earlier to the real stream instead of the file.
    Capture(FILE* stream) : stream_(stream), fd_(fileno(stream))
    {
        fflush(stream_);
        saved_ = dup(fd_);
        int f = open(dir_.file("c").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(f, fd_);
        // fd_ now refers to the same open file, so the extra descriptor can go.
        close(f);
    }
    // Call it once: only this puts the stream back, and it closes saved_. The flush has to come
    // before the switch, or buffered text would land on the real stream and be missing from the
    // result.
    std::string finish()
    {
        fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
        return read_file(dir_.file("c"));
    }

private:
    // Holds the capture file and removes it when the Capture goes, so the text is returned as a
    // string.
    TempDir dir_;
    FILE* stream_;
    int fd_;
    int saved_;
};

// Two clips of 10 frames at 25 fps, no consumer.
class TwoClips : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use producer and
    // props without checks of their own.
    void SetUp() override
    {
        ASSERT_NE(qpf_factory_init(nullptr), nullptr);
        profile = qpf_profile_init("tiny");
        // The list ends with a null. Red fills positions 0 to 9 and blue 10 to 19, so 19 is the
        // last frame in the tests below.
        const char* args[] = {"colour:red", "length=10", "colour:blue", "length=10", nullptr};
        producer = qpf_factory_producer(profile, "plyth", args);
        ASSERT_NE(producer, nullptr);
        props = qpf_producer_properties(producer);
    }
    void TearDown() override
    {
        // The producer was made with the profile, so it is closed first.
        qpf_producer_close(producer);
        qpf_profile_close(profile);
    }
    qpf_profile profile = nullptr;
    qpf_producer producer = nullptr;
    // Belongs to producer and is not closed separately.
    qpf_properties props = nullptr;
};

TEST_F(TwoClips, KeyTable)
{
    struct Case {
        const char* key;
        int position;
        double speed;
        int expect_position;
        double expect_speed;
        int expect_done;
    };
    // A row gives the key, the position and speed before it, then the expected position, speed and
    // done flag. H and L jump far enough to be clamped to 0 and 19. g goes to the start of the
    // current clip (15 gives 10), j to the next clip or the last frame (3 gives 10, 15 gives 19),
    // and k to the previous clip (15 gives 0). h stops and steps back, while l steps only when
    // already stopped. Unknown keys, longer strings and the empty string change nothing.
    const Case cases[] = {
        {" ", 3, 0, 3, 1, 0},   {"6", 3, 0, 3, 1, 0},    {"0", 7, 0, 0, 1, 0},    {"1", 5, 1, 5, -10, 0},
        {"2", 5, 1, 5, -5, 0},  {"3", 5, 1, 5, -2, 0},   {"4", 5, 1, 5, -1, 0},   {"5", 5, 1, 1, 0, 0},
        {"7", 5, 1, 5, 2, 0},   {"8", 5, 1, 5, 5, 0},    {"9", 5, 1, 5, 10, 0},   {"H", 15, 1, 0, 1, 0},
        {"L", 3, 1, 19, 1, 0},  {"g", 15, 1, 10, 1, 0},  {"g", 5, 1, 0, 1, 0},    {"j", 3, 1, 10, 1, 0},
        {"j", 15, 1, 19, 1, 0}, {"k", 15, 1, 0, 1, 0},   {"k", 5, 1, 0, 1, 0},    {"h", 5, 1, 4, 0, 0},
        {"h", 0, 0, 0, 0, 0},   {"l", 5, 1, 5, 0, 0},    {"l", 5, 0, 6, 0, 0},    {"q", 5, 1, 5, 1, 1},
        {"Q", 5, 1, 5, 1, 1},   {"z", 5, 2, 5, 2, 0},    {"qq", 5, 1, 5, 1, 0},   {"", 5, 1, 5, 1, 0},
    };
    for (const Case& c : cases) {
        // The rows share one producer, so a done flag left by q would spoil the rows that follow.
        qpf_properties_set_int(props, "done", 0);
        qpf_producer_seek(producer, c.position);
        qpf_producer_set_speed(producer, c.speed);
        transport_action(producer, c.key);
        EXPECT_EQ(qpf_producer_position(producer), c.expect_position) << "key [" << c.key << "] at " << c.position;
        EXPECT_EQ(qpf_producer_get_speed(producer), c.expect_speed) << "key [" << c.key << "]";
        EXPECT_EQ(qpf_properties_get_int(props, "done"), c.expect_done) << "key [" << c.key << "]";
        EXPECT_EQ(qpf_properties_get_int(props, "stats_off"), 0) << "key [" << c.key << "]";
    }
}

// KeyTable sets the state afresh before a key; here the second press has to work from the state
// the first one left.
TEST_F(TwoClips, LTwiceWhilePlayingStopsThenSteps)
{
    qpf_producer_seek(producer, 4);
    qpf_producer_set_speed(producer, 1);
    transport_action(producer, "l");
    EXPECT_EQ(qpf_producer_get_speed(producer), 0);
    EXPECT_EQ(qpf_producer_position(producer), 4);
    transport_action(producer, "l");
    EXPECT_EQ(qpf_producer_position(producer), 5);
}

TEST_F(TwoClips, DListsTheClipStartsAndEnds)
{
    Capture err(stderr);
    transport_action(producer, "d");
    // Two clips give three lines: the start of each clip, then 20, the end of the last clip, one
    // past its final frame.
    EXPECT_EQ(err.finish(), "\n0: 0\n1: 10\n2: 20\n");
}

TEST_F(TwoClips, WindowEvents)
{
    // Set before SDL starts, so the test needs no display. The events are pushed by hand and no
    // window is opened.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    qpf_consumer consumer = qpf_factory_consumer(profile, "null", nullptr);
    qpf_properties c = qpf_consumer_properties(consumer);
    // Attached without a destructor; the test closes the consumer itself at the end.
    qpf_properties_set_data(props, "transport_consumer", consumer, 0, nullptr, nullptr);
    // SDL_PushEvent copies the event into its queue, so a local variable is enough. The rest of
    // the event stays zero.
    auto push_key = [](SDL_Keycode sym, Uint16 mod) {
        SDL_Event e = {};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        SDL_PushEvent(&e);
    };
    auto push_resize = [](int w, int h) {
        SDL_Event e = {};
        e.type = SDL_WINDOWEVENT;
        e.window.event = SDL_WINDOWEVENT_RESIZED;
        e.window.data1 = w;
        e.window.data2 = h;
        SDL_PushEvent(&e);
    };

    // Shift+h is H: back one minute (clamped to 0), not one frame.
    qpf_producer_seek(producer, 15);
    push_key(SDLK_h, KMOD_LSHIFT);
    transport_poll_window(producer, consumer);
    EXPECT_EQ(qpf_producer_position(producer), 0);

    // A key code above 127 is ignored.
    qpf_producer_set_speed(producer, 1);
    push_key(200, 0);
    transport_poll_window(producer, consumer);
    EXPECT_EQ(qpf_producer_get_speed(producer), 1);
    // A valid key right after the ignored one shows that polling still handles keys.
    push_key(SDLK_9, 0);
    transport_poll_window(producer, consumer);
    EXPECT_EQ(qpf_producer_get_speed(producer), 10);

    // Resizes matter only to an "sdl2" consumer.
    push_resize(640, 360);
    // This poll also takes the first resize off the queue, so the size found later can only come
    // from the second one.
    transport_poll_window(producer, consumer);
    EXPECT_EQ(qpf_properties_get(c, "window_width"), nullptr);
    // Renaming the service makes the null consumer pass for an SDL window without opening one.
    qpf_properties_set(c, "qpf_service", "sdl2");
    push_resize(640, 360);
    transport_poll_window(producer, consumer);
    EXPECT_EQ(qpf_properties_get_int(c, "window_width"), 640);
    EXPECT_EQ(qpf_properties_get_int(c, "window_height"), 360);

    // Closing the window sets the same flag as the q key.
    SDL_Event quit = {};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    transport_poll_window(producer, consumer);
    EXPECT_EQ(qpf_properties_get_int(props, "done"), 1);

    qpf_consumer_close(consumer);
    SDL_Quit();
}

// Listeners for the three events that write to one string, so a single comparison checks which
// events came, with what position and in what order. The second argument is the log handed over at
// registration.
struct JackLog {
    std::string text;
    static void start(void*, void* l, qpf_event_data) { static_cast<JackLog*>(l)->text += "start;"; }
    static void stop(void*, void* l, qpf_event_data) { static_cast<JackLog*>(l)->text += "stop;"; }
    static void seek(void*, void* l, qpf_event_data d)
    {
        static_cast<JackLog*>(l)->text += "seek " + std::to_string(qpf_event_data_to_int(d)) + ";";
    }
};

// With a JACK transport filter on the consumer, keys tell it what happened, in order.
TEST_F(TwoClips, KeysInformTheJackFilter)
{
    qpf_consumer consumer = qpf_factory_consumer(profile, "null", nullptr);
    qpf_filter jack = qpf_factory_filter(profile, "qtcrop", nullptr); // stands in for the filter
    qpf_properties j = qpf_filter_properties(jack);
    JackLog log;
    // The listeners keep a pointer to log, so it must live as long as the filter can fire events.
    qpf_events_listen(j, &log, "jack-start", JackLog::start);
    qpf_events_listen(j, &log, "jack-stop", JackLog::stop);
    qpf_events_listen(j, &log, "jack-seek", JackLog::seek);
    // Two links lead from the producer to the filter: transport_consumer on the producer, then
    // jack_filter on the consumer. Without either one the keys would have no filter to inform.
    qpf_properties_set_data(qpf_consumer_properties(consumer), "jack_filter", jack, 0, nullptr, nullptr);
    qpf_properties_set_data(props, "transport_consumer", consumer, 0, nullptr, nullptr);
    struct Case {
        const char* key;
        int position;
        double speed;
        const char* events;
        double expect_speed;
    };
    // Seeks report the target after clamping: L at 15 gives 19, and l at 19 stays at 19. h sends
    // stop before its seek, in that order, even when already stopped at 0. q sends stop but leaves
    // the speed at 1, and 9 changes the speed without sending anything.
    const Case cases[] = {
        {" ", 5, 0, "start;", 0}, // JACK starts the transport itself
        {" ", 5, 2, "start;", 1}, {"0", 5, 1, "seek 0;", 1},         {"5", 5, 1, "stop;", 0},
        {"h", 5, 1, "stop;seek 4;", 0}, {"l", 5, 1, "stop;", 0},       {"l", 5, 0, "seek 6;", 0},
        {"q", 5, 1, "stop;", 1},  {"g", 15, 1, "seek 10;", 1},       {"H", 15, 1, "seek 0;", 1},
        {"L", 15, 1, "seek 19;", 1}, {"h", 0, 0, "stop;seek 0;", 0}, {"l", 19, 0, "seek 19;", 0},
        {"9", 5, 1, "", 10},
    };
    for (const Case& c : cases) {
        log.text.clear();
        qpf_producer_seek(producer, c.position);
        qpf_producer_set_speed(producer, c.speed);
        transport_action(producer, c.key);
        EXPECT_EQ(log.text, c.events) << "key [" << c.key << "]";
        EXPECT_EQ(qpf_producer_get_speed(producer), c.expect_speed) << "key [" << c.key << "]";
        EXPECT_EQ(qpf_properties_get_int(qpf_consumer_properties(consumer), "refresh"), 1);
    }

    // The filter's own start and stop events move the producer.
    qpf_properties c = qpf_consumer_properties(consumer);
    // The handlers are given the filter and the consumer, and reach the producer through this
    // property.
    qpf_properties_set_data(c, "transport_producer", producer, 0, nullptr, nullptr);
    qpf_producer_set_speed(producer, 0);
    // The event carries a position: the stopped producer must move to 7 and start playing.
    on_jack_started(jack, consumer, qpf_event_data_from_int(7));
    EXPECT_EQ(qpf_producer_get_speed(producer), 1);
    EXPECT_EQ(qpf_producer_position(producer), 7);
    log.text.clear();
    on_jack_started(jack, consumer, qpf_event_data_from_int(2)); // already playing: stop it
    EXPECT_EQ(log.text, "stop;");
    // The 2 carried by the second start event is not used; the producer stays at 7.
    EXPECT_EQ(qpf_producer_position(producer), 7);
    // A stop event also carries a position, so the producer is paused and moved to 12.
    on_jack_stopped(jack, consumer, qpf_event_data_from_int(12));
    EXPECT_EQ(qpf_producer_get_speed(producer), 0);
    EXPECT_EQ(qpf_producer_position(producer), 12);
    qpf_filter_close(jack);
    qpf_consumer_close(consumer);
}

TEST(PlythProgress, LinesAndSixtyFourBitPercentages)
{
    ASSERT_NE(qpf_factory_init(nullptr), nullptr);
    qpf_profile profile = qpf_profile_init("tiny");
    qpf_producer p = qpf_factory_producer(profile, "colour", "red");
    qpf_properties_set_int(qpf_producer_properties(p), "length", 30000000);
    // 25000000 x 100 is 2500000000, more than a signed 32-bit integer can hold, so the percentage
    // needs wider arithmetic. 25 of 30 million is 83.3 percent, shown as 83.
    qpf_producer_seek(p, 25000000);
    // Remembers the last frame reported; a call that finds the same frame prints nothing.
    int last = 0;
    Capture err(stderr);
    report_progress(p, 1, &last, nullptr, 0);
    report_progress(p, 1, &last, nullptr, 0); // nothing new to report
    report_progress(p, 2, &last, nullptr, 1); // silent
    // Forgetting the last frame lets the same position be printed again, now in the second form.
    last = 0;
    report_progress(p, 2, &last, nullptr, 0);
    report_progress(p, 0, &last, nullptr, 0);
    // Form 1 ends in a carriage return, so the next line overwrites it, while form 2 ends in a
    // newline and stays on screen.
    EXPECT_EQ(err.finish(), "Current Frame:   25000000, percentage:         83\r"
                            "Current Frame:   25000000, percentage:         83\n"
                            "Current Position:          0\r");
    // The frame report stored this value again after the reset, and the position line that follows
    // leaves it alone.
    EXPECT_EQ(last, 25000000);
    qpf_producer_close(p);
    qpf_profile_close(profile);
}

TEST(PlythLoadConsumer, ConsumersFromTheArguments)
{
    ASSERT_NE(qpf_factory_init(nullptr), nullptr);
    qpf_profile profile = qpf_profile_init("tiny");
    qpf_consumer c = nullptr;

    // These arrays have no closing null, so the count passed to load_consumer must match the
    // number of entries.
    char* two[] = {(char*)"plyth", (char*)"pattern:", (char*)"-consumer", (char*)"rawvideo:a.raw", (char*)"real_time=0",
                   (char*)"-consumer", (char*)"null", (char*)"x=1", (char*)"-silent"};
    EXPECT_EQ(load_consumer(&c, profile, 9, two), 0);
    qpf_properties p = qpf_consumer_properties(c);
    ASSERT_NE(c, nullptr);
    // Two -consumer options are wrapped in one multi consumer, which holds the real ones under the
    // names "0" and "1".
    EXPECT_STREQ(qpf_properties_get(p, "qpf_service"), "multi");
    EXPECT_NE(qpf_properties_get_data(p, "transport_callback", nullptr), nullptr);
    auto* c0 = static_cast<qpf_properties>(qpf_properties_get_data(p, "0", nullptr));
    auto* c1 = static_cast<qpf_properties>(qpf_properties_get_data(p, "1", nullptr));
    ASSERT_TRUE(c0 && c1);
    EXPECT_STREQ(qpf_properties_get(c0, "qpf_service"), "rawvideo");
    // The part after the colon becomes the target. The NAME=VALUE arguments that follow belong to
    // the consumer named before them, so real_time goes to the first and x to the second.
    EXPECT_STREQ(qpf_properties_get(c0, "target"), "a.raw");
    EXPECT_STREQ(qpf_properties_get(c0, "real_time"), "0");
    EXPECT_STREQ(qpf_properties_get(c1, "qpf_service"), "null");
    // Without a colon in the argument, no target is set at all.
    EXPECT_EQ(qpf_properties_get(c1, "target"), nullptr);
    EXPECT_STREQ(qpf_properties_get(c1, "x"), "1");
    EXPECT_EQ(qpf_properties_get_data(p, "2", nullptr), nullptr);

    // One consumer: its settings write through to the profile at once.
    char* one[] = {(char*)"plyth", (char*)"pattern:", (char*)"-consumer", (char*)"rawvideo:o.raw", (char*)"width=4"};
    EXPECT_EQ(load_consumer(&c, profile, 5, one), 0);
    p = qpf_consumer_properties(c);
    EXPECT_STREQ(qpf_properties_get(p, "qpf_service"), "rawvideo");
    EXPECT_STREQ(qpf_properties_get(p, "target"), "o.raw");
    // tiny starts out 8 wide, so the 4 can only have come from the consumer's width setting.
    EXPECT_EQ(profile->width, 4);

    // A GPU service needs the GPU consumer, which this framework does not offer...
    char* gpu[] = {(char*)"plyth", (char*)"glsl.test", (char*)"-consumer", (char*)"null"};
    EXPECT_EQ(load_consumer(&c, profile, 4, gpu), 0);
    // The result is 0 although no consumer was made, so a caller has to check the pointer as well
    // as the return value.
    EXPECT_EQ(c, nullptr);
    // ...unless "xgl" cancels it.
    char* xgl[] = {(char*)"plyth", (char*)"glsl.test", (char*)"xgl", (char*)"-consumer", (char*)"null"};
    EXPECT_EQ(load_consumer(&c, profile, 5, xgl), 0);
    EXPECT_STREQ(qpf_properties_get(qpf_consumer_properties(c), "qpf_service"), "null");

    char* sdl[] = {(char*)"plyth", (char*)"-consumer", (char*)"sdl_still"};
    Capture err(stderr);
    // Unlike the GPU case, an SDL1 consumer is reported as an error: the result is 1 and a message
    // goes to standard error.
    EXPECT_EQ(load_consumer(&c, profile, 3, sdl), 1);
    EXPECT_NE(err.finish().find("SDL1 consumers. Aborting."), std::string::npos);

    qpf_consumer_close(c);
    qpf_profile_close(profile);
}

TEST(PlythConsoleHelpers, InPlaceTextEdits)
{
    struct Case {
        // The helpers share one signature, so a single table can drive them all.
        char* (*edit)(char*);
        const char* name;
        const char* in;
        const char* out;
    };
    // chomp removes one line ending, with \r\n counting as one, and leaves a lone \r. trim clears
    // blanks at both ends but not inside. strip_quotes drops the opening quote and everything from
    // the last quote on, so "a"b"c becomes a"b, and text without quotes stays as it is.
    const Case cases[] = {
        {chomp, "chomp", "a\r\n", "a"},         {chomp, "chomp", "a\n\n", "a\n"},
        {chomp, "chomp", "a\r", "a\r"},         {chomp, "chomp", "", ""},
        {trim, "trim", "  a b \t\n", "a b"},    {trim, "trim", "   ", ""},
        {strip_quotes, "strip_quotes", "\"abc\"", "abc"}, {strip_quotes, "strip_quotes", "\"a\"b\"c", "a\"b"},
        {strip_quotes, "strip_quotes", "abc", "abc"},
    };
    for (const Case& c : cases) {
        // The helpers edit in place, so they need a writable copy; string literals must not be
        // modified.
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", c.in);
        // The result must be the buffer's own start, even when trim removes leading blanks, so the
        // remaining text has to move to the front.
        EXPECT_EQ(c.edit(buf), buf);
        EXPECT_STREQ(buf, c.out) << c.name << "(" << c.in << ")";
    }
    // Null is handed through, so a helper can be wrapped around a call that may return null.
    EXPECT_EQ(chomp(nullptr), nullptr);
    EXPECT_EQ(trim(nullptr), nullptr);
    EXPECT_EQ(strip_quotes(nullptr), nullptr);
}

TEST(PlythConsoleHelpers, GetIntReadsLinesFromStandardInput)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Four lines: a number, an empty line, a line without digits and a number between blanks.
    const char text[] = "42\n\nx\n  7 \n";
    // The size less one leaves out the terminating zero. The text is short enough for the pipe to
    // hold, so writing it all before the first read does not block.
    ASSERT_EQ(write(fds[1], text, sizeof(text) - 1), ssize_t(sizeof(text) - 1));
    // With the write end closed, the fifth read meets end of file instead of waiting.
    close(fds[1]);
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    // An end-of-file mark left on stdin by earlier code could make the first read fail.
    clearerr(stdin);
    int v = -1;
    EXPECT_EQ(get_int(&v, 5), &v);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(get_int(&v, 5), &v);
    EXPECT_EQ(v, 5); // empty line: the default
    EXPECT_EQ(get_int(&v, 5), &v);
    EXPECT_EQ(v, 0); // no digits
    EXPECT_EQ(get_int(&v, 5), &v);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(get_int(&v, 5), nullptr); // end of input
    // Puts the real standard input back and clears the end-of-file mark set by the last call, so
    // later tests in this process can read again.
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

} // namespace
