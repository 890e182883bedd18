// Cover pictures of audio files other programs made: the stream the prober lists, and the
// picture the transcoder copies into every container that can carry one (or adds from an
// image file), read back by the outside readers of those containers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cover_files_support.h"
#include "sondrix_support.h"

namespace fs = std::filesystem;
using namespace cover_files;

namespace {

class CoverPictures : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_outside_tools())
            GTEST_SKIP() << "flac, metaflac, mkvtoolnix, exiftool and mediainfo are installed by scripts/install-deps.sh";
        dir = make_test_dir("sondrix_cover_");
        std::string failed = write_fixtures(dir);
        ASSERT_TRUE(failed.empty()) << failed;
    }
    void TearDown() override
    {
        if (!dir.empty())
            fs::remove_all(dir);
    }
    std::string p(const std::string &name) const { return "'" + (dir / name).string() + "'"; }

    // The first picture of a file as its container's outside reader extracts it.
    std::string outside_picture(const std::string &file, const std::string &extension)
    {
        std::string out = p(file + ".picture");
        std::string cmd;
        if (extension == "flac")
            cmd = "metaflac --export-picture-to=" + out + " " + p(file);
        else if (extension == "mp3")
            cmd = "exiftool -b -Picture " + p(file) + " > " + out;
        else if (extension == "m4a")
            cmd = "exiftool -b -CoverArt " + p(file) + " > " + out;
        else
            cmd = "exiftool -b -AttachedFileData " + p(file) + " > " + out;
        CommandResult r = run_shell("(" + cmd + ") 2>&1");
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.all;
        // A reader's warning is a fault of the file (a frame size it could not trust, ...).
        EXPECT_EQ(r.all.find("Warning"), std::string::npos) << cmd << "\n" << r.all;
        return read_file(dir / (file + ".picture"));
    }

    fs::path dir;
};

// Pictures are compared whole; a difference is told by sizes and place, not by the bytes.
::testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return ::testing::AssertionFailure() << "picture of " << got.size() << " bytes, expected " << want.size()
                                         << "; they differ from byte " << at;
}

// The audio codec each container takes from any of the fixtures.
std::string audio_codec_for(const std::string &extension)
{
    if (extension == "flac")
        return "-c:a flac";
    if (extension == "mkv")
        return "-c:a copy";
    return "-c:a libmp3lame";
}

} // namespace

TEST_F(CoverPictures, ProberListsTheCoverAsAnAttachedPicture)
{
    for (const Fixture &f : fixtures()) {
        CommandResult r = run_sondrix("-of json -show_streams " + p(f.file));
        ASSERT_EQ(r.status, 0) << f.name << "\n" << r.all;
        EXPECT_EQ(json_query(r.all, "[s['codec_type'] for s in d['streams']]"), "['audio', 'video']") << f.name;
        // The pixel format comes from decoding the picture, which the probe must reach.
        EXPECT_EQ(json_query(r.all, "(s := d['streams'][1])['codec_name'], s['width'], s['height'], s['pix_fmt'], "
                                    "s['disposition']['attached_pic'], d['streams'][0]['disposition']['attached_pic']"),
                  "('png', 64, 36, 'rgb24', 1, 0)")
            << f.name;
        // The default listing names the disposition too.
        r = run_shell(std::string(KX_BINARY_DIR) + "/bin/sondrix -hide_banner " + p(f.file) + " 2>&1");
        EXPECT_NE(r.all.find("Video: png"), std::string::npos) << f.name << "\n" << r.all;
        EXPECT_NE(r.all.find("(attached pic)"), std::string::npos) << f.name << "\n" << r.all;
    }
    // The picture type and the description travel as tags where the container has them.
    CommandResult r = run_sondrix("-of json -show_streams " + p("mp3.mp3"));
    EXPECT_EQ(json_query(r.all, "d['streams'][1]['tags']['title'], d['streams'][1]['tags']['comment']"),
              "('Front', 'Cover (front)')");
    r = run_sondrix("-of json -show_streams " + p("mkv.mkv"));
    EXPECT_EQ(json_query(r.all, "d['streams'][1]['tags']['filename'], d['streams'][1]['tags']['mimetype']"),
              "('cover.png', 'image/png')");
}

