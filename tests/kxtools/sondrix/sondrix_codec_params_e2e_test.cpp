// What the built sondrix says about a stream's profile, level and reordering depth, for
// clips the built korvex encodes into MP4 and Matroska; and the H.264 streams the
// libopenh264 decoder cannot take, refused with one clear message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "sondrix_support.h"
#include "tqcodec/tqcodec.h"

namespace fs = std::filesystem;

namespace {

// "key=value|key=value" of one compact line, without the section name.
std::map<std::string, std::string> entries_of(const std::string &line)
{
    std::map<std::string, std::string> out;
    std::stringstream ss(line.substr(0, line.find('\n')));
    for (std::string item; std::getline(ss, item, '|');) {
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
}

std::map<std::string, std::string> probe_stream(const fs::path &file)
{
    CommandResult r = run_sondrix("-show_entries stream=codec_name,profile,level,has_b_frames,pix_fmt "
                                  "-of compact=p=0 " + file.string());
    EXPECT_EQ(r.status, 0) << file;
    return entries_of(r.all);
}

size_t count_of_text(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

struct CodecCase {
    const char *encoder;
    const char *args;
    const char *codec, *profile;
    const char *level;  // null: the container decides (VP9 keeps its level in vpcC only)
    const char *has_b_frames;
    const char *pix_fmt;
    const char *mediainfo;  // its "profile@level" for the MP4 file; null: it says none
};

const CodecCase codec_cases[] = {
    {"libx264", "-pix_fmt yuv420p", "h264", "High", "11", "2", "yuv420p", "High@L1.1"},
    {"libx264", "-pix_fmt yuv420p -profile:v baseline", "h264", "Constrained Baseline", "11", "0", "yuv420p",
     "Constrained Baseline@L1.1"},
    {"libx265", "-pix_fmt yuv420p", "hevc", "Main", "30", "2", "yuv420p", "Main@L1@Main"},
    {"libaom-av1", "-cpu-used 8", "av1", "Main", "0", "0", "yuv420p", "Main@L2.0"},
    {"libvpx-vp9", "-deadline realtime -pix_fmt yuv420p", "vp9", "Profile 0", nullptr, "0", "yuv420p", nullptr},
    {"libvpx-vp9", "-deadline realtime", "vp9", "Profile 1", nullptr, "0", "yuv444p", nullptr},
    {"mjpeg", "", "mjpeg", "Baseline", "-99", "0", "yuvj444p", nullptr},
};

bool have_mediainfo()
{
    return run_shell("command -v mediainfo").status == 0;
}

TEST(SondrixCodecParams, ProfileLevelAndReorderingFromMp4AndMatroska)
{
    ScratchDir dir("sondrix_codec_params_");
    const bool mediainfo = have_mediainfo();
    for (const CodecCase &c : codec_cases) {
        if (!tqcodec_find_encoder_by_name(c.encoder)) {
            ADD_FAILURE() << c.encoder << " is not in this build";
            continue;
        }
        for (const char *ext : {"mp4", "mkv"}) {
            const fs::path out = dir.path / (std::string("clip.") + ext);
            const std::string what = std::string(c.encoder) + " " + c.args + " in " + ext;
            CommandResult enc = run_korvex("-f ltqfi -i testsrc=size=160x120:rate=25:duration=1 -c:v " +
                                           std::string(c.encoder) + " " + c.args + " " + out.string());
            ASSERT_EQ(enc.status, 0) << what << "\n" << enc.all;
            auto e = probe_stream(out);
            EXPECT_EQ(e["codec_name"], c.codec) << what;
            EXPECT_EQ(e["profile"], c.profile) << what;
            if (c.level) {
                EXPECT_EQ(e["level"], c.level) << what;
            }
            EXPECT_EQ(e["has_b_frames"], c.has_b_frames) << what;
            EXPECT_EQ(e["pix_fmt"], c.pix_fmt) << what;
            // The transcoder's stream line names the profile too.
            CommandResult info = run_korvex("-i " + out.string());
            EXPECT_NE(info.all.find(std::string("Video: ") + c.codec + " (" + c.profile + ")"), std::string::npos)
                << what << "\n" << info.all;
            // An outside reader of the MP4 configuration boxes agrees.
            if (c.mediainfo && std::string(ext) == "mp4" && mediainfo) {
                CommandResult mi = run_shell("mediainfo --Inform='Video;%Format_Profile%' " + out.string());
                EXPECT_EQ(mi.all.substr(0, mi.all.find('\n')), c.mediainfo) << what;
            }
        }
    }
    if (!mediainfo)
        GTEST_SKIP() << "mediainfo is not installed: the MP4 profiles were not read back outside the suite";
}

// The AAC fixture the decoder tests use: an ADTS tone from GStreamer's encoder, copied
// into MP4 and Matroska, where the profile comes from the AudioSpecificConfig alone.
TEST(SondrixCodecParams, AacProfileFromTheAudioSpecificConfig)
{
    ScratchDir dir("sondrix_aac_profile_");
    const fs::path adts = dir.path / "tone.aac";
    CommandResult gst = run_shell("gst-launch-1.0 -q audiotestsrc num-buffers=20 samplesperbuffer=1024 ! "
                                  "audio/x-raw,rate=48000,channels=1 ! voaacenc bitrate=96000 ! "
                                  "audio/mpeg,stream-format=adts ! filesink location=" + adts.string());
    if (gst.status != 0)
        GTEST_SKIP() << "no outside AAC encoder (GStreamer voaacenc)";
    for (const char *ext : {"m4a", "mka"}) {
        const fs::path out = dir.path / (std::string("tone.") + ext);
        CommandResult r = run_korvex("-i " + adts.string() + " -c copy " + out.string());
        ASSERT_EQ(r.status, 0) << ext << "\n" << r.all;
        auto e = probe_stream(out);
        EXPECT_EQ(e["codec_name"], "aac") << ext;
        EXPECT_EQ(e["profile"], "LC") << ext;
    }
}

// High 4:4:4 Predictive (x264's choice for an RGB source): refused when the decoder opens
// (avcC in MP4) or at the first packet (parameter sets in band), once and by name, instead
// of the library's own complaints about every packet.
TEST(SondrixCodecParams, UnsupportedH264IsRefusedByName)
{
    if (!tqcodec_find_encoder_by_name("libx264") || !tqcodec_find_decoder_by_name("libopenh264"))
        GTEST_SKIP() << "libx264 or libopenh264 is not in this build";
    ScratchDir dir("sondrix_h264_444_");
    const fs::path mp4 = dir.path / "rgb.mp4", raw = dir.path / "rgb.h264";
    ASSERT_EQ(run_korvex("-f ltqfi -i testsrc=size=160x120:rate=25:duration=1 -c:v libx264 " + mp4.string()).status,
              0);
    ASSERT_EQ(run_korvex("-i " + mp4.string() + " -c copy -f h264 " + raw.string()).status, 0);
    const std::string message =
        "H.264 High 4:4:4 Predictive (4:4:4, 8 bits) is not supported by the libopenh264 decoder";
    for (const fs::path &in : {mp4, raw}) {
        CommandResult r = run_korvex("-i " + in.string() + " -f null -");
        EXPECT_NE(r.status, 0) << in;
        EXPECT_EQ(count_of_text(r.all, message), 1u) << in << "\n" << r.all;
        EXPECT_EQ(r.all.find("failed to decode the packet"), std::string::npos) << in;
        EXPECT_EQ(r.all.find("can not be supported"), std::string::npos) << in;
        EXPECT_NE(r.all.find("Video: h264 (High 4:4:4 Predictive)"), std::string::npos) << in << "\n" << r.all;
    }
    // The prober says once why it cannot decode the stream, and still describes it, whether
    // the decoder refuses at open (MP4) or opens and refuses at the first packet (in band).
    CommandResult probe = run_sondrix("-show_streams " + mp4.string(), true);
    EXPECT_EQ(probe.status, 0) << probe.all;
    EXPECT_EQ(count_of_text(probe.all, message), 1u) << probe.all;
    for (const fs::path &in : {mp4, raw}) {
        auto e = probe_stream(in);
        EXPECT_EQ(e["profile"], "High 4:4:4 Predictive") << in;
        EXPECT_EQ(e["pix_fmt"], "yuv444p") << in;
        EXPECT_EQ(e["has_b_frames"], "2") << in;
    }
}

} // namespace
