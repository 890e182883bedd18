// End-to-end runs of plyth: real pipelines through the built binary and the plug-ins.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "frei0r/frei0r.h"
#include "plyth_run_support.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqutil/mathematics.h"
#include "tqutil/pixdesc.h"

namespace {

// The "pattern" producer's frame, as the framework documents it.
std::vector<uint8_t> pattern_frame(int w, int h, int position)
{
    // Widening to size_t before multiplying keeps the size from being computed in int.
    std::vector<uint8_t> f(size_t(w) * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Rows are stored top to bottom without padding, four bytes per pixel in the order R,
            // G, B, A.
            uint8_t* p = &f[(size_t(y) * w + x) * 4];
            // The casts wrap values modulo 256. Pixel (3, 2) at position 5 is 3 × 16 + 5 = 53, 2 ×
            // 16 = 32, 5 × 8 = 40 and alpha 255.
            p[0] = uint8_t(x * 16 + position);
            p[1] = uint8_t(y * 16);
            // The same over the whole frame, so any single pixel tells which position it came
            // from, up to position 31.
            p[2] = uint8_t(position * 8);
            p[3] = 255;
        }
    // Two positions give different frames as long as they are less than 256 apart, which lets
    // callers detect a skipped or repeated frame by comparing bytes.
    return f;
}

// Runs the pattern frames through a plug-in loaded directly, as a reference.
std::string filter_directly(const std::string& plugin, int w, int h, int frames, double param0)
{
    // RTLD_LOCAL keeps the plug-in's symbols out of the global scope; they are fetched by name
    // from this handle below.
    void* so = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A plug-in that cannot be loaded yields an empty string, which the caller must tell apart
    // from real output by its size.
    if (!so)
        return "";
    // dlsym returns an untyped pointer, so each entry point is cast to the function type declared
    // in frei0r.h.
    auto init = reinterpret_cast<f0r_init_f>(dlsym(so, "f0r_init"));
    auto construct = reinterpret_cast<f0r_construct_f>(dlsym(so, "f0r_construct"));
    auto set = reinterpret_cast<f0r_set_param_value_f>(dlsym(so, "f0r_set_param_value"));
    auto update = reinterpret_cast<f0r_update_f>(dlsym(so, "f0r_update"));
    auto destruct = reinterpret_cast<f0r_destruct_f>(dlsym(so, "f0r_destruct"));
    auto deinit = reinterpret_cast<f0r_deinit_f>(dlsym(so, "f0r_deinit"));
    // frei0r wants f0r_init before any instance is made.
    init();
    f0r_instance_t inst = construct(unsigned(w), unsigned(h));
    std::string all;
    // frei0r passes a frame as one uint32_t per pixel, so w × h elements hold the same number of
    // bytes as a pattern frame.
    std::vector<uint32_t> in(size_t(w) * h), out(size_t(w) * h);
    // One instance processes the frames in order, since a filter may keep earlier frames and a
    // fresh instance per frame would lose them.
    for (int i = 0; i < frames; i++) {
        set(inst, &param0, 0);
        std::vector<uint8_t> f = pattern_frame(w, h, i);
        // Copying bytes, not converting numbers, keeps R, G, B, A in memory order whatever the
        // machine's byte order.
        memcpy(in.data(), f.data(), f.size());
        // The time is in seconds at 25 frames a second, so frame 5 is at 0.2.
        update(inst, i / 25.0, in.data(), out.data());
        all.append(reinterpret_cast<const char*>(out.data()), out.size() * 4);
    }
    // Teardown mirrors the setup: the instance goes first, then the plug-in's global state, and
    // the library last, because the function pointers are dead after dlclose.
    destruct(inst);
    deinit();
    dlclose(so);
    return all;
}

// Checks one filter run three ways: through plyth, by calling the plug-in directly, and by
// replaying a saved argument file. All three must give the same bytes.
TEST(PlythPipeline, ChromalagOutputEqualsThePlugInRunDirectlyAndReplaysIdentically)
{
    std::string plugin = plugin_dir() + "/chromalag0r.so";
    if (!file_exists(plugin))
        GTEST_SKIP() << "chromalag0r not built";
    TempDir t;
    std::vector<std::string> pipeline = {"-repository", plugin_dir(), "-profile", "tiny", "pattern:", "length=6",
                                         "-filter", "frei0r.chromalag0r", "Delay=0"};
    // The consumer is added to a copy; this full list is reused later as the arguments to save and
    // as the expected content of the saved file.
    auto args = pipeline;
    args.insert(args.end(), {"-consumer", "rawvideo:" + t.file("out.raw"), "real_time=0", "-silent"});
    RunResult r = run_plyth(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Size 8 × 6 and 6 frames repeat the "tiny" profile and length=6 above, and 0.0 for parameter
    // 0 stands against "Delay=0"; change them together.
    std::string expected = filter_directly(plugin, 8, 6, 6, 0.0);
    // Catches the empty string of a failed load before it is used as the reference.
    ASSERT_EQ(expected.size(), 6u * 8 * 6 * 4);
    std::string got = read_file(t.file("out.raw"));
    // Comparing inside EXPECT_TRUE keeps binary frame data out of the failure message.
    EXPECT_TRUE(got == expected) << "output differs from the plug-in's own frames";
    // The filter changed something: the same run without it gives the bare pattern.
    std::string bare;
    for (int i = 0; i < 6; i++) {
        auto f = pattern_frame(8, 6, i);
        bare.append(f.begin(), f.end());
    }
    EXPECT_NE(got, bare);

    // -serialise writes every argument but its own, and runs nothing.
    auto save = args;
    // Appended at the end, so the saved list should equal args exactly, with the two new arguments
    // left out.
    save.insert(save.end(), {"-serialise", t.file("run.plyth")});
    r = run_plyth(save);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Project saved as " + t.file("run.plyth") + "."), std::string::npos) << r.err;
    // The file format is one argument per line, each ended by a line feed, in the order given.
    std::string listed;
    for (const auto& a : args)
        listed += a + "\n";
    EXPECT_EQ(read_file(t.file("run.plyth")), listed);

    // The saved file is passed where a producer would stand. The replay writes to a name of its
    // own, so the file compared below cannot be the one from the first run.
    r = run_plyth({"-repository", plugin_dir(), "-profile", "tiny", t.file("run.plyth"), "-consumer",
                   "rawvideo:" + t.file("replay.raw"), "real_time=0", "-silent"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(t.file("replay.raw")) == expected);
}

TEST(PlythPipeline, PatternWithoutFiltersIsWrittenFrameByFrame)
{
    TempDir t;
    // No -repository is given: the pattern producer and the raw consumer are expected to work
    // without the plug-in folder.
    RunResult r = run_plyth({"-profile", "tiny", "pattern:", "length=3", "-consumer",
                             "rawvideo:" + t.file("o.raw"), "real_time=0", "-silent"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected;
    // The raw file has no header or separators, so the expected content is simply the frames
    // joined together.
    for (int i = 0; i < 3; i++) {
        auto f = pattern_frame(8, 6, i);
        expected.append(f.begin(), f.end());
    }
    EXPECT_TRUE(read_file(t.file("o.raw")) == expected);
}

// A setting that names no parameter of the plug-in is reported once (with the names it
// has) and changes nothing: the frames equal those of a run without it.
TEST(PlythPipeline, UnknownPlugInSettingsAreReportedAndIgnored)
{
    if (!file_exists(plugin_dir() + "/vortexwarp0r.so"))
        GTEST_SKIP() << "vortexwarp0r not built";
    // Shared by all cases, because each one compares its output with the file the first case
    // wrote.
    TempDir t;
    struct Case {
        const char* file;
        std::vector<std::string> settings;
        int warnings;  // of the one below, naming the parameter and listing the real ones
        const char* warning;
    };
    // The case without settings must stay first: it writes plain.raw, which the others read. The
    // last case differs from a real name in one letter's case, so names are expected to match
    // exactly.
    const Case cases[] = {
        {"plain.raw", {}, 0, nullptr},
        {"misspelt.raw", {"Amount=0.9"}, 1,
         "frei0r.vortexwarp0r has no parameter \"Amount\"; its parameters are: Whirl, Pinch, Radius"},
        {"known.raw", {"Whirl=0.5"}, 0, nullptr},
        {"wrong_case.raw", {"whirl=0.2"}, 1, "has no parameter \"whirl\""},
    };
    for (const Case& c : cases) {
        // Adds the file name to any failure inside the loop, including those that carry no text of
        // their own.
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"-repository", plugin_dir(), "-profile", "tiny", "pattern:", "length=4",
                                         "-filter", "frei0r.vortexwarp0r"};
        // The settings directly follow the filter, so they are read as its own rather than the
        // consumer's.
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        args.insert(args.end(), {"-consumer", "rawvideo:" + t.file(c.file), "real_time=0", "-silent"});
        RunResult r = run_plyth(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Counting the general wording checks that a warning appears exactly once, and not at all
        // for a valid name.
        EXPECT_EQ(count_of(r.err, "has no parameter"), c.warnings) << r.err;
        if (c.warning) {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        }
        // Whirl's default is 0.5: every run here renders the same frames.
        EXPECT_TRUE(read_file(t.file(c.file)) == read_file(t.file("plain.raw")));
    }
}

// The frame size the raw consumer writes shows which profile the run used.
TEST(PlythPipeline, ProfileChoiceShowsInTheFrameSize)
{
    // One way to choose a profile and the size of a single frame it should lead to.
    struct Case {
        const char* name;
        std::vector<std::string> before;   // options before the producer
        std::vector<std::string> consumer; // settings after -consumer rawvideo:FILE
        std::vector<std::string> env;
        size_t frame_bytes;
    };
    // Frame sizes are written as width × height × 4. Scaling 8x6 by 0.5 would give a height of 3,
    // but 2 is expected, and 0.1 is expected to give 2x2 instead of 0.
    const Case cases[] = {
        {"automatic from the first producer", {}, {}, {}, 16 * 12 * 4},
        {"-profile tiny", {"-profile", "tiny"}, {}, {}, 8 * 6 * 4},
        {"consumer width and height", {"-profile", "tiny"}, {"width=4", "height=2"}, {}, 4 * 2 * 4},
        {"consumer size without a profile", {}, {"width=6", "height=4"}, {}, 6 * 4 * 4},
        {"scale 0.5 of 8x6", {"-profile", "tiny"}, {"scale=0.5"}, {}, 4 * 2 * 4},
        {"scale never reaches 0", {"-profile", "tiny"}, {"scale=0.1"}, {}, 2 * 2 * 4},
        {"QPF_PROFILE wins over -profile", {"-profile", "small"}, {}, {"QPF_PROFILE=tiny"}, 8 * 6 * 4},
        {"QPF_PROFILE alone is explicit", {}, {}, {"QPF_PROFILE=tiny"}, 8 * 6 * 4},
        {"unknown profile falls back to the default", {"-profile", "nosuch"}, {}, {}, 320 * 240 * 4},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that a run which writes nothing cannot pass on the file
        // of the case before.
        TempDir t;
        // Order carries meaning: profile options go before the producer, while width, height and
        // scale must follow -consumer to count as its settings.
        std::vector<std::string> args = c.before;
        args.insert(args.end(), {"pattern:", "length=2", "-consumer", "rawvideo:" + t.file("o.raw"), "real_time=0"});
        args.insert(args.end(), c.consumer.begin(), c.consumer.end());
        args.push_back("-silent");
        RunOptions o;
        // Passed with the run's options instead of being set in the test process, where it would
        // carry over into later cases.
        o.env = c.env;
        RunResult r = run_plyth(args, o);
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        // Two frames are written, so "tiny" should give 2 × 192 = 384 bytes.
        EXPECT_EQ(read_file(t.file("o.raw")).size(), 2 * c.frame_bytes) << c.name;
    }
}

TEST(PlythPipeline, TwoConsumersWriteTheSameFrames)
{
    TempDir t;
    // real_time=0 is given twice because each consumer takes the settings that follow it.
    RunResult r = run_plyth({"-profile", "tiny", "pattern:", "length=4", "-consumer", "rawvideo:" + t.file("a.raw"),
                             "real_time=0", "-consumer", "rawvideo:" + t.file("b.raw"), "real_time=0", "-silent"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string a = read_file(t.file("a.raw"));
    // Checking the size first rules out two equal but empty or cut-off files.
    EXPECT_EQ(a.size(), 4u * 8 * 6 * 4);
    EXPECT_TRUE(a == read_file(t.file("b.raw")));
}

TEST(PlythPipeline, TracksBlanksAndInOutPointsShapeTheOutput)
{
    TempDir t;
    // Track 0: red for 2 frames, a blank of 2, then blue for 1; track 1 shows through the
    // blank only (first track with a picture wins).
    RunResult r = run_plyth({"-profile", "tiny", "colour:red", "length=2", "-blank", "2", "colour:blue", "length=1",
                             "-track", "colour:0x00ff00ff", "length=5", "-consumer", "rawvideo:" + t.file("o.raw"),
                             "real_time=0", "-silent"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string o = read_file(t.file("o.raw"));
    // The first track lasts 2 + 2 + 1 = 5 frames, as long as the second, so neither one lengthens
    // the output.
    ASSERT_EQ(o.size(), 5u * 8 * 6 * 4);
    // The first four bytes of a frame, which are its top left pixel; one is enough because the
    // colours fill the frame.
    auto pixel = [&](int frame) { return o.substr(size_t(frame) * 8 * 6 * 4, 4); };
    // The explicit length is needed: without it the string would end at the first zero byte.
    EXPECT_EQ(pixel(0), std::string("\xff\x00\x00\xff", 4));
    EXPECT_EQ(pixel(2), std::string("\x00\xff\x00\xff", 4));
    EXPECT_EQ(pixel(4), std::string("\x00\x00\xff\xff", 4));

    // Consumer in/out points play frames 2..3 of the pattern.
    r = run_plyth({"-profile", "tiny", "pattern:", "length=6", "-consumer", "rawvideo:" + t.file("io.raw"),
                   "real_time=0", "in=2", "out=3", "-silent"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected;
    // Both ends are included, so in=2 and out=3 give two frames, and they keep the positions 2 and
    // 3 instead of restarting at 0.
    for (int i = 2; i <= 3; i++) {
        auto f = pattern_frame(8, 6, i);
        expected.append(f.begin(), f.end());
    }
    EXPECT_TRUE(read_file(t.file("io.raw")) == expected);
}

TEST(PlythPipeline, XmlConsumerDescribesTheBuiltPipeline)
{
    if (!file_exists(plugin_dir() + "/vortexwarp0r.so"))
        GTEST_SKIP() << "vortexwarp0r not built";
    // The consumer has no file name, and its text is taken from standard output.
    RunResult r = run_plyth({"-repository", plugin_dir(), "colour:red", "length=3", "-track", "pattern:",
                             "-attach-track", "frei0r.vortexwarp0r", "Whirl=0.8", "-consumer", "xml"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The texts are searched for separately, so this shows that they are present, not where they
    // are nested.
    for (const char* needle : {"<tractor>", "<multitrack>", "<property name=\"resource\">red</property>",
                               "<property name=\"qpf_service\">frei0r.vortexwarp0r</property>",
                               "<property name=\"Whirl\">0.8</property>", "<property name=\"length\">3</property>"})
        EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
    // One playlist for each track: the one that red starts and the one opened by -track.
    EXPECT_EQ(count_of(r.out, "<playlist>"), 2);
}

} // namespace

namespace {

// What read_back() learned about a file. The starting values of -1 and 0 remain where something
// could not be read, so they cannot be mistaken for a real result.
struct ReadBack {
    int open_result = -1;
    std::string format;
    int pix_fmt = -1, width = 0, height = 0;
    // The packet data as stored, without decoding; for uncompressed video that is the picture
    // itself.
    std::vector<std::string> frames;
    std::vector<int64_t> times_ms;  // each frame's time, rounded to milliseconds
};

// Reads a written file back through the media libraries' own demuxers.
ReadBack read_back(const std::string& path)
{
    ReadBack rb;
    TQFormatContext* in = nullptr;
    rb.open_result = tqformat_open_input(&in, path.c_str(), nullptr, nullptr);
    // On failure the other fields keep their defaults and the caller sees the negative
    // open_result.
    if (rb.open_result < 0)
        return rb;
    rb.format = in->iformat->name;
    // With any other number of streams the format and size stay unset, so a file with an extra
    // stream fails the caller's checks.
    if (in->nb_streams == 1) {
        const TQCodecParameters* par = in->streams[0]->codecpar;
        rb.pix_fmt = par->format;
        rb.width = par->width;
        rb.height = par->height;
    }
    TQPacket* pkt = tq_packet_alloc();
    // Any negative result ends the loop, whether end of file or an error, so callers have to check
    // how many frames arrived.
    while (tq_read_frame(in, pkt) >= 0) {
        // The bytes are copied, because the packet is released and used again for the next read.
        rb.frames.emplace_back(reinterpret_cast<const char*>(pkt->data), size_t(pkt->size));
        // The time is in units of the stream's own time base. Rescaling to 1/1000 makes containers
        // comparable: 2 units of 1/25 s become 80.
        rb.times_ms.push_back(tq_rescale_q(pkt->pts, in->streams[pkt->stream_index]->time_base, TQRational{1, 1000}));
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    tqformat_close_input(&in);
    return rb;
}

} // namespace

// The media writer stores the pictures in the container the name or "f" asks for, and the
// suite's own demuxers read the same frames back.
TEST(PlythPipeline, MediaWriterWritesTheContainerItIsAskedFor)
{
    TempDir t;
    struct Case {
        const char* file;
        std::vector<std::string> settings;
        const char* demuxer; // null: the raw frame bytes, compared whole
        int pix_fmt;
    };
    // The third case has a name that says nothing about the container, so "f" has to decide.
    // Besides the file name, each case fixes the pixel format the frames should be stored in.
    const Case cases[] = {
        {"o.y4m", {}, "yuv4mpegpipe", TQ_PIX_FMT_YUV420P},
        {"o.mkv", {}, "matroska,webm", TQ_PIX_FMT_RGBA},
        {"o.dat", {"f=yuv4mpegpipe"}, "yuv4mpegpipe", TQ_PIX_FMT_YUV420P},
        {"o.raw", {}, nullptr, TQ_PIX_FMT_RGBA},
    };
    // The three source frames joined, as the reference for the cases that store RGBA unchanged.
    std::string rgba;
    for (int i = 0; i < 3; i++) {
        auto f = pattern_frame(8, 6, i);
        rgba.append(f.begin(), f.end());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"-profile", "tiny", "pattern:", "length=3", "-consumer",
                                         "tqformat:" + t.file(c.file), "real_time=0"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        args.push_back("-silent");
        RunResult r = run_plyth(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Raw output has no header to identify it, so it is compared byte for byte instead of
        // being opened.
        if (!c.demuxer) {
            EXPECT_TRUE(read_file(t.file(c.file)) == rgba);
            continue;
        }
        ReadBack rb = read_back(t.file(c.file));
        ASSERT_GE(rb.open_result, 0);
        EXPECT_EQ(rb.format, c.demuxer);
        EXPECT_EQ(rb.pix_fmt, c.pix_fmt);
        EXPECT_EQ(rb.width, 8);
        EXPECT_EQ(rb.height, 6);
        // An assertion, because the frames are indexed right after it.
        ASSERT_EQ(rb.frames.size(), 3u);
        if (c.pix_fmt == TQ_PIX_FMT_RGBA) {
            EXPECT_TRUE(rb.frames[0] + rb.frames[1] + rb.frames[2] == rgba);
        } else {
            // YUV 4:2:0 has full-size luma and two chroma planes halved both ways: 48 + 2 × 12 =
            // 72 bytes. The colours are converted, so the size is checked instead of the RGBA
            // bytes.
            EXPECT_EQ(rb.frames[0].size(), 8u * 6 + 2 * 4 * 3);
            EXPECT_NE(rb.frames[0], rb.frames[2]);  // the pattern moves
        }
    }
    // Placed after the loop, so a machine without the tool still runs the checks above before the
    // test is marked as skipped.
    if (system("command -v mkvmerge > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkvmerge is not installed: the Matroska file was not read back outside the suite";
    // Output and errors go to a file, which serves both the search below and the failure message.
    std::string cmd = "mkvmerge -i '" + t.file("o.mkv") + "' > '" + t.file("mkv.txt") + "' 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << read_file(t.file("mkv.txt"));
    EXPECT_NE(read_file(t.file("mkv.txt")).find("Track ID 0: video"), std::string::npos)
        << read_file(t.file("mkv.txt"));
}

// Frames keep their times whatever time base the container counts in: Matroska counts
// milliseconds, so frame numbers written unscaled would put 25 fps frames 1 ms apart.
TEST(PlythPipeline, MediaWriterKeepsTheFrameTimes)
{
    TempDir t;
    struct Case {
        const char* profile;
        const char* file;
        std::vector<int64_t> times_ms;
    };
    // At 25 frames a second the step is 40 ms. At 30 it is 33.33 ms, so the rounded times are
    // uneven: 33, 67 (66.67), 100, 133. Rounding the step first would give 66 and 99.
    const Case cases[] = {
        {"tiny", "o.mkv", {0, 40, 80, 120, 160}},
        {"tiny", "o.y4m", {0, 40, 80, 120, 160}},
        {"vga_30", "o30.mkv", {0, 33, 67, 100, 133}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RunResult r = run_plyth({"-profile", c.profile, "pattern:", "length=5", "-consumer",
                                 "tqformat:" + t.file(c.file), "real_time=0", "-silent"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ReadBack rb = read_back(t.file(c.file));
        ASSERT_GE(rb.open_result, 0);
        EXPECT_EQ(rb.times_ms, c.times_ms);
    }
    // An outside reader sees the same block times.
    if (system("command -v mkvinfo > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkvinfo is not installed";
    // Reads the 25 fps Matroska file left by the first case, so the folder has to outlive the
    // loop.
    std::string cmd = "mkvinfo -v '" + t.file("o.mkv") + "' > '" + t.file("info.txt") + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << read_file(t.file("info.txt"));
    std::string info = read_file(t.file("info.txt"));
    // The times of frames 1 and 4, the second and the last of the five.
    for (const char* ts : {"timestamp 00:00:00.040000000", "timestamp 00:00:00.160000000"})
        EXPECT_NE(info.find(ts), std::string::npos) << ts << "\n" << info;
}

// What the media writer cannot store is a failure of the run, never an empty success.
TEST(PlythPipeline, MediaWriterRefusesWhatItCannotStore)
{
    TempDir t;
    struct Case {
        const char* target;
        std::vector<std::string> settings;
        const char* message;
    };
    // The y4m name with "f=nosuch" shows that the setting wins over a usable extension. On Linux
    // /dev/full opens normally and fails on writing, which tests the path after a successful open.
    const Case cases[] = {
        {"o.wav", {}, "the wav container holds no video"},
        {"o.webm", {}, "the webm container cannot store uncompressed video"},
        {"o.nosuchext", {}, "no container for"},
        {"o.y4m", {"f=nosuch"}, "no container for"},
        {"/nonexistent/dir/o.y4m", {}, "cannot open"},
        {"/dev/full", {"f=yuv4mpegpipe"}, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Absolute targets are used as they are; plain names go into the temporary folder.
        std::string target = c.target[0] == '/' ? c.target : t.file(c.target);
        std::vector<std::string> args = {"-profile", "tiny", "pattern:", "length=3", "-consumer",
                                         "tqformat:" + target, "real_time=0"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        args.push_back("-silent");
        RunResult r = run_plyth(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Absolute targets are left out, since /dev/full exists whatever the run does.
        if (c.target[0] != '/') {
            EXPECT_FALSE(file_exists(target)) << "a refused container leaves no file";
        }
    }
}
