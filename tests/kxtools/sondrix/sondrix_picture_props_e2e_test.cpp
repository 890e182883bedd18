// Picture properties end to end: colour tags given by name to the built korvex reach every
// encoder's bitstream and the MP4 and Matroska boxes, the built sondrix reads them back
// from the bitstream when no container holds them, a copy keeps them, and decoded frames
// say their picture type. mediainfo, mkvinfo, ogginfo and GStreamer read the same files
// where installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "sondrix_support.h"
#include "tqcodec/tqcodec.h"

namespace fs = std::filesystem;

namespace {

using Entries = std::map<std::string, std::string>;

// "key=value|key=value" of the line'th compact line.
Entries entries_of(const std::string &text, int line = 0)
{
    std::stringstream lines(text);
    std::string l;
    for (int i = 0; i <= line; i++)
        std::getline(lines, l);
    Entries out;
    std::stringstream ss(l);
    for (std::string item; std::getline(ss, item, '|');) {
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
}

const char *const kPictureEntries =
    "color_range,color_space,color_primaries,color_transfer,chroma_location,sample_aspect_ratio";

Entries probe_stream(const fs::path &file)
{
    CommandResult r = run_sondrix(std::string("-show_entries stream=") + kPictureEntries + ",field_order "
                                  "-of compact=p=0 " + file.string());
    EXPECT_EQ(r.status, 0) << file;
    return entries_of(r.all);
}

Entries probe_first_frame(const fs::path &file)
{
    CommandResult r = run_sondrix(std::string("-show_entries frame=") + kPictureEntries +
                                  " -read_intervals %+#1 -of compact=p=0 " + file.string());
    EXPECT_EQ(r.status, 0) << file;
    return entries_of(r.all);
}

bool have(const char *tool)
{
    return run_shell(std::string("command -v ") + tool).status == 0;
}

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

std::string file_bytes(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t be32(const std::string &s, size_t at)
{
    return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
           (uint8_t)s[at + 3];
}

// The payload of the first box of this type in the file (found by its size and type
// fields), or "(none)".
std::string box_payload(const fs::path &file, const char *type)
{
    std::string bytes = file_bytes(file);
    for (size_t at = bytes.find(type); at != std::string::npos; at = bytes.find(type, at + 1)) {
        if (at < 4)
            continue;
        uint32_t size = be32(bytes, at - 4);
        if (size >= 8 && at - 4 + size <= bytes.size())
            return bytes.substr(at + 4, size - 8);
    }
    return "(none)";
}

std::string hex(const std::string &s)
{
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s)
        out += std::string{d[c >> 4], d[c & 15]};
    return out;
}

const std::string kColourArgs =
    " -colorspace bt709 -color_primaries bt2020 -color_trc smpte2084 -color_range pc "
    "-chroma_sample_location topleft -aspect 16:9 ";

struct EncoderCase {
    const char *encoder, *args;
    const char *raw_format, *raw_ext;  // a container that holds nothing but the stream
    bool signals_tags;      // primaries and transfer are in the bitstream
    bool signals_location;  // so is the chroma location
    bool signals_aspect;    // and the sample aspect ratio
};

const EncoderCase encoder_cases[] = {
    {"libx264", "-pix_fmt yuv420p", "h264", "h264", true, true, true},
    {"libx265", "-pix_fmt yuv420p", "hevc", "hevc", true, true, true},
    {"libvpx-vp9", "-deadline realtime -pix_fmt yuv420p", "ivf", "ivf", false, false, false},
    {"libaom-av1", "-cpu-used 8", "ivf", "ivf", true, true, false},
};

// Every encoder, into MP4, Matroska and a bare stream: what sondrix reports for the stream
// and its first decoded frame. In the bare stream everything comes from the bitstream.
TEST(SondrixPictureProps, ColourTagsByNameReachEveryEncoderAndContainer)
{
    ScratchDir dir("sondrix_picture_props_");
    for (const EncoderCase &c : encoder_cases) {
        if (!tqcodec_find_encoder_by_name(c.encoder)) {
            ADD_FAILURE() << c.encoder << " is not in this build";
            continue;
        }
        for (const std::string container : {"mp4", "mkv", "raw"}) {
            const bool raw = container == "raw";
            const fs::path out = dir.path / ("clip." + (raw ? std::string(c.raw_ext) : container));
            const std::string what = std::string(c.encoder) + " in " + container;
            CommandResult enc = run_korvex("-f ltqfi -i testsrc=size=160x120:rate=10:duration=0.5 -c:v " +
                                           std::string(c.encoder) + " " + c.args + kColourArgs +
                                           (raw ? std::string("-f ") + c.raw_format + " " : "") + out.string());
            ASSERT_EQ(enc.status, 0) << what << "\n" << enc.all;
            const bool tags = c.signals_tags || !raw;
            const bool location = c.signals_location || !raw;
            const bool aspect = c.signals_aspect || !raw;
            Entries want = {
                {"color_range", "pc"},
                {"color_space", "bt709"},
                {"color_primaries", tags ? "bt2020" : "unknown"},
                {"color_transfer", tags ? "smpte2084" : "unknown"},
                {"chroma_location", location ? "topleft" : "unspecified"},
                {"sample_aspect_ratio", aspect ? "4:3" : "N/A"},
            };
            Entries stream = probe_stream(out), frame = probe_first_frame(out);
            for (const auto &[key, value] : want) {
                EXPECT_EQ(stream[key], value) << what << ": stream " << key;
                EXPECT_EQ(frame[key], value) << what << ": frame " << key;
            }
            if (std::string(c.encoder) == "libx264" || std::string(c.encoder) == "libx265") {
                EXPECT_EQ(stream["field_order"], "progressive") << what;
            }
        }
    }
}

// mediainfo finds the colour both in the MP4 colr box and in the stream's VUI; mkvinfo
// finds the Matroska Colour element.
TEST(SondrixPictureProps, OutsideReadersSeeTheColourInBoxAndStream)
{
    if (!have("mediainfo") || !have("mkvinfo"))
        GTEST_SKIP() << "mediainfo or mkvinfo is not installed";
    ScratchDir dir("sondrix_picture_outside_");
    for (const char *encoder : {"libx264", "libx265"}) {
        const fs::path mp4 = dir.path / "clip.mp4", mkv = dir.path / "clip.mkv";
        for (const fs::path &out : {mp4, mkv})
            ASSERT_EQ(run_korvex("-f ltqfi -i testsrc=size=160x120:rate=10:duration=0.5 -pix_fmt yuv420p -c:v " +
                                 std::string(encoder) + kColourArgs + out.string())
                          .status,
                      0)
                << encoder;
        CommandResult mi = run_shell("mediainfo --Inform='Video;%colour_primaries%|%colour_primaries_Source%|"
                                     "%transfer_characteristics%|%matrix_coefficients%|%colour_range%' " +
                                     mp4.string());
        EXPECT_EQ(first_line(mi.all), "BT.2020|Container / Stream|PQ|BT.709|Full") << encoder;
        CommandResult mk = run_shell("mkvinfo " + mkv.string());
        for (const char *line : {"Color matrix coefficients: 1", "Color range: 2", "Color transfer: 16",
                                 "Color primaries: 9", "Horizontal chroma siting: 1", "Vertical chroma siting: 1"})
            EXPECT_NE(mk.all.find(line), std::string::npos) << encoder << ": " << line << "\n" << mk.all;
    }
}

// A name that is no constant of the option is refused with the library's message; -h full
// lists the constants under each option.
TEST(SondrixPictureProps, ColourNamesAreListedAndUnknownOnesRefused)
{
    CommandResult help = run_korvex("-h full");
    for (const char *row : {"bt2020nc", "smpte2084", "arib-std-b67", "iec61966-2-1", "ycgco", "bt470bg",
                            "smpte240m", "topleft"})
        EXPECT_NE(help.all.find(std::string("     ") + row + " "), std::string::npos) << row;
    ScratchDir dir("sondrix_picture_names_");
    CommandResult bad = run_korvex("-f ltqfi -i testsrc=size=64x48:duration=0.2 -c:v libx264 -color_trc bt2021 " +
                                   (dir.path / "o.mp4").string());
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.all.find("Unable to parse option value \"bt2021\""), std::string::npos) << bad.all;
}

// RGB pictures converted for the encoder carry the matrix and range the conversion used,
// and the H.264 stream signals them.
TEST(SondrixPictureProps, RgbSourcesSignalTheConversion)
{
    ScratchDir dir("sondrix_picture_rgb_");
    struct RgbCase {
        const char *args, *range, *space, *mediainfo;
    };
    const RgbCase cases[] = {
        {"", "tv", "smpte170m", "BT.601|Limited"},
        {"-color_range pc", "pc", "smpte170m", "BT.601|Full"},
        {"-colorspace bt709", "tv", "bt709", "BT.709|Limited"},
    };
    for (const RgbCase &c : cases) {
        const fs::path out = dir.path / "rgb.h264";
        ASSERT_EQ(run_korvex(std::string("-f ltqfi -i testsrc=size=160x120:rate=10:duration=0.3 -pix_fmt yuv420p "
                                         "-c:v libx264 ") + c.args + " " + out.string())
                      .status,
                  0)
            << c.args;
        Entries e = probe_stream(out);
        EXPECT_EQ(e["color_range"], c.range) << c.args;
        EXPECT_EQ(e["color_space"], c.space) << c.args;
        if (have("mediainfo")) {
            CommandResult mi = run_shell("mediainfo --Inform='Video;%matrix_coefficients%|%colour_range%' " +
                                         out.string());
            EXPECT_EQ(first_line(mi.all), c.mediainfo) << c.args;
        }
    }
}

// An MP4 copy keeps the colr and pasp boxes (a square ratio too); mediainfo still finds
// the colour in the container.
TEST(SondrixPictureProps, Mp4CopyKeepsColourAndAspectBoxes)
{
    ScratchDir dir("sondrix_picture_copy_");
    struct CopyCase {
        const char *encoder, *args;
        const char *colr;  // the nclx payload, hex
        const char *pasp;
    };
    const CopyCase cases[] = {
        {"libx264", "-pix_fmt yuv420p -aspect 16:9 -colorspace bt709 -color_primaries bt709 -color_trc bt709",
         "6e636c78000100010001" "00", "0000000400000003"},
        {"libx264", "-pix_fmt yuv420p", "6e636c78000200020006" "00", "0000000100000001"},
        {"libvpx-vp9", "-deadline realtime -pix_fmt yuv420p -color_range pc -color_primaries bt2020 -aspect 2:1",
         "6e636c78000900020006" "80", "0000000300000002"},
    };
    for (const CopyCase &c : cases) {
        const fs::path in = dir.path / "in.mp4", out = dir.path / "copy.mp4";
        const std::string what = std::string(c.encoder) + " " + c.args;
        ASSERT_EQ(run_korvex("-f ltqfi -i testsrc=size=120x90:rate=10:duration=0.3 -c:v " + std::string(c.encoder) +
                             " " + c.args + " " + in.string())
                      .status,
                  0)
            << what;
        ASSERT_EQ(run_korvex("-i " + in.string() + " -c copy " + out.string()).status, 0) << what;
        for (const fs::path &f : {in, out}) {
            EXPECT_EQ(hex(box_payload(f, "colr")), c.colr) << what << ": " << f.filename();
            EXPECT_EQ(hex(box_payload(f, "pasp")), c.pasp) << what << ": " << f.filename();
        }
        EXPECT_EQ(probe_stream(out), probe_stream(in)) << what;
        if (have("mediainfo")) {
            CommandResult mi = run_shell("mediainfo --Inform='Video;%colour_primaries_Source%' " + out.string());
            EXPECT_NE(first_line(mi.all).find("Container"), std::string::npos) << what << ": " << mi.all;
        }
    }
}

// An interlaced H.264 stream (field macroblock pairs, made from a Y4M that says which field
// comes first) states its field order only in the pictures' timing SEI: sondrix reads it in
// MP4 and in the bare stream, mediainfo agrees, and a copy into Matroska stores it.
TEST(SondrixPictureProps, H264FieldOrderFromTheTimingSei)
{
    ScratchDir dir("sondrix_picture_fields_");
    const fs::path progressive = dir.path / "p.y4m";
    ASSERT_EQ(run_korvex("-f ltqfi -i testsrc=size=160x120:rate=10:duration=0.5 -pix_fmt yuv420p " +
                         progressive.string())
                  .status,
              0);
    const std::string y4m = file_bytes(progressive);
    const size_t flag = y4m.find(" Ip ");
    ASSERT_NE(flag, std::string::npos) << y4m.substr(0, 80);
    struct FieldCase {
        char y4m;  // the header's interlacing letter
        const char *order, *mediainfo, *mkvinfo;
    };
    const FieldCase cases[] = {
        {'t', "tt", "MBAFF|TFF", "Field order: 1 ("},
        {'b', "bb", "MBAFF|BFF", "Field order: 6 ("},
    };
    const bool outside = have("mediainfo") && have("mkvinfo");
    for (const FieldCase &c : cases) {
        std::string interlaced = y4m;
        interlaced[flag + 2] = c.y4m;
        const fs::path in = dir.path / "i.y4m", mkv = dir.path / "copy.mkv";
        std::ofstream(in, std::ios::binary) << interlaced;
        for (const char *name : {"i.mp4", "i.h264"}) {
            const fs::path out = dir.path / name;
            ASSERT_EQ(run_korvex("-i " + in.string() + " -c:v libx264 " + out.string()).status, 0) << name;
            EXPECT_EQ(probe_stream(out)["field_order"], c.order) << name;
            if (outside) {
                CommandResult mi = run_shell("mediainfo --Inform='Video;%ScanType%|%ScanOrder%' " + out.string());
                EXPECT_EQ(first_line(mi.all), c.mediainfo) << name;
            }
        }
        ASSERT_EQ(run_korvex("-i " + (dir.path / "i.mp4").string() + " -c copy " + mkv.string()).status, 0);
        EXPECT_EQ(probe_stream(mkv)["field_order"], c.order);
        if (outside) {
            CommandResult mk = run_shell("mkvinfo " + mkv.string());
            EXPECT_NE(mk.all.find(c.mkvinfo), std::string::npos) << mk.all;
        }
    }
    if (!outside)
        GTEST_SKIP() << "mediainfo or mkvinfo is not installed";
}

// vpcC states the chroma subsampling: 4:4:4 VP9 is not called 4:2:0 (GStreamer's caps come
// from the box), and the place of 4:2:0 chroma survives an MP4 copy.
TEST(SondrixPictureProps, Vp9ChromaSubsamplingInTheMp4Box)
{
    ScratchDir dir("sondrix_picture_vpcc_");
    struct VpccCase {
        const char *args;
        int subsampling;  // the box's chromaSubsampling
        const char *location, *caps;
    };
    const VpccCase cases[] = {
        {"-pix_fmt yuv444p", 3, "unspecified", "chroma-format=(string)4:4:4"},
        {"-pix_fmt yuv422p", 2, "unspecified", "chroma-format=(string)4:2:2"},
        {"-pix_fmt yuv420p -chroma_sample_location topleft", 1, "topleft", "chroma-format=(string)4:2:0"},
        {"-pix_fmt yuv420p -chroma_sample_location left", 0, "left", "chroma-format=(string)4:2:0"},
    };
    const bool gst = have("gst-launch-1.0");
    for (const VpccCase &c : cases) {
        const fs::path in = dir.path / "v.mp4", out = dir.path / "copy.mp4";
        ASSERT_EQ(run_korvex("-f ltqfi -i testsrc=size=120x90:rate=10:duration=0.3 -c:v libvpx-vp9 -deadline realtime " +
                             std::string(c.args) + " " + in.string())
                      .status,
                  0)
            << c.args;
        ASSERT_EQ(run_korvex("-i " + in.string() + " -c copy " + out.string()).status, 0) << c.args;
        for (const fs::path &f : {in, out}) {
            const std::string vpcc = box_payload(f, "vpcC");
            ASSERT_GE(vpcc.size(), 7u) << c.args;
            EXPECT_EQ((uint8_t)vpcc[6] >> 1 & 7, c.subsampling) << c.args << ": " << f.filename();
            EXPECT_EQ(probe_stream(f)["chroma_location"], c.location) << c.args << ": " << f.filename();
        }
        if (gst) {
            CommandResult g = run_shell("gst-launch-1.0 -v filesrc location=" + out.string() + " ! qtdemux ! fakesink");
            EXPECT_NE(g.all.find(c.caps), std::string::npos) << c.args << "\n" << g.all;
        }
    }
    if (!gst)
        GTEST_SKIP() << "GStreamer is not installed";
}

// A Theora identification header names the primaries of System M or of B/G and nothing
// else: sondrix reports them for the stream and its frames, ogginfo reads the same byte.
TEST(SondrixPictureProps, TheoraHeaderNamesItsPrimaries)
{
    ScratchDir dir("sondrix_picture_theora_");
    struct TheoraCase {
        const char *primaries, *reported, *ogginfo;
    };
    const TheoraCase cases[] = {
        {"bt470m", "bt470m", "Colourspace: Rec. ITU-R BT.470-6 System M"},
        {"bt470bg", "bt470bg", "Colourspace: Rec. ITU-R BT.470-6 Systems B and G"},
        {"bt709", "unknown", "Colourspace unspecified"},
    };
    const bool outside = have("ogginfo");
    for (const TheoraCase &c : cases) {
        const fs::path out = dir.path / "t.ogg";
        ASSERT_EQ(run_korvex(std::string("-f ltqfi -i testsrc=size=96x64:rate=10:duration=0.3 -c:v libtheora "
                                         "-color_primaries ") + c.primaries + " " + out.string())
                      .status,
                  0)
            << c.primaries;
        EXPECT_EQ(probe_stream(out)["color_primaries"], c.reported) << c.primaries;
        EXPECT_EQ(probe_first_frame(out)["color_primaries"], c.reported) << c.primaries;
        if (outside) {
            CommandResult oi = run_shell("ogginfo " + out.string());
            EXPECT_NE(oi.all.find(c.ogginfo), std::string::npos) << c.primaries << "\n" << oi.all;
        }
    }
    if (!outside)
        GTEST_SKIP() << "ogginfo is not installed";
}

size_t count_of_line(const std::string &text, const std::string &line)
{
    size_t n = 0;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);)
        n += l == line;
    return n;
}

