// The player on audio files with a cover picture (FLAC, MP3, MP4 and Matroska files other
// programs made): the window shows the cover while the sound plays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../sondrix/cover_files_support.h"
#include "plovik_cli_support.h"

namespace fs = std::filesystem;

TEST(PlovikCover, ShowsTheCoverOfEachContainer)
{
    if (!cover_files::have_outside_tools())
        GTEST_SKIP() << "flac, metaflac, mkvtoolnix, exiftool and mediainfo are installed by scripts/install-deps.sh";
    fs::path dir = make_test_dir("cover");
    std::string failed = cover_files::write_fixtures(dir);
    ASSERT_TRUE(failed.empty()) << failed;
    for (const cover_files::Fixture &f : cover_files::fixtures()) {
        for (const fs::path &frame : saved_frames(dir))
            fs::remove(frame);
        RunResult r = run_plovik(dir, "SDL_VIDEODRIVER=dummy SDL_VIDEO_DUMMY_SAVE_FRAMES=1 SDL_AUDIODRIVER=dummy",
                                 std::string("-autoexit -x 128 -y 72 ") + f.file);
        ASSERT_EQ(r.status, 0) << f.name << "\n" << r.output;
        std::vector<fs::path> frames = saved_frames(dir);
        ASSERT_FALSE(frames.empty()) << f.name << ": no picture was shown\n" << r.output;
        Bitmap bmp = read_bmp(frames.back());
        ASSERT_EQ(bmp.width, 128) << f.name;
        ASSERT_EQ(bmp.height, 72) << f.name;
        SCOPED_TRACE(f.name);
        // 64x36 scaled into 128x72 fills the window.
        expect_marker_picture(bmp, SDL_Rect{0, 0, 128, 72}, Quadrant::TOP_LEFT);
    }
    fs::remove_all(dir);
}
