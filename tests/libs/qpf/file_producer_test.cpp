// Media files as producers: written here by the layer's own "tqformat" consumer (and a WAV
// by hand), read back by content, frame by frame and out of order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qpf_test_support.h"

namespace {

void run_to_end(qpf_consumer c, qpf_producer p)
{
    qpf_properties_set_int(qpf_consumer_properties(c), "real_time", 0);
    qpf_consumer_connect(c, qpf_producer_service(p));
    ASSERT_EQ(qpf_consumer_start(c), 0);
    for (int i = 0; i < 60000 && !qpf_consumer_is_stopped(c); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    qpf_consumer_close(c);
}

class FileProducer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(test_repository(), nullptr);
        profile = qpf_profile_init("tiny"); // 8x6, 25 fps
    }
    void TearDown() override
    {
        for (const std::string& f : files)
            unlink(f.c_str());
        qpf_profile_close(profile);
    }
    // Writes `length` pattern frames into a file of the container its name implies.
    std::string write_pattern(const std::string& name, int length)
    {
        std::string path = temp_path(name);
        files.push_back(path);
        qpf_producer pattern = qpf_factory_producer(profile, "pattern", nullptr);
        qpf_properties_set_int(qpf_producer_properties(pattern), "length", length);
        run_to_end(qpf_factory_consumer(profile, "tqformat", path.c_str()), pattern);
        qpf_producer_close(pattern);
        return path;
    }
    // Frame `position` of a producer as RGBA bytes.
    std::string frame_at(qpf_producer p, int position)
    {
        std::string out = temp_path("frame.raw");
        qpf_producer_set_in_and_out(p, position, position);
        qpf_producer_seek(p, 0);
        run_to_end(qpf_factory_consumer(profile, "rawvideo", out.c_str()), p);
        std::string bytes = slurp(out);
        unlink(out.c_str());
        return bytes;
    }
    static std::string pattern_frame(int position)
    {
        auto f = pattern_bytes(8, 6, position);
        return std::string(f.begin(), f.end());
    }
    qpf_profile profile = nullptr;
    std::vector<std::string> files;
};

int largest_difference(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); i++)
        worst = std::max(worst, std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
    return worst;
}

// Pictures come back in any order; RGBA in Matroska is exact, YUV 4:2:0 in YUV4MPEG2
// is as close as its shared colour samples allow.
TEST_F(FileProducer, ReadsEveryPictureInAnyOrder)
{
    struct Case {
        const char* name;
        int tolerance;
    };
    const Case cases[] = {{"clip.mkv", 0}, {"clip.y4m", 40}};
    for (const Case& c : cases) {
        std::string path = write_pattern(c.name, 6);
        qpf_producer p = qpf_factory_producer(profile, "tqformat", path.c_str());
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(qpf_producer_get_length(p), 6) << c.name;
        qpf_properties props = qpf_producer_properties(p);
        EXPECT_EQ(qpf_properties_get_int(props, "width"), 8) << c.name;
        EXPECT_EQ(qpf_properties_get_int(props, "height"), 6) << c.name;
        EXPECT_EQ(qpf_properties_get_int(props, "frame_rate_num"), 25) << c.name;
        for (int position : {3, 1, 4, 4, 0, 5}) {
            std::string got = frame_at(p, position);
            EXPECT_LE(largest_difference(got, pattern_frame(position)), c.tolerance)
                << c.name << " frame " << position;
            // A neighbour's picture would differ by 8 in byte 2 everywhere: frames are told apart.
            if (c.tolerance == 0) {
                EXPECT_GT(largest_difference(got, pattern_frame((position + 1) % 6)), 0);
            }
        }
        qpf_producer_close(p);
    }
}

// A plain name that is no service is opened as a file and read by its content (the name
// says nothing about it); names that are neither fail.
TEST_F(FileProducer, PlainFileNamesAreReadByContent)
{
    std::string mkv = write_pattern("content.mkv", 3);
    std::string renamed = temp_path("no_extension");
    files.push_back(renamed);
    ASSERT_EQ(rename(mkv.c_str(), renamed.c_str()), 0);
    std::string text = temp_path("notes.txt");
    files.push_back(text);
    std::ofstream(text) << "not a media file\n";

    qpf_producer p = qpf_factory_producer(profile, renamed.c_str(), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(qpf_properties_get(qpf_producer_properties(p), "qpf_service"), "tqformat");
    EXPECT_EQ(frame_at(p, 2), pattern_frame(2));
    qpf_producer_close(p);

    EXPECT_EQ(qpf_factory_producer(profile, text.c_str(), nullptr), nullptr);
    EXPECT_EQ(qpf_factory_producer(profile, "/no/such/file.mkv", nullptr), nullptr);
    EXPECT_EQ(qpf_factory_producer(profile, "tqformat", nullptr), nullptr);
}

// A single picture (here a PNG made from the pattern by the suite's transcoder) is a still
// that lasts like the other generators and shows the same picture at every frame.
TEST_F(FileProducer, StillPicturesHoldTheirPicture)
{
    std::string korvex = KX_BINARY_DIR "/bin/korvex";
    if (access(korvex.c_str(), X_OK) != 0)
        GTEST_SKIP() << "the transcoder is not built";
    std::string mkv = write_pattern("still.mkv", 1);
    std::string png = temp_path("still.png");
    files.push_back(png);
    std::string command = korvex + " -hide_banner -loglevel error -y -i " + mkv + " -frames:v 1 " + png;
    ASSERT_EQ(system(command.c_str()), 0);
    qpf_producer p = qpf_factory_producer(profile, png.c_str(), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qpf_producer_get_length(p), 250);
    for (int position : {0, 7, 249})
        EXPECT_EQ(frame_at(p, position), pattern_frame(0)) << position;
    qpf_producer_close(p);
}

// The command-line producer takes file names among its clips like any other producer.
TEST_F(FileProducer, FileClipsInAPipeline)
{
    std::string a = write_pattern("a.mkv", 2);
    std::string b = write_pattern("b.y4m", 3);
    const char* argv[] = {a.c_str(), b.c_str(), nullptr};
    qpf_producer p = qpf_factory_producer(profile, "plyth", argv);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qpf_producer_get_length(p), 5);
    EXPECT_EQ(frame_at(p, 1), pattern_frame(1));
    EXPECT_LE(largest_difference(frame_at(p, 4), pattern_frame(2)), 40);
    qpf_producer_close(p);
}

} // namespace