// The x264 and x265 summaries ("frame I:n", "frame P:n", "frame B:n") count the pictures
// they coded; the prober's picture types of the decoded frames agree, key frames are I, and
// VP8, VP9 and AV1 frames are I or P.
TEST(SondrixPictureProps, FramesSayTheirPictureType)
{
    ScratchDir dir("sondrix_picture_types_");
    struct BFrameCase {
        const char *encoder, *args, *file;
    };
    const BFrameCase b_cases[] = {
        {"libx264", "", "b.mp4"},
        {"libx265", "-x265-params log-level=info", "b.mp4"},
        {"libx265", "-x265-params log-level=info", "b.hevc"},  // start codes to the decoder
    };
    for (const BFrameCase &c : b_cases) {
        const fs::path out = dir.path / c.file;
        const std::string what = std::string(c.encoder) + " in " + c.file;
        CommandResult enc = run_korvex(std::string("-loglevel info -f ltqfi -i testsrc=size=160x120:rate=10:duration=2 "
                                                   "-pix_fmt yuv420p -c:v ") +
                                       c.encoder + " " + c.args + " -bf 2 -g 10 " + out.string());
        ASSERT_EQ(enc.status, 0) << what << "\n" << enc.all;
        CommandResult frames = run_sondrix("-show_entries frame=key_frame,pict_type -of csv=p=0 " + out.string());
        ASSERT_EQ(frames.status, 0) << what;
        for (const char *type : {"I", "P", "B"}) {
            size_t at = enc.all.find(std::string("frame ") + type + ":");
            ASSERT_NE(at, std::string::npos) << what << ": " << type << "\n" << enc.all;
            size_t coded = std::stoul(enc.all.substr(at + 8));
            EXPECT_GT(coded, 0u) << what << ": " << type;
            size_t decoded = count_of_line(frames.all, std::string(type == std::string("I") ? "1," : "0,") + type);
            EXPECT_EQ(decoded, coded) << what << ": " << type << "\n" << frames.all;
        }
        EXPECT_EQ(frames.all.find('?'), std::string::npos) << what << "\n" << frames.all;
    }

    for (const char *encoder : {"libvpx-vp9 -deadline realtime", "libvpx", "libaom-av1 -cpu-used 8"}) {
        const fs::path out = dir.path / "v.mkv";
        ASSERT_EQ(run_korvex("-f ltqfi -i testsrc=size=160x120:rate=10:duration=2 -pix_fmt yuv420p -c:v " +
                             std::string(encoder) + " -g 10 " + out.string())
                      .status,
                  0)
            << encoder;
        CommandResult v = run_sondrix("-show_entries frame=key_frame,pict_type -of csv=p=0 " + out.string());
        EXPECT_EQ(count_of_line(v.all, "1,I"), 2u) << encoder << "\n" << v.all;
        EXPECT_EQ(count_of_line(v.all, "0,P"), 18u) << encoder << "\n" << v.all;
    }
}

} // namespace
