// The figures sondrix reports for a whole file and its streams, read back through an outside
// reader: stream ids are the container's own track numbers, and the file's bit rate counts
// every byte of the file over its duration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sondrix_support.h"

namespace fs = std::filesystem;

namespace {

bool have_mediainfo() { return run_shell("command -v mediainfo >/dev/null").status == 0; }

std::string file_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

// One line per stream, joined by spaces.
std::string joined(const std::string &lines)
{
    std::string out = lines;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    for (char &c : out)
        if (c == '\n')
            c = ' ';
    return out;
}

std::string sondrix_ids(const fs::path &file)
{
    return joined(run_sondrix("-show_entries stream=id -of csv=p=0 " + file.string()).all);
}

// The outside reader's ID of every stream but the file's own entry, in its order.
std::string mediainfo_ids(const fs::path &file)
{
    CommandResult r = run_shell("mediainfo --Output=JSON " + file.string() +
                                " | python3 -c 'import json,sys; t=json.load(sys.stdin)[\"media\"][\"track\"]; "
                                "print(\" \".join(x.get(\"ID\", \"-\") for x in t if x[\"@type\"] != \"General\"))'");
    return joined(r.all);
}

std::string ebml_float(uint32_t id, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    std::string b;
    for (int i = 7; i >= 0; i--)
        b += (char)(bits >> (8 * i));
    return ebml(id, b);
}

// Two 8 kHz mono PCM tracks numbered 5 and 3 (in that order), two 0.1 s blocks each.
std::string matroska_tracks_5_and_3()
{
    auto track = [](unsigned number) {
        return ebml(0xAE, ebml_uint(0xD7, number) + ebml_uint(0x73C5, number * 1000) + ebml_uint(0x83, 2) +
                              ebml(0x86, "A_PCM/INT/LIT") +
                              ebml(0xE1, ebml_float(0xB5, 8000.0) + ebml_uint(0x9F, 1) + ebml_uint(0x6264, 16)));
    };
    auto block = [](unsigned number) {
        return ebml(0xA3, std::string(1, (char)(0x80 | number)) + std::string("\0\0\x80", 3) + std::string(1600, '\0'));
    };
    auto cluster = [&](unsigned time) { return ebml(0x1F43B675, ebml_uint(0xE7, time) + block(5) + block(3)); };
    std::string header = ebml(0x1A45DFA3, ebml_uint(0x4286, 1) + ebml_uint(0x42F7, 1) + ebml_uint(0x42F2, 4) +
                                              ebml_uint(0x42F3, 8) + ebml(0x4282, "matroska") +
                                              ebml_uint(0x4287, 4) + ebml_uint(0x4285, 2));
    std::string info = ebml(0x1549A966, ebml_uint(0x2AD7B1, 1000000) + ebml_float(0x4489, 200.0) +
                                            ebml(0x4D80, "test") + ebml(0x5741, "test"));
    std::string tracks = ebml(0x1654AE6B, track(5) + track(3));
    return header + ebml(0x18538067, info + tracks + cluster(0) + cluster(100));
}

// The track IDs of every tkhd box replaced by ids, in order.
std::string with_track_ids(std::string mp4, const std::vector<uint32_t> &ids)
{
    size_t at = 0;
    for (uint32_t id : ids) {
        at = mp4.find("tkhd", at);
        if (at == std::string::npos)
            return "";
        size_t field = at + (mp4[at + 4] == 1 ? 24 : 16);
        for (int i = 0; i < 4; i++)
            mp4[field + i] = (char)(id >> (24 - 8 * i));
        at += 4;
    }
    return mp4;
}

TEST(StreamIdsE2e, StreamIdsAreTheContainersTrackNumbers)
{
    ScratchDir dir("sondrix_ids_");
    fs::path made = dir.path / "made.mp4";
    CommandResult r = run_korvex("-f ltqfi -i testsrc=size=64x48:rate=25:duration=0.4 -f ltqfi -i sine=duration=0.4 "
                                 "-c:v libx264 -pix_fmt yuv420p -c:a libopus " + made.string());
    ASSERT_EQ(r.status, 0) << r.all;
    fs::path mp4 = dir.path / "ids.mp4";
    std::string patched = with_track_ids(file_bytes(made), {7, 42});
    ASSERT_FALSE(patched.empty());
    write_bytes(mp4, patched);
    fs::path mkv = dir.path / "ids.mka";
    write_bytes(mkv, matroska_tracks_5_and_3());
    fs::path flac = dir.path / "no_ids.flac";
    r = run_korvex("-f ltqfi -i sine=duration=0.2 -c:a flac " + flac.string());
    ASSERT_EQ(r.status, 0) << r.all;

    struct Case {
        fs::path file;
        const char *ids;        // as sondrix shows them
        const char *dump;       // the first stream's line of korvex's input dump begins so
        const char *mediainfo;  // the outside reader's IDs
    };
    const Case cases[] = {
        {mp4, "0x7 0x2a", "Stream #0:0[0x7]: Video", "7 42"},
        {mkv, "0x5 0x3", "Stream #0:0[0x5]: Audio", "5 3"},
        {flac, "N/A", "Stream #0:0: Audio", "-"},
    };
    const bool mediainfo = have_mediainfo();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        EXPECT_EQ(sondrix_ids(c.file), c.ids);
        CommandResult dump = run_korvex("-i " + c.file.string());
        EXPECT_NE(dump.all.find(c.dump), std::string::npos) << dump.all;
        if (mediainfo) {
            EXPECT_EQ(mediainfo_ids(c.file), c.mediainfo);
        }
    }
    // A stream specifier by id names the stream the container numbered so.
    EXPECT_EQ(joined(run_sondrix("-select_streams '#42' -show_entries stream=index -of csv=p=0 " + mp4.string()).all),
              "1");
    if (!mediainfo)
        GTEST_SKIP() << "mediainfo is not installed";
}

