// Files attached to a Matroska file another program made (fonts, images, plain text, raw
// bytes): the codec each takes from its media type, its name and type as tags, and the copy
// the transcoder makes, read back by an outside reader and by the prober.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cover_files_support.h"
#include "sondrix_support.h"

namespace fs = std::filesystem;

namespace {

struct Attached {
    const char *file;
    const char *mime;
    std::string bytes;
    const char *codec;  // what the prober names; "png" is the cover, a video stream
};

const Attached kAttached[] = {
    {"sans.ttf", "font/ttf", std::string("\x00\x01\x00\x00", 4) + "glyphs", "ttf"},
    {"legacy.ttf", "application/x-truetype-font", std::string("\x00\x01\x00\x00", 4) + "old", "ttf"},
    {"serif.otf", "application/vnd.ms-opentype", "OTTOoutlines", "otf"},
    {"notes.txt", "text/plain", "line one\nline two\n", "text"},
    {"anim.gif", "image/gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14), "gif"},
    {"FONT.TTF", "FONT/TTF", std::string("\x00\x01\x00\x00", 4) + "upper", "ttf"},
    {"blob.bin", "application/octet-stream", std::string("\x00\xFF\x10", 3), "bin_data"},
};

class MatroskaAttachments : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!cover_files::have_outside_tools())
            GTEST_SKIP() << "mkvtoolnix, exiftool and mediainfo are installed by scripts/install-deps.sh";
        dir = make_test_dir("sondrix_attach_");
        write_file(dir / "tone.wav", cover_files::tone_wav());
        write_file(dir / "cover.png", cover_files::marker_png());
        std::string cmd = "cd " + p("") + " && mkvmerge -q -o in.mkv tone.wav";
        for (const Attached &a : kAttached) {
            write_file(dir / a.file, a.bytes);
            cmd += std::string(" --attachment-mime-type '") + a.mime + "' --attach-file " + a.file;
        }
        cmd += " --attachment-mime-type image/png --attachment-name cover.png --attach-file cover.png";
        CommandResult r = run_shell(cmd + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.all;
    }
    void TearDown() override
    {
        if (!dir.empty())
            fs::remove_all(dir);
    }
    std::string p(const std::string &name) const { return "'" + (dir / name).string() + "'"; }

    // Every attached file as the prober lists it, in order: "type codec filename mimetype".
    std::string listing(const std::string &file)
    {
        CommandResult r = run_sondrix("-of json -show_streams " + p(file));
        EXPECT_EQ(r.status, 0) << r.all;
        return json_query(r.all, "' / '.join('%s %s %s %s' % (s['codec_type'], s.get('codec_name', '?'), "
                                 "s['tags'].get('filename'), s['tags'].get('mimetype')) for s in d['streams'][1:])");
    }

    fs::path dir;
};

const char kExpected[] = "attachment ttf sans.ttf font/ttf / attachment ttf legacy.ttf application/x-truetype-font / "
                         "attachment otf serif.otf application/vnd.ms-opentype / "
                         "attachment text notes.txt text/plain / attachment gif anim.gif image/gif / "
                         "attachment ttf FONT.TTF FONT/TTF / attachment bin_data blob.bin application/octet-stream / "
                         "video png cover.png image/png";

} // namespace

TEST_F(MatroskaAttachments, EachFileTakesItsCodecFromItsMediaType)
{
    EXPECT_EQ(listing("in.mkv"), kExpected);
    // The default listing names each codec; a text file is no subtitle to decode.
    CommandResult r = run_shell(std::string(KX_BINARY_DIR) + "/bin/sondrix -hide_banner " + p("in.mkv") + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(r.all.find("Attachment: none"), std::string::npos) << r.all;
    EXPECT_NE(r.all.find("Attachment: text"), std::string::npos) << r.all;
    EXPECT_EQ(r.all.find("Unsupported codec with id 0 "), std::string::npos) << r.all;
}

TEST_F(MatroskaAttachments, CopyKeepsEveryFile)
{
    CommandResult r = run_korvex("-i " + p("in.mkv") + " -map 0 -c copy " + p("out.mkv"));
    ASSERT_EQ(r.status, 0) << r.all;
    r = run_shell("mkvinfo " + p("out.mkv") + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.all;
    size_t at = 0;
    for (const Attached &a : kAttached) {
        // In order, with the name, the media type and the size the file had.
        for (const std::string &line : {std::string("File name: ") + a.file, std::string("MIME type: ") + a.mime,
                                        "File data: size " + std::to_string(a.bytes.size())}) {
            size_t found = r.all.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << r.all;
            at = found;
        }
    }
    EXPECT_NE(r.all.find("File name: cover.png", at), std::string::npos) << r.all;
    // The bytes themselves: the outside reader gives every file's data, one after another.
    std::string all;
    for (const Attached &a : kAttached)
        all += a.bytes;
    all += cover_files::marker_png();
    r = run_shell("exiftool -a -b -AttachedFileData " + p("out.mkv") + " 2>/dev/null");
    EXPECT_TRUE(r.all == all) << r.all.size() << " bytes, expected " << all.size();
    EXPECT_EQ(listing("out.mkv"), kExpected);
}