TEST_F(CoverPictures, CopyKeepsTheCoverInTheSameContainer)
{
    for (const Fixture &f : fixtures()) {
        std::string out = std::string("same.") + f.extension;
        // Without -map: the default selection takes the picture beside the audio.
        CommandResult r = run_korvex("-i " + p(f.file) + " -c copy " + p(out));
        ASSERT_EQ(r.status, 0) << f.name << "\n" << r.all;
        EXPECT_TRUE(same_bytes(outside_picture(out, f.extension), marker_png())) << f.name;
    }
}

TEST_F(CoverPictures, CoverGoesIntoEveryContainerThatCarriesOne)
{
    for (const Fixture &from : fixtures()) {
        for (const Fixture &to : fixtures()) {
            std::string out = std::string(from.extension) + "_to." + to.extension;
            CommandResult r =
                run_korvex("-i " + p(from.file) + " -map 0 " + audio_codec_for(to.extension) + " -c:v copy " + p(out));
            ASSERT_EQ(r.status, 0) << from.name << " to " << to.name << "\n" << r.all;
            EXPECT_TRUE(same_bytes(outside_picture(out, to.extension), marker_png())) << from.name << " to " << to.name;
        }
    }
    // Matroska keeps the cover as an image attachment named after the picture.
    CommandResult r = run_shell("mkvinfo -a " + p("flac_to.mkv"));
    EXPECT_NE(r.all.find("MIME type: image/png"), std::string::npos) << r.all;
    EXPECT_NE(r.all.find("File name: cover.png"), std::string::npos) << r.all;
    // The picture type and description of an ID3v2 cover reach the FLAC PICTURE block, with
    // the picture's size.
    r = run_shell("metaflac --list --block-type=PICTURE " + p("mp3_to.flac"));
    for (const char *line : {"type: 3 (Cover (front))", "MIME type: image/png", "description: Front", "width: 64",
                             "height: 36"})
        EXPECT_NE(r.all.find(line), std::string::npos) << line << "\n" << r.all;
    // ... and back into an APIC frame.
    r = run_shell("mediainfo --Inform='General;%Cover_Type%|%Cover_Description%|%Cover_Mime%' " + p("flac_to.mp3"));
    EXPECT_EQ(r.all, "Cover (front)|Front|image/png\n");
    // The description of a Matroska attachment is its FileDescription.
    r = run_shell("mkvinfo " + p("mp3_to.mkv"));
    EXPECT_NE(r.all.find("File description: Front"), std::string::npos) << r.all;
}

TEST_F(CoverPictures, ImageFileIsAddedAsTheCover)
{
    for (const Fixture &to : fixtures()) {
        std::string out = std::string("added.") + to.extension;
        CommandResult r = run_korvex("-i " + p("tone.wav") + " -i " + p("blue.png") + " -map 0 -map 1 " +
                                     audio_codec_for(to.extension) + " -c:v copy -disposition:v attached_pic " + p(out));
        ASSERT_EQ(r.status, 0) << to.name << "\n" << r.all;
        EXPECT_TRUE(same_bytes(outside_picture(out, to.extension), blue_png())) << to.name;
        r = run_sondrix("-of json -show_streams " + p(out));
        EXPECT_EQ(json_query(r.all, "(s := d['streams'][1])['width'], s['disposition']['attached_pic']"), "(16, 1)")
            << to.name;
    }
    // Without the disposition a still picture is a video stream these audio files refuse.
    CommandResult r = run_korvex("-i " + p("tone.wav") + " -i " + p("blue.png") +
                                 " -map 0 -map 1 -c:a flac -c:v copy " + p("refused.flac"));
    EXPECT_NE(r.status, 0) << r.all;
}