// The format's duration in microseconds and bit rate as sondrix reports them.
struct FormatFigures {
    int64_t duration_us = -1;
    int64_t bit_rate = -1;
};

FormatFigures format_figures(const fs::path &file)
{
    CommandResult r = run_sondrix("-show_entries format=duration,bit_rate -of csv=p=0 " + file.string());
    FormatFigures f;
    double seconds = 0;
    long long rate = 0;
    if (std::sscanf(r.all.c_str(), "%lf,%lld", &seconds, &rate) == 2) {
        f.duration_us = std::llround(seconds * 1e6);
        f.bit_rate = rate;
    }
    return f;
}

struct BitRateCase {
    const char *name;
    const char *args;       // korvex's arguments before the output file
    bool same_duration;     // the outside reader's duration is the same, so is its rate
};

const BitRateCase bit_rate_cases[] = {
    // The index and headers of a small MP4 are a good part of it.
    {"av.mp4",
     "-f ltqfi -i testsrc=size=64x48:rate=25:duration=1 -f ltqfi -i sine=duration=1 -c:v libx264 -pix_fmt yuv420p "
     "-c:a libopus",
     true},
    {"av.mkv", "-f ltqfi -i testsrc=size=64x48:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p", true},
    // The metadata blocks before the frames count too.
    {"tagged.flac", "-f ltqfi -i sine=duration=1 -c:a flac -metadata title=tagged -metadata artist=someone", true},
    {"vorbis.ogg", "-f ltqfi -i sine=duration=1 -c:a libvorbis", true},
    // The outside reader's MP3 duration counts the encoder's delay and padding, so its rate
    // differs; an ID3 tag is part of the file.
    {"tagged.mp3", "-f ltqfi -i sine=duration=1 -c:a libmp3lame -metadata title=tagged", false},
};

TEST(FormatBitRateE2e, IsEveryByteOfTheFileOverItsDuration)
{
    ScratchDir dir("sondrix_bitrate_");
    const bool mediainfo = have_mediainfo();
    for (const BitRateCase &c : bit_rate_cases) {
        SCOPED_TRACE(c.name);
        fs::path file = dir.path / c.name;
        CommandResult r = run_korvex(std::string(c.args) + " " + file.string());
        ASSERT_EQ(r.status, 0) << r.all;
        FormatFigures f = format_figures(file);
        ASSERT_GT(f.duration_us, 0);
        const int64_t size = (int64_t)fs::file_size(file);
        EXPECT_EQ(f.bit_rate, std::llround((double)size * 8e6 / (double)f.duration_us));
        if (!mediainfo || !c.same_duration)
            continue;
        CommandResult mi = run_shell("mediainfo --Inform='General;%Duration% %OverallBitRate%' " + file.string());
        long long mi_ms = 0, mi_rate = 0;
        ASSERT_EQ(std::sscanf(mi.all.c_str(), "%lld %lld", &mi_ms, &mi_rate), 2) << mi.all;
        EXPECT_EQ(mi_ms, (f.duration_us + 500) / 1000);
        EXPECT_NEAR((double)f.bit_rate, (double)mi_rate, 1.0);
    }
    if (!mediainfo)
        GTEST_SKIP() << "mediainfo is not installed";
}

} // namespace
